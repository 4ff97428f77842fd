/*
 * Rebuilds two kinds of derived data from the stored tables on the caller's connection. The
 * dictionary rebuild first walks every result row in id order, rewriting any field key that
 * differs from the one computed from its group and name. While doing so it keeps, per key, the
 * description from that key's latest row. It then upserts one dictionary entry per key, keeping
 * existing sort orders and appending new keys. The snapshot repair upserts each snapshot's raw
 * layer and inserts any missing normalized or display layer. Both return -1 and fill `error` on
 * the first failed statement.
 */
#include "collection/repairs.h"

#include <algorithm>
#include <map>
#include <vector>

#include "collected/collected_store.h"
#include "collected/field_dictionary.h"
#include "collection/normalizer.h"

namespace collection {

namespace {

// Describes a key by one result row. Rows are read in ascending id and each one overwrites the map
// entry, so the row left here is the one with the highest id.
struct KeyDescription {
  std::int64_t latestRow = 0;
  std::string group;
  std::string name;
  std::string value;
};

// Copies the statement's error and yields false, so a failure can end a boolean expression.
bool failWith(const storage::Statement& st, std::string& error) {
  error = st.error();
  return false;
}

// Rewrites the keys that differ from the derived one and collects, per key, its latest row.
bool rekeyRows(storage::Db& db, std::map<std::string, KeyDescription>& keys, std::string& error) {
  auto rows = db.prepare(
      "SELECT id, field_group, field_name, COALESCE(field_value, ''), COALESCE(field_key, '') "
      "FROM device_result_rows ORDER BY id ASC");
  auto rekey =
      db.prepare("UPDATE device_result_rows SET field_key = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  while (rows.next()) {
    const std::int64_t id = rows.int64(0);
    std::string group = rows.text(1);
    std::string name = rows.text(2);
    std::string key = collected::fieldKeyFor(group, name);
    // Only rows whose stored key differs are rewritten, so a second run changes no row and leaves
    // updated_at alone.
    if (key != rows.text(4)) {
      // The update statement is reused for every row, so it is reset before new values are bound.
      rekey.reset();
      rekey.bind(1, key).bind(2, id);
      if (!rekey.run(&error)) return false;
    }
    keys[std::move(key)] = {id, std::move(group), std::move(name), rows.text(3)};
  }
  // True when the walk ended without a failure; otherwise the read error is copied out and the
  // result is false.
  return !rows.failed() || failWith(rows, error);
}

}  // namespace

std::int64_t rebuildFieldDictionary(storage::Db& db, std::string& error) {
  std::map<std::string, KeyDescription> keys;
  if (!rekeyRows(db, keys, error)) return -1;

  // `placed` maps each existing key to its sort order, and `last` is the highest order. When the
  // dictionary is empty, `last` stays 0 and new keys start at 1.
  std::map<std::string, std::int64_t> placed;
  std::int64_t last = 0;
  {
    auto q = db.prepare("SELECT field_key, sort_order FROM field_dictionary_entries");
    while (q.next()) {
      placed[q.text(0)] = q.int64(1);
      last = std::max(last, q.int64(1));
    }
    if (q.failed()) {
      error = q.error();
      return -1;
    }
  }
  // New keys take their places in the order their latest rows were written.
  std::vector<const std::pair<const std::string, KeyDescription>*> ordered;
  ordered.reserve(keys.size());
  for (const auto& entry : keys) ordered.push_back(&entry);
  // Example: existing orders end at 5, and new keys have latest rows 30 and 12. The key of row 12
  // gets 6 and the key of row 30 gets 7.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->second.latestRow < b->second.latestRow; });
  for (const auto* entry : ordered) {
    const auto& [key, row] = *entry;
    const auto existing = placed.find(key);
    const std::int64_t order = existing != placed.end() ? existing->second : ++last;
    if (!collected::upsertDictionaryEntry(
            db, collected::dictionaryEntryFor(row.group, row.name, row.value, order, key), error)) {
      return -1;
    }
  }
  // Counts every entry, including any that no current result row uses.
  return storage::countRows(db, "SELECT COUNT(*) FROM field_dictionary_entries");
}

std::int64_t repairSnapshotLayers(storage::Db& db, std::string& error) {
  // "WHERE true" keeps the upsert's ON clause from being read as a join constraint.
  auto raw = db.prepare(
      "INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json, schema_version) "
      "SELECT id, 'raw', COALESCE(raw_payload, '{}'), ? FROM collection_snapshots WHERE true "
      "ON CONFLICT(snapshot_id, layer_type) DO UPDATE SET payload_json = excluded.payload_json, "
      "schema_version = excluded.schema_version, updated_at = CURRENT_TIMESTAMP "
      "WHERE payload_json IS NOT excluded.payload_json OR schema_version IS NOT excluded.schema_version");
  // The upsert's own WHERE writes only when the payload or version differs, so a rerun leaves
  // unchanged layers and their updated_at as they are.
  raw.bind(1, kLayerSchemaVersion);
  if (!raw.run(&error)) return -1;
  // A cross join of every snapshot with the two layer types. INSERT OR IGNORE leaves an existing
  // layer, its content and its schema version untouched.
  auto empty = db.prepare(
      "INSERT OR IGNORE INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json, "
      "schema_version) "
      "SELECT s.id, t.layer_type, '{}', ? FROM collection_snapshots s, "
      "(SELECT 'normalized' AS layer_type UNION ALL SELECT 'display') t");
  empty.bind(1, kLayerSchemaVersion);
  if (!empty.run(&error)) return -1;
  // The count is of snapshots, not of layer rows written.
  return storage::countRows(db, "SELECT COUNT(*) FROM collection_snapshots");
}

}  // namespace collection
