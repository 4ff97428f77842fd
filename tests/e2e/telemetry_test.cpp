// Telemetry from outside: events posted to the server reach a receiver of ours, and a receiver that never
// answers holds up no reply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/e2e_server.h"
#include "support/files.h"
#include "support/telemetry_receiver.h"

namespace {

using testsupport::E2eServer;
using testsupport::TelemetryReceiver;

// The root's configuration with a shared secret (so sign-in works) and the given endpoint. The file's
// "telemetryEnabled" is false on purpose: the endpoint alone decides.
std::function<void(const std::string&)> withEndpoint(const std::string& endpoint) {
  return [endpoint](const std::string& root) {
    const nlohmann::ordered_json config = {{"sharedSecret", "e2e-telemetry-secret"},
                                           {"telemetryEndpoint", endpoint},
                                           {"telemetryEnabled", false}};
    testsupport::writeText(root + "/zazidarore.config.json", config.dump(2));
  };
}

std::vector<std::string> eventTypes(const TelemetryReceiver& receiver) {
  std::vector<std::string> types;
  for (const auto& request : receiver.requests()) types.push_back(request.json().value("eventType", ""));
  return types;
}

TEST(Telemetry, PostedEventsReachTheEndpointWithOneInstallationIdentifier) {
  TelemetryReceiver receiver;
  E2eServer server(withEndpoint(receiver.url()));
  ASSERT_TRUE(server.started()) << server.process().output();
  auto client = server.newClient();

  const auto refused = client.post("/api/telemetry/events", R"({"telemetryDomain":"ui"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"success":false,"message":"eventType 不能为空"})");

  const auto heartbeat = client.post("/api/telemetry/events", R"({"eventType":"service-heartbeat"})");
  EXPECT_EQ(heartbeat.status, 200);
  EXPECT_EQ(
      heartbeat.body,
      R"({"success":true,"data":{"accepted":true,"eventType":"service-heartbeat","telemetryDomain":null}})");
  const auto action = client.post(
      "/api/telemetry/events",
      R"({"eventType":"page-view","telemetryDomain":"ui","pageKey":"assets","properties":{"rows":25}})");
  EXPECT_EQ(action.status, 200);
  EXPECT_EQ(action.json()["data"]["telemetryDomain"], "ui");

  ASSERT_TRUE(receiver.waitForRequests(2));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/telemetry/events");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const auto first = requests[0].json();
  const auto second = requests[1].json();
  EXPECT_EQ(first["eventType"], "service-heartbeat");
  EXPECT_EQ(second["eventType"], "page-view");
  EXPECT_EQ(second["pageKey"], "assets");
  EXPECT_EQ(second["properties"]["rows"], 25);
  EXPECT_EQ(second["serviceHosted"], false);  // a console run
  char host[256] = {0};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(second["hostName"], host);
  EXPECT_TRUE(std::regex_match(second["observedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // One identifier, created with the first event and kept in the database.
  const std::string id = first["installationId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("tavik-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(second["installationId"], id);
  const auto stored =
      server.query("SELECT value FROM zazidarore_runtime_meta WHERE key = 'telemetry.installationId'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], id);

  // ... and across a restart.
  ASSERT_EQ(server.process().stop(), 0);
  ASSERT_TRUE(server.process().start()) << server.process().output();
  ASSERT_EQ(server.newClient().post("/api/telemetry/events", R"({"eventType":"after-restart"})").status, 200);
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto types = eventTypes(receiver);
    return std::find(types.begin(), types.end(), "after-restart") != types.end();
  }));
  for (const auto& request : receiver.requests()) EXPECT_EQ(request.json()["installationId"], id);
}

TEST(Telemetry, TheEndpointIsReadAfreshForEveryEvent) {
  TelemetryReceiver receiver;
  E2eServer server(withEndpoint(receiver.url()));
  ASSERT_TRUE(server.started()) << server.process().output();
  auto client = server.newClient();

  withEndpoint("")(server.root().path());
  ASSERT_EQ(client.post("/api/telemetry/events", R"({"eventType":"while-off"})").status, 200);
  withEndpoint(receiver.url())(server.root().path());
  ASSERT_EQ(client.post("/api/telemetry/events", R"({"eventType":"while-on"})").status, 200);

  // One sender delivers in order: once "while-on" arrived, "while-off" would have arrived before it.
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto types = eventTypes(receiver);
    return std::find(types.begin(), types.end(), "while-on") != types.end();
  }));
  const auto types = eventTypes(receiver);
  EXPECT_EQ(std::count(types.begin(), types.end(), "while-off"), 0);
}

TEST(Telemetry, AnEndpointThatNeverAnswersHoldsUpNoReply) {
  TelemetryReceiver receiver;
  receiver.setHang(true);
  E2eServer server(withEndpoint(receiver.url()));
  ASSERT_TRUE(server.started()) << server.process().output();
  auto client = server.newClient();

  ASSERT_EQ(client.post("/api/telemetry/events", R"({"eventType":"first"})").status, 200);
  ASSERT_TRUE(receiver.waitForRequests(1));
  for (int i = 0; i < 4; ++i) {
    const auto reply = client.post("/api/telemetry/events", R"({"eventType":"more"})");
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_EQ(client.get("/api/health").status, 200);
  // Every reply came back while the one delivery still waits on the first connection.
  EXPECT_EQ(receiver.connectionCount(), 1u);
  EXPECT_EQ(receiver.requestCount(), 1u);

  // The stop gives up on the hanging delivery instead of waiting out its time-out.
  EXPECT_EQ(server.process().stop(), 0);
  EXPECT_EQ(receiver.connectionCount(), 1u);
}

}  // namespace
