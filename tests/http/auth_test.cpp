#include "http/auth.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/paths.h"
#include "http/signing.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

TEST(Roles, NormalizeRoleName) {
  const std::pair<const char*, const char*> cases[] = {
      {"superadmin", "super-admin"},
      {" Super_Admin ", "super-admin"},
      {"ADMIN", "super-admin"},
      {"Org-Admin", "organization-admin"},
      {"organization_admin", "organization-admin"},
      {"assetadmin", "asset-admin"},
      {"asset-admin", "asset-admin"},
      {"", "read-only"},
      {"root", "read-only"},
      {"super admin", "read-only"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::normalizeRoleName(in), out) << in;
}

TEST(Roles, BearerToken) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Bearer abc.def", "abc.def"}, {"  bearer   abc  ", "abc"}, {"Token abc", std::nullopt},
      {"BEARER abc", std::nullopt},  {"Bearer ", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    http::HttpRequest request;
    request.headers["authorization"] = header;
    EXPECT_EQ(http::bearerToken(request), token) << header;
  }
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("t.sqlite")));
    http::forgetServerSigningKey();
    core::loadRuntimeConfig();
  }
  void TearDown() override {
    storage::close();
    http::forgetServerSigningKey();
  }
  std::string signWithAdminKey(const std::string& payload) {
    return http::signToken(*http::tokenKey("", core::loadRuntimeConfig().sharedSecret), payload);
  }
  testsupport::TempDir dir_;
};

TEST_F(TokenTest, IssuedTokensValidateAndClaimsAreChecked) {
  const auto issued = http::issueToken("admin");
  ASSERT_TRUE(issued);
  const auto claims = http::validateToken(issued->token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->userName, "admin");
  EXPECT_EQ(claims->expiresAt, issued->expiresAt);

  EXPECT_FALSE(http::validateToken(
      signWithAdminKey(R"({"username":"admin","role":"super-admin","expiresAt":"2001-01-01T00:00:00Z"})")));
  EXPECT_FALSE(http::validateToken(
      signWithAdminKey(R"({"username":"admin","role":"asset-admin","expiresAt":"2099-01-01T00:00:00Z"})")));
  EXPECT_FALSE(http::validateToken(
      signWithAdminKey(R"({"username":"  ","role":"super-admin","expiresAt":"2099-01-01T00:00:00Z"})")));
  EXPECT_TRUE(http::validateToken(
      signWithAdminKey(R"({"username":" ops ","role":"super-admin","expiresAt":"2099-01-01T00:00:00Z"})")));
}

TEST_F(TokenTest, AnEmptySharedSecretSignsNothing) {
  const auto issued = http::issueToken("admin");
  ASSERT_TRUE(issued);
  core::RuntimeConfig config = core::loadRuntimeConfig();
  config.sharedSecret = "";
  ASSERT_TRUE(core::saveRuntimeConfig(config));
  EXPECT_FALSE(http::issueToken("admin"));
  EXPECT_FALSE(http::validateToken(issued->token));
}

}  // namespace
