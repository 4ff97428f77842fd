/*
 * Checks conversion between time_t and the two stored text forms: ISO 8601 with T and a trailing
 * Z, and the space-separated SQLite form, both read and written as UTC.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

namespace {

TEST(Time, FormatsBothStoredForms) {
  const std::time_t t = 1783568452;  // 2026-07-09 03:40:52 UTC
  EXPECT_EQ(platform::utcIso(t), "2026-07-09T03:40:52Z");
  EXPECT_EQ(platform::sqliteTimestamp(t), "2026-07-09 03:40:52");
}

TEST(Time, ParsesEitherFormAndRejectsOthers) {
  EXPECT_EQ(platform::parseTimestamp("2026-07-09T03:40:52Z"), std::optional<std::time_t>(1783568452));
  EXPECT_EQ(platform::parseTimestamp("2026-07-09 03:40:52"), std::optional<std::time_t>(1783568452));
  // A date alone parses as midnight UTC: 1783568452 minus 13252 seconds (3:40:52) gives
  // 1783555200.
  EXPECT_EQ(platform::parseTimestamp("2026-07-09"), std::optional<std::time_t>(1783555200));
  // Rejected inputs: empty text, month 13, words, a wrong separator, and a time missing its
  // seconds.
  for (const char* bad : {"", "2026-13-01", "yesterday", "2026-07-09X03:40:52", "2026-07-09T03:40"}) {
    EXPECT_FALSE(platform::parseTimestamp(bad).has_value()) << bad;
  }
}

}  // namespace
