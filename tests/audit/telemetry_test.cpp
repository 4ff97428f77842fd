// Telemetry in-process: the outgoing event, the HTTP delivery step, the queue and the delivery state.
#include "audit/telemetry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "audit/telemetry_event.h"
#include "core/config.h"
#include "core/paths.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/telemetry_receiver.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TelemetryReceiver;

// Collects keys in iteration order; ordered_json keeps insertion order, so tests can check the
// exact key sequence of a built event, which a key-sorted nlohmann::json would hide.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The envelope order every built event follows. Any other top-level key that the builder keeps,
// such as "geo" below, is expected only after all of these.
const std::vector<std::string> kEventKeys = {"eventType",
                                             "telemetryDomain",
                                             "installationId",
                                             "productCode",
                                             "productName",
                                             "serviceName",
                                             "serviceArea",
                                             "templateVersion",
                                             "collectorRulesVersion",
                                             "collectorChannel",
                                             "publicBaseUrl",
                                             "hostName",
                                             "schemaVersion",
                                             "environment",
                                             "serviceHosted",
                                             "observedAt",
                                             "severity",
                                             "outcome",
                                             "durationMs",
                                             "httpStatus",
                                             "message",
                                             "route",
                                             "spanName",
                                             "traceId",
                                             "pageKey",
                                             "featureKey",
                                             "actorId",
                                             "actorName",
                                             "sessionId",
                                             "metricName",
                                             "metricValue",
                                             "requestIp",
                                             "realIp",
                                             "health",
                                             "counts",
                                             "properties",
                                             "tags"};

// Supplies the templateVersion, collectorRulesVersion, collectorChannel and publicBaseUrl
// defaults. The expected JSON shows these appear unchanged when the partial event does not
// override them.
core::RuntimeConfig sampleConfig() {
  core::RuntimeConfig config;
  config.templateVersion = "2.1.0";
  config.collectorRulesVersion = "3.2.0";
  config.collectorChannel = "stable";
  config.publicBaseUrl = "http://10.0.0.5:3018";
  return config;
}

// Fixed facts that fill installationId, hostName, serviceHosted and observedAt, in that order as
// the expected JSON shows, so building an event needs no database or clock.
const audit::TelemetryFacts kFacts{"tavik-0123456789abcdef0123456789abcdef", "asset-host", true,
                                   "2024-06-01T12:00:00Z"};

// Every input here either is not a JSON object or has an eventType that is not a non-empty string,
// and each must give the same text: eventType falls back to "ui-action", health, counts,
// properties and tags default to {}, and unset fields are null. Comparing whole strings also fixes
// the key order and the compact spacing.
TEST(TelemetryEvent, AnEmptyPartialEventGetsEveryDefaultInOrder) {
  for (const char* partial : {"{}", "", "not json", "[1,2]", "{\"eventType\":\"\"}", "{\"eventType\":7}"}) {
    const auto event = audit::buildTelemetryEvent(partial, sampleConfig(), kFacts);
    EXPECT_EQ(event.eventType, "ui-action") << partial;
    EXPECT_EQ(event.json,
              "{\"eventType\":\"ui-action\",\"telemetryDomain\":null,"
              "\"installationId\":\"tavik-0123456789abcdef0123456789abcdef\",\"productCode\":\"ZazidArore\","
              "\"productName\":\"塔维克资产管理\",\"serviceName\":\"ZazidAroreNativeCoreService\","
              "\"serviceArea\":null,\"templateVersion\":\"2.1.0\",\"collectorRulesVersion\":\"3.2.0\","
              "\"collectorChannel\":\"stable\",\"publicBaseUrl\":\"http://10.0.0.5:3018\","
              "\"hostName\":\"asset-host\",\"schemaVersion\":2026050501,\"environment\":\"production\","
              "\"serviceHosted\":true,\"observedAt\":\"2024-06-01T12:00:00Z\",\"severity\":null,"
              "\"outcome\":null,\"durationMs\":null,\"httpStatus\":null,\"message\":null,\"route\":null,"
              "\"spanName\":null,\"traceId\":null,\"pageKey\":null,\"featureKey\":null,\"actorId\":null,"
              "\"actorName\":null,\"sessionId\":null,\"metricName\":null,\"metricValue\":null,"
              "\"requestIp\":null,\"realIp\":null,\"health\":{},\"counts\":{},\"properties\":{},\"tags\":{}}")
        << partial;
  }
}

// Each field arrives either with a type the builder accepts, which passes through as given, or
// with a wrong type, which leaves the default in place.
TEST(TelemetryEvent, GivenValuesPassThroughAsJsonAndWrongTypesKeepTheDefault) {
  const std::string partial = R"({
    "geo": {"country": "CN"},
    "eventType": "company-update",
    "telemetryDomain": {"nested": [1, 2]},
    "entityType": "company",
    "productCode": 5,
    "serviceName": "ZazidAroreCollectorBridge",
    "serviceArea": 3,
    "collectorChannel": "beta",
    "hostName": "reported-host",
    "schemaVersion": "1",
    "environment": "staging",
    "serviceHosted": "yes",
    "observedAt": "2020-01-01T00:00:00Z",
    "severity": "error",
    "durationMs": 12.5,
    "httpStatus": "500",
    "message": "line \"one\"\nline two",
    "metricValue": -3,
    "requestIp": "10.1.1.1",
    "properties": {"companyId": 12, "names": ["a", "b"], "ok": false},
    "tags": ["x"],
    "counts": null
  })";
  const auto event = audit::buildTelemetryEvent(partial, sampleConfig(), kFacts);
  EXPECT_EQ(event.eventType, "company-update");
  const auto doc = nlohmann::ordered_json::parse(event.json);
  std::vector<std::string> keys = kEventKeys;
  keys.push_back("geo");  // last, and only because the input has it
  EXPECT_EQ(keysOf(doc), keys);

  EXPECT_EQ(doc["telemetryDomain"], nlohmann::json::parse(R"({"nested":[1,2]})"));
  // The number 5 is not a string, so the built-in product code stays.
  EXPECT_EQ(doc["productCode"], "ZazidArore");
  EXPECT_EQ(doc["serviceName"], "ZazidAroreCollectorBridge");
  // serviceArea defaults to null but takes a number.
  EXPECT_EQ(doc["serviceArea"], 3);
  EXPECT_EQ(doc["templateVersion"], "2.1.0");
  EXPECT_EQ(doc["collectorChannel"], "beta");
  EXPECT_EQ(doc["hostName"], "reported-host");
  // The string "1" is refused, so the numeric default remains.
  EXPECT_EQ(doc["schemaVersion"], 2026050501);
  EXPECT_EQ(doc["environment"], "staging");
  // "yes" is not a boolean, so the fact's true is kept.
  EXPECT_EQ(doc["serviceHosted"], true);
  EXPECT_EQ(doc["observedAt"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(doc["severity"], "error");
  EXPECT_EQ(doc["durationMs"], 12.5);
  // A string status is refused and the field stays null.
  EXPECT_TRUE(doc["httpStatus"].is_null());
  EXPECT_EQ(doc["message"], "line \"one\"\nline two");
  EXPECT_EQ(doc["metricValue"], -3);
  EXPECT_EQ(doc["requestIp"], "10.1.1.1");
  EXPECT_TRUE(doc["realIp"].is_null());
  EXPECT_EQ(doc["properties"],
            nlohmann::json::parse(R"({"companyId":12,"entityType":"company","names":["a","b"],"ok":false})"));
  EXPECT_EQ(doc["tags"], nlohmann::json::parse(R"(["x"])"));
  // An explicit JSON null for counts stays null and is not replaced by the {} default.
  EXPECT_TRUE(doc["counts"].is_null());
  EXPECT_EQ(doc["health"], nlohmann::json::object());
  EXPECT_EQ(doc["geo"], nlohmann::json::parse(R"({"country":"CN"})"));
  EXPECT_FALSE(doc.contains("entityType"));
}

// Every case fails with httpStatus 0. Scheme and syntax problems give fixed texts before any
// connection is made, while the port from freePort, which has no listener here, gives "HTTP send
// failed: " followed by the transport's own message.
TEST(TelemetrySend, EndpointsThatCannotBeUsedFailBeforeAnyRequest) {
  const int closedPort = testsupport::freePort();
  struct Case {
    std::string url;
    std::string error;  // the whole text, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/upload", "telemetry endpoint must use http or https"},
      {"ws://127.0.0.1/x", "telemetry endpoint must use http or https"},
      {"http://", "telemetry endpoint is invalid"},
      {"not a url", "telemetry endpoint is invalid"},
      {"", "telemetry endpoint is invalid"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api/telemetry/events", "HTTP send failed: "},
  };
  for (const auto& c : cases) {
    const auto result = audit::SendTelemetryPayload(c.url, "{}");
    EXPECT_FALSE(result.ok) << c.url;
    EXPECT_EQ(result.httpStatus, 0) << c.url;
    // rfind(prefix, 0) == 0 is a starts-with test; the size check then requires some text after
    // the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(result.errorText.rfind(c.error, 0), 0u) << c.url << " -> " << result.errorText;
      EXPECT_GT(result.errorText.size(), c.error.size()) << "curl's own text follows the prefix";
    } else {
      EXPECT_EQ(result.errorText, c.error) << c.url;
    }
  }
}

// Any 2xx is ok, whether 204 or 200, and the others fail. The error text is the reply body when it
// is non-empty, otherwise "telemetry endpoint returned status N". responseText keeps at most 1024
// bytes, so a 5000-byte body is cut while "busy" stays whole at 4.
TEST(TelemetrySend, PostsTheEventAndJudgesTheStatus) {
  TelemetryReceiver receiver;
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
    std::size_t responseSize;
  };
  const Case cases[] = {
      {204, "", true, "", 0},
      {200, std::string(5000, 'x'), true, "", 1024},  // only about a kilobyte of the answer is kept
      {500, "", false, "telemetry endpoint returned status 500", 0},
      {503, "busy", false, "busy", 4},
      {302, "", false, "telemetry endpoint returned status 302", 0},
  };
  for (const auto& c : cases) {
    receiver.setReply(c.status, c.body);
    const auto result = audit::SendTelemetryPayload(receiver.url(), R"({"eventType":"x"})");
    EXPECT_EQ(result.ok, c.ok) << c.status;
    EXPECT_EQ(result.httpStatus, c.status);
    EXPECT_EQ(result.errorText, c.error) << c.status;
    EXPECT_EQ(result.responseText.size(), c.responseSize) << c.status;
  }
  // One request per case shows that a failing status is not retried. The method, target, headers
  // and body are then checked on the first request.
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/telemetry/events");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("accept"), "application/json");
  EXPECT_EQ(first.header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "ZazidAroreTelemetry/1.0 Safari/537.36");
  EXPECT_EQ(first.body, R"({"eventType":"x"})");
}

// Emission and delivery in this process: a root with its own configuration file and database.
class TelemetryDeliveryTest : public ::testing::Test {
 protected:
  // The install root is set before the database is opened and before anything reads the
  // configuration file written there. The reset clears the queue and delivery state left by an
  // earlier test.
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    audit::resetTelemetryForTesting();
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("telemetry.sqlite"), &error)) << error;
  }
  // A zero deadline gives up on anything still queued or in flight, so stopping does not wait on
  // the network. The database is closed next, and state is reset again for the next test.
  void TearDown() override {
    audit::stopTelemetrySender(std::chrono::milliseconds(0));
    storage::close();
    audit::resetTelemetryForTesting();
  }
  // Writes the configuration file in the install root; the loop in
  // OutcomesAreRecordedInTheDeliveryState rewrites it for each case.
  void configure(const std::string& endpoint, bool enabled = true) {
    nlohmann::ordered_json config = {
        {"sharedSecret", "test-secret"}, {"telemetryEndpoint", endpoint}, {"telemetryEnabled", enabled}};
    testsupport::writeText(dir_.file("zazidarore.config.json"), config.dump(2));
  }
  // Counts successes and failures together, so it waits for outcomes of any kind. It is bounded
  // only by waitFor's own time-out.
  static bool waitForOutcomes(std::uint64_t count) {
    return testsupport::waitFor([&] {
      const auto state = audit::GetTelemetryDeliveryState();
      return state.successCount + state.failureCount >= count;
    });
  }
  testsupport::TempDir dir_;
};

// With an empty endpoint the event is dropped before it reaches the queue. No failure is counted
// and no installation identifier is written to the meta table.
TEST_F(TelemetryDeliveryTest, AnEmptyEndpointBuildsAndSendsNothing) {
  configure("", true);
  audit::startTelemetrySender();
  audit::EmitTelemetryEvent(R"({"eventType":"service-heartbeat"})");
  EXPECT_EQ(audit::telemetryQueueSize(), 0u);
  audit::stopTelemetrySender(std::chrono::seconds(1));
  const auto state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.successCount, 0u);
  EXPECT_EQ(state.failureCount, 0u);
  EXPECT_FALSE(state.lastError.has_value());
  // Not even the installation identifier is created for an event that goes nowhere.
  EXPECT_FALSE(
      storage::withDb([](storage::Db& db) { return storage::metaGet(db, "telemetry.installationId"); }));
}

// Each case starts from reset state, points at the receiver or a bad URL, emits one event, waits
// for one outcome and stops. lastStatusCode is set only on success, so it stays empty even for the
// 500 and 503 replies. A service-heartbeat success also stamps lastHeartbeatSentAt with the same
// time as lastSuccessAt.
TEST_F(TelemetryDeliveryTest, OutcomesAreRecordedInTheDeliveryState) {
  TelemetryReceiver receiver;
  struct Case {
    const char* name;
    std::string endpoint;  // empty: the receiver
    int status;
    std::string body;
    std::string eventType;
    bool success;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> error;
    bool heartbeat;
  };
  const Case cases[] = {
      {"ftp", "ftp://127.0.0.1/x", 0, "", "ui-action", false, std::nullopt,
       "telemetry endpoint must use http or https", false},
      {"204", "", 204, "", "ui-action", true, 204, std::nullopt, false},
      {"500 without body", "", 500, "", "ui-action", false, std::nullopt,
       "telemetry endpoint returned status 500", false},
      {"503 with body", "", 503, "maintenance", "ui-action", false, std::nullopt, "maintenance", false},
      {"heartbeat", "", 200, "ok", "service-heartbeat", true, 200, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, counts and timestamps would carry over from the previous case.
    audit::resetTelemetryForTesting();
    configure(c.endpoint.empty() ? receiver.url() : c.endpoint);
    receiver.setReply(c.status, c.body);
    audit::startTelemetrySender();
    audit::EmitTelemetryEvent("{\"eventType\":\"" + c.eventType + "\"}");
    ASSERT_TRUE(waitForOutcomes(1));
    audit::stopTelemetrySender(std::chrono::seconds(5));
    const auto state = audit::GetTelemetryDeliveryState();
    EXPECT_EQ(state.successCount, c.success ? 1u : 0u);
    EXPECT_EQ(state.failureCount, c.success ? 0u : 1u);
    EXPECT_EQ(state.lastSuccessAt.has_value(), c.success);
    EXPECT_EQ(state.lastFailureAt.has_value(), !c.success);
    EXPECT_EQ(state.lastStatusCode, c.statusCode);
    EXPECT_EQ(state.lastError, c.error);
    EXPECT_EQ(state.lastHeartbeatSentAt.has_value(), c.heartbeat);
    if (c.heartbeat) {
      EXPECT_EQ(state.lastHeartbeatSentAt, state.lastSuccessAt);
    }
  }
}

// A later success clears lastError and replaces lastStatusCode, but the counters and lastFailureAt
// keep the earlier failure.
TEST_F(TelemetryDeliveryTest, ASuccessClearsTheLastError) {
  TelemetryReceiver receiver(500, "down");
  configure(receiver.url());
  audit::startTelemetrySender();
  audit::EmitTelemetryEvent(R"({"eventType":"a"})");
  ASSERT_TRUE(waitForOutcomes(1));
  EXPECT_EQ(audit::GetTelemetryDeliveryState().lastError, std::optional<std::string>("down"));
  receiver.setReply(201, "");
  audit::EmitTelemetryEvent(R"({"eventType":"b"})");
  ASSERT_TRUE(waitForOutcomes(2));
  const auto state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.successCount, 1u);
  EXPECT_EQ(state.failureCount, 1u);
  EXPECT_FALSE(state.lastError.has_value());
  EXPECT_EQ(state.lastStatusCode, 201);
  EXPECT_TRUE(state.lastFailureAt.has_value());  // history stays
}

// Both events carry one identifier, created when the first event is sent and stored under meta key
// telemetry.installationId as "tavik-" plus 32 lowercase hex digits. The requests arrive in the
// order the events were emitted.
TEST_F(TelemetryDeliveryTest, TheInstallationIdentifierIsCreatedOnceAndReused) {
  TelemetryReceiver receiver;
  configure(receiver.url());
  audit::startTelemetrySender();
  audit::EmitTelemetryEvent(R"({"eventType":"first"})");
  audit::EmitTelemetryEvent(R"({"eventType":"second"})");
  ASSERT_TRUE(receiver.waitForRequests(2));
  const auto stored =
      storage::withDb([](storage::Db& db) { return storage::metaGet(db, "telemetry.installationId"); });
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::regex_match(*stored, std::regex("tavik-[0-9a-f]{32}"))) << *stored;
  const auto requests = receiver.requests();
  EXPECT_EQ(requests[0].json()["eventType"], "first");
  EXPECT_EQ(requests[1].json()["eventType"], "second");
  EXPECT_EQ(requests[0].json()["installationId"], *stored);
  EXPECT_EQ(requests[1].json()["installationId"], *stored);
}

// With capacity 2 and no sender running, the third emit evicts the oldest event and records one
// failure, "telemetry queue full". After the sender starts, the three outcomes are that one drop
// plus the two sends, middle and newest.
TEST_F(TelemetryDeliveryTest, AFullQueueDropsTheOldestAndCountsIt) {
  TelemetryReceiver receiver;
  configure(receiver.url());
  audit::setTelemetryQueueCapacity(2);
  // No sender yet, so the queue fills.
  for (const char* type : {"oldest", "middle", "newest"}) {
    audit::EmitTelemetryEvent(std::string("{\"eventType\":\"") + type + "\"}");
  }
  EXPECT_EQ(audit::telemetryQueueSize(), 2u);
  auto state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.failureCount, 1u);
  EXPECT_EQ(state.lastError, std::optional<std::string>("telemetry queue full"));
  EXPECT_TRUE(state.lastFailureAt.has_value());

  audit::startTelemetrySender();
  ASSERT_TRUE(waitForOutcomes(3));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["eventType"], "middle");
  EXPECT_EQ(requests[1].json()["eventType"], "newest");
  state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.successCount, 2u);
  EXPECT_EQ(state.failureCount, 1u);
}

// The first send hangs, and stop is given a 200 ms deadline. Only one connection is ever made, so
// the two events still queued are dropped without being tried and without being counted. The only
// failure recorded is the abandoned send.
TEST_F(TelemetryDeliveryTest, StopGivesUpOnAHangingEndpointAtTheDeadlineAndDropsTheRest) {
  TelemetryReceiver receiver;
  receiver.setHang(true);
  configure(receiver.url());
  audit::startTelemetrySender();
  for (int i = 0; i < 3; ++i) audit::EmitTelemetryEvent(R"({"eventType":"stuck"})");
  ASSERT_TRUE(receiver.waitForRequests(1));
  audit::stopTelemetrySender(std::chrono::milliseconds(200));
  // The send in flight is given up at the deadline, not left to run into its own time-out.
  EXPECT_EQ(audit::telemetryQueueSize(), 0u);
  EXPECT_EQ(receiver.connectionCount(), 1u);
  const auto state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.successCount, 0u);
  EXPECT_EQ(state.failureCount, 1u);  // the abandoned send
  EXPECT_EQ(state.lastError, std::optional<std::string>("HTTP send failed: abandoned at stop"));
}

// The five events are queued before the sender starts, and stop with a long deadline returns only
// after all five have been delivered.
TEST_F(TelemetryDeliveryTest, StopDeliversWhatIsQueuedBeforeItsDeadline) {
  TelemetryReceiver receiver;
  configure(receiver.url());
  for (int i = 0; i < 5; ++i) audit::EmitTelemetryEvent(R"({"eventType":"queued"})");
  audit::startTelemetrySender();
  audit::stopTelemetrySender(std::chrono::seconds(20));
  EXPECT_EQ(receiver.requestCount(), 5u);
  EXPECT_EQ(audit::GetTelemetryDeliveryState().successCount, 5u);
}

// While the DbGuard holds the database lock, Emit neither throws nor queues the event; it records
// a failure with some error text instead.
TEST_F(TelemetryDeliveryTest, EmittingWhileHoldingTheDatabaseLockIsCountedNotThrown) {
  TelemetryReceiver receiver;
  configure(receiver.url());
  {
    storage::DbGuard guard;
    EXPECT_NO_THROW(audit::EmitTelemetryEvent(R"({"eventType":"misuse"})"));
  }
  EXPECT_EQ(audit::telemetryQueueSize(), 0u);
  const auto state = audit::GetTelemetryDeliveryState();
  EXPECT_EQ(state.failureCount, 1u);
  EXPECT_TRUE(state.lastError.has_value());
}

// A missing, empty or non-string eventType, or a body that is not JSON, gets a 400 with one fixed
// message. An accepted event gets a 200 that echoes eventType and telemetryDomain, with null when
// the domain is absent, and only those two events are queued.
TEST_F(TelemetryDeliveryTest, TheRouteRefusesAMissingEventTypeAndQueuesTheRest) {
  TelemetryReceiver receiver;
  configure(receiver.url());
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"telemetryDomain":"ui"})", 400, R"({"success":false,"message":"eventType 不能为空"})"},
      {R"({"eventType":""})", 400, R"({"success":false,"message":"eventType 不能为空"})"},
      {R"({"eventType":5})", 400, R"({"success":false,"message":"eventType 不能为空"})"},
      {"not json", 400, R"({"success":false,"message":"eventType 不能为空"})"},
      {R"({"eventType":"service-heartbeat"})", 200,
       R"({"success":true,"data":{"accepted":true,"eventType":"service-heartbeat","telemetryDomain":null}})"},
      {R"({"eventType":"page-view","telemetryDomain":"ui","pageKey":"assets"})", 200,
       R"({"success":true,"data":{"accepted":true,"eventType":"page-view","telemetryDomain":"ui"}})"},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    request.method = "POST";
    request.path = "/api/telemetry/events";
    request.body = c.body;
    // The handler takes the request together with a default Principal.
    const auto response = audit::postTelemetryEvent({request, http::Principal{}});
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.reply) << c.body;
  }
  EXPECT_EQ(audit::telemetryQueueSize(), 2u);
  audit::startTelemetrySender();
  ASSERT_TRUE(receiver.waitForRequests(2));
  // The second accepted event reaches the endpoint with its extra pageKey field intact.
  const auto second = receiver.requests()[1].json();
  EXPECT_EQ(second["eventType"], "page-view");
  EXPECT_EQ(second["telemetryDomain"], "ui");
  EXPECT_EQ(second["pageKey"], "assets");
}

}  // namespace

namespace {

// Top-level keys outside the envelope move into properties. An explicit properties object wins
// over a loose key of the same name (companyId 1 beats 7), and a non-object properties value is
// kept as it is while loose keys such as assetNo are dropped. Default config and facts are enough
// here.
TEST(TelemetryEvent, CallerKeysOutsideTheEnvelopeTravelUnderProperties) {
  core::RuntimeConfig config;
  audit::TelemetryFacts facts;
  struct Case {
    const char* partial;
    const char* properties;
  };
  const Case cases[] = {
      {R"({"eventType":"company-create","companyId":7,"companyName":"总部"})",
       R"({"companyId":7,"companyName":"总部"})"},
      {R"({"eventType":"x","companyId":7,"properties":{"companyId":1,"k":true}})",
       R"({"companyId":1,"k":true})"},
      {R"({"eventType":"x","assetNo":"00001","properties":"text"})", R"("text")"},
      {R"({"eventType":"x"})", R"({})"},
  };
  for (const auto& c : cases) {
    const auto doc = nlohmann::json::parse(audit::buildTelemetryEvent(c.partial, config, facts).json);
    EXPECT_EQ(doc["properties"], nlohmann::json::parse(c.properties)) << c.partial;
    EXPECT_FALSE(doc.contains("companyId")) << c.partial;
  }
}

}  // namespace
