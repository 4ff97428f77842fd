/*
 * Covers the JSON helpers: core::jsonEscape and core::JsonWriter build JSON text by hand, and
 * core::jsonDepthWithin measures bracket nesting without parsing. http::JsonBody reads request
 * bodies and their integer fields. Output is checked against exact strings and also with
 * nlohmann::json as a separate parser.
 */
#include "core/json.h"

#include "http/body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

TEST(JsonEscape, EscapesEveryControlByteAndRepairsBadUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"中文", "中文"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(core::jsonEscape(c.in), c.out);
}

TEST(JsonWriter, KeepsKeyOrderAndAlwaysProducesValidJson) {
  core::JsonWriter w;
  w.beginObject();
  w.field("z", "last\xff");
  // 5000000000 needs more than 32 bits and must come out exact.
  w.field("a", std::int64_t{5000000000});
  w.field("m", true);
  // An empty optional string is written as null, the same as an explicit null.
  w.key("list").beginArray().value(1).null().value(std::optional<std::string>()).endArray();
  w.key("nested").beginObject().field("k", 1.5).endObject();
  // rawOrString embeds text that is valid JSON as it is and writes anything else as a quoted
  // string.
  w.key("stored").rawOrString("{\"x\":1}");
  w.key("broken").rawOrString("{not json");
  w.endObject();
  EXPECT_EQ(
      w.str(),
      "{\"z\":\"last\xEF\xBF\xBD\",\"a\":5000000000,\"m\":true,\"list\":[1,null,null],\"nested\":{\"k\":1.5},"
      "\"stored\":{\"x\":1},\"broken\":\"{not json\"}");
  EXPECT_TRUE(nlohmann::json::accept(w.str()));
}

}  // namespace

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  // 300 levels exceed kMaxJsonDepth.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  // Depth is the deepest nesting, not a count of brackets, so three sibling objects in an array
  // have depth 2.
  const Case cases[] = {
      {"{}", 1, true},
      {R"({"a":[1]})", 1, false},
      {R"({"a":[1]})", 2, true},
      {R"({"a":"[[[[[[["})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},  // an escaped quote does not end the string
      {R"([{},{},{}])", 2, true},      // siblings do not add up
      {deep, core::kMaxJsonDepth, false},
      {"", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(core::jsonDepthWithin(c.text, c.limit), c.within) << c.text;

  // A request body nested past the limit reads as no body at all instead of being parsed.
  const std::string hostile = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The 100000-deep body fails the depth check before any parsing, so it reads as an empty body.
  EXPECT_FALSE(http::JsonBody::parse(hostile).has("a"));
  EXPECT_TRUE(http::JsonBody::parse(R"({"a":[[1]]})").has("a"));
}

TEST(JsonBodyInteger, ReadsWholeNumbersAndRefusesThoseOutOfRange) {
  struct Case {
    const char* body;
    std::int64_t min;
    std::int64_t max;
    std::optional<std::int64_t> value;  // when accepted
    bool refused;
  };
  constexpr std::int64_t kMin = INT64_MIN;
  constexpr std::int64_t kMax = INT64_MAX;
  // Absent, null, a string or a fraction all read as no value, without error. Only a whole number
  // outside [min, max] is refused, with status 400 and a message naming the field.
  // 9223372036854775808 is INT64_MAX + 1, and both bounds are inclusive: 10 passes with max 10,
  // and 0 fails with min 1.
  const Case cases[] = {
      {R"({})", kMin, kMax, std::nullopt, false},
      {R"({"n":null})", kMin, kMax, std::nullopt, false},
      {R"({"n":"5"})", kMin, kMax, std::nullopt, false},  // another type reads as absent
      {R"({"n":1.5})", kMin, kMax, std::nullopt, false},
      {R"({"n":-7})", kMin, kMax, -7, false},
      {R"({"n":9223372036854775807})", kMin, kMax, kMax, false},
      {R"({"n":9223372036854775808})", kMin, kMax, std::nullopt, true},  // unsigned beyond 64-bit signed
      {R"({"n":1e30})", kMin, kMax, std::nullopt, true},
      {R"({"n":-1e30})", kMin, kMax, std::nullopt, true},
      {R"({"n":10})", 0, 10, 10, false},
      {R"({"n":11})", 0, 10, std::nullopt, true},
      {R"({"n":-1})", 0, 10, std::nullopt, true},
      {R"({"n":0})", 1, 10, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto read = http::JsonBody::parse(c.body).integer("n", c.min, c.max);
    ASSERT_EQ(read.ok(), !c.refused) << c.body;
    if (c.refused) {
      EXPECT_EQ(read.status().code(), 400) << c.body;
      EXPECT_EQ(read.status().message(), "数值超出允许范围: n") << c.body;
    } else {
      EXPECT_EQ(*read, c.value) << c.body;
    }
  }
}
