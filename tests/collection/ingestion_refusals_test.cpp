// In-process ingestion of a report the server cannot store: the refusal comes back as a 400 with the
// uploader's text or the database's message, from whichever step refused, and nothing of the upload stays.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/ingestion.h"
#include "collection/report_fixtures.h"
#include "storage/storage_test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using storage_test::queryTexts;

using collection_test::reportFixture;

class IngestionRefusalTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override { openDatabase(); }

  core::Result<collection::IngestResult> ingest(const Json& report) {
    return collection::ingestCollectorReport(report.dump(), {"1.0.0", "[]", ""});
  }
  // What an upload writes, with the counters an update changes.
  std::vector<std::string> stored() {
    return queryTexts(
        "SELECT 'assets ' || COUNT(*) || ' ' || COALESCE(SUM(collection_count), 0) || ' ' || "
        "COALESCE(group_concat(model), '') FROM assets "
        "UNION ALL SELECT 'endpoints ' || COUNT(*) FROM device_endpoints "
        "UNION ALL SELECT 'snapshots ' || COUNT(*) FROM collection_snapshots "
        "UNION ALL SELECT 'layers ' || COUNT(*) FROM collection_snapshot_layers "
        "UNION ALL SELECT 'rows ' || COUNT(*) FROM device_result_rows "
        "UNION ALL SELECT 'changes ' || COUNT(*) FROM asset_configuration_changes "
        "UNION ALL SELECT 'components ' || COUNT(*) FROM hardware_components "
        "UNION ALL SELECT 'displays ' || COUNT(*) FROM display_assets "
        "UNION ALL SELECT 'connections ' || COUNT(*) FROM asset_connections");
  }
};

TEST_F(IngestionRefusalTest, RefusalsComeBackAsTheirStatusAndKeepNothing) {
  const auto first = ingest(reportFixture("desktop"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  const auto before = stored();

  // The same device again, with a change its asset would take.
  Json changed = reportFixture("desktop");
  changed["collectedAt"] = "2030-01-01T00:00:00Z";
  changed["payload"]["host"]["version"] = "CHANGED";
  const auto with = [&](const char* key, Json value) {
    Json report = changed;
    report[key] = std::move(value);
    return report;
  };
  struct Case {
    const char* name;
    Json report;
    std::string trigger;  // installed for the case only
    std::string message;
  };
  const Case cases[] = {
      {"no device information", Json{{"payload", {{"osInfo", {{"name", "Windows 11 Pro"}}}}}}, "",
       "离线 JSON 缺少可识别的设备信息"},
      {"unknown release token", with("releaseToken", "no-such-token"), "", "发布令牌不存在"},
      {"unknown person", with("personId", 4242), "", "绑定员工不存在"},
      {"unknown company", with("organizationId", 4242), "", "绑定组织不存在"},
      // The device's asset is updated, then the snapshot is refused.
      {"snapshot write", changed,
       "BEFORE INSERT ON collection_snapshots BEGIN SELECT RAISE(ABORT, 'snapshot refused'); END",
       "snapshot refused"},
      // The last step: a monitor asset, written through the asset register.
      {"monitor write", changed,
       "BEFORE UPDATE ON assets WHEN NEW.category_name = '显示器' BEGIN SELECT RAISE(ABORT, 'monitor "
       "refused'); END",
       "monitor refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.trigger.empty()) storage_test::exec("CREATE TRIGGER refuse_case " + c.trigger);
    const auto result = ingest(c.report);
    if (!c.trigger.empty()) storage_test::exec("DROP TRIGGER refuse_case");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), 400);
    EXPECT_EQ(result.status().message(), c.message);
    EXPECT_EQ(stored(), before);
  }

  // Nothing was left half done: the same report is stored once the obstacles are gone.
  const auto again = ingest(changed);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->assetId, first->assetId);
  EXPECT_EQ(again->deviceKey, first->deviceKey);
  EXPECT_GT(again->snapshotId, first->snapshotId);
  EXPECT_EQ(queryTexts("SELECT model FROM assets WHERE id = " + std::to_string(again->assetId)),
            std::vector<std::string>{"CHANGED"});
}

}  // namespace
