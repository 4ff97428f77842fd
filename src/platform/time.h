// Time texts used across the server. Thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::time_t nowSeconds();
// "%Y-%m-%dT%H:%M:%SZ" in UTC: the form the program writes.
std::string utcIso(std::time_t t);
std::string utcNowIso();
// "%Y-%m-%d %H:%M:%S" in UTC: SQLite's CURRENT_TIMESTAMP form.
std::string sqliteTimestamp(std::time_t t);
// "%Y-%m-%d %H:%M:%S" in local time (the application log).
std::string localTimestamp(std::time_t t);
// Reads either form (and a date alone) as UTC seconds.
std::optional<std::time_t> parseTimestamp(std::string_view text);

}  // namespace platform
