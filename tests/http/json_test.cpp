#include "http/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  for (const auto& c : cases) EXPECT_EQ(http::jsonEscape(c.in), c.out);
}

TEST(JsonWriter, KeepsKeyOrderAndAlwaysProducesValidJson) {
  http::JsonWriter w;
  w.beginObject();
  w.field("z", "last\xff");
  w.field("a", std::int64_t{5000000000});
  w.field("m", true);
  w.key("list").beginArray().value(1).null().value(std::optional<std::string>()).endArray();
  w.key("nested").beginObject().field("k", 1.5).endObject();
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
