/*
 * Checks the text parsers behind the platform queries on fixed strings: key=value release text,
 * meminfo lines, process stat lines and machine names. It then calls the live queries for memory,
 * process start, parent id and disk space on the running host. The parsers take their text as
 * arguments, so their edge cases are tested without depending on the machine. The live calls only
 * get loose sanity bounds.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace {

// Each case pairs input text with the expected name. PRETTY_NAME wins over NAME wherever it
// appears, double or single quotes are stripped, the key must match exactly, and empty text gives
// an empty name.
TEST(SystemInfo, OsReleaseNamePrefersPrettyNameAndDropsQuotes) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"ID=alpine\nNAME='Alpine Linux'\n", "Alpine Linux"},
      {"NAME=Plain\n", "Plain"},
      // A key that only starts like PRETTY_NAME is not it.
      {"PRETTY_NAMES=wrong\nNAME=right", "right"},
      {"", ""},
  };
  // The input text is streamed into the failure message, so a failing case shows which input it
  // was.
  for (const auto& c : cases) EXPECT_EQ(platform::osReleasePrettyName(c.text), c.name) << c.text;
}

TEST(SystemInfo, ArchitectureNamesFollowTheReportedVocabulary) {
  struct Case {
    const char* machine;
    const char* name;
  };
  // Only four machine strings map to known names; anything else, including the empty string, maps
  // to unknown.
  const Case cases[] = {{"x86_64", "x64"}, {"aarch64", "arm64"},   {"i686", "x86"},
                        {"i386", "x86"},   {"riscv64", "unknown"}, {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(platform::architectureName(c.machine), c.name) << c.machine;
  // The live value is only checked to be non-empty, since unknown is itself a valid result.
  EXPECT_NE(platform::machineArchitecture(), "");
}

TEST(SystemInfo, MemAvailableIsReadInBytes) {
  // The kB figure is multiplied by 1024, so 8000 kB gives 8192000 bytes; the other lines before
  // MemAvailable are ignored.
  EXPECT_EQ(
      platform::memAvailableBytes("MemTotal:       16314248 kB\nMemFree:  1 kB\nMemAvailable:    8000 kB\n"),
      8000 * 1024);
  // Large machines: the value does not fit 32 bits once in bytes.
  EXPECT_EQ(platform::memAvailableBytes("MemAvailable: 1073741824 kB\n"), std::int64_t{1073741824} * 1024);
  // A missing MemAvailable line and a non-numeric value both give nullopt rather than zero.
  EXPECT_EQ(platform::memAvailableBytes("MemTotal: 5 kB\n"), std::nullopt);
  EXPECT_EQ(platform::memAvailableBytes("MemAvailable: lots kB\n"), std::nullopt);

  // Live host memory: only positivity and available not exceeding total are checked.
  const auto memory = platform::memoryInfo();
  EXPECT_GT(memory.totalBytes, 0);
  EXPECT_GT(memory.availableBytes, 0);
  EXPECT_LE(memory.availableBytes, memory.totalBytes);
}

TEST(SystemInfo, StartTickSkipsCommandNamesWithSpacesAndParentheses) {
  // Fields 3..21 filled with their index, field 22 is the start tick.
  std::string rest;
  // rest is " 3 4 ... 21"; substr(2) drops " 3" because field 3 is the state letter S, so fields
  // 4..21 follow and 987654 lands in field 22.
  for (int i = 3; i <= 21; ++i) rest += " " + std::to_string(i);
  EXPECT_EQ(platform::statStartTicks("4242 (tavik) S" + rest.substr(2) + " 987654 23 24"), 987654);
  // The command name contains a space and extra parentheses, so the parser must split after the
  // last closing parenthesis to reach field 22, here 55.
  EXPECT_EQ(platform::statStartTicks("4242 (a b) (c)) S" + rest.substr(2) + " 55 23"), 55);
  // Too few fields after the name, or no parenthesis at all, yield nullopt.
  EXPECT_EQ(platform::statStartTicks("4242 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(platform::statStartTicks("no parenthesis"), std::nullopt);
}

TEST(SystemInfo, ThisProcessStartedRecentlyAndHasItsParent) {
  const auto started = platform::processStartSeconds();
  ASSERT_TRUE(started.has_value());
  const std::time_t now = std::time(nullptr);
  // The start time is in epoch seconds like time(nullptr); one second of slack is allowed above
  // now.
  EXPECT_LE(*started, now + 1);
  EXPECT_GT(*started, now - 24 * 3600);  // a test process does not run for a day
  // parentProcessId must agree with the POSIX getppid call.
  EXPECT_EQ(platform::parentProcessId(), ::getppid());
}

TEST(SystemInfo, DiskSpaceOfAnExistingAndAMissingPath) {
  const auto disk = platform::diskSpace("/tmp");
  EXPECT_GT(disk.totalBytes, 0);
  EXPECT_GE(disk.totalBytes, disk.freeBytes);
  // A path that cannot be queried reports zero for both sizes instead of failing.
  const auto missing = platform::diskSpace("/no/such/folder/anywhere");
  EXPECT_EQ(missing.totalBytes, 0);
  EXPECT_EQ(missing.freeBytes, 0);
}

}  // namespace
