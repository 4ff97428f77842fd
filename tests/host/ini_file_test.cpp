/*
 * Checks that IniFile::parse finds sections and keys regardless of case, trims spaces and
 * surrounding quotes, and accepts CRLF and comment lines. It also checks that set and render edit
 * values in place, add new keys at the end of their section and add new sections at the end of the
 * file.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>

namespace {

TEST(IniFile, ReadsSectionKeysWithoutRegardToCase) {
  const auto ini = core::IniFile::parse(
      "; note\r\n[Other]\r\nwebPort=1\r\n[RUNTIME]\r\n WebPort = 4000 \r\nlogPath=\"/x y\"\r\n");
  EXPECT_EQ(ini.get("runtime", "webPort"), "4000");
  EXPECT_EQ(ini.get("runtime", "logpath"), "/x y");
  EXPECT_EQ(ini.get("other", "webPort"), "1");
  EXPECT_FALSE(ini.get("runtime", "missing").has_value());
  EXPECT_FALSE(ini.get("nosection", "webPort").has_value());
}

TEST(IniFile, SetKeepsOtherSectionsAndComments) {
  auto ini = core::IniFile::parse("# top\n[tray]\ncolor=blue\n\n[runtime]\nwebPort=1\n\n[later]\nx=1\n");
  ini.set("runtime", "webPort", "2");
  ini.set("runtime", "logPath", "/l");
  ini.set("fresh", "k", "v");
  EXPECT_EQ(
      ini.render(),
      "# top\n[tray]\ncolor=blue\n\n[runtime]\nwebPort=2\nlogPath=/l\n\n[later]\nx=1\n\n[fresh]\nk=v\n");
}

}  // namespace
