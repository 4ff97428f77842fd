/*
 * Unit checks of console helpers: reading PRETTY_NAME from os-release text, the format and
 * uniqueness of task ids, and the status JSON and action result reported when no database is open
 * and the web listener is marked down.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>

#include "console/actions.h"
#include "console/console_status.h"
#include "console/tasks.h"
#include "ops/runtime_status.h"
#include "storage/database.h"

namespace {

// The value may be double-quoted, single-quoted or bare, and a trailing carriage return is
// dropped. A missing key or empty text gives an empty name.
TEST(OsRelease, PrettyNameIsReadWithOrWithoutQuotes) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=Plain\r\n", "Plain"},
      {"NAME=Only\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(console::osReleasePrettyName(c.text), c.name) << c.text;
}

TEST(TaskIds, CarryTheDateTheTickAndACounterSoABurstNeverCollides) {
  std::set<std::string> ids;
  // 5000 ids made back to back must all be distinct.
  for (int i = 0; i < 5000; ++i) ids.insert(console::newTaskId());
  EXPECT_EQ(ids.size(), 5000u);
  // The set is sorted, so only the smallest id is checked against the pattern.
  EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex(R"(task-\d{8}-\d+-\d+)"))) << *ids.begin();
}

// Without a listener and a database (nothing is open in this process) the console says what is blocked.
TEST(ConsoleStatusBlocked, ClosedDatabaseAndNoListenerAreReportedAsBlocked) {
  // The runtime status is refreshed with default settings after closing the database and marking
  // the listener down, so the status JSON reflects both.
  storage::close();
  ops::setWebListening(false);
  ops::RefreshRuntimeStatus(core::NativeIniSettings{});
  const auto status = nlohmann::ordered_json::parse(console::consoleStatusJson());
  EXPECT_EQ(status["summary"]["overallState"], "blocked");
  EXPECT_EQ(status["summary"]["title"], "系统未进入健康态");
  EXPECT_EQ(status["summary"]["severity"], "error");
  EXPECT_EQ(status["recommendedPrimaryAction"], "export-diagnostics");
  EXPECT_EQ(status["components"][0]["state"], "blocked");
  // Components are read by position: the first is blocked, the second degraded, and the third
  // names the closed database.
  EXPECT_EQ(status["components"][1]["state"], "degraded");
  EXPECT_EQ(status["components"][2]["reasonCode"], "DATABASE_UNAVAILABLE");
  std::vector<std::string> issues;
  for (const auto& issue : status["issues"]) issues.push_back(issue["issueId"]);
  EXPECT_EQ(issues, (std::vector<std::string>{"admin-entry-unreachable", "database-unavailable",
                                              "collector-publication-missing"}));
  EXPECT_EQ(status["actions"][1]["enabled"], false);
  EXPECT_EQ(status["actions"][1]["disabledReason"], "管理端入口不可访问");

  // The open-admin action is refused with HTTP 409, and its body repeats the unreachable-entry
  // reason.
  const auto openAdmin = console::ExecuteConsoleAction("open-admin", "{}");
  EXPECT_EQ(openAdmin.status, 409);
  const auto result = nlohmann::ordered_json::parse(openAdmin.body);
  EXPECT_EQ(result["resultCode"], "ADMIN_ENTRY_UNREACHABLE");
  EXPECT_EQ(result["message"], "管理端入口当前不可访问。");
}

}  // namespace
