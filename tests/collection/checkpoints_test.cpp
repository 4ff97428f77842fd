// The start-up checkpoints: writers that leave their rows complete move them forward, rows written any other
// way hold them back until the next start looks at those rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collected/asset_views.h"
#include "collected/checkpoints.h"
#include "collection/config_changes.h"
#include "collection/ingestion.h"
#include "storage/schema.h"
#include "storage/storage_test_support.h"

namespace {

using collected::Checkpoint;
using storage_test::queryInt;

std::string fixtureText(const std::string& name) {
  std::ifstream in(std::string(TAVIK_TEST_FIXTURES) + "/reports/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CheckpointTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    storage::setStartupStep(storage::StartupStep::FieldDictionary, collection::fillMissingFieldDictionary);
    storage::setStartupStep(storage::StartupStep::ChangeHistory, collection::fillMissingConfigurationChanges);
    storage::setStartupStep(storage::StartupStep::DisplayAssets, collection::fillMissingDisplayAssets);
    openDatabase();
  }
  void TearDown() override {
    storage_test::StorageFixture::TearDown();
    for (auto step : {storage::StartupStep::FieldDictionary, storage::StartupStep::ChangeHistory,
                      storage::StartupStep::DisplayAssets}) {
      storage::setStartupStep(step, nullptr);
    }
  }
  std::int64_t checkpoint(Checkpoint which) {
    return storage::withDb([&](storage::Db& db) { return collected::checkpointOf(db, which); });
  }
  void restart() {
    storage::close();
    openDatabase();
  }
  void ingest(const std::string& report) {
    const auto ingested = collection::ingestCollectorReport(report, {"1.0.0", "[]", ""});
    ASSERT_TRUE(ingested.ok()) << ingested.status().message();
  }
};

TEST_F(CheckpointTest, CompleteWritesAdvanceAndOtherRowsWaitForTheNextStart) {
  ingest(fixtureText("desktop"));
  ingest(fixtureText("laptop"));
  EXPECT_EQ(checkpoint(Checkpoint::Snapshots), 2);
  EXPECT_EQ(checkpoint(Checkpoint::ResultRows), queryInt("SELECT MAX(id) FROM device_result_rows"));
  EXPECT_EQ(checkpoint(Checkpoint::DisplayRows), queryInt("SELECT MAX(id) FROM display_assets"));

  // Hand-entered rows come with their keys and entries.
  std::string error;
  ASSERT_TRUE(storage::withDb([&](storage::Db& db) {
    return collected::replaceResultRows(
        db, 1, {{std::nullopt, "备注", "用途", "财务", {}, {}, {}, {}, {}, {}}}, error);
  })) << error;
  EXPECT_EQ(checkpoint(Checkpoint::ResultRows), queryInt("SELECT MAX(id) FROM device_result_rows"));

  // A row written behind the writers' back holds the checkpoint where it is, and so does every later upload.
  const std::int64_t before = checkpoint(Checkpoint::ResultRows);
  storage_test::exec(
      "INSERT INTO device_result_rows (asset_id, field_group, field_name, field_value) VALUES (1, '备注', "
      "'来源', "
      "'导入')");
  ingest(fixtureText("legacy"));
  EXPECT_EQ(checkpoint(Checkpoint::ResultRows), before);
  EXPECT_EQ(checkpoint(Checkpoint::Snapshots), 3);

  // The next start gives that row its key and entry and catches up.
  restart();
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM device_result_rows WHERE field_key = '备注.来源'"), 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM field_dictionary_entries WHERE field_key = '备注.来源'"), 1);
  EXPECT_EQ(checkpoint(Checkpoint::ResultRows), queryInt("SELECT MAX(id) FROM device_result_rows"));
}

TEST_F(CheckpointTest, StartUpRecordsMissingChangesInCollectionOrder) {
  const std::string report = fixtureText("desktop");
  ingest(report);
  ingest(report);
  // A file from before change records existed.
  storage_test::exec(
      "DELETE FROM asset_configuration_change_items; DELETE FROM asset_configuration_changes; "
      "DELETE FROM zazidarore_runtime_meta WHERE key LIKE 'startup.%'");
  restart();
  EXPECT_EQ(
      storage_test::queryTexts("SELECT snapshot_id || '|' || COALESCE(previous_snapshot_id, '-') || '|' || "
                               "summary FROM asset_configuration_changes ORDER BY snapshot_id"),
      (std::vector<std::string>{"1|-|首次采集", "2|1|与上次采集相比无变化"}));
  EXPECT_EQ(checkpoint(Checkpoint::Snapshots), 2);
}

}  // namespace
