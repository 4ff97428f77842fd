// Administrator sign-in from outside: failed attempts throttled per client address, the built-in password
// flagged until it is replaced, and sessions that end with a password change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/e2e_server.h"

namespace {

using testsupport::E2eServer;
using testsupport::HttpClient;

// Same administrator with a password the server rejects; each use counts as one failed attempt for
// the client address.
constexpr const char* kWrong = R"({"username":"admin","password":"wrong"})";
// The built-in password: signing in with it reports passwordChangeRequired and
// adminPasswordIsDefault as true.
constexpr const char* kRight = R"({"username":"admin","password":"zamek"})";

TEST(SignIn, TheSixthWrongLoginFromOneRemoteAddressIsRefusedButNotFromThisMachine) {
  E2eServer server;
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient client = server.newClient();
  // A proxy on this machine forwarding a remote client.
  const testsupport::HeaderList remote = {"x-forwarded-for: 203.0.113.9"};

  // Five failures from one forwarded address each get 401; the limit is reached without a refusal
  // yet.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.post("/api/auth/login", kWrong, remote).status, 401) << i;
  // The sixth attempt and every one after it get 429 even with the right password, so the throttle
  // is checked before the password.
  for (const char* body : {kWrong, kRight}) {
    const auto refused = client.post("/api/auth/login", body, remote);
    EXPECT_EQ(refused.status, 429) << body;
    EXPECT_EQ(refused.json()["message"], "登录尝试过于频繁，请稍后再试");
  }
  // Another remote address and this machine itself are counted apart.
  EXPECT_EQ(client.post("/api/auth/login", kRight, {"x-forwarded-for: 198.51.100.4"}).status, 200);
  // Seven failures without a forwarded header, more than the remote limit, still get 401, and the
  // right password then succeeds: requests from this machine are not throttled.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(client.post("/api/auth/login", kWrong).status, 401) << i;
  EXPECT_EQ(client.post("/api/auth/login", kRight).status, 200);

  // A success clears the count of its address.
  const testsupport::HeaderList other = {"x-forwarded-for: 192.0.2.77"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.post("/api/auth/login", kWrong, other).status, 401);
  EXPECT_EQ(client.post("/api/auth/login", kRight, other).status, 200);
  // Without the reset these would bring the address to eight failures, and the second of them
  // would already be 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.post("/api/auth/login", kWrong, other).status, 401);
  EXPECT_EQ(client.post("/api/auth/login", kRight, other).status, 200);
}

TEST(SignIn, TheBuiltInPasswordMustBeChangedAndAChangeEndsEarlierSessions) {
  E2eServer server;
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient client = server.newClient();
  const auto login = client.post("/api/auth/login", kRight);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["data"]["passwordChangeRequired"], true);
  const std::string before = login.json()["data"]["token"];
  client.setToken(before);

  auto check = client.get("/api/deploy/self-check").json()["data"];
  ASSERT_TRUE(check.is_object());
  // nlohmann::json keeps object keys sorted, so the last element is the key that sorts last; this
  // pins that no self-check key sorts after it.
  EXPECT_EQ((--check.end()).key(), "adminPasswordIsDefault");
  EXPECT_EQ(check["adminPasswordIsDefault"], true);

  ASSERT_EQ(client.put("/api/settings", R"({"adminPassword":"n3w-pass"})").status, 200);
  // The settings change ends the token it was sent with: both the session and the settings routes
  // now answer 401.
  EXPECT_EQ(client.get("/api/auth/session").status, 401);
  EXPECT_EQ(client.get("/api/settings").status, 401);

  HttpClient again = server.newClient();
  const auto relogin = again.post("/api/auth/login", R"({"username":"admin","password":"n3w-pass"})");
  ASSERT_EQ(relogin.status, 200);
  EXPECT_EQ(relogin.json()["data"]["passwordChangeRequired"], false);
  again.setToken(relogin.json()["data"]["token"]);
  EXPECT_EQ(again.get("/api/auth/session").status, 200);
  EXPECT_EQ(again.get("/api/deploy/self-check").json()["data"]["adminPasswordIsDefault"], false);

  // Setting the built-in password again is reported as such.
  ASSERT_EQ(again.put("/api/settings", R"({"adminPassword":"zamek"})").status, 200);
  // This change again ends the token in use, so a new one is taken before the self-check.
  again.setToken(again.login());
  EXPECT_EQ(again.get("/api/deploy/self-check").json()["data"]["adminPasswordIsDefault"], true);
}

}  // namespace
