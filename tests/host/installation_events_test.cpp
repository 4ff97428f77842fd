/*
 * Tests recordInstallationEvent against an SQLite file opened fresh for each test. Each event is
 * stored as a JSON payload row in installation_events. Warning events, error events and start
 * failures are also passed as JSON text to the sink set with setInstallationTelemetrySink.
 * TearDown resets the sink, the service-hosted flag and the runtime state so they do not carry
 * over to later tests.
 */
#include "core/installation_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/state.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

class InstallationEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage::openAndPrepare(dir_.file("events.sqlite"))); }
  void TearDown() override {
    // The sink is cleared first because the test lambdas capture locals that no longer exist after
    // the test.
    core::setInstallationTelemetrySink(nullptr);
    storage::close();
    core::serviceHostedFlag().store(false);
    core::setRuntimeState("running");
  }
  // Payloads come back in insertion order, and each row must have a created_at value.
  std::vector<std::string> storedPayloads() {
    return storage::withDb([](storage::Db& db) {
      std::vector<std::string> rows;
      auto q = db.prepare("SELECT payload_json, created_at FROM installation_events ORDER BY id");
      while (q.next()) {
        rows.push_back(q.text(0));
        EXPECT_FALSE(q.text(1).empty());
      }
      return rows;
    });
  }
  testsupport::TempDir dir_;
};

TEST_F(InstallationEventsTest, PayloadKeysComeInOrderWithOptionalOnesOnlyWhenGiven) {
  core::serviceHostedFlag().store(true);
  core::setRuntimeState("http-port-conflict");
  // The payload adds serviceHosted, the process id and the current runtime state as
  // shutdownReason. port, ownerPid and ownerProcessPath appear only when given, and the empty
  // optional is left out.
  core::recordInstallationEvent({"port-conflict", "error", "原生 HTTP 端口启动时已被占用", std::nullopt, 3018,
                                 77, std::string("/usr/bin/other")});
  core::recordInstallationEvent({"standalone-start", "info", "独立前台调试已启动"});
  const auto rows = storedPayloads();
  ASSERT_EQ(rows.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(rows[0],
            "{\"type\":\"port-conflict\",\"level\":\"error\",\"message\":\"原生 HTTP 端口启动时已被占用\","
            "\"serviceHosted\":true,\"pid\":" +
                pid +
                ",\"shutdownReason\":\"http-port-conflict\",\"port\":3018,\"ownerPid\":77,"
                "\"ownerProcessPath\":\"/usr/bin/other\"}");
  EXPECT_EQ(rows[1],
            "{\"type\":\"standalone-start\",\"level\":\"info\",\"message\":\"独立前台调试已启动\","
            "\"serviceHosted\":true,\"pid\":" +
                pid + ",\"shutdownReason\":\"http-port-conflict\"}");
}

// Only two of the three events reach the sink. startup-failed becomes outcome error even at level
// info, warn becomes warning, and the plain info start is not sent. Keys come in a fixed order.
TEST_F(InstallationEventsTest, WarningsErrorsAndStartFailuresReachTelemetry) {
  std::vector<nlohmann::ordered_json> sent;
  core::setInstallationTelemetrySink(
      [&](const std::string& text) { sent.push_back(nlohmann::ordered_json::parse(text)); });
  core::recordInstallationEvent({"standalone-start", "info", "独立前台调试已启动"});
  core::recordInstallationEvent({"startup-failed", "info", "x"});
  core::recordInstallationEvent({"disk-low", "warn", "y"});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["outcome"], "error");
  EXPECT_EQ(sent[0]["route"], "startup-failed");
  EXPECT_EQ(sent[0]["severity"], "info");
  EXPECT_EQ(sent[0]["properties"]["message"], "x");
  EXPECT_EQ(sent[1]["outcome"], "warning");
  std::vector<std::string> keys;
  for (auto it = sent[1].begin(); it != sent[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"telemetryDomain", "eventType", "serviceName", "serviceArea",
                                            "severity", "outcome", "message", "route", "properties"}));
}

// With the database closed the event is dropped: the sink is never called, and after reopening
// there is no stored row.
TEST_F(InstallationEventsTest, NothingIsStoredOrSentWhileTheDatabaseIsClosed) {
  int sent = 0;
  core::setInstallationTelemetrySink([&](const std::string&) { ++sent; });
  storage::close();
  core::recordInstallationEvent({"startup-failed", "error", "x"});
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(storage::openAndPrepare(dir_.file("events.sqlite")));
  EXPECT_TRUE(storedPayloads().empty());
}

}  // namespace
