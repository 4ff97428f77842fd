// Storage compaction in process, driven through the job's own clock: old unchanged snapshots lose their
// layer rows while the latest and the changed ones keep them, old report bodies are
// emptied, the asset detail reads the same as before (its layers re-derived), a second run changes nothing,
// and an upload between two batches is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "collected/asset_views.h"
#include "collected/layer_derivation.h"
#include "collection/compaction.h"
#include "collection/ingestion.h"
#include "collection/report_fixtures.h"
#include "collection/snapshot_layers.h"
#include "platform/time.h"
#include "storage/storage_test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using storage_test::exec;
using storage_test::queryInt;
using storage_test::queryTexts;
using SystemClock = std::chrono::system_clock;

SystemClock::time_point at(const char* text) {
  return SystemClock::from_time_t(*platform::parseTimestamp(text));
}

class FixedClock : public collection::CompactionClock {
 public:
  explicit FixedClock(SystemClock::time_point now) : now_(now) {}
  SystemClock::time_point now() override { return now_; }

 private:
  SystemClock::time_point now_;
};

class StorageCompactionTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    openDatabase();
    collected::setLayerDeriver(collection::deriveSnapshotLayers);
  }
  void TearDown() override {
    collection::stopCompactionJob();
    collected::setLayerDeriver({});
    StorageFixture::TearDown();
  }

  std::int64_t ingest(const Json& report) {
    const auto result = collection::ingestCollectorReport(report.dump(), {"1.0.0", "[]", ""});
    EXPECT_TRUE(result.ok()) << result.status().message();
    return result.ok() ? result->assetId : 0;
  }

  // The desktop five days in a row in January 2025, its memory module swapped on day 3; the laptop once.
  // Snapshots 1..5 are the desktop's, 6 the laptop's.
  void fill() {
    for (int day = 1; day <= 5; ++day) {
      Json report = collection_test::reportFixture("desktop");
      report["collectedAt"] = "2025-01-0" + std::to_string(day) + "T08:00:00Z";
      if (day >= 3) report["payload"]["ramInfo"]["modules"][0]["serialNumber"] = "SWAPPED-0001";
      desktop_ = ingest(report);
    }
    Json laptop = collection_test::reportFixture("laptop");
    laptop["collectedAt"] = "2025-01-02T08:00:00Z";
    laptop_ = ingest(laptop);
    exec(
        "INSERT INTO collector_reports (payload_json, received_at) VALUES "
        "('{\"old\":1}', '2025-01-01 08:00:00'), ('{\"recent\":1}', '2025-02-25 08:00:00')");
  }

  // What a reader sees of both assets: the detail's snapshots (without the layer source label), the
  // latest snapshot and the change history.
  std::string detail() {
    std::string out;
    storage::withDb([&](storage::Db& db) {
      for (const auto& [id, members] : collected::loadCollectedMembers(db, {desktop_, laptop_}, true)) {
        auto snapshots = Json::parse(members.snapshots);
        for (auto& snapshot : snapshots) snapshot.erase("layerSource");
        auto latest = Json::parse(members.latestSnapshot);
        latest.erase("layerSource");
        out += snapshots.dump() + "\n" + latest.dump() + "\n" + members.configurationChanges + "\n";
      }
    });
    return out;
  }

  std::vector<std::string> layerSources() {
    std::vector<std::string> sources;
    storage::withDb([&](storage::Db& db) {
      const auto members = collected::loadCollectedMembers(db, {desktop_}, true);
      for (const auto& snapshot : Json::parse(members.at(desktop_).snapshots)) {
        sources.push_back(std::to_string(snapshot["id"].get<std::int64_t>()) + " " +
                          snapshot["layerSource"].get<std::string>());
      }
    });
    return sources;
  }

  static std::vector<std::string> layers() {
    return queryTexts(
        "SELECT snapshot_id || ' ' || group_concat(layer_type, ',') FROM (SELECT * FROM "
        "collection_snapshot_layers ORDER BY snapshot_id, layer_type) GROUP BY snapshot_id ORDER BY "
        "snapshot_id");
  }

  static void waitForRuns(std::int64_t runs) {
    for (int i = 0; i < 500 && collection::compactionJobRuns() < runs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(collection::compactionJobRuns(), runs);
  }

  std::int64_t desktop_ = 0;
  std::int64_t laptop_ = 0;
};

TEST_F(StorageCompactionTest, TheJobCompactsOldUnchangedSnapshotsAndReadersSeeTheSame) {
  fill();
  const std::string before = detail();
  ASSERT_EQ(layerSources(),
            (std::vector<std::string>{"5 stored", "4 stored", "3 stored", "2 stored", "1 stored"}));

  collection::startCompactionJob(
      std::make_shared<FixedClock>(at("2025-03-01T00:00:00Z")),
      [] {
        return collection::RetentionDays{30, 30};
      },
      std::chrono::hours(1));
  waitForRuns(1);

  // Snapshot 3 carries the swap, 5 and 6 are their assets' latest; 1 (first collection, no items), 2 and 4
  // give up their derived layers.
  EXPECT_EQ(layers(), (std::vector<std::string>{"3 display,normalized,raw", "5 display,normalized,raw",
                                                "6 display,normalized,raw"}));
  EXPECT_EQ(queryTexts("SELECT id || ' ' || payload_json FROM collector_reports ORDER BY id"),
            (std::vector<std::string>{"1 ", "2 {\"recent\":1}"}));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collector_reports WHERE received_at <> ''"), 2);
  EXPECT_EQ(detail(), before);
  EXPECT_EQ(layerSources(),
            (std::vector<std::string>{"5 stored", "4 derived", "3 stored", "2 derived", "1 derived"}));
  collection::measureStorage();
  const auto figures = collection::storageFigures();
  ASSERT_TRUE(figures.lastCompaction);
  EXPECT_EQ(collection::compactionDetail(*figures.lastCompaction),
            "压缩快照数：3，删除分层行数：9，清空报文数：1");
  EXPECT_GT(figures.databaseBytes, 0);
  EXPECT_EQ(figures.reportBodyBytes, static_cast<std::int64_t>(std::string("{\"recent\":1}").size()));

  // A second run finds nothing left to do.
  const auto stored = layers();
  collection::wakeCompactionJob();
  waitForRuns(2);
  EXPECT_EQ(collection::compactionDetail(*collection::storageFigures().lastCompaction),
            "压缩快照数：0，删除分层行数：0，清空报文数：0");
  EXPECT_EQ(layers(), stored);
  EXPECT_EQ(detail(), before);
}

TEST_F(StorageCompactionTest, RetentionDecidesWhatIsOldEnough) {
  struct Case {
    const char* name;
    collection::RetentionDays retention;
    const char* now;
    std::int64_t layerRows;   // layer rows left (18 before)
    std::int64_t bodiesLeft;  // non-empty report bodies left (2 before)
  };
  const Case cases[] = {
      {"zero keeps everything", {0, 0}, "2030-01-01T00:00:00Z", 18, 2},
      {"nothing old enough yet", {30, 30}, "2025-01-20T00:00:00Z", 18, 2},
      {"layers only", {30, 0}, "2030-01-01T00:00:00Z", 9, 2},
      {"bodies only", {0, 30}, "2030-01-01T00:00:00Z", 18, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((dbPath() + suffix).c_str());
    openDatabase();
    fill();
    const std::string before = detail();
    const auto run = collection::compactStorage(c.retention, at(c.now));
    EXPECT_TRUE(run.success) << run.error;
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collection_snapshot_layers"), c.layerRows);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collector_reports WHERE payload_json <> ''"), c.bodiesLeft);
    EXPECT_EQ(detail(), before);
  }
}

TEST_F(StorageCompactionTest, AnUploadBetweenBatchesIsStored) {
  fill();
  bool uploaded = false;
  int calls = 0;
  // Asked before every batch of one snapshot; after the first batch the lock is free, so an upload goes
  // through.
  const auto run = collection::compactStorage(
      {30, 30}, at("2025-03-01T00:00:00Z"),
      [&] {
        if (++calls == 2) {
          Json report = collection_test::reportFixture("desktop");
          report["collectedAt"] = "2025-02-28T08:00:00Z";
          uploaded = ingest(report) == desktop_;
        }
        return false;
      },
      1);
  EXPECT_TRUE(run.success) << run.error;
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collection_snapshots"), 7);
  // The new upload is the desktop's latest now, so snapshot 5 was compacted in this run too or in the next.
  collection::compactStorage({30, 30}, at("2025-03-01T00:00:00Z"));
  EXPECT_EQ(layers(), (std::vector<std::string>{"3 display,normalized,raw", "6 display,normalized,raw",
                                                "7 display,normalized,raw"}));
}

}  // namespace
