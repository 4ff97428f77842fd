/*
 * Builds and stores an asset's configuration-change records. A snapshot's comparison rows come
 * from its normalized layer, or are rebuilt from the raw payload when that layer is gone.
 * diffSnapshots pairs these rows by group and name with the predecessor's rows and turns each
 * difference into an item. writeConfigurationChange upserts the head row, keyed by snapshot_id,
 * and replaces its items. The start-up fill and the full rebuild both feed diffSnapshots with
 * snapshots loaded through kSnapshotSelect and readSnapshot; they differ only in which snapshots
 * they walk and how each one's predecessor is found.
 */
#include "collection/config_changes.h"

#include <map>
#include <utility>

#include "collected/checkpoints.h"
#include "storage/schema.h"

namespace collection {
namespace {

// Column 2 falls back from the raw layer to the snapshot row's own raw_payload, and column 3 is ''
// when the normalized layer is absent. A snapshot whose layer rows were removed still yields its
// rows this way, rebuilt from the payload.
constexpr const char* kSnapshotSelect =
    "SELECT s.id, COALESCE(s.collected_at, ''), COALESCE(lr.payload_json, s.raw_payload, ''), "
    "COALESCE(ln.payload_json, '') FROM collection_snapshots s "
    "LEFT JOIN collection_snapshot_layers lr ON lr.snapshot_id = s.id AND lr.layer_type = 'raw' "
    "LEFT JOIN collection_snapshot_layers ln ON ln.snapshot_id = s.id AND ln.layer_type = 'normalized' ";

SnapshotRecord readSnapshot(storage::Statement& q) {
  SnapshotRecord record;
  record.id = q.int64(0);
  record.collectedAt = q.text(1);
  // The normalized text (column 3) is passed first and the raw payload (column 2) second, matching
  // rowsOfStoredSnapshot's order.
  record.rows = rowsOfStoredSnapshot(q.text(3), q.text(2));
  return record;
}

// An absent member gives nullopt, which makes the caller skip the field. A JSON null gives "". Any
// other non-string gives its JSON text, so 8 becomes "8" and true becomes "true".
std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return std::string();
  return it->dump();
}

}  // namespace

ChangeRecord diffSnapshots(const SnapshotRecord& current, const std::optional<SnapshotRecord>& previous) {
  ChangeRecord change;
  change.snapshotId = current.id;
  change.collectedAt = current.collectedAt;
  // With no predecessor the record has no items and changeCount stays 0.
  if (!previous) {
    change.summary = "首次采集";
    return change;
  }
  change.previousSnapshotId = previous->id;
  change.previousCollectedAt = previous->collectedAt;

  // Keyed by group + "\n" + name: std::string orders byte by byte, and a later duplicate replaces an
  // earlier one.
  struct Sides {
    const ComparisonRow* before = nullptr;
    const ComparisonRow* after = nullptr;
  };
  std::map<std::string, Sides> pairs;
  // Both loops write into the same map, so a row present on both sides ends up with both pointers
  // set. Sorting by the combined key puts the items in the order the ChangeRecord promises.
  for (const auto& row : previous->rows) pairs[row.group + "\n" + row.name].before = &row;
  for (const auto& row : current.rows) pairs[row.group + "\n" + row.name].after = &row;

  for (const auto& [key, sides] : pairs) {
    // Values are compared as exact strings, so a pair with identical text produces no item.
    if (sides.before && sides.after && sides.before->value == sides.after->value) continue;
    // Both sides of a pair share the same group and name, so either side can supply them.
    const ComparisonRow& any = sides.after ? *sides.after : *sides.before;
    ChangeItem item;
    item.fieldGroup = any.group;
    item.fieldName = any.name;
    item.fieldKey = any.group + "." + any.name;
    item.previousValue = sides.before ? sides.before->value : "";
    item.currentValue = sides.after ? sides.after->value : "";
    // Only after gives "added", only before gives "removed", and both with different values gives
    // "modified". For example, before {CPU, Model, "A"} and after {CPU, Model, "B"} make one
    // "modified" item with previous "A" and current "B".
    item.diffType = !sides.before ? "added" : !sides.after ? "removed" : "modified";
    change.items.push_back(std::move(item));
  }
  change.changeCount = static_cast<std::int64_t>(change.items.size());
  change.summary = change.changeCount == 0 ? "与上次采集相比无变化"
                                           : "共 " + std::to_string(change.changeCount) + " 项变化";
  return change;
}

std::vector<ComparisonRow> rowsOfStoredSnapshot(std::string_view normalizedLayer,
                                                std::string_view rawPayload) {
  std::vector<ComparisonRow> rows;
  // Parsing with exceptions off turns invalid text into a discarded value that is not an object,
  // so bad or empty layer text leads to the raw fallback below.
  const auto doc = nlohmann::json::parse(normalizedLayer, nullptr, false);
  if (doc.is_object()) {
    const auto fields = doc.find("fields");
    if (fields != doc.end() && fields->is_array()) {
      for (const auto& field : *fields) {
        if (!field.is_object()) continue;
        auto group = textMember(field, "fieldGroup");
        auto name = textMember(field, "fieldName");
        if (!group || !name) continue;
        rows.push_back({std::move(*group), std::move(*name), textMember(field, "fieldValue").value_or("")});
      }
    }
  }
  // The raw payload is used whenever no usable field came out of the layer, including a layer
  // whose fields all lack a group or a name.
  if (rows.empty()) rows = buildComparisonRows(rawPayload);
  return rows;
}

std::optional<SnapshotRecord> loadSnapshotRecord(storage::Db& db, std::int64_t snapshotId) {
  auto q = db.cached(std::string(kSnapshotSelect) + "WHERE s.id = ?");
  q.bind(1, snapshotId);
  if (!q.next()) return std::nullopt;
  return readSnapshot(q);
}

std::optional<SnapshotRecord> loadPreviousSnapshot(storage::Db& db, std::int64_t assetId,
                                                   std::int64_t snapshotId) {
  // The candidate is the latest of the asset's other snapshots by collection time, ties going to
  // the higher id. Only the snapshot itself is excluded.
  auto q = db.cached(std::string(kSnapshotSelect) +
                     "WHERE s.asset_id = ? AND s.id <> ? ORDER BY s.collected_at DESC, s.id DESC LIMIT 1");
  q.bind(1, assetId).bind(2, snapshotId);
  if (!q.next()) return std::nullopt;
  return readSnapshot(q);
}

bool writeConfigurationChange(storage::Db& db, std::int64_t assetId, const ChangeRecord& change,
                              std::string& error) {
  // Sets the error to the statement's own message, or to the step's text when the statement gave
  // none.
  auto fail = [&](storage::Statement& st, const char* fallback) {
    error = st.error().empty() ? fallback : st.error();
    return false;
  };
  // The conflict target is snapshot_id, so writing the same snapshot again updates its existing
  // head row in place of adding a second one.
  auto upsert = db.cached(
      "INSERT INTO asset_configuration_changes (asset_id, snapshot_id, previous_snapshot_id, collected_at, "
      "previous_collected_at, change_count, summary, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
      "CURRENT_TIMESTAMP) "
      "ON CONFLICT(snapshot_id) DO UPDATE SET asset_id = excluded.asset_id, "
      "previous_snapshot_id = excluded.previous_snapshot_id, collected_at = excluded.collected_at, "
      "previous_collected_at = excluded.previous_collected_at, change_count = excluded.change_count, "
      "summary = excluded.summary, updated_at = CURRENT_TIMESTAMP");
  // collectedAt is always bound as an engaged optional, so an empty collection time is stored as
  // '' and not as NULL.
  upsert.bind(1, assetId)
      .bind(2, change.snapshotId)
      .bindOptional(3, change.previousSnapshotId)
      .bindOptional(4, std::optional<std::string>(change.collectedAt))
      .bindOptional(5, change.previousCollectedAt)
      .bind(6, change.changeCount)
      .bind(7, change.summary);
  if (!upsert.run()) return fail(upsert, "写入配置变化失败");

  // The id is read back by snapshot_id because the upsert may have taken its update path. This
  // works whether the row was inserted or updated.
  auto idQuery = db.cached("SELECT id FROM asset_configuration_changes WHERE snapshot_id = ?");
  idQuery.bind(1, change.snapshotId);
  if (!idQuery.next()) {
    error = idQuery.error().empty() ? "读取配置变化主记录失败" : idQuery.error();
    return false;
  }
  const std::int64_t changeId = idQuery.int64(0);
  // Finishes the read before the item statements run.
  idQuery.reset();

  // Existing items are deleted first, so after a rewrite the change holds exactly the new items
  // and none left from an earlier diff.
  auto clear = db.cached("DELETE FROM asset_configuration_change_items WHERE change_id = ?");
  clear.bind(1, changeId);
  if (!clear.run()) return fail(clear, "写入配置变化失败");
  for (const auto& item : change.items) {
    auto insert = db.cached(
        "INSERT INTO asset_configuration_change_items (change_id, field_key, field_group, field_name, "
        "previous_value, current_value, diff_type) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, changeId)
        .bind(2, item.fieldKey)
        .bind(3, item.fieldGroup)
        .bind(4, item.fieldName)
        .bind(5, item.previousValue)
        .bind(6, item.currentValue)
        .bind(7, item.diffType);
    if (!insert.run()) return fail(insert, "写入配置变化失败");
  }
  return true;
}

bool fillMissingConfigurationChanges(storage::Db& db, std::string& error) {
  // Every ingestion writes the change with its snapshot; only snapshots past the checkpoint (older files,
  // rows the ingestion could not vouch for) can lack one.
  const std::int64_t checked = collected::checkpointOf(db, collected::Checkpoint::Snapshots);
  const std::int64_t highest = collected::highestRowId(db, collected::Checkpoint::Snapshots);
  struct Missing {
    std::int64_t id;
    std::int64_t assetId;
    std::string collectedAt;
  };
  std::vector<Missing> missing;
  // The scan runs only when rows exist past the checkpoint. It lists them oldest first per asset,
  // so each change is written after the one for its predecessor.
  if (highest > checked) {
    auto q = db.prepare(
        "SELECT s.id, s.asset_id, COALESCE(s.collected_at, '') FROM collection_snapshots s "
        "WHERE s.id > ? AND s.asset_id IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM asset_configuration_changes c WHERE c.snapshot_id = s.id) "
        "ORDER BY s.asset_id ASC, s.collected_at ASC, s.id ASC");
    q.bind(1, checked);
    while (q.next()) missing.push_back({q.int64(0), q.int64(1), q.text(2)});
    if (q.failed()) {
      error = q.error();
      return false;
    }
  }
  // A write is skipped only when nothing is missing, the checkpoint already equals `highest` and
  // it was recorded. For example, with checkpoint 120, highest 125 and snapshots 121 to 125 all
  // holding changes, `missing` is empty but the transaction still runs, just to move the
  // checkpoint to 125.
  if (missing.empty() && highest == checked &&
      collected::checkpointRecorded(db, collected::Checkpoint::Snapshots))
    return true;

  return storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](storage::Db& tx, std::string& err) {
        for (const auto& snapshot : missing) {
          auto current = loadSnapshotRecord(tx, snapshot.id);
          // A snapshot that can no longer be loaded is skipped, and the checkpoint still moves
          // past it.
          if (!current) continue;
          // The predecessor in collection order, as the ingestion would have seen it.
          std::optional<SnapshotRecord> previous;
          {
            // Only strictly earlier snapshots in (collection time, id) order qualify. If snapshots
            // 7 and 9 share a collection time, 7 is the predecessor of 9, while 9 is never a
            // candidate for 7.
            auto q = tx.cached(std::string(kSnapshotSelect) +
                               "WHERE s.asset_id = ? AND s.id <> ? AND (COALESCE(s.collected_at, '') < ? OR "
                               "(COALESCE(s.collected_at, '') = ? AND s.id < ?)) "
                               "ORDER BY s.collected_at DESC, s.id DESC LIMIT 1");
            q.bind(1, snapshot.assetId)
                .bind(2, snapshot.id)
                .bind(3, snapshot.collectedAt)
                .bind(4, snapshot.collectedAt)
                .bind(5, snapshot.id);
            if (q.next()) previous = readSnapshot(q);
          }
          // The first failed write returns false, so the checkpoint below is not set and the
          // lambda reports failure to runTransaction.
          if (!writeConfigurationChange(tx, snapshot.assetId, diffSnapshots(*current, previous), err)) {
            return false;
          }
        }
        return collected::setCheckpoint(tx, collected::Checkpoint::Snapshots, highest, err);
      },
      &error);
}

bool clearConfigurationChanges(storage::Db& db, std::string& error) {
  // Items are removed before their head rows, so no item is left pointing at a deleted change.
  return db.exec("DELETE FROM asset_configuration_change_items", &error) &&
         db.exec("DELETE FROM asset_configuration_changes", &error);
}

bool recordEveryConfigurationChange(storage::Db& db, std::string& error) {
  std::vector<std::int64_t> assetIds;
  {
    auto q = db.prepare(
        "SELECT DISTINCT asset_id FROM collection_snapshots WHERE asset_id IS NOT NULL ORDER BY asset_id "
        "ASC");
    while (q.next()) assetIds.push_back(q.int64(0));
    if (q.failed()) {
      error = q.error();
      return false;
    }
  }
  // One statement serves every asset through reset and bind. Its order uses the same COALESCE as
  // the fill's predecessor query, so both produce the same pairs.
  auto snapshots = db.prepare(std::string(kSnapshotSelect) +
                              "WHERE s.asset_id = ? ORDER BY COALESCE(s.collected_at, '') ASC, s.id ASC");
  for (const std::int64_t assetId : assetIds) {
    snapshots.reset();
    snapshots.bind(1, assetId);
    // `previous` starts empty for each asset, so each asset's oldest snapshot gets a record with
    // no predecessor.
    std::optional<SnapshotRecord> previous;
    while (snapshots.next()) {
      SnapshotRecord current = readSnapshot(snapshots);
      // Because writeConfigurationChange upserts by snapshot_id, a rebuild run without clearing
      // first updates existing records and does not duplicate them.
      if (!writeConfigurationChange(db, assetId, diffSnapshots(current, previous), error)) return false;
      previous = std::move(current);
    }
    if (snapshots.failed()) {
      error = snapshots.error();
      return false;
    }
  }
  return true;
}

}  // namespace collection
