// The configuration history of an asset: each new snapshot compared field by field with the asset's
// previous one, stored as a change record with its items. Used inside the ingestion transaction, by the
// start-up step that fills in missing records, and by the repair tool that rebuilds them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/normalizer.h"
#include "storage/database.h"

namespace collection {

// One side of a comparison.
struct SnapshotRecord {
  std::int64_t id = 0;
  std::string collectedAt;
  std::vector<ComparisonRow> rows;
};

struct ChangeItem {
  std::string fieldKey;
  std::string fieldGroup;
  std::string fieldName;
  std::string previousValue;
  std::string currentValue;
  std::string diffType;  // "added", "removed" or "modified"
};

struct ChangeRecord {
  std::int64_t snapshotId = 0;
  std::string collectedAt;
  std::optional<std::int64_t> previousSnapshotId;
  std::optional<std::string> previousCollectedAt;
  std::int64_t changeCount = 0;
  std::string summary;
  std::vector<ChangeItem> items;  // ascending by group, line feed, name, byte by byte
};

ChangeRecord diffSnapshots(const SnapshotRecord& current, const std::optional<SnapshotRecord>& previous);

// The comparison rows of a stored snapshot: the "fields" of its normalized layer, else the rows derived again
// from its raw payload.
std::vector<ComparisonRow> rowsOfStoredSnapshot(std::string_view normalizedLayer,
                                                std::string_view rawPayload);

// Loads a snapshot for comparison. The caller holds the lock.
std::optional<SnapshotRecord> loadSnapshotRecord(storage::Db& db, std::int64_t snapshotId);

// The asset's other snapshot with the latest collection time (ties to the higher id). The caller holds the
// lock.
std::optional<SnapshotRecord> loadPreviousSnapshot(storage::Db& db, std::int64_t assetId,
                                                   std::int64_t snapshotId);

// Upserts the snapshot's change and replaces its items. On failure the error receives the database's
// message. Runs inside the caller's transaction.
bool writeConfigurationChange(storage::Db& db, std::int64_t assetId, const ChangeRecord& change,
                              std::string& error);

// Start-up: records the change of every snapshot that has none, oldest first per asset. Work only for what is
// missing; a database where every snapshot has its change costs one indexed query.
bool fillMissingConfigurationChanges(storage::Db& db, std::string& error);

// Repair: removes every change record and its items. Runs inside the caller's transaction.
bool clearConfigurationChanges(storage::Db& db, std::string& error);

// Repair: records the change of every snapshot of every asset against its predecessor in collection order
// (collection time, then id), as the ingestion would have. Runs inside the caller's transaction.
bool recordEveryConfigurationChange(storage::Db& db, std::string& error);

}  // namespace collection
