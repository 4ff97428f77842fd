/*
 * Tests the HTTP authentication helpers: role-name normalization, Bearer token extraction, signed
 * tokens with their claim checks, the per-address login throttle, and the choice of address the
 * throttle keys on. TokenTest opens a fresh database and config under a temporary install root. It
 * forgets any cached server signing key before and after each test, so no key carries over between
 * tests. The throttle tests control time by passing explicit millisecond timestamps instead of
 * reading a clock.
 */
#include "http/auth.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/paths.h"
#include "http/login_throttle.h"
#include "http/password.h"
#include "http/signing.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

TEST(Roles, NormalizeRoleName) {
  // Case is ignored, outer spaces are trimmed and an underscore counts as a hyphen. Bare "admin"
  // maps to super-admin, while anything unknown, empty or with an inner space falls back to
  // read-only.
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
  // The scheme must be exactly "Bearer" or "bearer", whitespace around scheme and token is
  // trimmed, and an empty token gives no value.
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
  // Signs any payload with the same key issueToken uses, so a test can give validateToken a valid
  // signature and reach its claim checks.
  std::string signWithAdminKey(const std::string& payload) {
    return http::signToken(*http::adminTokenKey(), payload);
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

  // Each payload below carries a valid signature, so any rejection comes from its claims: an
  // expiry in the past, a role other than super-admin, or a blank name. A name padded with spaces
  // is still accepted.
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
  // Tokens issued before the shared secret was emptied also stop validating, so validation depends
  // on the current config and not only on the token.
  EXPECT_FALSE(http::validateToken(issued->token));
}

TEST_F(TokenTest, ANewPasswordEndsEarlierSessions) {
  const auto before = http::issueToken("admin");
  ASSERT_TRUE(before);
  core::RuntimeConfig config = core::loadRuntimeConfig();
  config.adminPassword = http::hashPassword("n3w");
  ASSERT_TRUE(core::saveRuntimeConfig(config));
  // Replacing the stored password hash invalidates tokens issued before the change.
  EXPECT_FALSE(http::validateToken(before->token));
  const auto after = http::issueToken("admin");
  ASSERT_TRUE(after);
  EXPECT_TRUE(http::validateToken(after->token));
  // Storing the same password again salts it afresh: a reset always ends the sessions.
  config.adminPassword = http::hashPassword("n3w");
  ASSERT_TRUE(core::saveRuntimeConfig(config));
  EXPECT_FALSE(http::validateToken(after->token));
}

TEST(LoginThrottle, FiveFailuresInAWindowLockTheAddressUntilItEnds) {
  http::LoginThrottle throttle;
  constexpr std::int64_t window = http::LoginThrottle::kWindowMs;
  // kLimit failures start at 1000 ms. Each one is checked before it is recorded, so nothing is
  // refused until the limit is reached.
  for (int i = 0; i < http::LoginThrottle::kLimit; ++i) {
    EXPECT_FALSE(throttle.refused("203.0.113.5", 1000 + i)) << i;
    throttle.recordFailure("203.0.113.5", 1000 + i);
  }
  EXPECT_TRUE(throttle.refused("203.0.113.5", 2000));
  EXPECT_TRUE(throttle.refused("203.0.113.5", 1000 + window - 1));
  EXPECT_FALSE(throttle.refused("198.51.100.7", 2000));  // per address
  // The window runs from the first failure: the address is locked at 1000 + window - 1 and free at
  // 1000 + window.
  EXPECT_FALSE(throttle.refused("203.0.113.5", 1000 + window));
  EXPECT_EQ(throttle.size(), 0u);  // the ended window is dropped; asking never adds an address

  // Four failures, then a success: the count starts again.
  for (int i = 0; i < 4; ++i) throttle.recordFailure("198.51.100.7", 5000);
  throttle.recordSuccess("198.51.100.7");
  for (int i = 0; i < 4; ++i) throttle.recordFailure("198.51.100.7", 6000);
  EXPECT_FALSE(throttle.refused("198.51.100.7", 6000));

  // Failures spread over more than one window never add up to a lock.
  for (int i = 0; i < 10; ++i) throttle.recordFailure("192.0.2.1", i * (window / 4));
  EXPECT_FALSE(throttle.refused("192.0.2.1", 10 * (window / 4)));
}

TEST(LoginThrottle, TheTableStaysBounded) {
  http::LoginThrottle throttle;
  const std::size_t cap = http::LoginThrottle::kMaxAddresses;
  // Recording cap + 50 distinct addresses at time 0 fills the table only up to kMaxAddresses.
  for (std::size_t i = 0; i < cap + 50; ++i) throttle.recordFailure("a" + std::to_string(i), 0);
  EXPECT_EQ(throttle.size(), cap);
  // Once their windows ended, a new failure makes room by dropping them all.
  throttle.recordFailure("late", http::LoginThrottle::kWindowMs);
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(LimitAddress, PeerUnlessAProxyOnThisMachineForwards) {
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* expected;
  };
  const Case cases[] = {
      {"203.0.113.5", "", "203.0.113.5"},
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // a remote client cannot pick its key
      {"127.0.0.1", "198.51.100.1, 10.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"::1", "2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    request.peerAddress = c.peer;
    const std::string forwarded = c.forwarded;
    request.clientAddress = forwarded.empty() ? c.peer : forwarded.substr(0, forwarded.find(','));
    EXPECT_EQ(http::limitAddress(request), c.expected) << c.peer << " " << c.forwarded;
  }
}

}  // namespace
