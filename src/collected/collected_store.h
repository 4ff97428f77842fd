// Single-row writes of collected data shared by the collector ingestion and the hand-entered asset writers:
// a field dictionary entry, a result row and an asset's hardware projection. Each takes the `Db` of a held
// guard and runs inside the caller's transaction; the statements are prepared once and reused because the
// ingestion runs them for every row of every upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collected/asset_views.h"
#include "collected/field_dictionary.h"
#include "storage/database.h"

namespace collected {

// Inserts the entry or, when its key exists, replaces every described column. On failure the error receives
// the database's message, or "写入字段字典失败".
bool upsertDictionaryEntry(storage::Db& db, const FieldDictionaryEntry& entry, std::string& error);

// Writers whose rows must leave the existing dictionary entries as they were (the sample data, which shares
// field keys with real devices) keep a copy of the dictionary before their writes and put it back after them,
// inside one transaction. The copy is a temporary table of the connection.
bool keepDictionaryEntries(storage::Db& db, std::string& error);
// Puts every kept entry back as it was (all columns) and drops the copy. Entries added since stay.
bool restoreDictionaryEntries(storage::Db& db, std::string& error);

struct StoredResultRow {
  std::int64_t assetId = 0;
  std::string fieldKey;
  std::string fieldGroup;
  std::string fieldName;
  std::optional<std::string> fieldValue;  // NULL when absent or empty
  std::string source = "collector";
  std::optional<std::string> fieldSource;
  std::string fieldStatus = "collected";
  std::string autoCollected = "是";
  std::optional<std::string> failureReasonCode;
  std::optional<std::string> kernelVersion;
  std::string collectedAt;  // the current UTC time when empty
};

// Appends one row. On failure the error receives the database's message, or "写入结果行失败".
bool insertResultRow(storage::Db& db, const StoredResultRow& row, std::string& error);

// Inserts or replaces the asset's projection; empty texts are stored as NULL. On failure the error receives
// the database's message, or "写入硬件摘要失败".
bool upsertHardwareProjection(storage::Db& db, std::int64_t assetId, const HardwareProjectionInput& input,
                              std::string& error);

}  // namespace collected
