// Bounded storage against the real server: the retention settings are shown, saved and validated; the
// "compact-storage" action removes the layers of old unchanged snapshots and empties old report bodies while
// the asset detail stays the same; a second run changes nothing; the health reply carries the figures; the
// "vacuum" action runs only when asked for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"

namespace {

using orgtest::Json;
using testsupport::HeaderList;

class StorageRetentionTest : public orgtest::OrgE2e {
 protected:
  std::int64_t upload(const Json& report) {
    const auto r = server().newClient().post("/api/collector/report", report.dump(),
                                             HeaderList{"x-shared-secret: " + sharedSecret()});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["data"]["assetId"].get<std::int64_t>() : 0;
  }
  Json runTask(const std::string& task) {
    const auto r = client().post("/api/repair/run", Json{{"task", task}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  // The detail without the layer source label, which is what compaction changes.
  Json detail(std::int64_t id) {
    const auto r = client().get("/api/assets/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    Json data = r.json()["data"];
    for (auto& snapshot : data["snapshots"]) snapshot.erase("layerSource");
    data["latestSnapshot"].erase("layerSource");
    return data;
  }
};

TEST_F(StorageRetentionTest, SettingsShowSaveAndRefuseRetentionDays) {
  const Json shown = client().get("/api/settings").json()["data"];
  EXPECT_EQ(shown["snapshotLayerRetentionDays"], 30);
  EXPECT_EQ(shown["reportBodyRetentionDays"], 30);

  const auto saved =
      client().put("/api/settings", R"({"snapshotLayerRetentionDays":0,"reportBodyRetentionDays":7})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["data"]["snapshotLayerRetentionDays"], 0);
  EXPECT_EQ(saved.json()["data"]["reportBodyRetentionDays"], 7);

  for (const char* body : {R"({"snapshotLayerRetentionDays":-1})", R"({"reportBodyRetentionDays":"ten"})",
                           R"({"reportBodyRetentionDays":1.5})", R"({"snapshotLayerRetentionDays":null})"}) {
    const auto refused = client().put("/api/settings", body);
    EXPECT_EQ(refused.status, 400) << body << " " << refused.body;
  }
  const Json kept = client().get("/api/settings").json()["data"];
  EXPECT_EQ(kept["snapshotLayerRetentionDays"], 0);
  EXPECT_EQ(kept["reportBodyRetentionDays"], 7);
}

TEST_F(StorageRetentionTest, CompactionKeepsWhatReadersSeeAndRunsOnce) {
  ASSERT_EQ(
      client().put("/api/settings", R"({"snapshotLayerRetentionDays":3,"reportBodyRetentionDays":3})").status,
      200);
  // Three uploads long ago, the second with a swapped memory module, then one today.
  Json report = collection_test::reportFixture("desktop");
  std::int64_t asset = 0;
  for (const char* day : {"2025-01-01T08:00:00Z", "2025-01-02T08:00:00Z", "2025-01-03T08:00:00Z"}) {
    report["collectedAt"] = day;
    if (std::string(day) == "2025-01-02T08:00:00Z") {
      report["payload"]["ramInfo"]["modules"][0]["serialNumber"] = "SWAPPED-0001";
    }
    asset = upload(report);
  }
  report.erase("collectedAt");
  upload(report);
  exec("UPDATE collector_reports SET received_at = '2025-01-05 00:00:00' WHERE id <= 3");
  const Json before = detail(asset);

  const Json first = runTask("compact-storage");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["task"], "compact-storage");
  EXPECT_EQ(first[0]["success"], true);
  // Snapshot 1 (no change items) and 3 (unchanged) give up their three rows each; 2 changed, 4 is the latest.
  EXPECT_EQ(first[0]["detail"], "压缩快照数：2，删除分层行数：6，清空报文数：3");
  EXPECT_EQ(query("SELECT snapshot_id, COUNT(*) FROM collection_snapshot_layers GROUP BY snapshot_id"),
            (testsupport::Rows{{"2", "3"}, {"4", "3"}}));
  EXPECT_EQ(
      one("SELECT COUNT(*) FROM collector_reports WHERE payload_json = '' AND collector_version IS NOT NULL"),
      "3");
  EXPECT_EQ(detail(asset), before);

  EXPECT_EQ(runTask("compact-storage")[0]["detail"], "压缩快照数：0，删除分层行数：0，清空报文数：0");

  const Json storage = server().newClient().get("/api/health").json()["data"]["storage"];
  EXPECT_GT(storage["databaseBytes"].get<std::int64_t>(), 0);
  EXPECT_GT(storage["layerBytes"].get<std::int64_t>(), 0);
  EXPECT_GT(storage["reportBodyBytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(storage["lastCompactionResult"], "success");
  EXPECT_EQ(storage["lastCompactionDetail"], "压缩快照数：0，删除分层行数：0，清空报文数：0");

  const Json vacuum = runTask("vacuum");
  EXPECT_EQ(vacuum[0]["success"], true);
  EXPECT_EQ(detail(asset), before);
  EXPECT_EQ(one("SELECT entity_name || '|' || affected_count FROM audit_operation_logs WHERE domain = "
                "'maintenance' ORDER BY id DESC LIMIT 1"),
            "vacuum|1");
}

}  // namespace
