#include "http/body.h"

#include "core/json.h"

namespace http {

JsonBody JsonBody::parse(std::string_view text) {
  JsonBody body;
  if (!core::jsonDepthWithin(text)) return body;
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
  if (it->is_number_float()) {
    // Too large for any integer field (the parser keeps such numbers as floating point).
    const double value = it->get<double>();
    if (value > 9.2e18 || value < -9.2e18) return outOfRange();
  }
  return std::optional<std::int64_t>();
}

std::optional<double> JsonBody::number(const std::string& key) const {
  auto it = doc_.find(key);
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
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace http
