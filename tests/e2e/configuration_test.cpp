// The configuration file under a running server: owner-only, restored when it disappears, never replaced by
// defaults; settings changes audited without secrets; telemetry switched off from the settings; the default
// public address on the real web port; administrator recovery refusing a malformed request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/net.h"
#include "support/e2e_server.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/telemetry_receiver.h"
#include "support/temp_dir.h"

namespace {

using testsupport::E2eServer;
using testsupport::HttpClient;
using testsupport::readText;

// Parses with exceptions turned off, so a missing, truncated or hand-broken file gives a discarded
// value instead of throwing; callers check is_object() before trusting the result.
nlohmann::json configFile(const E2eServer& server) {
  return nlohmann::json::parse(readText(server.root().file("zazidarore.config.json")), nullptr, false);
}

// A configuration that sends telemetry to `endpoint`.
std::function<void(const std::string&)> withEndpoint(const std::string& endpoint) {
  // The endpoint is captured by value, so the string outlives the caller; the callback gets the
  // server root and writes a complete configuration there, including the administrator password
  // "zamek" that the default login uses.
  return [endpoint](const std::string& root) {
    testsupport::writeText(
        root + "/zazidarore.config.json",
        nlohmann::json{{"sharedSecret", "s-1"}, {"adminPassword", "zamek"}, {"telemetryEndpoint", endpoint}}
            .dump());
  };
}

// A stray temporary file named like the configuration plus a ".tmp-" suffix is planted before
// start; the server must remove it and still create the real file with owner-only permissions.
TEST(Configuration, CreatedOwnerOnlyAndLeftoverTemporaryFilesRemoved) {
  E2eServer server([](const std::string& root) {
    testsupport::writeText(root + "/zazidarore.config.json.tmp-0123456789ab", "{\"sharedSecret\": \"old\"}");
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  // Masking with perms::all keeps only the read, write and execute bits for owner, group and
  // others, so the comparison means exactly 0600.
  const auto perms = std::filesystem::status(server.root().file("zazidarore.config.json")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(server.root().file("zazidarore.config.json.tmp-0123456789ab")));
}

// The password is changed first so the in-memory value differs from the default; after deletion, a
// login with the new password must work and the default must fail, showing the file was rebuilt
// from the running state rather than from defaults.
TEST(Configuration, AFileDeletedWhileRunningComesBackAsItWas) {
  E2eServer server;
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient& client = server.client();
  ASSERT_FALSE(client.login().empty());
  ASSERT_EQ(client.put("/api/settings", R"({"adminPassword":"n3w-pass"})").status, 200);
  const auto before = configFile(server);
  ASSERT_TRUE(before.is_object());

  std::filesystem::remove(server.root().file("zazidarore.config.json"));
  HttpClient fresh = server.newClient();
  EXPECT_FALSE(fresh.login("admin", "n3w-pass").empty());
  EXPECT_TRUE(fresh.login("admin", "zamek").empty());
  const auto after = configFile(server);
  ASSERT_TRUE(after.is_object()) << readText(server.root().file("zazidarore.config.json"));
  // The stored values are compared rather than the plain password, because the file may hold a
  // hashed form.
  EXPECT_EQ(after["adminPassword"], before["adminPassword"]);
  EXPECT_EQ(after["sharedSecret"], before["sharedSecret"]);

  // A file broken by hand is put back the same way.
  testsupport::writeText(server.root().file("zazidarore.config.json"), "{\"adminPassword\": ");
  // Truncated JSON on disk must not cost the changed password, and the shared secret read back
  // afterwards must again parse to the earlier value.
  EXPECT_FALSE(server.newClient().login("admin", "n3w-pass").empty());
  EXPECT_EQ(configFile(server)["sharedSecret"], before["sharedSecret"]);
}

// Both new secret values contain the marker "SECRET", so one substring search over the audit log
// and over each telemetry body shows that no value leaked while the key names still appear.
TEST(Configuration, SettingsChangesAreAuditedAndSentWithoutSecrets) {
  testsupport::TelemetryReceiver receiver;
  const std::string endpoint = receiver.url();
  E2eServer server(withEndpoint(endpoint));
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient& client = server.client();
  ASSERT_FALSE(client.login().empty());
  ASSERT_EQ(
      client
          .put("/api/settings",
               R"({"adminPassword":"pw-SECRET-1","sharedSecret":"sh-SECRET-2","collectorChannel":"beta"})")
          .status,
      200);
  // Logging in with the new password confirms the change took effect before the audit trail is
  // inspected.
  ASSERT_FALSE(client.login("admin", "pw-SECRET-1").empty());

  const auto logs = client.get("/api/audit/logs").json()["data"];
  ASSERT_TRUE(logs.is_array() && !logs.empty());
  // The settings change is expected to be the first entry returned.
  const auto& entry = logs[0];
  EXPECT_EQ(entry["domain"], "settings");
  EXPECT_EQ(entry["operatorName"], "admin");
  const std::string detail = entry["detail"];
  for (const char* key : {"sharedSecret", "collectorChannel", "adminPassword"}) {
    EXPECT_NE(detail.find(key), std::string::npos) << detail;
  }
  // appPort was not in the request, so only keys that actually changed may be named in the detail.
  EXPECT_EQ(detail.find("appPort"), std::string::npos) << detail;
  // The whole array is dumped, so a secret in any field of any entry would be caught.
  EXPECT_EQ(logs.dump().find("SECRET"), std::string::npos);

  // Telemetry is delivered asynchronously, so the test polls until the settings event reaches the
  // receiver.
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const auto& r : receiver.requests()) {
      if (r.json().value("telemetryDomain", "") == "settings") return true;
    }
    return false;
  }));
  for (const auto& r : receiver.requests()) {
    // Every request is checked for the marker, not just the settings event.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
    if (r.json().value("telemetryDomain", "") != "settings") continue;
    // The list keeps the order of the request and adds adminPasswordMustChange, which was not sent
    // but changes along with the password.
    EXPECT_EQ(r.json()["properties"]["changedKeys"],
              nlohmann::json::parse(
                  R"(["sharedSecret","collectorChannel","adminPassword","adminPasswordMustChange"])"));
  }
}

TEST(Configuration, AnEmptyEndpointSwitchesTelemetryOff) {
  testsupport::TelemetryReceiver receiver;
  const std::string endpoint = receiver.url();
  E2eServer server(withEndpoint(endpoint));
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient& client = server.client();
  ASSERT_FALSE(client.login().empty());
  // An absent key keeps the endpoint.
  ASSERT_EQ(client.put("/api/settings", R"({"collectorChannel":"beta"})").json()["data"]["telemetryEndpoint"],
            endpoint);
  // At least one delivery must be seen first; otherwise the later silence would not show that
  // switching off did anything.
  ASSERT_TRUE(testsupport::waitFor([&] { return !receiver.requests().empty(); }));

  // An empty string is an explicit value, unlike an absent key, and turns telemetry off.
  const auto off = client.put("/api/settings", R"({"telemetryEndpoint":""})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["data"]["telemetryEndpoint"], "");
  EXPECT_EQ(off.json()["data"]["telemetryEnabled"], false);
  // The empty value is persisted as an empty string, not dropped from the file.
  EXPECT_EQ(configFile(server)["telemetryEndpoint"], "");
  EXPECT_EQ(client.get("/api/settings").json()["data"]["telemetryEnabled"], false);

  // Baseline count; any request past it would have been sent after telemetry was switched off.
  const std::size_t sent = receiver.requests().size();
  ASSERT_EQ(client.post("/api/telemetry/events", R"({"eventType":"after-off"})").status, 200);
  // Nothing to wait for but the sender's next turn; a short pause shows it sends nothing.
  EXPECT_FALSE(testsupport::waitFor([&] { return receiver.requests().size() > sent; },
                                    std::chrono::milliseconds(1500)));
}

// The file sets appPort to 3018, but the expected address uses the web port the process reports,
// so a default built from appPort would fail.
TEST(Configuration, AnEmptyPublicAddressUsesTheWebPort) {
  E2eServer server([](const std::string& root) {
    testsupport::writeText(root + "/zazidarore.config.json",
                           R"({"sharedSecret": "s-1", "adminPassword": "zamek", "appPort": 3018,
                               "publicBaseUrl": ""})");
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  HttpClient& client = server.client();
  ASSERT_FALSE(client.login().empty());
  const std::string base =
      "http://" + platform::primaryIPv4() + ":" + std::to_string(server.process().webPort());
  EXPECT_EQ(client.get("/api/settings").json()["data"]["publicBaseUrl"], base);
  const auto publication = client.get("/api/collector/publication").json()["data"];
  // The collector download link is built on the same derived base address.
  EXPECT_EQ(publication["downloadUrl"], base + "/release/collector-package.exe");
}

// A running server creates the configuration first; the recovery mode is then run as a separate
// one-shot process against a stopped root, with a truncated JSON request, one with no password,
// and an array instead of an object.
TEST(Configuration, RecoveryFromAMalformedRequestChangesNothing) {
  testsupport::TempDir root;
  testsupport::ServerProcess process(root.path());
  ASSERT_TRUE(process.start()) << process.output();
  HttpClient client(process.webPort());
  ASSERT_FALSE(client.login().empty());
  // Stopped so that only the recovery run can touch the file during the comparison.
  process.stop();
  const std::string before = readText(root.file("zazidarore.config.json"));

  for (const char* request : {R"({"username": "ops", "password": )", R"({"username": "ops"})", "[]"}) {
    testsupport::writeText(root.file("req.json"), request);
    const auto result =
        testsupport::runServer({"--root", root.path(), "--reset-admin-file", root.file("req.json"),
                                "--reset-admin-result-file", root.file("res.json")});
    // Each malformed request must exit with 1, report success false in the result file, and leave
    // the configuration byte-for-byte as it was.
    EXPECT_EQ(result.exitCode, 1) << request << result.output;
    EXPECT_EQ(nlohmann::json::parse(readText(root.file("res.json")))["success"], false) << request;
    EXPECT_EQ(readText(root.file("zazidarore.config.json")), before) << request;
  }
  ASSERT_TRUE(process.start()) << process.output();
  // Logging in with the default credentials after restarting shows that none of the refused
  // requests changed them.
  EXPECT_FALSE(HttpClient(process.webPort()).login().empty());
}

}  // namespace
