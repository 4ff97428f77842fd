/*
 * Shrinks stored collection data and keeps figures on its size. compactStorage makes two passes of
 * small transactions. The first deletes the layer rows of old snapshots that are neither their
 * asset's latest nor tied to a configuration change with items. The second empties the bodies of
 * old collector reports. Each pass ends on a failure, on a batch smaller than the batch size, or
 * when the stop callback says so. measureStorage adds up two columns chunk by chunk, and both
 * results go into one static record guarded by figuresMutex, which storageFigures reads together
 * with live page counts. One background thread alternates compaction and measurement with waits
 * for the period, a wake request or a stop.
 */
#include "collection/compaction.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "platform/time.h"
#include "storage/database.h"

namespace collection {
namespace {

using SystemClock = std::chrono::system_clock;

constexpr std::int64_t kSecondsPerDay = 86400;

std::time_t secondsOf(SystemClock::time_point t) {
  return SystemClock::to_time_t(t);
}

// -1 means not yet measured or a failed read, and storageFiguresJson writes it as null.
// lastCompaction is set after every compactStorage, failed or stopped runs included.
struct Measured {
  std::int64_t layerBytes = -1;
  std::int64_t reportBodyBytes = -1;
  std::optional<std::string> measuredAt;
  std::optional<CompactionRun> lastCompaction;
};

std::mutex& figuresMutex() {
  static std::mutex mutex;
  return mutex;
}

Measured& measured() {
  static Measured instance;
  return instance;
}

// Snapshots collected before the cutoff that still have layer rows to give up: not the asset's latest
// snapshot, and no configuration change with items. Driven by the layer index, so the snapshots compacted
// earlier cost nothing.
constexpr const char* kCandidates =
    "SELECT s.id FROM collection_snapshot_layers l JOIN collection_snapshots s ON s.id = l.snapshot_id "
    "WHERE l.snapshot_id > ?1 AND s.collected_at < ?2 "
    "AND s.id IS NOT (SELECT p.id FROM collection_snapshots p WHERE p.asset_id = s.asset_id "
    "ORDER BY p.collected_at DESC, p.id DESC LIMIT 1) "
    "AND NOT EXISTS (SELECT 1 FROM asset_configuration_changes c WHERE c.asset_id = s.asset_id "
    "AND c.snapshot_id = s.id AND EXISTS (SELECT 1 FROM asset_configuration_change_items i "
    "WHERE i.change_id = c.id)) "
    "GROUP BY l.snapshot_id ORDER BY l.snapshot_id LIMIT ?3";

// One batch of snapshots; returns false after a failure. `cursor` moves past every snapshot looked at.
bool compactLayerBatch(const std::string& cutoff, std::int64_t batchSize, std::int64_t& cursor, bool& done,
                       CompactionRun& run) {
  // Each call is one transaction. It reads up to batchSize candidate ids above the cursor, deletes
  // all their layer rows and counts them through changes(). With batchSize 500 and 1200
  // candidates, the calls see 500, 500 and 200 ids, and the third sets done. The counts reach run
  // only after the commit.
  std::string error;
  std::int64_t snapshots = 0;
  std::int64_t rows = 0;
  const bool committed = storage::transaction(
      [&](storage::Db& tx, std::string& err) {
        std::vector<std::int64_t> ids;
        auto q = tx.cached(kCandidates);
        q.bind(1, cursor).bind(2, cutoff).bind(3, batchSize);
        while (q.next()) ids.push_back(q.int64(0));
        if (q.failed()) {
          err = q.error();
          return false;
        }
        // The raw layer goes too: it is a copy of the payload the snapshot row keeps, which every reader
        // falls back to.
        auto remove = tx.cached("DELETE FROM collection_snapshot_layers WHERE snapshot_id = ?");
        for (const std::int64_t id : ids) {
          // Reset before each bind because the cached statement has just run for the previous id.
          remove.reset();
          remove.bind(1, id);
          if (!remove.run(&err)) return false;
          rows += tx.changes();
        }
        snapshots = static_cast<std::int64_t>(ids.size());
        // A full batch may also be the last one. The next call then finds no ids and sets done.
        done = snapshots < batchSize;
        // The query orders by snapshot id, so the last id is the largest. Snapshots below it that
        // were skipped as latest or as having changes are not looked at again in this run.
        if (!ids.empty()) cursor = ids.back();
        return true;
      },
      &error);
  if (!committed) {
    run.success = false;
    run.error = error.empty() ? "压缩快照分层失败" : error;
    return false;
  }
  run.snapshotsCompacted += snapshots;
  run.layerRowsRemoved += rows;
  return true;
}

// Emptied rows are deleted and inserted again rather than updated: SQLite merges the pages a delete leaves
// nearly empty but not those an update shrinks, so updated rows would keep a page each.
constexpr const char* kEmptyReports =
    "DROP TABLE IF EXISTS temp.emptied_reports;"
    "CREATE TEMP TABLE emptied_reports AS SELECT * FROM main.collector_reports WHERE id IN "
    "(SELECT value FROM temp.report_ids);"
    "UPDATE temp.emptied_reports SET payload_json = '';"
    "DELETE FROM main.collector_reports WHERE id IN (SELECT value FROM temp.report_ids);"
    "INSERT INTO main.collector_reports SELECT * FROM temp.emptied_reports;"
    "DROP TABLE temp.emptied_reports;";

bool emptyReportBatch(const std::string& cutoff, std::int64_t batchSize, std::int64_t& cursor, bool& done,
                      CompactionRun& run) {
  std::string error;
  std::int64_t emptied = 0;
  const bool committed = storage::transaction(
      [&](storage::Db& tx, std::string& err) {
        // The ids live in a temporary table so the multi-statement script can refer to them.
        // Temporary tables stay with the connection, so the list is emptied at every batch.
        if (!tx.exec("CREATE TEMP TABLE IF NOT EXISTS report_ids (value INTEGER PRIMARY KEY);"
                     "DELETE FROM temp.report_ids;",
                     &err)) {
          return false;
        }
        // payload_json <> '' skips bodies emptied earlier. ORDER BY with LIMIT takes the lowest
        // ids above the cursor.
        auto pick = tx.cached(
            "INSERT INTO temp.report_ids (value) SELECT id FROM main.collector_reports WHERE id > ?1 "
            "AND received_at < ?2 AND payload_json <> '' ORDER BY id LIMIT ?3");
        pick.bind(1, cursor).bind(2, cutoff).bind(3, batchSize);
        if (!pick.run(&err)) return false;
        // changes() after the INSERT is the number of picked ids, which is also the number of
        // bodies emptied.
        emptied = tx.changes();
        if (emptied > 0) {
          auto last = tx.cached("SELECT MAX(value) FROM temp.report_ids");
          if (last.next()) cursor = last.int64(0);
          last.reset();  // an open read would keep the temporary tables from being dropped
          if (!tx.exec(kEmptyReports, &err)) return false;
        }
        // Example: batchSize 500 and 1200 old bodies give batches of 500, 500 and 200, and the
        // third sets done.
        done = emptied < batchSize;
        return true;
      },
      &error);
  if (!committed) {
    run.success = false;
    run.error = error.empty() ? "清空采集报文失败" : error;
    return false;
  }
  run.reportBodiesEmptied += emptied;
  return true;
}

}  // namespace

namespace {

// The bytes of one text column over a whole table, a few thousand rows per hold of the lock so uploads go on
// between them. -1 when the database is closed or a read fails.
std::int64_t columnBytes(const char* table, const char* column) {
  // Bounds how long one hold of the lock lasts.
  constexpr std::int64_t kRowsPerRead = 2000;
  // CAST AS BLOB makes length count bytes rather than characters, and COALESCE gives 0 for an
  // empty chunk. COUNT and MAX(rowid) of the chunk drive the loop. Table and column are spliced
  // into the text, so only fixed names may be passed.
  const std::string sql = std::string("SELECT COALESCE(SUM(length(CAST(") + column +
                          " AS BLOB))), 0), COUNT(*), MAX(rowid) FROM (SELECT rowid, " + column + " FROM " +
                          table + " WHERE rowid > ? ORDER BY rowid LIMIT " + std::to_string(kRowsPerRead) +
                          ")";
  std::int64_t total = 0;
  std::int64_t cursor = 0;
  // Example: 4500 rows take reads of 2000, 2000 and 500, and the count below 2000 ends the loop. A
  // table of exactly 4000 rows needs a fourth read that counts 0.
  while (true) {
    std::int64_t rows = -1;
    storage::withDb([&](storage::Db& db) {
      if (!db.isOpen()) return;
      auto q = db.cached(sql);
      q.bind(1, cursor);
      if (!q.next()) return;
      total += q.int64(0);
      rows = q.int64(1);
      if (rows > 0) cursor = q.int64(2);
    });
    // rows stays -1 when the database is closed or the read returned no row, and the partial total
    // is then dropped.
    if (rows < 0) return -1;
    if (rows < kRowsPerRead) return total;
  }
}

}  // namespace

// Both scans run before the mutex is taken, so readers of the figures wait only for the three
// assignments.
void measureStorage() {
  const std::int64_t layers = columnBytes("collection_snapshot_layers", "payload_json");
  const std::int64_t bodies = columnBytes("collector_reports", "payload_json");
  std::lock_guard lock(figuresMutex());
  measured().layerBytes = layers;
  measured().reportBodyBytes = bodies;
  measured().measuredAt = platform::utcNowIso();
}

namespace {

// --- the job -------------------------------------------------------------------------------------------

struct Job {
  // stopping and runRequested are read and written only under this mutex. runs is atomic so
  // compactionJobRuns can read it without the mutex.
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  bool runRequested = false;
  std::atomic<std::int64_t> runs{0};
};

Job& job() {
  static Job instance;
  return instance;
}

// The first round runs as soon as the thread starts. Each round compacts, logs a failure,
// measures, counts itself and then waits.
void jobLoop(const std::shared_ptr<CompactionClock>& clock, const std::function<RetentionDays()>& retention,
             std::chrono::milliseconds period) {
  Job& j = job();
  // Takes the job mutex, so compactStorage can learn between batches that a stop was asked.
  const auto stopping = [&j] {
    std::lock_guard lock(j.mutex);
    return j.stopping;
  };
  while (true) {
    // Without a retention callback a default RetentionDays is used. compactStorage runs only the
    // passes whose days are above zero.
    const CompactionRun run =
        compactStorage(retention ? retention() : RetentionDays{}, clock->now(), stopping);
    if (!run.success) core::appendLog("Storage compaction failed: " + run.error);
    measureStorage();
    j.runs.fetch_add(1);
    std::unique_lock lock(j.mutex);
    // With the predicate, a wake or stop that came while the round ran ends the wait at once
    // instead of being lost.
    j.wake.wait_for(lock, period, [&j] { return j.stopping || j.runRequested; });
    if (j.stopping) return;
    j.runRequested = false;
  }
}

}  // namespace

std::string compactionDetail(const CompactionRun& run) {
  return "压缩快照数：" + std::to_string(run.snapshotsCompacted) + "，删除分层行数：" +
         std::to_string(run.layerRowsRemoved) + "，清空报文数：" + std::to_string(run.reportBodiesEmptied);
}

// A retention of zero or less skips its pass, and the report pass runs only when the layer pass
// succeeded.
CompactionRun compactStorage(const RetentionDays& retention, SystemClock::time_point now,
                             const std::function<bool()>& stopping, std::int64_t batchSize) {
  CompactionRun run;
  run.startedAt = platform::utcIso(secondsOf(now));
  const auto started = std::chrono::steady_clock::now();
  // A null stopping function means the run is never stopped early.
  const auto stop = [&] { return stopping && stopping(); };

  if (retention.snapshotLayers > 0) {
    // Collection times are written in the program's ISO form.
    const std::string cutoff = platform::utcIso(secondsOf(now) - retention.snapshotLayers * kSecondsPerDay);
    std::int64_t cursor = 0;
    bool done = false;
    while (!done && !stop() && compactLayerBatch(cutoff, batchSize, cursor, done, run)) {
    }
  }
  if (run.success && retention.reportBodies > 0) {
    // Reception times are SQLite's CURRENT_TIMESTAMP form.
    const std::string cutoff =
        platform::sqliteTimestamp(secondsOf(now) - retention.reportBodies * kSecondsPerDay);
    std::int64_t cursor = 0;
    bool done = false;
    while (!done && !stop() && emptyReportBatch(cutoff, batchSize, cursor, done, run)) {
    }
  }
  run.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::lock_guard lock(figuresMutex());
  measured().lastCompaction = run;
  return run;
}

// Holds the database lock for the whole rebuild. SQLite refuses VACUUM inside a transaction, so
// the caller must not hold one.
bool vacuumDatabase(std::string& error) {
  return storage::withDb([&](storage::Db& db) { return db.exec("VACUUM", &error); });
}

// Page figures are read live under the database lock, while the column figures come from the last
// measureStorage and can be older. When the database is closed the page figures keep their
// defaults.
StorageFigures storageFigures() {
  StorageFigures figures;
  storage::withDb([&](storage::Db& db) {
    if (!db.isOpen()) return;
    const std::int64_t pageSize = storage::countRows(db, "PRAGMA page_size");
    figures.databaseBytes = storage::countRows(db, "PRAGMA page_count") * pageSize;
    // Free pages times page size gives the bytes VACUUM could return: 250 pages of 4096 bytes give
    // 1,024,000.
    figures.freeBytes = storage::countRows(db, "PRAGMA freelist_count") * pageSize;
  });
  std::lock_guard lock(figuresMutex());
  figures.layerBytes = measured().layerBytes;
  figures.reportBodyBytes = measured().reportBodyBytes;
  figures.measuredAt = measured().measuredAt;
  figures.lastCompaction = measured().lastCompaction;
  return figures;
}

// The detail holds the three counts after a success and the error text after a failure.
std::string storageFiguresJson(const StorageFigures& figures) {
  const auto measuredBytes = [](std::int64_t bytes) {
    return bytes < 0 ? std::nullopt : std::optional<std::int64_t>(bytes);
  };
  const auto& last = figures.lastCompaction;
  core::JsonWriter w;
  w.beginObject();
  w.field("databaseBytes", figures.databaseBytes);
  w.field("freeBytes", figures.freeBytes);
  w.field("layerBytes", measuredBytes(figures.layerBytes));
  w.field("reportBodyBytes", measuredBytes(figures.reportBodyBytes));
  w.field("measuredAt", figures.measuredAt);
  w.field("lastCompactionAt", last ? std::optional<std::string>(last->startedAt) : std::nullopt);
  w.field("lastCompactionResult",
          last ? std::optional<std::string>(last->success ? "success" : "failed") : std::nullopt);
  w.field("lastCompactionDetail",
          last ? std::optional<std::string>(last->success ? compactionDetail(*last) : last->error)
               : std::nullopt);
  w.endObject();
  return w.take();
}

// A start while the thread runs is ignored. The flags and counter are reset, so a stopped job can
// start again with runs counting from zero.
void startCompactionJob(std::shared_ptr<CompactionClock> clock, std::function<RetentionDays()> retention,
                        std::chrono::milliseconds period) {
  Job& j = job();
  std::lock_guard lock(j.mutex);
  if (j.thread.joinable()) return;
  j.stopping = false;
  j.runRequested = false;
  j.runs.store(0);
  j.thread = std::thread(jobLoop, std::move(clock), std::move(retention), period);
}

void wakeCompactionJob() {
  Job& j = job();
  {
    std::lock_guard lock(j.mutex);
    // Set under the mutex before notifying, so a request made between the loop's check and its
    // wait is not lost.
    j.runRequested = true;
  }
  j.wake.notify_all();
}

std::int64_t compactionJobRuns() {
  return job().runs.load();
}

// The thread is moved out under the mutex and joined after the mutex is released. The loop takes
// the same mutex to read stopping, so joining while holding it would never return.
void stopCompactionJob() {
  Job& j = job();
  std::thread thread;
  {
    std::lock_guard lock(j.mutex);
    if (!j.thread.joinable()) return;
    j.stopping = true;
    thread = std::move(j.thread);
  }
  j.wake.notify_all();
  thread.join();
}

}  // namespace collection
