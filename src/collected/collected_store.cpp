/*
 * Writes collected data: field dictionary entries, result rows and hardware projections, each
 * through a cached statement. Empty texts are stored as NULL. Failures return false with the
 * database's message, or with a fixed message when the database gives none. keepDictionaryEntries
 * copies the dictionary into a temporary table, and a later restoreDictionaryEntries writes the
 * kept column values back over the matching keys and then drops the copy. Restore therefore needs
 * keep to have run on the same connection first.
 */
#include "collected/collected_store.h"

#include "platform/time.h"

namespace collected {
namespace {

// Callers always get a non-empty error on failure, even when run() leaves the message blank.
bool runWrite(storage::Statement& statement, std::string& error, const char* fallback) {
  if (statement.run(&error)) return true;
  if (error.empty()) error = fallback;
  return false;
}

// Turns "" into NULL so unset text columns read as absent rather than as empty strings.
std::optional<std::string> nonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Keyed by field_key: a repeated key overwrites every descriptive column and keeps the row's
// created_at.
bool upsertDictionaryEntry(storage::Db& db, const FieldDictionaryEntry& entry, std::string& error) {
  auto st = db.cached(
      "INSERT INTO field_dictionary_entries (field_key, field_group, field_name, display_label, value_unit, "
      "value_type, field_source, collection_path, confidence_level, applicability_scope, sort_order, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(field_key) DO UPDATE SET field_group = excluded.field_group, "
      "field_name = excluded.field_name, display_label = excluded.display_label, "
      "value_unit = excluded.value_unit, value_type = excluded.value_type, "
      "field_source = excluded.field_source, collection_path = excluded.collection_path, "
      "confidence_level = excluded.confidence_level, applicability_scope = excluded.applicability_scope, "
      "sort_order = excluded.sort_order, updated_at = CURRENT_TIMESTAMP");
  st.bind(1, entry.fieldKey)
      .bind(2, entry.fieldGroup)
      .bind(3, entry.fieldName)
      .bind(4, entry.displayLabel)
      .bindOptional(5, entry.valueUnit)
      .bind(6, entry.valueType)
      .bindOptional(7, nonEmpty(entry.fieldSource))
      .bindOptional(8, nonEmpty(entry.collectionPath))
      .bind(9, entry.confidenceLevel)
      .bindOptional(10, nonEmpty(entry.applicabilityScope))
      .bind(11, entry.sortOrder);
  return runWrite(st, error, "写入字段字典失败");
}

bool insertResultRow(storage::Db& db, const StoredResultRow& row, std::string& error) {
  auto st = db.cached(
      "INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name, field_value, source, "
      "field_source, field_status, auto_collected, failure_reason_code, kernel_version, collected_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  // An empty field key is stored as NULL. An empty collectedAt is stamped with the current UTC
  // time, so every row has a collection time.
  st.bind(1, row.assetId)
      .bindOptional(2, nonEmpty(row.fieldKey))
      .bind(3, row.fieldGroup)
      .bind(4, row.fieldName)
      .bindOptional(5, row.fieldValue)
      .bind(6, row.source)
      .bindOptional(7, row.fieldSource)
      .bind(8, row.fieldStatus)
      .bind(9, row.autoCollected)
      .bindOptional(10, row.failureReasonCode)
      .bindOptional(11, row.kernelVersion)
      .bind(12, row.collectedAt.empty() ? platform::utcNowIso() : row.collectedAt);
  return runWrite(st, error, "写入结果行失败");
}

bool upsertHardwareProjection(storage::Db& db, std::int64_t assetId, const HardwareProjectionInput& input,
                              std::string& error) {
  auto st = db.cached(
      "INSERT INTO hardware_projections (asset_id, operating_system, cpu, memory, disk, network, "
      "raw_summary, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(asset_id) DO UPDATE SET operating_system = excluded.operating_system, "
      "cpu = excluded.cpu, memory = excluded.memory, disk = excluded.disk, network = excluded.network, "
      "raw_summary = excluded.raw_summary, updated_at = CURRENT_TIMESTAMP");
  // Every column is replaced on conflict. A blank input field therefore clears the value a
  // previous upload stored.
  st.bind(1, assetId)
      .bindOptional(2, nonEmpty(input.operatingSystem))
      .bindOptional(3, nonEmpty(input.cpu))
      .bindOptional(4, nonEmpty(input.memory))
      .bindOptional(5, nonEmpty(input.disk))
      .bindOptional(6, nonEmpty(input.network))
      .bindOptional(7, nonEmpty(input.rawSummary));
  return runWrite(st, error, "写入硬件摘要失败");
}

namespace {

// Lives in the temp schema, so the copy is visible only to this connection.
constexpr const char* kKeptDictionary = "temp.kept_field_dictionary_entries";

}  // namespace

bool keepDictionaryEntries(storage::Db& db, std::string& error) {
  // The copy is dropped first, so calling keep again replaces an earlier copy instead of failing.
  return db.exec(std::string("DROP TABLE IF EXISTS ") + kKeptDictionary + "; CREATE TABLE " +
                     kKeptDictionary + " AS SELECT * FROM field_dictionary_entries;",
                 &error);
}

bool restoreDictionaryEntries(storage::Db& db, std::string& error) {
  constexpr const char* kColumns =
      "field_group, field_name, display_label, value_unit, value_type, field_source, collection_path, "
      "confidence_level, applicability_scope, sort_order, created_at, updated_at";
  // Only rows whose key is in the copy are touched. Entries added since keep stay as they are, and
  // entries deleted since keep are not recreated. The copy is then dropped, so a second restore
  // has nothing to read.
  return db.exec(std::string("UPDATE field_dictionary_entries SET (") + kColumns + ") = (SELECT " + kColumns +
                     " FROM " + kKeptDictionary +
                     " k WHERE k.field_key = field_dictionary_entries.field_key) WHERE field_key IN (SELECT "
                     "field_key FROM " +
                     kKeptDictionary + "); DROP TABLE " + kKeptDictionary + ";",
                 &error);
}

}  // namespace collected
