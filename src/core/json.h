// JSON text shared by every reply and stored document: the string escaper and an order-preserving streaming
// writer. Output is always valid JSON: control bytes are escaped and text that is not UTF-8 is repaired.
// Stateless apart from the writer object itself; use one writer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Escapes a string's content (without the surrounding quotes): `"`, `\`, and every byte below 0x20;
// invalid UTF-8 sequences become U+FFFD.
std::string jsonEscape(std::string_view text);
// `"` + jsonEscape(text) + `"`.
std::string jsonQuote(std::string_view text);
// Outside JSON nested deeper than this is refused before it is parsed: the parsed value is rendered and
// copied recursively, so a crafted document of a million brackets would exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;
// True when no array or object in `text` lies deeper than `maxDepth` (brackets inside strings don't count).
bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// True when `text` is one complete JSON value.
bool isJsonText(std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(unsigned number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  JsonWriter& value(const std::optional<std::string>& text);
  JsonWriter& value(const std::optional<std::int64_t>& number);
  // A JSON text inserted as it is; callers pass only text that is JSON (see rawOrString).
  JsonWriter& raw(std::string_view json);
  // Stored JSON inserted as it is when it parses, otherwise written as a JSON string.
  JsonWriter& rawOrString(std::string_view json);

  // key + value in one call.
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separator();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace core
