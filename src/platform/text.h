// Small text helpers shared by every unit. Pure; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `text` without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
inline std::string_view trimmedView(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

inline std::string trimmed(std::string_view text) {
  return std::string(trimmedView(text));
}

// A paging value (limit, offset) that is a plain decimal number; anything else (empty, signed, text) is
// absent. A number too large for 64 bits reads as the largest one, so it still caps instead of falling back.
inline std::optional<std::int64_t> pageNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform
