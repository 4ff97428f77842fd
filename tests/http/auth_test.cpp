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

TEST(Roles, PublicRoutes) {
  struct Case {
    const char* method;
    const char* path;
    bool open;
  };
  const Case cases[] = {
      {"GET", "/api/health", true},
      {"POST", "/api/health", true},
      {"GET", "/download", true},
      {"GET", "/download/dodav.exe", true},
      {"POST", "/api/auth/login", true},
      {"GET", "/api/public/release/abc", true},
      {"POST", "/api/telemetry/events", true},
      {"GET", "/api/telemetry/events", false},
      {"POST", "/api/collector/report", true},
      {"GET", "/api/collector/report", false},
      {"GET", "/api/control-console/v1/status", false},
      {"GET", "/api/settings", false},
      {"GET", "/api/publicx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::isPublicRoute(c.method, c.path), c.open) << c.method << c.path;
}

TEST(Roles, ScopesOfNonSuperAdministrators) {
  http::Principal org{2, "organization-admin"};
  http::Principal asset{1, "asset-admin"};
  http::Principal reader{0, "read-only"};
  http::Principal super{3, "super-admin"};
  struct Case {
    const http::Principal& who;
    const char* method;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {reader, "GET", "/api/org/companies", true},
      {reader, "GET", "/api/assets/12", true},
      {reader, "POST", "/api/org/companies", false},
      {org, "POST", "/api/org/companies", true},
      {org, "DELETE", "/api/collection/batches/1", true},
      {org, "POST", "/api/assets", false},
      {asset, "PUT", "/api/assets/3", true},
      {asset, "POST", "/api/asset-domains/licenses", true},
      {asset, "POST", "/api/org/people", false},
      {org, "GET", "/api/audit/logs", false},
      {asset, "GET", "/api/deploy/self-check", false},
      {org, "GET", "/api/diagnostics/export", false},
      {reader, "GET", "/api/settings", false},
      {reader, "GET", "/api/export/assets.xlsx", true},
      {reader, "GET", "/app/page", true},
      {reader, "POST", "/api/auth/login", true},
      {super, "DELETE", "/api/settings", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::roleAllows(c.who, c.method, c.path), c.allowed)
        << c.who.roleText << " " << c.method << c.path;
  }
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
