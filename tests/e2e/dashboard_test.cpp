// The dashboard figures against the real server, each from the stored rows (the batch figures are checked
// with the batch export, which counts the same way).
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

}  // namespace
