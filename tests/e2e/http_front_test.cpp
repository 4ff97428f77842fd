// The HTTP front end from outside: sign-in, the gate, the fixed refusals, static files, settings and status.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/crypto.h"
#include "platform/net.h"
#include "support/e2e_server.h"
#include "support/files.h"
#include "support/json_shapes.h"

namespace {

using testsupport::E2eServer;
using testsupport::HttpClient;

// Builds the header line that carries this server's shared secret.
std::string secretHeader(const E2eServer& server) {
  return "x-shared-secret: " + server.sharedSecret();
}

// Malformed bodies, a non-string or empty password, or a missing username get 400. A wrong
// password, or a username that differs only in case, gets 401. Each refusal carries its fixed
// message.
TEST(Auth, LoginSessionAndPasswordChange) {
  E2eServer server;
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient client = server.newClient();

  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  const Case refused[] = {
      {R"({"username":"admin","password":""})", 400, "用户名和密码不能为空"},
      {R"({"password":"zamek"})", 400, "用户名和密码不能为空"},
      {R"(["admin","zamek"])", 400, "用户名和密码不能为空"},
      {R"({"username":"admin","password":"wrong"})", 401, "管理员用户名或密码错误"},
      {R"({"username":"Admin","password":"zamek"})", 401, "管理员用户名或密码错误"},
      {R"({"username":"admin","password":5})", 400, "用户名和密码不能为空"},
  };
  for (const auto& c : refused) {
    const auto r = client.post("/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json()["message"], c.message) << c.body;
  }

  // Spaces around the username are trimmed before matching, unlike case differences, which are
  // refused.
  const auto login = client.post("/api/auth/login", R"({"username":"  admin ","password":"zamek"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const auto data = login.json()["data"];
  // keysOf returns a vector, so the order of the keys is pinned as well as their set.
  EXPECT_EQ(testsupport::keysOf(data), (std::vector<std::string>{"authenticated", "username", "role", "token",
                                                                 "expiresAt", "passwordChangeRequired"}));
  EXPECT_EQ(data["username"], "admin");
  EXPECT_EQ(data["role"], "super-admin");
  EXPECT_EQ(data["passwordChangeRequired"], true);  // the built-in password must be replaced
  // From here on this client sends the session token with every request.
  client.setToken(data["token"]);

  auto session = client.get("/api/auth/session");
  EXPECT_EQ(session.status, 200);
  // The session reports the same expiry the login returned.
  EXPECT_EQ(session.json()["data"]["expiresAt"], data["expiresAt"]);
  auto noToken = server.newClient().get("/api/auth/session");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.json()["message"], "管理员会话无效或已过期");
  // The token is refused under any scheme other than Bearer.
  auto wrongScheme =
      server.newClient().get("/api/settings", {"authorization: Token " + data["token"].get<std::string>()});
  EXPECT_EQ(wrongScheme.status, 401);

  auto settings = client.get("/api/settings");
  ASSERT_EQ(settings.status, 200);
  // The settings never return the stored password, only a fixed placeholder.
  EXPECT_EQ(settings.json()["data"]["adminPassword"], "***redacted***");

  // Sending the redacted text or an empty password back keeps the stored password.
  for (const char* body : {R"({"adminPassword":"***redacted***"})", R"({"adminPassword":""})"}) {
    ASSERT_EQ(client.put("/api/settings", body).status, 200);
    // A fresh client logging in with the original password shows that it was kept.
    EXPECT_FALSE(server.newClient().login("admin", "zamek").empty()) << body;
  }

  auto changed = client.put("/api/settings", R"({"adminPassword":"n3w-pass"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["data"]["adminPassword"], "***redacted***");
  EXPECT_EQ(changed.json()["data"]["adminPasswordMustChange"], false);
  // The config file stores a PBKDF2-SHA256 hash with 100000 iterations, recognised here by its
  // prefix.
  const auto file =
      nlohmann::json::parse(testsupport::readText(server.root().file("zazidarore.config.json")));
  EXPECT_EQ(file["adminPassword"].get<std::string>().rfind("pbkdf2-sha256$100000$", 0), 0u);
  EXPECT_TRUE(server.newClient().login("admin", "zamek").empty());
  EXPECT_FALSE(server.newClient().login("admin", "n3w-pass").empty());
  EXPECT_EQ(client.get("/api/auth/session").status, 401);  // a new password ends the sessions before it
}

// A token is payload.signature. The signature taken here is everything after the first dot.
TEST(Auth, TamperedOldAndForgedTokensAreRefused) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  HttpClient client = server.newClient();
  const std::string token = client.login();
  ASSERT_FALSE(token.empty());
  const std::string signature = token.substr(token.find('.') + 1);

  const std::string otherPayload = platform::base64UrlEncode(
      R"({"username":"mallory","role":"super-admin","expiresAt":"2099-01-01T00:00:00Z"})");
  const std::string tampered = otherPayload + "." + signature;
  // Also refused: a payload signed with HMAC-SHA256 under the shared secret, a string with no dot,
  // and the valid token with one character appended.
  const std::string forged =
      otherPayload + "." +
      platform::base64UrlEncode(platform::hmacSha256(server.sharedSecret(), otherPayload));
  for (const auto& bad : {tampered, forged, std::string("no-dot"), token + "x"}) {
    EXPECT_EQ(server.newClient().get("/api/settings", {"authorization: Bearer " + bad}).status, 401) << bad;
  }

  // Changing the shared secret ends the current session, yet a new login still works.
  ASSERT_EQ(client.put("/api/settings", R"({"sharedSecret":"rotated-secret"})").status, 200);
  EXPECT_EQ(client.get("/api/settings").status, 401);
  EXPECT_FALSE(server.newClient().login().empty());
}

// A role header counts only together with the correct shared secret. The role name is also
// accepted in another case and with an underscore. An org-admin role header is refused even on the
// org route, with the message asking for a session.
TEST(Auth, LocalRoleHeadersNeedTheSharedSecret) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  HttpClient client = server.newClient();
  EXPECT_EQ(client.get("/api/settings", {"x-tavikasset-role: super-admin"}).status, 401);
  EXPECT_EQ(client.get("/api/settings", {"x-tavikasset-role: super-admin", "x-shared-secret: guess"}).status,
            401);
  EXPECT_EQ(client.get("/api/settings", {"x-tavikasset-role: Super_Admin", secretHeader(server)}).status,
            200);
  const auto org = client.get("/api/org/companies", {"x-tavikasset-role: Org-Admin", secretHeader(server)});
  EXPECT_EQ(org.status, 401);
  EXPECT_EQ(org.json()["message"], "请先登录管理员会话");

  const std::string lan = platform::primaryIPv4();
  // primaryIPv4 returns loopback when the machine has no other address, and then the LAN case
  // cannot run.
  if (lan == "127.0.0.1") GTEST_SKIP() << "no non-loopback address on this machine";
  // From the LAN address the peer is not loopback, so headers and secret grant nothing.
  const std::string request = "GET /api/settings HTTP/1.1\r\nHost: x\r\nx-tavikasset-role: super-admin\r\n" +
                              secretHeader(server) + "\r\n\r\n";
  // A raw socket connects to the LAN address so the server sees a peer that is not loopback. The
  // reply is read until the server closes the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.process().webPort()));
  inet_pton(AF_INET, lan.c_str(), &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // rfind at 0 checks that the reply starts with the 401 status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
}

// Every route here, including an unknown path and OPTIONS, answers an anonymous request with 401,
// the login message and no CORS header. So the session check runs before routing.
TEST(Gate, EveryAdminRouteNeedsASessionAndFixedRefusalsHold) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  HttpClient anonymous = server.newClient();
  const std::pair<const char*, const char*> adminRoutes[] = {
      {"GET", "/api/settings"},
      {"PUT", "/api/settings"},
      {"GET", "/api/runtime/urls"},
      {"GET", "/api/deploy/self-check"},
      {"GET", "/api/audit/logs"},
      {"GET", "/api/org/companies"},
      {"POST", "/api/assets"},
      {"GET", "/api/control-console/v1/status"},
      {"POST", "/api/control-console/v1/actions/stop-service"},
      {"GET", "/api/control-console/v1/events/stream"},
      {"GET", "/api/collector/logs"},
      {"GET", "/api/collector/report"},
      {"GET", "/api/unknown"},
      {"OPTIONS", "/api/settings"},
  };
  for (const auto& [method, path] : adminRoutes) {
    const auto r = anonymous.request(method, path);
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.json()["message"], "请先登录管理员会话") << path;
    EXPECT_FALSE(r.hasHeader("access-control-allow-origin"));
  }

  HttpClient admin = server.newClient();
  ASSERT_FALSE(admin.login().empty());
  // Even a signed-in admin gets 403 with a fixed message on these download and config paths.
  const std::pair<const char*, const char*> refusals[] = {
      {"/download", "请先完成姓名匹配并领取专属采集包"},
      {"/download/dodav.exe", "请先完成姓名匹配并领取专属采集包"},
      {"/release/collector-package.exe", "请先完成姓名匹配并领取专属采集包"},
      {"/release/collector-config.json", "公开配置已关闭，请先完成姓名匹配并下载专属采集包"},
      {"/api/public/collector-config.json", "公开配置已关闭，请先完成姓名匹配并下载专属采集包"},
  };
  for (const auto& [path, message] : refusals) {
    const auto r = admin.get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json()["message"], message) << path;
  }

  // Health answers only GET. Other methods get the fixed not-found body, again without a CORS
  // header.
  for (const char* method : {"POST", "OPTIONS", "DELETE"}) {
    const auto r = admin.request(method, "/api/health");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, R"({"success":false,"error":"not-found"})");
    EXPECT_FALSE(r.hasHeader("access-control-allow-origin"));
  }
  EXPECT_EQ(admin.get("/api/nothing-here").status, 404);
}

TEST(StaticFiles, ServesTheWebRootAndNeverLeavesIt) {
  // Runs before the server starts. It writes the web root, a file outside it, and two symlinks
  // inside the root that point at that file.
  E2eServer server([](const std::string& root) {
    std::filesystem::create_directories(root + "/web/assets");
    testsupport::writeText(root + "/web/index.html", "<html>index</html>");
    testsupport::writeText(root + "/web/assets/app.js", "console.log(1)");
    testsupport::writeText(root + "/web/data.json", "{}");
    testsupport::writeText(root + "/secret.txt", "top secret");
    std::filesystem::create_symlink(root + "/secret.txt", root + "/web/link.txt");
    std::filesystem::create_symlink(root + "/secret.txt", root + "/web/link.png");
  });
  ASSERT_TRUE(server.started());
  HttpClient client = server.newClient();
  struct Case {
    const char* path;
    long status;
    const char* body;
    const char* type;
  };
  // The two .png paths (one a missing file, one a symlink to the file outside the root) get 404
  // JSON. The other unresolved paths shown, including the .txt symlink and the plain and
  // percent-encoded dot segments, fall back to index.html. No case returns the outside file.
  const Case cases[] = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "application/javascript; charset=utf-8"},
      {"/data.json", 200, "{}", "application/json; charset=utf-8"},
      {"/app/settings", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/missing.json", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/missing.png", 404, R"({"success":false,"error":"not-found"})", "application/json; charset=utf-8"},
      {"/link.txt", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/link.png", 404, R"({"success":false,"error":"not-found"})", "application/json; charset=utf-8"},
      {"/../secret.txt", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/%2e%2e/secret.txt", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 200, "<html>index</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = client.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    // Every response here closes the connection.
    EXPECT_EQ(r.header("connection"), "close");
  }
  // Sent byte for byte so the dot segment reaches the server as written. The reply must not
  // contain the outside file's text.
  const std::string raw = testsupport::rawExchange(client.port(), "GET /../secret.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(raw.find("top secret"), std::string::npos) << raw;
}

// The cases run in order on one server, so each sees what the earlier ones left. For example,
// appPort 4100 set by the fifth case is what the sixth and the invalid-JSON case expect.
TEST(Settings, EditsFollowTypesAndRanges) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  HttpClient client = server.newClient();
  ASSERT_FALSE(client.login().empty());
  struct Case {
    std::string body;
    long status;
    std::function<void(const nlohmann::ordered_json& data)> check;
  };
  // Values of the wrong type are ignored rather than converted: the string "false", a negative
  // port and the string "7" each leave the prior value. A body that is not JSON changes nothing
  // and still gets 200.
  const Case cases[] = {
      {R"({"backupEnabled":false,"telemetryEnabled":false})", 200,
       [](auto& d) {
         EXPECT_EQ(d["backupEnabled"], false);
         EXPECT_EQ(d["telemetryEnabled"], false);
       }},
      {R"({"backupEnabled": true})", 200, [](auto& d) { EXPECT_EQ(d["backupEnabled"], true); }},
      {R"({"backupEnabled":"false"})", 200, [](auto& d) { EXPECT_EQ(d["backupEnabled"], true); }},
      {R"({"telemetryRegion":"\u4e2d\u56fd","templateVersion":"2.0.0"})", 200,
       [](auto& d) {
         EXPECT_EQ(d["telemetryRegion"], "中国");
         EXPECT_EQ(d["templateVersion"], "2.0.0");
       }},
      {R"({"appPort":4100,"publicBaseUrl":"http://assets.local:4100//"})", 200,
       [](auto& d) {
         EXPECT_EQ(d["appPort"], 4100);
         // Trailing slashes are stripped from the public base URL.
         EXPECT_EQ(d["publicBaseUrl"], "http://assets.local:4100");
       }},
      {R"({"appPort":-5,"backupIntervalHours":"7"})", 200,
       [](auto& d) {
         EXPECT_EQ(d["appPort"], 4100);
         EXPECT_EQ(d["backupIntervalHours"], 6);
       }},
      {R"({"adminUsername":"  root  ","collectorRulesVersion":"9.9.9"})", 200,
       [](auto& d) {
         // The username is trimmed, while collectorRulesVersion stays 1.0.0 whatever is sent.
         EXPECT_EQ(d["adminUsername"], "root");
         EXPECT_EQ(d["collectorRulesVersion"], "1.0.0");
       }},
      {"not json at all", 200, [](auto& d) { EXPECT_EQ(d["appPort"], 4100); }},
  };
  for (const auto& c : cases) {
    const auto r = client.put("/api/settings", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    c.check(r.json()["data"]);
  }
  // 8589934592 is 2^33, beyond a 32-bit int. It is refused with 400, whereas a merely negative
  // port was ignored. Either way the port stays 4100.
  const auto tooBig = client.put("/api/settings", R"({"appPort":8589934592})");
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.json()["success"], false);
  EXPECT_EQ(client.get("/api/settings").json()["data"]["appPort"], 4100);

  const auto reloaded = client.get("/api/settings").json()["data"];
  EXPECT_EQ(reloaded["telemetryEnabled"], false);  // follows the (empty) endpoint on load
  EXPECT_EQ(reloaded["telemetryRegion"], "中国");
}

// Health needs no session. It reports the listening port and a release URL built from the reported
// real IP and that port.
TEST(Status, HealthSelfCheckAndRuntimeUrls) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  HttpClient client = server.newClient();
  auto health = client.get("/api/health");
  ASSERT_EQ(health.status, 200);
  auto data = health.json()["data"];
  EXPECT_EQ(data["status"], "ok");
  EXPECT_EQ(data["webService"], true);
  EXPECT_EQ(data["database"], true);
  EXPECT_EQ(data["port"], server.process().webPort());
  EXPECT_EQ(data["schemaVersion"], 2026050501);
  EXPECT_EQ(data["schemaMigrationCount"], 1);
  EXPECT_EQ(data["companyCount"], 0);
  const std::string ip = data["realIp"];
  EXPECT_EQ(data["releasePathHint"],
            "http://" + ip + ":" + std::to_string(server.process().webPort()) + "/release");

  // Counters follow rows written by anyone.
  sqlite3* db = nullptr;
  // The rows are written through a separate SQLite connection into the server's own database file.
  // The 5000 ms busy timeout waits out any lock the server holds. The next health call must
  // reflect them.
  ASSERT_EQ(sqlite3_open(server.process().databasePath().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "INSERT INTO organizations (name, code) VALUES ('A','01'),('B','02');"
                   "INSERT INTO assets (asset_no, status) VALUES ('00001','active'),('00002','exception');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  data = client.get("/api/health").json()["data"];
  EXPECT_EQ(data["companyCount"], 2);
  EXPECT_EQ(data["assetCount"], 2);
  EXPECT_EQ(data["exceptionAssetCount"], 1);
  // The two organizations count as companies, and only the asset in status 'active' counts under
  // active.
  EXPECT_EQ(data["businessStatus"]["organizations"]["companies"], 2);
  EXPECT_EQ(data["businessStatus"]["assets"]["active"], 1);

  // The self-check needs a session, so the client signs in first.
  ASSERT_FALSE(client.login().empty());
  auto check = client.get("/api/deploy/self-check");
  ASSERT_EQ(check.status, 200);
  auto c = check.json()["data"];
  EXPECT_EQ(c["listenPort"], server.process().webPort());
  EXPECT_EQ(c["traySocketPort"], server.process().trayPort());
  EXPECT_EQ(c["databaseFileExists"], true);
  EXPECT_EQ(c["configFileExists"], true);
  EXPECT_EQ(c["logDirectoryExists"], true);
  EXPECT_EQ(c["collectorPublished"], false);
  EXPECT_EQ(c["firewall"], "installer-rule-required");

  // Folders and files that went missing under a running server are reported as missing.
  std::filesystem::remove_all(server.root().file("logs"));
  std::filesystem::remove(server.process().databasePath());
  // After the log folder and database file are removed under the running server, only those two
  // flags change. So each call checks the file system again.
  c = client.get("/api/deploy/self-check").json()["data"];
  EXPECT_EQ(c["logDirectoryExists"], false);
  EXPECT_EQ(c["databaseFileExists"], false);
  EXPECT_EQ(c["configFileExists"], true);

  auto urls = client.get("/api/runtime/urls");
  EXPECT_EQ(urls.status, 200);
  EXPECT_EQ(urls.json()["data"]["status"], "ok");
}

TEST(Status, HealthIsDegradedWhenTheDatabaseCannotOpen) {
  // A directory at the database file's path makes opening it fail. Yet the server starts, serves
  // health and reports itself degraded.
  E2eServer server([](const std::string& root) {
    std::filesystem::create_directories(root + "/data/zazidarore-native.sqlite");
  });
  ASSERT_TRUE(server.started());
  auto data = server.newClient().get("/api/health").json()["data"];
  EXPECT_EQ(data["status"], "degraded");
  EXPECT_EQ(data["database"], false);
  EXPECT_EQ(data["webService"], true);
  EXPECT_EQ(data["companyCount"], 0);
}

}  // namespace

namespace {

// Counts the process's threads as the entries under /proc/<pid>/task, one per thread on Linux.
int threadCount(int pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// 500 connections each send part of a request line and then stall. A login and a health request
// must still be served while the server stays under 40 threads. So it cannot be holding one thread
// per idle connection.
TEST(Load, IdleConnectionsDoNotStarveRequests) {
  E2eServer server;
  ASSERT_TRUE(server.started());
  const int port = server.process().webPort();
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << i;
    // Half a request line, then silence.
    ASSERT_EQ(::send(fd, "GET /api/he", 11, MSG_NOSIGNAL), 11);
    idle.push_back(fd);
  }
  HttpClient client = server.newClient();
  EXPECT_FALSE(client.login().empty());
  EXPECT_EQ(client.get("/api/health").status, 200);
  EXPECT_LT(threadCount(server.process().pid()), 40);
  for (int fd : idle) ::close(fd);
}

// Descriptors the process has open with a number below `limit` (one inherited from the test runner may lie
// above it).
int descriptorsBelow(int pid, int limit) {
  int count = 0;
  std::error_code error;
  // The error_code overloads end the walk quietly if the directory cannot be read, instead of
  // throwing. /proc fd entries are named by number, so stoi parses each one.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    if (std::stoi(it->path().filename().string()) < limit) ++count;
  }
  return count;
}

// The "Max open files" line of the process's limits (soft and hard).
std::string descriptorLimitOf(int pid) {
  std::istringstream limits(testsupport::readText("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  // Returns an empty string when the limits file has no such line.
  return {};
}

// Connections the server has closed without a word.
int closedByPeer(const std::vector<int>& fds) {
  int count = 0;
  for (int fd : fds) {
    // A zero-timeout poll that reports readable, followed by a peek that returns 0 or an error,
    // means end of stream or a reset. MSG_PEEK leaves any data in place for later reads.
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++count;
  }
  return count;
}

// A connection to the loopback port that sends nothing (-1 when the connect fails).
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends a request on a connected socket and reads until the server closes it (or the deadline).
std::string exchangeOn(int fd, const std::string& request) {
  // A short send returns an empty reply.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return {};
  std::string reply;
  char buffer[4096];
  // Reads for up to 10 s in 100 ms polls and stops early at end of stream or an error.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// With every descriptor it may open in use the server turns new connections away but lives on, still answers
// the connections it holds, and serves as before once descriptors are free again.
TEST(Load, RunningOutOfDescriptorsKeepsTheServerAnswering) {
  // The limit is set on the child before it starts. The regex below confirms that both the soft
  // and the hard value equal it, and at least 8 of the 64 numbers must be free after startup.
  constexpr int kLimit = 64;
  testsupport::TempDir root;
  testsupport::ServerProcess process(root.path());
  process.setDescriptorLimit(kLimit);
  ASSERT_TRUE(process.start()) << process.output();
  HttpClient client(process.webPort());
  ASSERT_FALSE(client.login().empty()) << process.output();
  ASSERT_THAT(descriptorLimitOf(process.pid()),
              testing::MatchesRegex("Max open files +" + std::to_string(kLimit) + " +" +
                                    std::to_string(kLimit) + " .*"));
  // The database with its journal files, the output, the listeners and the event loop take part of it.
  ASSERT_LT(descriptorsBelow(process.pid(), kLimit), kLimit - 8) << "too little room left for connections";

  // More idle connections than the server can take; the kernel completes them all into the backlog.
  struct Held {
    // Closes every held socket on any exit from the test, ASSERT failures included.
    std::vector<int> fds;
    void closeAll() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    ~Held() { closeAll(); }
  } held;
  // 96 connections, 32 beyond the limit. Each connect succeeds because the kernel completes it
  // whether or not the server accepts.
  for (int i = 0; i < kLimit + 32; ++i) {
    const int fd = connectTo(process.webPort());
    ASSERT_GE(fd, 0) << i;
    held.fds.push_back(fd);
  }
  // The spare descriptor the server gives up to turn a connection away comes and goes, so the count may sit
  // one below the limit at any moment.
  ASSERT_TRUE(testsupport::waitFor([&] { return descriptorsBelow(process.pid(), kLimit) >= kLimit - 1; }))
      << "the server stopped at " << descriptorsBelow(process.pid(), kLimit) << " descriptors";
  // Those it cannot take are closed rather than left waiting.
  EXPECT_TRUE(testsupport::waitFor([&] { return closedByPeer(held.fds) > 0; }));
  EXPECT_TRUE(process.running()) << process.output();

  // The first connection was accepted before the descriptors ran out: it is answered all the same.
  const std::string reply = exchangeOn(
      held.fds.front(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The first connection must get a reply that starts with a 200 status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(process.running()) << process.output();

  // Freeing the descriptors lets the server accept again. A read and a write on the organization
  // routes then succeed, and stop must return exit status 0.
  held.closeAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return client.get("/api/health").status == 200; }))
      << process.output();
  EXPECT_EQ(client.get("/api/org/companies").status, 200);
  EXPECT_EQ(client.post("/api/org/companies", R"({"name":"总部"})").status, 201);
  EXPECT_EQ(process.stop(), 0) << process.output();
}

}  // namespace
