// Small text helpers shared by every unit. Pure; any thread.
#pragma once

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

}  // namespace platform
