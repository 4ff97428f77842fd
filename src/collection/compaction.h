// Storage compaction: keeps a year of daily reports small. For snapshots collected before the layer
// retention it removes the layer rows (the views re-derive the normalized and display layers from the raw
// payload the snapshot row keeps, of which the raw layer is a copy), except for each asset's latest snapshot
// and the snapshots that carry a configuration change with items; for
// collector report rows received before the body retention it empties the stored body and keeps the row.
// It works in small transactions that each take the lock, so uploads keep flowing, and running it again
// changes nothing. A retention of 0 days keeps everything. VACUUM is separate and only ever run on request.
//
// The background job runs it at start and then once a day, on its own thread; its clock is an interface so
// tests move time. Stopping wakes the job at once and waits at most for the batch in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace collection {

struct RetentionDays {
  std::int64_t snapshotLayers = 30;
  std::int64_t reportBodies = 30;
};

struct CompactionRun {
  bool success = true;
  std::string error;      // the database's message when it failed
  std::string startedAt;  // UTC, from the job's clock
  std::int64_t durationMs = 0;
  std::int64_t snapshotsCompacted = 0;  // snapshots whose layer rows were removed
  std::int64_t layerRowsRemoved = 0;
  std::int64_t reportBodiesEmptied = 0;
};

// The run's detail line for the repair reply ("压缩快照数：N，删除分层行数：N，清空报文数：N").
std::string compactionDetail(const CompactionRun& run);

// One whole compaction at the clock time `now`, in transactions of at most `batchSize` snapshots or
// reports. Takes the lock itself, per batch; the caller must not hold it. `stopping` (may be null) ends it
// early between batches. The result is kept as the last compaction of the figures.
CompactionRun compactStorage(const RetentionDays& retention, std::chrono::system_clock::time_point now,
                             const std::function<bool()>& stopping = {}, std::int64_t batchSize = 200);

// Measures the layer and report body bytes for the figures; reads every stored layer and body, so the job
// runs it once after each compaction, not on every status request. Takes the lock itself.
void measureStorage();

// Rewrites the whole file without its free pages. Long, and it holds the lock throughout: an explicit
// maintenance action only.
bool vacuumDatabase(std::string& error);

// What storage takes, for the health counters and the operations status. Sizes are read now (page counts);
// the layer and body bytes are measured by each compaction, since counting them reads every stored row.
struct StorageFigures {
  std::int64_t databaseBytes = 0;
  std::int64_t freeBytes = 0;    // free pages inside the file, reused by later writes
  std::int64_t layerBytes = -1;  // -1 until a compaction measured it
  std::int64_t reportBodyBytes = -1;
  std::optional<std::string> measuredAt;
  std::optional<CompactionRun> lastCompaction;
};
// Takes the lock itself; the caller must not hold it.
StorageFigures storageFigures();
// The figures as one JSON object: databaseBytes, freeBytes, layerBytes, reportBodyBytes, measuredAt,
// lastCompactionAt, lastCompactionResult ("success", "failed" or null), lastCompactionDetail.
std::string storageFiguresJson(const StorageFigures& figures);

class CompactionClock {
 public:
  virtual ~CompactionClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

// Starts the job (once); `retention` is read before every run, so a changed setting applies to the next.
// The period is the time between runs, counted on the steady clock.
void startCompactionJob(std::shared_ptr<CompactionClock> clock, std::function<RetentionDays()> retention,
                        std::chrono::milliseconds period = std::chrono::hours(24));
// Makes the job run now (it runs again a period later).
void wakeCompactionJob();
// How many runs the job finished since it started (tests wait on it).
std::int64_t compactionJobRuns();
void stopCompactionJob();

}  // namespace collection
