// Bounded storage over a simulated year: `devices` devices from the fixtures upload once a day for `days`
// days (collection time advancing a day per round, a memory module swapped in about 1 % of the uploads), in
// this process on a database of its own. The collector report row the upload route writes is added beside
// each upload with the simulated reception time. With retention on, the compaction runs once a day at the
// simulated clock: on even days on a thread of its own while the day's uploads go in, on odd days after them.
//
//   storage_bench [--devices N] [--days N] [--retention DAYS] [--dir PATH]
//
// Prints the database size at days 30, 90, 180 and 365 (and the last day), the compaction's time per day of
// data and the ingestion rate with and without a compaction running.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"
#include "collected/asset_views.h"
#include "collected/layer_derivation.h"
#include "collection/compaction.h"
#include "collection/ingestion.h"
#include "collection/snapshot_layers.h"
#include "fixture_reports.h"
#include "platform/time.h"
#include "storage/database.h"

namespace {

using benchsupport::Clock;
using benchsupport::fixed;
using SystemClock = std::chrono::system_clock;

[[noreturn]] void die(const std::string& message) {
  benchsupport::die("storage_bench", message);
}

struct Options {
  int devices = 100;
  int days = 365;
  int retention = 30;
  std::string dir;
};

std::int64_t databaseBytes() {
  return storage::withDb([](storage::Db& db) {
    return storage::countRows(db, "PRAGMA page_count") * storage::countRows(db, "PRAGMA page_size");
  });
}

void storeReportRow(const std::string& body, const std::string& collectedAt, const std::string& receivedAt) {
  storage::withDb([&](storage::Db& db) {
    auto st =
        db.cached("INSERT INTO collector_reports (payload_json, collected_at, received_at) VALUES (?, ?, ?)");
    st.bind(1, body).bind(2, collectedAt).bind(3, receivedAt);
    if (!st.run()) die("cannot store the report row");
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--devices")
      options.devices = std::stoi(value);
    else if (flag == "--days")
      options.days = std::stoi(value);
    else if (flag == "--retention")
      options.retention = std::stoi(value);
    else if (flag == "--dir")
      options.dir = value;
    else
      die("unknown flag " + flag);
  }
  const std::string root = options.dir.empty() ? benchsupport::tempRoot("storage-bench") : options.dir;
  std::filesystem::create_directories(root);
  const std::string dbPath = root + "/storage.sqlite";
  std::filesystem::remove(dbPath);
  std::string error;
  if (!storage::openAndPrepare(dbPath, &error)) die("cannot open " + dbPath + ": " + error);

  const auto fixtures = benchsupport::loadFixtures();
  const collection::EnvelopeDefaults defaults{"1.0.0", "[]", ""};
  const collection::RetentionDays retention{options.retention, options.retention};
  std::mt19937 random(42);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<int> swaps(static_cast<std::size_t>(options.devices), 0);
  const std::time_t start = *platform::parseTimestamp("2026-01-01T08:00:00Z");

  double ingestSeconds[2] = {0, 0};  // without, with a compaction running
  long ingested[2] = {0, 0};
  double compactSeconds = 0;
  long compactions = 0;
  std::int64_t size30 = 0;
  std::thread compaction;
  std::cout << "devices " << options.devices << ", days " << options.days << ", retention "
            << options.retention << "\n";
  for (int day = 0; day < options.days; ++day) {
    const std::time_t today = start + static_cast<std::time_t>(day) * 86400;
    const std::string collectedAt = platform::utcIso(today);
    const std::string receivedAt = platform::sqliteTimestamp(today);
    // The day's compaction: on even days while the day's uploads come in, on odd days after them, so both
    // ingestion rates are measured under the same machine load.
    const bool compacting = options.retention > 0 && day % 2 == 0;
    const auto compact = [&, today] {
      const auto began = Clock::now();
      const auto run = collection::compactStorage(retention, SystemClock::from_time_t(today));
      if (!run.success) die("compaction failed: " + run.error);
      compactSeconds += std::chrono::duration<double>(Clock::now() - began).count();
      ++compactions;
    };
    if (compacting) compaction = std::thread(compact);
    const auto began = Clock::now();
    for (int n = 0; n < options.devices; ++n) {
      if (percent(random) == 0) ++swaps[static_cast<std::size_t>(n)];
      auto report = benchsupport::deviceReport(fixtures, n, collectedAt);
      if (swaps[static_cast<std::size_t>(n)] > 0 && report["payload"].contains("ramInfo")) {
        report["payload"]["ramInfo"]["modules"][0]["serialNumber"] =
            "SWAP-" + std::to_string(swaps[static_cast<std::size_t>(n)]);
      }
      const std::string body = report.dump();
      if (!collection::ingestCollectorReport(body, defaults).ok()) die("upload refused");
      storeReportRow(body, collectedAt, receivedAt);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (compacting) compaction.join();
    if (options.retention > 0 && !compacting) compact();
    ingestSeconds[compacting ? 1 : 0] += seconds;
    ingested[compacting ? 1 : 0] += options.devices;

    const int done = day + 1;
    if (done == 30 || done == 90 || done == 180 || done == 365 || done == options.days) {
      const std::int64_t bytes = databaseBytes();
      if (done == 30) size30 = bytes;
      const double reports = static_cast<double>(done) * options.devices;
      std::cout << "day " << done << ": " << fixed(static_cast<double>(bytes) / 1048576.0, 1) << " MiB, "
                << fixed(static_cast<double>(bytes) / reports / 1024.0, 2) << " KiB per report";
      if (size30 > 0)
        std::cout << ", " << fixed(static_cast<double>(bytes) / static_cast<double>(size30), 2) << "x day 30";
      std::cout << "\n" << std::flush;
    }
  }
  if (compactions > 0) {
    std::cout << "compaction: " << fixed(compactSeconds / compactions * 1000.0, 1) << " ms per day of data ("
              << compactions << " runs)\n";
  }
  for (int i = 0; i < 2; ++i) {
    if (ingested[i] == 0) continue;
    std::cout << "ingestion " << (i == 0 ? "alone" : "while compacting") << ": "
              << fixed(static_cast<double>(ingested[i]) / ingestSeconds[i], 0) << " reports/s\n";
  }
  // What re-deriving costs a reader: the detail of the first device, every snapshot of the year in it.
  collected::setLayerDeriver(collection::deriveSnapshotLayers);
  std::vector<double> detailMs;
  for (int i = 0; i < 5; ++i) {
    const auto began = Clock::now();
    storage::withDb([](storage::Db& db) { collected::loadCollectedMembers(db, {1}, true); });
    detailMs.push_back(std::chrono::duration<double>(Clock::now() - began).count() * 1000.0);
  }
  std::sort(detailMs.begin(), detailMs.end());
  std::cout << "asset detail (" << options.days << " snapshots): " << fixed(detailMs[2], 1)
            << " ms, median of 5\n";
  storage::close();
  if (options.dir.empty()) std::filesystem::remove_all(root);
  return 0;
}
