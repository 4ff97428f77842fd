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
  const auto result = app::resetAdministrator(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.username, "admin");
  EXPECT_TRUE(std::regex_match(result.password, std::regex("[0-9a-f]{24}"))) << result.password;
  const auto config = core::loadRuntimeConfig();
  EXPECT_TRUE(http::isPasswordHash(config.adminPassword));
  EXPECT_TRUE(http::verifyPassword(config.adminPassword, result.password));
  EXPECT_TRUE(config.adminPasswordMustChange);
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
  const Case cases[] = {
      {R"({"username": "ops", "password": "pw-2", "requirePasswordChange": false})", false, "ops"},
      {R"({"username":"ops2","password":"pw-2","requirePasswordChange":false})", false, "ops2"},
      {R"({"password": "pw-2", "requirePasswordChange": "false"})", true, "ops2"},
      {R"({"password": "pw-2"})", true, "ops2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    writeText(dir_.file("request.json"), c.request);
    ASSERT_EQ(app::runFileRecovery(dir_.file("request.json"), dir_.file("result.json")), 0);
    const auto result = nlohmann::json::parse(readText(dir_.file("result.json")));
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["username"], c.username);
    EXPECT_EQ(result["password"], "pw-2");
    EXPECT_EQ(
        std::filesystem::status(dir_.file("result.json")).permissions() & std::filesystem::perms::others_read,
        std::filesystem::perms::none);
    const auto config = core::loadRuntimeConfig();
    EXPECT_EQ(config.adminPasswordMustChange, c.mustChange);
    EXPECT_TRUE(http::verifyPassword(config.adminPassword, "pw-2"));
  }
}

TEST_F(RecoveryTest, AMissingRequestFileChangesNothing) {
  EXPECT_EQ(app::runFileRecovery(dir_.file("absent.json"), dir_.file("result.json")), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zazidarore.config.json")));
  const auto result = nlohmann::json::parse(readText(dir_.file("result.json")));
  EXPECT_EQ(result, nlohmann::json::parse(R"({"success":false,"username":null,"password":null})"));
}

}  // namespace
