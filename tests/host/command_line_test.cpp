/*
 * Checks how parseCommandLine turns an argument list into one mode, option values and an error
 * text. When several mode flags are given, the winner follows a fixed ranking whatever their
 * order. Unknown or near-miss flags leave the default mode. Option values may follow as the next
 * argument or come after an equals sign.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace {

using app::Mode;

// Each pair has the same winner in either position: help beats version, version beats console,
// reset-admin-file beats reset-admin, which beats console, and among the service flags install and
// restart beat stop while uninstall beats restart; --root alone and the near-miss --consoles give
// Default.
TEST(CommandLine, ModePrecedence) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Default},
      {{"--console"}, Mode::Console},
      {{"--reset-admin-file", "req.json"}, Mode::ResetAdminFile},
      {{"--reset-admin"}, Mode::ResetAdmin},
      {{"--console", "--reset-admin"}, Mode::ResetAdmin},
      {{"--reset-admin", "--reset-admin-file", "r.json"}, Mode::ResetAdminFile},
      {{"--stop-service", "--install-service"}, Mode::InstallService},
      {{"--stop-service", "--restart-service"}, Mode::RestartService},
      {{"--uninstall-service", "--restart-service"}, Mode::UninstallService},
      {{"--console", "--stop-service"}, Mode::StopService},
      {{"--console", "--version"}, Mode::Version},
      {{"--version", "--help"}, Mode::Help},
      {{"--root", "/tmp/x"}, Mode::Default},
      {{"--consoles"}, Mode::Default},
  };
  for (const auto& c : cases) {
    const auto cl = app::parseCommandLine(c.args);
    EXPECT_EQ(cl.mode, c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, OptionValues) {
  auto cl = app::parseCommandLine(
      {"--reset-admin-file", "/r/req.json", "--reset-admin-result-file", "/r/out.json"});
  EXPECT_EQ(cl.resetAdminFile, "/r/req.json");
  EXPECT_EQ(cl.resetAdminResultFile, "/r/out.json");
  EXPECT_TRUE(cl.error.empty());

  // The equals form keeps the rest of the argument as the value, spaces included, so no quoting is
  // needed.
  cl = app::parseCommandLine({"--reset-admin-file=/r/a b.json", "--root=/srv/x"});
  EXPECT_EQ(cl.resetAdminFile, "/r/a b.json");
  EXPECT_EQ(cl.root, "/srv/x");

  cl = app::parseCommandLine({"--console", "--root", "/srv/y"});
  EXPECT_EQ(cl.root, "/srv/y");
}

// A flag counts as missing its value when it comes last, has an empty value, or is followed by
// another flag; each case sets the error and leaves resetAdminFile unset.
TEST(CommandLine, MissingValuesAreErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--reset-admin-file"},
      {"--reset-admin-file", ""},
      {"--reset-admin-file", "--reset-admin-result-file", "out.json"},
      {"--console", "--root"},
      {"--root="},
  };
  for (const auto& args : cases) {
    const auto cl = app::parseCommandLine(args);
    EXPECT_FALSE(cl.error.empty()) << ::testing::PrintToString(args);
    EXPECT_FALSE(cl.resetAdminFile.has_value());
  }
}

}  // namespace
