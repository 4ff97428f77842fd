/*
 * Reads request bodies into a JSON object and extracts typed members from it. Parsing never
 * throws: text that is too deep, is bad JSON or is not an object leaves the empty object. Integer
 * and id reads follow one pattern. Whole numbers are range-checked, floating-point values are
 * checked only for being out of range, and every other type reads as absent.
 */
#include "http/body.h"

#include "core/json.h"

namespace http {

JsonBody JsonBody::parse(std::string_view text) {
  JsonBody body;
  // The depth check runs before parsing, so deeply nested text never reaches the parser.
  if (!core::jsonDepthWithin(text)) return body;
  // This is a non-throwing parse: a failure yields a discarded value instead of an exception.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) body.doc_ = std::move(doc);
  return body;
}

bool JsonBody::has(const std::string& key) const {
  return doc_.contains(key);
}

std::optional<std::string> JsonBody::string(const std::string& key) const {
  auto it = doc_.find(key);
  if (it == doc_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string JsonBody::text(const std::string& key) const {
  return string(key).value_or("");
}

core::Result<std::optional<std::int64_t>> JsonBody::integer(const std::string& key, std::int64_t min,
                                                            std::int64_t max) const {
  auto it = doc_.find(key);
  if (it == doc_.end()) return std::optional<std::int64_t>();
  const auto outOfRange = [&] { return core::Status::refuse(400, "数值超出允许范围: " + key); };
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // An unsigned value above INT64_MAX, such as 10000000000000000000, cannot be cast to int64_t
    // and is refused.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return outOfRange();
    const auto signedValue = static_cast<std::int64_t>(value);
    if (signedValue < min || signedValue > max) return outOfRange();
    return std::optional<std::int64_t>(signedValue);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < min || value > max) return outOfRange();
    return std::optional<std::int64_t>(value);
  }
  // A fractional value inside the limit, such as 2.5, falls through and reads as absent, as a
  // string would.
  if (it->is_number_float()) {
    // Too large for any integer field (the parser keeps such numbers as floating point).
    const double value = it->get<double>();
    if (value > 9.2e18 || value < -9.2e18) return outOfRange();
  }
  return std::optional<std::int64_t>();
}

namespace {

constexpr std::int64_t kIdMin = INT32_MIN;
constexpr std::int64_t kIdMax = INT32_MAX;

core::Status idOutOfRange(const std::string& key) {
  return core::Status::refuse(400, "数值超出允许范围: " + key);
}

// A whole number within the id range; nullopt for another type; a refusal for a number outside it (floating
// point included: the parser keeps integers beyond 64 bits as such).
core::Result<std::optional<std::int64_t>> idValue(const nlohmann::json& value, const std::string& key) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Only the upper bound applies to unsigned values; 3000000000 exceeds INT32_MAX (2147483647)
    // and is refused.
    if (n > static_cast<std::uint64_t>(kIdMax)) return idOutOfRange(key);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < kIdMin || n > kIdMax) return idOutOfRange(key);
    return std::optional<std::int64_t>(n);
  }
  if (value.is_number_float()) {
    const double n = value.get<double>();
    // For example, 3000000000.0 is refused, while 7.0 or 1.5 reads as absent.
    if (n < static_cast<double>(kIdMin) || n > static_cast<double>(kIdMax)) return idOutOfRange(key);
  }
  return std::optional<std::int64_t>();
}

}  // namespace

core::Result<std::optional<std::int64_t>> JsonBody::idOf(const nlohmann::json& object,
                                                         const std::string& key) {
  if (!object.is_object()) return std::optional<std::int64_t>();
  const auto it = object.find(key);
  if (it == object.end()) return std::optional<std::int64_t>();
  auto value = idValue(*it, key);
  if (!value.ok()) return value;
  // Zero and negatives become absent only after the range check, so -5 reads as absent while
  // -3000000000 is still refused.
  if (*value && **value <= 0) return std::optional<std::int64_t>();
  return value;
}

core::Result<std::optional<std::int64_t>> JsonBody::id(const std::string& key) const {
  return idOf(doc_, key);
}

core::Result<std::vector<std::int64_t>> JsonBody::idList(const std::string& key) const {
  std::vector<std::int64_t> ids;
  const auto it = doc_.find(key);
  if (it == doc_.end() || !it->is_array()) return ids;
  // A refused element ends the whole list with that refusal. Zero and negative elements within
  // range are kept here, since only idOf drops them.
  for (const auto& element : *it) {
    const auto value = idValue(element, key);
    if (!value.ok()) return value.status();
    if (*value) ids.push_back(**value);
  }
  return ids;
}

std::optional<double> JsonBody::number(const std::string& key) const {
  auto it = doc_.find(key);
  // Any number type is read as a double, so an integer beyond 2^53 loses precision.
  if (it == doc_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> JsonBody::boolean(const std::string& key) const {
  auto it = doc_.find(key);
  if (it == doc_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> JsonBody::raw(const std::string& key) const {
  auto it = doc_.find(key);
  if (it == doc_.end()) return std::nullopt;
  // The dump is compact, and invalid UTF-8 in strings is replaced instead of throwing.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace http
