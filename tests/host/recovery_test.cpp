/*
 * Exercises administrator recovery in three ways: resetAdministrator called directly,
 * runInteractiveRecovery with command-line arguments and an output stream, and runFileRecovery
 * reading a JSON request file and writing a JSON result file. SetUp points the install root at a
 * temporary folder, so loadRuntimeConfig and zazidarore.config.json both live there. The tests
 * check that the stored password is a hash that verifies and whether a change is demanded. They
 * also check that a rejected request leaves the config byte-for-byte as it was.
 */
#include "app/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "core/paths.h"
#include "http/password.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::writeText;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { core::setInstallRoot(dir_.path()); }
  testsupport::TempDir dir_;
};

TEST_F(RecoveryTest, ResetWithoutPasswordGeneratesOneAndStoresOnlyItsHash) {
  // With no name and no password, the name falls back to "admin" and a 24-hex-character password
  // is generated and returned in the clear.
  const auto result = app::resetAdministrator(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.username, "admin");
  EXPECT_TRUE(std::regex_match(result.password, std::regex("[0-9a-f]{24}"))) << result.password;
  const auto config = core::loadRuntimeConfig();
  EXPECT_TRUE(http::isPasswordHash(config.adminPassword));
  EXPECT_TRUE(http::verifyPassword(config.adminPassword, result.password));
  EXPECT_TRUE(config.adminPasswordMustChange);
  // The clear password goes only to the caller; the config file holds nothing but its hash.
  EXPECT_EQ(readText(dir_.file("zazidarore.config.json")).find(result.password), std::string::npos);
}

TEST_F(RecoveryTest, InteractiveResetReadsAJsonArgument) {
  std::ostringstream out;
  EXPECT_EQ(app::runInteractiveRecovery({"--reset-admin", R"({"username":"ops","password":"pw-1"})"}, out),
            0);
  EXPECT_NE(out.str().find("用户名: ops\n新口令: pw-1"), std::string::npos);
  const auto config = core::loadRuntimeConfig();
  EXPECT_EQ(config.adminUsername, "ops");
  EXPECT_TRUE(http::verifyPassword(config.adminPassword, "pw-1"));
  EXPECT_TRUE(config.adminPasswordMustChange);
}

TEST_F(RecoveryTest, FileDrivenResetWritesItsResult) {
  struct Case {
    std::string request;
    bool mustChange;
    std::string username;
  };
  // The cases run in order against one config, so the third and fourth keep "ops2", the name the
  // second one set. Only a JSON boolean false turns the demand off; the string "false" and an
  // absent key both leave adminPasswordMustChange true.
  const Case cases[] = {
      {R"({"username": "ops", "password": "pw-2", "requirePasswordChange": false})", false, "ops"},
      {R"({"username":"ops2","password":"pw-2","requirePasswordChange":false})", false, "ops2"},
      // An empty name keeps the configured one.
      {R"({"username": "", "password": "pw-2", "requirePasswordChange": "false"})", true, "ops2"},
      {R"({"username": "", "password": "pw-2"})", true, "ops2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    writeText(dir_.file("request.json"), c.request);
    ASSERT_EQ(app::runFileRecovery(dir_.file("request.json"), dir_.file("result.json")), 0);
    const auto result = nlohmann::json::parse(readText(dir_.file("result.json")));
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["username"], c.username);
    EXPECT_EQ(result["password"], "pw-2");
    // The result file holds the password in clear, so it must not be readable by others.
    EXPECT_EQ(
        std::filesystem::status(dir_.file("result.json")).permissions() & std::filesystem::perms::others_read,
        std::filesystem::perms::none);
    const auto config = core::loadRuntimeConfig();
    EXPECT_EQ(config.adminPasswordMustChange, c.mustChange);
    EXPECT_TRUE(http::verifyPassword(config.adminPassword, "pw-2"));
  }
}

TEST_F(RecoveryTest, InteractiveResetReadsTheFragmentAcrossArguments) {
  std::ostringstream out;
  // As a shell splits an unquoted fragment.
  EXPECT_EQ(app::runInteractiveRecovery({"--root", dir_.path(), "--reset-admin", "{\"username\":", "\"ops\",",
                                         "\"password\":", "\"p", "w\"}"},
                                        out),
            0);
  const auto config = core::loadRuntimeConfig();
  EXPECT_EQ(config.adminUsername, "ops");
  EXPECT_TRUE(http::verifyPassword(config.adminPassword, "p w"));

  const std::string before = readText(dir_.file("zazidarore.config.json"));
  // Fragments that never close into a complete object fail with 1 and leave the config untouched.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--reset-admin", "{\"username\":\"x\","},
        std::vector<std::string>{"--reset-admin", "{\"username\"", "}"}}) {
    EXPECT_EQ(app::runInteractiveRecovery(args, out), 1) << args.back();
    EXPECT_EQ(readText(dir_.file("zazidarore.config.json")), before);
  }
}

TEST_F(RecoveryTest, ARequestThatDoesNotSayWhatToSetResetsNothing) {
  // Sets a known name and password with no forced change, so any later write would show up as a
  // changed file.
  app::resetAdministrator(std::string("ops"), std::string("keep-me"), false);
  const std::string before = readText(dir_.file("zazidarore.config.json"));
  // Each entry fails in its own way: empty, not JSON, not an object, a missing field, or a field
  // that is not a string. An empty name string is accepted by runFileRecovery, but null is not.
  const char* requests[] = {
      "",
      "not json",
      R"({"username": "ops", "password": "x")",  // truncated
      R"(["ops", "x"])",
      R"({"username": "ops"})",
      R"({"password": "x"})",
      R"({"username": "ops", "password": 5})",
      R"({"username": null, "password": "x"})",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    writeText(dir_.file("request.json"), request);
    EXPECT_EQ(app::runFileRecovery(dir_.file("request.json"), dir_.file("result.json")), 1);
    EXPECT_EQ(nlohmann::json::parse(readText(dir_.file("result.json"))),
              nlohmann::json::parse(R"({"success":false,"username":null,"password":null})"));
    EXPECT_EQ(readText(dir_.file("zazidarore.config.json")), before);
  }
  EXPECT_TRUE(http::verifyPassword(core::loadRuntimeConfig().adminPassword, "keep-me"));
}

TEST_F(RecoveryTest, AMissingRequestFileChangesNothing) {
  EXPECT_EQ(app::runFileRecovery(dir_.file("absent.json"), dir_.file("result.json")), 1);
  // A missing request file creates no config at all, yet a failure result is still written.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zazidarore.config.json")));
  const auto result = nlohmann::json::parse(readText(dir_.file("result.json")));
  EXPECT_EQ(result, nlohmann::json::parse(R"({"success":false,"username":null,"password":null})"));
}

}  // namespace
