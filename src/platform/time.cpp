/*
 * Formats and parses the program's timestamp texts. format turns seconds into calendar parts with
 * the reentrant gmtime_r or localtime_r and then strftime. parseTimestamp reads a fixed-position
 * date or date-time back into UTC seconds with timegm, using digits for each numeric field.
 * Nothing is shared between calls.
 */
#include "platform/time.h"

#include <cstdio>

namespace platform {
namespace {

std::string format(std::time_t t, const char* pattern, bool local) {
  std::tm parts{};
  if (local) {
    localtime_r(&t, &parts);
  } else {
    gmtime_r(&t, &parts);
  }
  // The 64-byte buffer fits every pattern used here; if strftime ran out of room it would return 0
  // and the text would be empty.
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof(buffer), pattern, &parts);
  return std::string(buffer, n);
}

// Reads exactly `count` ASCII digits at `pos`, so "0123" at 0 with count 4 gives 123. It fails
// when the text is too short or a non-digit appears.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::time_t nowSeconds() {
  return std::time(nullptr);
}

std::string utcIso(std::time_t t) {
  return format(t, "%Y-%m-%dT%H:%M:%SZ", false);
}

std::string utcNowIso() {
  return utcIso(nowSeconds());
}

std::string sqliteTimestamp(std::time_t t) {
  return format(t, "%Y-%m-%d %H:%M:%S", false);
}

std::string localTimestamp(std::time_t t) {
  return format(t, "%Y-%m-%d %H:%M:%S", true);
}

std::optional<std::time_t> parseTimestamp(std::string_view text) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Positions are fixed: the date is 10 characters, and a longer text must carry 'T' or ' ' at
  // index 10 and the time up to index 18. Anything after index 18, such as a 'Z' or a fraction, is
  // not checked, while a length from 11 to 18 fails.
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text.size() > 10) {
    if ((text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2, hour) || text.size() < 19 ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
      return std::nullopt;
    }
  }
  // Day 31 passes for every month and second 60 passes for a leap second. timegm normalizes the
  // rest, so February 30 rolls into March rather than failing.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

}  // namespace platform
