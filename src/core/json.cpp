/*
 * Builds JSON text by hand. jsonEscape checks UTF-8 byte by byte, and JsonWriter appends tokens to
 * one string. Every token goes through separator(), and the needComma_ flag decides where commas
 * go. The begin and key calls clear the flag, so the next token follows '{', '[' or ':' directly;
 * end and value calls leave it set, so the next sibling gets a comma. The writer does not check
 * that keys and values alternate or that brackets balance, so callers must keep that order.
 * nlohmann::json is used only as a validator.
 */
#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace core {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // lo and hi narrow only the second byte. This rejects overlong forms (E0 80..9F, F0 80..8F),
  // surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF). Example: E0 9F 80 fails
  // because 0x9F is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return length;
}

}  // namespace

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Only the lead byte is replaced before scanning resumes. The truncated "\xE2\x82" becomes
        // two U+FFFD: E2 fails the length check, then 0x82 fails as a lead.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  out += jsonEscape(text);
  out += '"';
  return out;
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, "[[[]]]" is refused at the third '['.
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool isJsonText(std::string_view text) {
  // Validates the whole text without building a tree.
  return nlohmann::json::accept(text);
}

void JsonWriter::separator() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  separator();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separator();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separator();
  out_ += '"';
  out_ += jsonEscape(name);
  out_ += "\":";
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separator();
  out_ += '"';
  out_ += jsonEscape(text);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  separator();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separator();
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(number)) {
    out_ += "null";
    return *this;
  }
  // Whole numbers below 9e15 print without exponent or fraction: 3.0 gives "3", while 1e20 falls
  // through to "%.15g" and gives "1e+20".
  if (number == std::floor(number) && std::fabs(number) < 9e15) {
    out_ += std::to_string(static_cast<std::int64_t>(number));
    return *this;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.15g", number);
  out_ += buffer;
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separator();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separator();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const std::optional<std::string>& text) {
  return text ? value(std::string_view(*text)) : null();
}

JsonWriter& JsonWriter::value(const std::optional<std::int64_t>& number) {
  return number ? value(*number) : null();
}

// Adds the separator but does no validation.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separator();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::rawOrString(std::string_view json) {
  // Text that does not parse is quoted: abc becomes "abc", while {"a":1} is inserted as an object.
  if (isJsonText(json)) return raw(json);
  return value(json);
}

}  // namespace core
