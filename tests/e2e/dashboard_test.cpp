// The dashboard figures and the batch progress counts against the real server: each figure from the stored
// rows, and the batch list, the dashboard and the batch export counting a batch alike.
#include <gtest/gtest.h>

#include <string>

#include "directory/org_e2e.h"

namespace {

using orgtest::Json;

class Dashboard : public orgtest::OrgE2e {
 protected:
  Json summary() {
    const auto r = client().get("/api/dashboard/summary");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
};

TEST_F(Dashboard, EmptyServer) {
  const Json data = summary();
  EXPECT_EQ(orgtest::keysOf(data),
            (testsupport::KeyList{"assetsByStatus", "assetsByCategory", "devicesByOperatingSystem",
                                  "uploadsPerDay", "activeBatches"}));
  EXPECT_EQ(data["assetsByStatus"], Json::array());
  EXPECT_EQ(data["activeBatches"], Json::array());
  ASSERT_EQ(data["uploadsPerDay"].size(), 30u);
  for (const auto& day : data["uploadsPerDay"]) {
    EXPECT_EQ(day["count"], 0);
    EXPECT_EQ(day["failedCount"], 0);
  }
  EXPECT_EQ(server().newClient().get("/api/dashboard/summary").status, 401);
}

TEST_F(Dashboard, AssetsDevicesAndUploadsAreCountedFromTheirRows) {
  exec(
      "INSERT INTO assets (id, asset_no, computer_name, category_name, status, collection_count, "
      "linked_host_asset_id) VALUES "
      "(1, '00001', 'PC-1', '台式机', 'assigned', 1, NULL), (2, '00002', 'PC-2', '台式机', 'assigned', 3, "
      "NULL),"
      "(3, '00003', 'NB-3', '笔记本', 'active', 1, NULL), (4, '00004', 'NB-4', '  ', 'active', 1, NULL),"
      "(5, '00005', 'MON-5', '显示器', 'active', 1, 1), (6, '00006', 'PC-6', NULL, 'exception', 0, NULL);"
      "INSERT INTO hardware_projections (asset_id, operating_system) VALUES "
      "(1, 'Desktop OS 11'), (2, 'Desktop OS 11 '), (3, 'Desktop OS 10'), (5, 'Monitor firmware'),"
      "(6, 'Desktop OS 11');"
      // Uploads: today in both time formats, the first and one day before the 30-day window, refused ones,
      // and rows of other stages or statuses that are not uploads.
      "INSERT INTO collector_logs (stage, status, created_at) VALUES "
      "('upload-report', 'success', datetime('now')), "
      "('upload-report', 'success', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), "
      "('upload-report', 'failed', datetime('now')), "
      "('upload-report', 'success', date('now', '-29 days') || ' 00:00:00'), "
      "('upload-report', 'success', date('now', '-30 days') || ' 23:59:59'), "
      "('upload-report', 'info', datetime('now')), "
      "('collector', 'success', datetime('now'));");

  const Json data = summary();
  EXPECT_EQ(data["assetsByStatus"], Json::parse(R"([{"status":"active","count":3},
      {"status":"assigned","count":2},{"status":"exception","count":1}])"));
  // A blank category counts with the missing one; a tie goes by name, null first.
  EXPECT_EQ(data["assetsByCategory"], Json::parse(R"([{"categoryName":null,"count":2},
      {"categoryName":"台式机","count":2},{"categoryName":"显示器","count":1},{"categoryName":"笔记本","count":1}])"));
  // Collected computers only: not the monitor, not the never-collected PC-6; NB-4 has no projection.
  EXPECT_EQ(data["devicesByOperatingSystem"], Json::parse(R"([{"operatingSystem":"Desktop OS 11","count":2},
      {"operatingSystem":null,"count":1},{"operatingSystem":"Desktop OS 10","count":1}])"));

  const Json days = data["uploadsPerDay"];
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days[0]["day"], one("SELECT date('now', '-29 days')"));
  EXPECT_EQ(days[0]["count"], 1);
  EXPECT_EQ(days[29]["day"], one("SELECT date('now')"));
  EXPECT_EQ(days[29]["count"], 2);
  EXPECT_EQ(days[29]["failedCount"], 1);
  int total = 0;
  for (const auto& day : days) total += day["count"].get<int>();
  EXPECT_EQ(total, 3) << "the day before the window is left out";
}

// The batch of the export test: 甲 once from one device, 乙 twice from one device, 丙 once but holding a
// second collected computer, 丁 never; and an inactive batch beside it.
class BatchProgress : public Dashboard {
 protected:
  void SetUp() override {
    Dashboard::SetUp();
    if (HasFatalFailure()) return;
    const auto org = company("总部");
    const auto dept = department(org, "信息部");
    for (const char* name : {"甲", "乙", "丙", "丁"}) person(org, dept, name, Json{{"employeeNo", name}});
    batchId = create("/api/collection/batches", Json{{"organizationId", org}, {"batchName", "春季盘点"}});
    ASSERT_NE(batchId, 0);
    otherId = create("/api/collection/batches", Json{{"organizationId", org}, {"batchName", "旧批次"}});
    ASSERT_NE(otherId, 0);
    // 丙 holds the collected computer behind his snapshot; PC-C2 is collected and held by nobody yet.
    exec("UPDATE collection_batches SET status = 'inactive' WHERE id = " + std::to_string(otherId) + ";" +
         "INSERT INTO assets (id, asset_no, computer_name) VALUES (1, '00001', 'PC-A'), (2, '00002', 'PC-B');"
         "INSERT INTO assets (id, asset_no, computer_name, collection_count, assigned_person_id) "
         "SELECT 3, '00003', 'PC-C1', 1, id FROM people WHERE name = '丙';"
         "INSERT INTO assets (id, asset_no, computer_name, collection_count) VALUES (4, '00004', 'PC-C2', "
         "1);");
    const auto snapshot = [&](const char* person, int asset, const char* at) {
      exec("INSERT INTO collection_snapshots (batch_id, person_id, asset_id, collected_at) SELECT " +
           std::to_string(batchId) + ", id, " + std::to_string(asset) + ", '" + at +
           "' FROM people WHERE name = '" + person + "';");
    };
    snapshot("甲", 1, "2026-03-01T08:00:00Z");
    snapshot("乙", 2, "2026-03-01T08:00:00Z");
    snapshot("乙", 2, "2026-03-02T08:00:00Z");
    snapshot("丙", 3, "2026-03-01T08:00:00Z");
  }

  Json listed(std::int64_t id) {
    const Json list = client().get("/api/collection/batches").json();
    for (const auto& batch : list["data"]) {
      if (batch["id"] == id) return batch;
    }
    return nullptr;
  }

  std::int64_t batchId = 0;
  std::int64_t otherId = 0;
};

TEST_F(BatchProgress, TheListTheDashboardAndTheExportCountAlike) {
  const Json batch = listed(batchId);
  EXPECT_EQ(batch["plannedCount"], 4);
  EXPECT_EQ(batch["collectedCount"], 3);
  EXPECT_EQ(batch["pendingCount"], 1);
  EXPECT_EQ(batch["abnormalCount"], 1) << "乙 submitted twice";

  const auto exportSummary = [&] {
    const auto r =
        client().get("/api/collection/batches/" + std::to_string(batchId) + "/export.xlsx?scope=all");
    EXPECT_EQ(r.status, 200);
    const auto start = r.body.find("\r\n") + 2;
    return r.body.substr(start, r.body.find("\r\n", start) - start);
  };
  EXPECT_NE(exportSummary().find(",4,3,1,1,4,"), std::string::npos) << exportSummary();

  const Json dashboard = summary()["activeBatches"];
  ASSERT_EQ(dashboard.size(), 1u) << "the inactive batch is left out";
  EXPECT_EQ(dashboard[0], Json({{"id", batchId},
                                {"batchName", "春季盘点"},
                                {"batchCode", batch["batchCode"]},
                                {"organizationName", "总部"},
                                {"plannedCount", 4},
                                {"collectedCount", 3},
                                {"pendingCount", 1},
                                {"abnormalCount", 1}}));

  // The inactive batch has its own plan of the same four people and no snapshots: nobody collected.
  const Json other = listed(otherId);
  EXPECT_EQ(other["plannedCount"], 4);
  EXPECT_EQ(other["collectedCount"], 0);
  EXPECT_EQ(other["pendingCount"], 4);
  EXPECT_EQ(other["abnormalCount"], 0);

  // A second computer given back to 丙 makes him abnormal in both batches, collected or not.
  exec("UPDATE assets SET assigned_person_id = (SELECT id FROM people WHERE name = '丙') WHERE id = 4");
  EXPECT_EQ(listed(batchId)["abnormalCount"], 2);
  EXPECT_EQ(listed(otherId)["abnormalCount"], 1);
  EXPECT_EQ(summary()["activeBatches"][0]["abnormalCount"], 2);
  EXPECT_NE(exportSummary().find(",4,3,1,2,4,"), std::string::npos) << exportSummary();
}

}  // namespace
