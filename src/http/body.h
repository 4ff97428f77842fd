// Request bodies read with a real JSON parser. A body that is not a JSON object reads as an empty object, so
// each handler's own validation answers; a member of the wrong type reads as absent. Plain values, no lock;
// any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace http {

class JsonBody {
 public:
  static JsonBody parse(std::string_view text);

  bool has(const std::string& key) const;
  // The member when it is a string.
  std::optional<std::string> string(const std::string& key) const;
  // The string member, or "" when absent or not a string.
  std::string text(const std::string& key) const;
  // The member when it is a whole number, nullopt when absent or of another type. A number outside
  // [min, max] (or too large for any integer) is refused: 400 "数值超出允许范围: <key>".
  core::Result<std::optional<std::int64_t>> integer(const std::string& key, std::int64_t min = INT64_MIN,
                                                    std::int64_t max = INT64_MAX) const;
  // A row id member. Ids are 32-bit, so a number outside that range names nothing that can exist and is
  // refused: 400 "数值超出允许范围: <key>". Zero and below name no row and read as absent, like a value of
  // another type.
  core::Result<std::optional<std::int64_t>> id(const std::string& key) const;
  // The whole-number elements of an array member, in order (other elements are left out; an absent member
  // or one of another type reads as empty). An element outside 32 bits is refused as above.
  core::Result<std::vector<std::int64_t>> idList(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  // The member's JSON text (compact), when present.
  std::optional<std::string> raw(const std::string& key) const;
  const nlohmann::json& json() const { return doc_; }

  // `id` for the member `key` of any JSON object (an element of an array in a body, for example).
  static core::Result<std::optional<std::int64_t>> idOf(const nlohmann::json& object, const std::string& key);

 private:
  nlohmann::json doc_ = nlohmann::json::object();
};

}  // namespace http
