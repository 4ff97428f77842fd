#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "console/console_status.h"
#include "console/tasks.h"

namespace {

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
  for (int i = 0; i < 5000; ++i) ids.insert(console::newTaskId());
  EXPECT_EQ(ids.size(), 5000u);
  EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex(R"(task-\d{8}-\d+-\d+)"))) << *ids.begin();
}

}  // namespace
