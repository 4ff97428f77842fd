/*
 * Reads and moves the start-up checkpoints, each kept as a text value under its own key in
 * zazidarore_runtime_meta. Each Checkpoint maps to a fixed metadata key and two SQL texts that are
 * built once. advanceCheckpoint moves a stored value forward only when no gap is left below the
 * new rows.
 */
#include "collected/checkpoints.h"

#include "storage/schema.h"

namespace collected {
namespace {

struct CheckpointInfo {
  const char* metaKey;
  const char* highestSql;
  const char* advanceSql;
};

// The advance statement updates only an existing key, and only when the stored value reaches the
// highest id below ?2. Example: stored 10, new rows 11..15, highest older id 10, so the value
// becomes 15. With stored 8 it stays 8, because rows 9..10 were never checked.
#define TAVIK_CHECKPOINT(key, table)                                                                 \
  CheckpointInfo {                                                                                   \
    key, "SELECT COALESCE(MAX(id), 0) FROM " table,                                                  \
        "UPDATE zazidarore_runtime_meta SET value = CAST(?1 AS TEXT) WHERE key = '" key              \
        "' AND CAST(value AS INTEGER) >= (SELECT COALESCE(MAX(id), 0) FROM " table " WHERE id < ?2)" \
  }

const CheckpointInfo& infoOf(Checkpoint which) {
  static const CheckpointInfo kInfo[] = {
      TAVIK_CHECKPOINT("startup.checkedResultRowId", "device_result_rows"),
      TAVIK_CHECKPOINT("startup.checkedSnapshotId", "collection_snapshots"),
      TAVIK_CHECKPOINT("startup.checkedDisplayRowId", "display_assets"),
  };
  // Indexed by the enum's value, so the array order must match ResultRows, Snapshots, DisplayRows.
  return kInfo[static_cast<int>(which)];
}

#undef TAVIK_CHECKPOINT

}  // namespace

std::int64_t checkpointOf(storage::Db& db, Checkpoint which) {
  const auto stored = storage::metaGet(db, infoOf(which).metaKey);
  if (!stored) return 0;
  // A stored value that does not parse as an integer counts as never checked.
  try {
    return std::stoll(*stored);
  } catch (...) {
    return 0;
  }
}

bool checkpointRecorded(storage::Db& db, Checkpoint which) {
  return storage::metaGet(db, infoOf(which).metaKey).has_value();
}

bool setCheckpoint(storage::Db& db, Checkpoint which, std::int64_t id, std::string& error) {
  return storage::metaPut(db, infoOf(which).metaKey, std::to_string(id), &error);
}

std::int64_t highestRowId(storage::Db& db, Checkpoint which) {
  auto q = db.cached(infoOf(which).highestSql);
  return q.next() ? q.int64(0) : 0;
}

bool advanceCheckpoint(storage::Db& db, Checkpoint which, std::int64_t first, std::int64_t last,
                       std::string& error) {
  auto st = db.cached(infoOf(which).advanceSql);
  // ?1 is the new value and ?2 is the lower bound for the covered-rows test.
  st.bind(1, last).bind(2, first);
  return st.run(&error);
}

}  // namespace collected
