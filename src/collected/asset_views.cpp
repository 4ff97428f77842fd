/*
 * Assembles the collected data shown for a set of asset ids: snapshots, abnormal flags, field
 * dictionary, hardware projection, endpoints, components, displays, result rows and, in detail
 * mode, configuration changes. Each loader runs one statement whose $IDS markers read the ids from
 * a single bound JSON array. It files the rows, as finished JSON text, into the
 * AssetCollectedMembers of their asset, mostly through ArraysByAsset. loadSnapshots must run
 * before loadAbnormalFlags, which reads the manual names it sets. The write side replaces an
 * asset's hardware projection or result rows by deleting first.
 */
#include "collected/asset_views.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "collected/checkpoints.h"
#include "collected/collected_store.h"
#include "collected/field_dictionary.h"
#include "collected/layer_derivation.h"
#include "core/json.h"
#include "platform/time.h"

namespace collected {
namespace {

using storage::Statement;
using Members = std::map<std::int64_t, AssetCollectedMembers>;

// Every reader binds the requested ids once, as a JSON array in parameter 1, so one statement serves any
// number of assets (no per-asset statements, no limit on bound variables).
constexpr std::string_view kRequestedIds = "(SELECT value FROM json_each(?1))";

// The ids of the members, once each.
std::string idsJson(const std::map<std::int64_t, AssetCollectedMembers>& members) {
  // std::map keys come sorted and unique, so ids {7, 3, 7} give "[3,7]". The size test puts a
  // comma before every id but the first.
  std::string out = "[";
  for (const auto& [id, ignored] : members) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  out += ']';
  return out;
}

std::string withIds(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 64);
  const std::string_view marker = "$IDS";
  std::size_t from = 0;
  // Every occurrence of $IDS is replaced, so a statement may use the list several times. All
  // copies refer to ?1, and one bind covers them: "a IN $IDS" becomes "a IN (SELECT value FROM
  // json_each(?1))".
  for (std::size_t at = sql.find(marker); at != std::string_view::npos; at = sql.find(marker, from)) {
    out.append(sql.substr(from, at - from));
    out.append(kRequestedIds);
    from = at + marker.size();
  }
  out.append(sql.substr(from));
  return out;
}

// Runs a reader over the requested ids; a failing statement is an unexpected fault of the caller's request.
template <class RowFn>
void forEachRow(storage::Db& db, std::string_view sql, const std::string& ids, RowFn&& onRow) {
  Statement q = db.prepare(withIds(sql));
  q.bind(1, ids);
  while (q.next()) onRow(q);
  // next() returns false both at the end and on an error. failed() tells them apart, so a broken
  // statement throws instead of returning partial data.
  if (q.failed()) throw std::runtime_error(q.error());
}

// One JSON array per asset, opened on its first element.
class ArraysByAsset {
 public:
  core::JsonWriter& at(std::int64_t assetId) {
    auto [it, inserted] = writers_.try_emplace(assetId);
    // The array is opened only when the writer is created, so each asset's array is begun exactly
    // once however many rows it gets.
    if (inserted) it->second.beginArray();
    return it->second;
  }

  // Closes each array and stores its text in the chosen member through the pointer-to-member.
  // Assets that got no rows have no writer and keep the member as it was; writers for ids not in
  // `members` are skipped.
  void moveInto(Members& members, std::string AssetCollectedMembers::*member) {
    for (auto& [assetId, writer] : writers_) {
      auto found = members.find(assetId);
      if (found == members.end()) continue;
      writer.endArray();
      found->second.*member = writer.take();
    }
  }

 private:
  std::unordered_map<std::int64_t, core::JsonWriter> writers_;
};

bool blank(const std::optional<std::string>& text) {
  return !text || trimText(*text).empty();
}

// Stored JSON goes in as JSON when it parses and as a string otherwise; nothing stored gives the fallback.
void storedJson(core::JsonWriter& w, const std::optional<std::string>& text, std::string_view fallback) {
  if (blank(text)) {
    // The fallback is written raw, so it must itself be JSON, such as "[]", "{}" or "null".
    w.raw(fallback);
  } else {
    w.rawOrString(*text);
  }
}

// ---- snapshots ----

constexpr std::string_view kSnapshotSelect =
    "SELECT s.id, s.asset_id, s.collector_version, s.runtime_version, s.rules_version, s.capabilities_json, "
    "s.failure_reason_code, s.collected_at, s.batch_id, b.batch_name, b.batch_code, s.release_token_id, "
    "rt.token, lr.payload_json, ln.payload_json, ld.payload_json, s.raw_payload, s.manual_person_name, "
    "s.organization_id, s.department_id, s.person_id "
    "FROM collection_snapshots s "
    "LEFT JOIN collection_batches b ON b.id = s.batch_id "
    "LEFT JOIN release_tokens rt ON rt.id = s.release_token_id "
    "LEFT JOIN collection_snapshot_layers lr ON lr.snapshot_id = s.id AND lr.layer_type = 'raw' "
    "LEFT JOIN collection_snapshot_layers ln ON ln.snapshot_id = s.id AND ln.layer_type = 'normalized' "
    "LEFT JOIN collection_snapshot_layers ld ON ld.snapshot_id = s.id AND ld.layer_type = 'display' ";

// A layer holding only "{}" counts as empty, the same as NULL or whitespace.
bool emptyLayer(const std::optional<std::string>& text) {
  return blank(text) || trimText(*text) == "{}";
}

// Layers removed by compaction (or never written) come back from the raw payload through the normaliser.
std::optional<DerivedLayers> derivedLayersOf(storage::Db& db, const Statement& q,
                                             const std::optional<std::string>& rawLayer) {
  // Derivation runs when the normalized layer (column 14) or the display layer (column 15) is
  // empty, and only if there is a raw payload to derive from. When it runs, both derived layers
  // replace the stored ones in snapshotJson.
  if (!emptyLayer(q.optionalText(14)) && !emptyLayer(q.optionalText(15))) return std::nullopt;
  if (emptyLayer(rawLayer)) return std::nullopt;
  StoredSnapshot stored;
  stored.id = q.int64(0);
  stored.rawPayload = *rawLayer;
  stored.collectorVersion = q.optionalText(2);
  stored.runtimeVersion = q.optionalText(3);
  stored.rulesVersion = q.optionalText(4);
  // Missing capabilities default to an empty JSON array, matching what snapshotJson writes for
  // them.
  stored.capabilitiesJson = q.optionalText(5).value_or("[]");
  stored.failureReasonCode = q.optionalText(6);
  stored.collectedAt = q.optionalText(7).value_or("");
  stored.batchId = q.optionalInt64(8);
  stored.releaseTokenId = q.optionalInt64(11);
  stored.manualPersonName = q.optionalText(17);
  stored.organizationId = q.optionalInt64(18);
  stored.departmentId = q.optionalInt64(19);
  stored.personId = q.optionalInt64(20);
  return deriveLayers(db, stored);
}

std::string snapshotJson(storage::Db& db, const Statement& q) {
  const auto batchId = q.optionalInt64(8);
  const auto releaseTokenId = q.optionalInt64(11);
  // A raw layer left empty ("{}") says nothing; the snapshot row keeps the payload itself.
  auto rawLayer = q.optionalText(13);
  // Column 16 is s.raw_payload, the fallback when the raw layer (column 13) is missing or empty.
  if (emptyLayer(rawLayer)) rawLayer = q.optionalText(16);
  const auto derived = derivedLayersOf(db, q, rawLayer);
  core::JsonWriter w;
  w.beginObject();
  w.field("id", q.int64(0));
  w.field("collectorVersion", q.optionalText(2));
  w.field("runtimeVersion", q.optionalText(3));
  w.field("rulesVersion", q.optionalText(4));
  w.key("capabilities");
  storedJson(w, q.optionalText(5), "[]");
  w.field("failureReasonCode", q.optionalText(6));
  w.field("collectedAt", q.optionalText(7));
  w.field("batchId", batchId);
  w.field("batchName", q.optionalText(9));
  w.field("batchCode", q.optionalText(10));
  w.field("releaseTokenId", releaseTokenId);
  w.field("releaseToken", q.optionalText(12));
  w.field("planStatus", std::string_view(planStatusOf(batchId)));
  w.field("collectionSource", std::string_view(collectionSourceOf(releaseTokenId, batchId)));
  // Tells the reader whether the normalized and display layers below were stored or rebuilt.
  w.field("layerSource", derived ? "derived" : "stored");
  w.key("layers").beginObject();
  w.key("raw");
  storedJson(w, rawLayer, "{}");
  w.key("normalized");
  storedJson(w, derived ? std::optional<std::string>(derived->normalized) : q.optionalText(14), "{}");
  w.key("display");
  storedJson(w, derived ? std::optional<std::string>(derived->display) : q.optionalText(15), "{}");
  w.endObject();
  w.key("rawSummary");
  // rawSummary is the raw_payload column as stored, independent of the raw-layer fallback above.
  storedJson(w, q.optionalText(16), "{}");
  w.endObject();
  return w.take();
}

// Detail: every snapshot, newest first. Summary: only the newest snapshot of each asset.
void loadSnapshots(storage::Db& db, const std::string& ids, bool detail, Members& members) {
  std::string sql(kSnapshotSelect);
  if (detail) {
    // An asset's rows come newest first, with ties on collected_at broken by the higher id, so the
    // first row seen for an asset is its latest snapshot.
    sql += "WHERE s.asset_id IN $IDS ORDER BY s.asset_id, s.collected_at DESC, s.id DESC";
  } else {
    // The window numbers each asset's snapshots newest first and keeps position 1, so one row
    // comes back for each asset that has any snapshot.
    sql +=
        "WHERE s.id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY asset_id "
        "ORDER BY collected_at DESC, id DESC) AS position FROM collection_snapshots WHERE asset_id IN $IDS) "
        "WHERE position = 1)";
  }
  ArraysByAsset lists;
  std::unordered_set<std::int64_t> seen;
  forEachRow(db, sql, ids, [&](const Statement& q) {
    const std::int64_t assetId = q.int64(1);
    auto found = members.find(assetId);
    if (found == members.end()) return;
    std::string element = snapshotJson(db, q);
    // Only the first row of an asset sets latestSnapshot and the manual name; with the orders
    // above, that row is the newest snapshot in both modes.
    if (seen.insert(assetId).second) {
      found->second.latestSnapshot = element;
      auto manual = q.optionalText(17);
      if (!blank(manual)) found->second.manualPersonName = trimText(*manual);
    }
    // In summary mode no per-asset list is built, and latestSnapshot is the only snapshot output.
    if (detail) lists.at(assetId).raw(element);
  });
  if (detail) lists.moveInto(members, &AssetCollectedMembers::snapshots);
}

// ---- abnormal flags ----

// Flags, in this order:
// - "person-device-conflict": the asset's holder holds two or more collected computers (collection count
//   above 0, not a monitor: no host link and not in the monitor category). One person with several
//   reporting computers usually means a device was bound to the wrong person or reported twice.
// - "manual-name-pending-review": the latest snapshot carries a typed person name and the asset has no
//   holder person, so someone must still match the name to a person.
// Needs the latest snapshots loaded first.
void loadAbnormalFlags(storage::Db& db, const std::string& ids, Members& members) {
  // Subquery h counts, for each holder of a requested asset, that holder's collected non-monitor
  // computers across all assets, not only the requested ones. The count is joined back by holder,
  // so every requested asset of a holder with two or more such computers gets the conflict flag.
  std::string sql =
      "SELECT a.id, a.assigned_person_id, COALESCE(h.computers, 0) FROM assets a "
      "LEFT JOIN (SELECT assigned_person_id AS person_id, COUNT(*) AS computers FROM assets "
      "WHERE assigned_person_id IN (SELECT assigned_person_id FROM assets WHERE id IN $IDS) "
      "AND collection_count > 0 AND linked_host_asset_id IS NULL AND COALESCE(category_name, '') <> '";
  // kMonitorCategory is spliced into the SQL text between quotes rather than bound.
  sql += kMonitorCategory;
  sql +=
      "' GROUP BY assigned_person_id) h ON h.person_id = a.assigned_person_id "
      "WHERE a.id IN $IDS";
  forEachRow(db, sql, ids, [&](const Statement& q) {
    auto found = members.find(q.int64(0));
    if (found == members.end()) return;
    // An asset without a holder has NULL in column 1. The LEFT JOIN then finds no count, and
    // COALESCE gives 0.
    const bool hasHolder = !q.isNull(1);
    core::JsonWriter w;
    w.beginArray();
    if (hasHolder && q.int64(2) >= 2) w.value("person-device-conflict");
    // manualPersonName is set beforehand by loadSnapshots or loadAbnormalMembers; without that
    // step this flag is never raised.
    if (!hasHolder && found->second.manualPersonName) w.value("manual-name-pending-review");
    w.endArray();
    found->second.abnormalFlags = w.take();
  });
}

// ---- rows, dictionary, projection, endpoints ----

void loadFieldDictionary(storage::Db& db, const std::string& ids, Members& members) {
  ArraysByAsset lists;
  // DISTINCT keeps one entry per asset and field key even when the asset has several result rows
  // with that key. The ORDER BY fixes the order of each asset's array.
  forEachRow(db,
             "SELECT DISTINCT drr.asset_id, fd.field_key, fd.field_group, fd.field_name, fd.display_label, "
             "fd.value_unit, fd.value_type, fd.field_source, fd.collection_path, fd.confidence_level, "
             "fd.applicability_scope, fd.sort_order FROM field_dictionary_entries fd "
             "JOIN device_result_rows drr ON drr.field_key = fd.field_key WHERE drr.asset_id IN $IDS "
             "ORDER BY fd.sort_order ASC, fd.field_group ASC, fd.field_name ASC",
             ids, [&](const Statement& q) {
               auto& w = lists.at(q.int64(0));
               w.beginObject();
               w.field("fieldKey", q.text(1));
               w.field("fieldGroup", q.text(2));
               w.field("fieldName", q.text(3));
               w.field("displayLabel", q.text(4));
               w.field("valueUnit", q.optionalText(5));
               w.field("valueType", q.text(6));
               w.field("fieldSource", q.optionalText(7));
               w.field("collectionPath", q.optionalText(8));
               w.field("confidenceLevel", q.text(9));
               w.field("applicabilityScope", q.optionalText(10));
               w.field("sortOrder", q.int64(11));
               w.endObject();
             });
  lists.moveInto(members, &AssetCollectedMembers::fieldDictionary);
}

void loadResultRows(storage::Db& db, const std::string& ids, Members& members) {
  ArraysByAsset lists;
  // Rows come in id order, which is the order replaceResultRows inserted them.
  forEachRow(db,
             "SELECT id, asset_id, field_key, field_group, field_name, field_value, source, field_source, "
             "field_status, auto_collected, failure_reason_code, kernel_version, collected_at "
             "FROM device_result_rows WHERE asset_id IN $IDS ORDER BY id ASC",
             ids, [&](const Statement& q) {
               auto& w = lists.at(q.int64(1));
               w.beginObject();
               w.field("id", q.int64(0));
               w.field("fieldKey", q.optionalText(2));
               w.field("fieldGroup", q.text(3));
               w.field("fieldName", q.text(4));
               w.field("fieldValue", q.optionalText(5));
               w.field("source", q.text(6));
               w.field("fieldSource", q.optionalText(7));
               w.field("fieldStatus", q.text(8));
               w.field("autoCollected", q.text(9));
               w.field("failureReasonCode", q.optionalText(10));
               w.field("kernelVersion", q.optionalText(11));
               w.field("collectedAt", q.optionalText(12));
               w.endObject();
             });
  lists.moveInto(members, &AssetCollectedMembers::resultRows);
}

void loadHardwareProjections(storage::Db& db, const std::string& ids, Members& members) {
  std::unordered_set<std::int64_t> seen;
  // Newest first: a file from before the one-projection-per-asset rule may hold several.
  forEachRow(db,
             "SELECT asset_id, operating_system, cpu, memory, disk, network, raw_summary, updated_at "
             "FROM hardware_projections WHERE asset_id IN $IDS ORDER BY id DESC",
             ids, [&](const Statement& q) {
               const std::int64_t assetId = q.int64(0);
               auto found = members.find(assetId);
               // Rows come highest id first, and `seen` keeps only the first row for each asset.
               if (found == members.end() || !seen.insert(assetId).second) return;
               core::JsonWriter w;
               w.beginObject();
               w.field("operatingSystem", q.optionalText(1));
               w.field("cpu", q.optionalText(2));
               w.field("memory", q.optionalText(3));
               w.field("disk", q.optionalText(4));
               w.field("network", q.optionalText(5));
               w.key("rawSummary");
               // A missing raw summary is written as JSON null rather than an empty object.
               storedJson(w, q.optionalText(6), "null");
               w.field("updatedAt", q.optionalText(7));
               w.endObject();
               found->second.hardwareProjection = w.take();
             });
}

void loadDeviceEndpoints(storage::Db& db, const std::string& ids, Members& members) {
  ArraysByAsset lists;
  forEachRow(db,
             "SELECT id, asset_id, device_key, hostname, last_seen_at FROM device_endpoints "
             "WHERE asset_id IN $IDS ORDER BY id ASC",
             ids, [&](const Statement& q) {
               auto& w = lists.at(q.int64(1));
               w.beginObject();
               w.field("id", q.int64(0));
               w.field("deviceKey", q.optionalText(2));
               w.field("hostname", q.optionalText(3));
               w.field("lastSeenAt", q.optionalText(4));
               w.endObject();
             });
  lists.moveInto(members, &AssetCollectedMembers::deviceEndpoints);
}

// ---- components and displays ----

void loadHardwareComponents(storage::Db& db, const std::string& ids, Members& members) {
  ArraysByAsset lists;
  forEachRow(db,
             "SELECT id, asset_id, snapshot_id, component_type, component_key, vendor, model, serial_number, "
             "capacity_bytes, speed_text, interface_type, physical_type, filtered, filter_reason, "
             "metadata_json, source, collected_at FROM hardware_components WHERE asset_id IN $IDS "
             "ORDER BY id ASC",
             ids, [&](const Statement& q) {
               auto& w = lists.at(q.int64(1));
               const std::string source = q.text(15);
               w.beginObject();
               w.field("id", q.int64(0));
               w.field("snapshotId", q.optionalInt64(2));
               w.field("componentType", q.text(3));
               w.field("componentKey", q.optionalText(4));
               w.field("vendor", q.optionalText(5));
               w.field("model", q.optionalText(6));
               w.field("serialNumber", q.optionalText(7));
               w.field("capacityBytes", q.optionalInt64(8));
               w.field("speedText", q.optionalText(9));
               w.field("interfaceType", q.optionalText(10));
               w.field("physicalType", q.optionalText(11));
               // Any non-zero stored value counts as filtered.
               w.field("filtered", q.int64(12) != 0);
               w.field("filterReason", q.optionalText(13));
               // An empty stored source is shown as "collector".
               w.field("source", source.empty() ? std::string("collector") : source);
               w.field("collectedAt", q.optionalText(16));
               w.key("metadata");
               storedJson(w, q.optionalText(14), "{}");
               w.endObject();
             });
  lists.moveInto(members, &AssetCollectedMembers::hardwareComponents);
}

void loadDisplayAssets(storage::Db& db, const std::string& ids, Members& members) {
  ArraysByAsset lists;
  std::unordered_set<std::int64_t> seen;
  // The connection is the one from the display's own host; of several (not written by ingestion, which
  // replaces them per upload) the newest is shown, so a display is listed once.
  forEachRow(
      db,
      "SELECT da.id, da.asset_id, da.display_key, da.vendor, da.model, da.serial_number, "
      "da.manufacture_week, da.manufacture_year, da.edid_hash, da.edid_raw_json, da.status, "
      "ac.connection_type, ac.first_seen_at, ac.last_seen_at FROM display_assets da "
      "LEFT JOIN asset_connections ac ON ac.connected_asset_id = da.id AND ac.host_asset_id = da.asset_id "
      "WHERE da.asset_id IN $IDS ORDER BY da.id ASC, ac.id DESC",
      ids, [&](const Statement& q) {
        // `seen` is keyed by the display id, not the asset. Rows are ordered by display id and
        // then by connection id descending, so the first row of a display carries its newest
        // connection and the rest are dropped.
        if (!seen.insert(q.int64(0)).second) return;
        auto& w = lists.at(q.int64(1));
        w.beginObject();
        w.field("id", q.int64(0));
        w.field("displayKey", q.optionalText(2));
        w.field("vendor", q.optionalText(3));
        w.field("model", q.optionalText(4));
        w.field("serialNumber", q.optionalText(5));
        w.field("manufactureWeek", q.optionalInt64(6));
        w.field("manufactureYear", q.optionalInt64(7));
        w.field("edidHash", q.optionalText(8));
        w.key("raw");
        storedJson(w, q.optionalText(9), "{}");
        w.field("status", q.optionalText(10));
        w.key("connection").beginObject();
        // With no matching connection the LEFT JOIN gives NULLs, so the connection object holds
        // three nulls.
        w.field("type", q.optionalText(11));
        w.field("firstSeenAt", q.optionalText(12));
        w.field("lastSeenAt", q.optionalText(13));
        w.endObject();
        w.endObject();
      });
  lists.moveInto(members, &AssetCollectedMembers::displayAssets);
}

// ---- configuration changes ----

void loadConfigurationChanges(storage::Db& db, const std::string& ids, Members& members) {
  // First pass: gathers the items of every change of the requested assets, grouped by change id
  // into arrays that stay open until the second pass uses them.
  std::unordered_map<std::int64_t, core::JsonWriter> itemsByChange;
  forEachRow(db,
             "SELECT i.change_id, i.id, i.field_key, i.field_group, i.field_name, i.previous_value, "
             "i.current_value, i.diff_type FROM asset_configuration_change_items i "
             "WHERE i.change_id IN (SELECT id FROM asset_configuration_changes WHERE asset_id IN $IDS) "
             "ORDER BY i.id ASC",
             ids, [&](const Statement& q) {
               auto [it, inserted] = itemsByChange.try_emplace(q.int64(0));
               auto& w = it->second;
               if (inserted) w.beginArray();
               w.beginObject();
               w.field("id", q.int64(1));
               w.field("fieldKey", q.optionalText(2));
               w.field("fieldGroup", q.text(3));
               w.field("fieldName", q.text(4));
               w.field("previousValue", q.text(5));
               w.field("currentValue", q.text(6));
               w.field("diffType", q.text(7));
               w.endObject();
             });
  ArraysByAsset lists;
  // Second pass. Within an asset, changes without collected_at sort last, because the empty string
  // is lowest in descending order.
  forEachRow(db,
             "SELECT id, asset_id, snapshot_id, previous_snapshot_id, collected_at, previous_collected_at, "
             "change_count, summary FROM asset_configuration_changes WHERE asset_id IN $IDS "
             "ORDER BY asset_id, COALESCE(collected_at, '') DESC, id DESC",
             ids, [&](const Statement& q) {
               const std::int64_t changeId = q.int64(0);
               auto& w = lists.at(q.int64(1));
               w.beginObject();
               w.field("id", changeId);
               w.field("snapshotId", q.int64(2));
               w.field("previousSnapshotId", q.optionalInt64(3));
               w.field("collectedAt", q.optionalText(4));
               w.field("previousCollectedAt", q.optionalText(5));
               w.field("changeCount", q.int64(6));
               w.field("summary", q.text(7));
               w.key("items");
               auto items = itemsByChange.find(changeId);
               if (items == itemsByChange.end()) {
                 w.raw("[]");
               } else {
                 // Each change id occurs once in this query, so each item array is closed and
                 // copied exactly once. A change with no items gets an empty array.
                 items->second.endArray();
                 w.raw(items->second.str());
               }
               w.endObject();
             });
  lists.moveInto(members, &AssetCollectedMembers::configurationChanges);
}

// A trimmed, non-empty text, else none.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = trimText(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

// Returns false so callers can set the error and leave in one statement. An empty database message
// is replaced by the given fallback.
bool fail(std::string& error, const std::string& message, const char* fallback) {
  error = message.empty() ? fallback : message;
  return false;
}

}  // namespace

std::string_view planStatusOf(std::optional<std::int64_t> batchId) {
  return batchId ? "planned-collected" : "unplanned-collected";
}

std::string_view collectionSourceOf(std::optional<std::int64_t> releaseTokenId,
                                    std::optional<std::int64_t> batchId) {
  // A release token outranks a batch, so a snapshot with both counts as "release-token".
  if (releaseTokenId) return "release-token";
  if (batchId) return "batch-assignment";
  return "direct-device";
}

std::map<std::int64_t, AssetCollectedMembers> loadCollectedMembers(storage::Db& db,
                                                                   const std::vector<std::int64_t>& assetIds,
                                                                   bool detail) {
  Members members;
  // Duplicate ids collapse into one entry, and an empty list returns at once without running any
  // statement.
  for (std::int64_t id : assetIds) members.try_emplace(id);
  if (members.empty()) return members;
  const std::string ids = idsJson(members);

  // Snapshots come first because they set manualPersonName, which loadAbnormalFlags reads.
  loadSnapshots(db, ids, detail, members);
  loadAbnormalFlags(db, ids, members);
  loadFieldDictionary(db, ids, members);
  loadHardwareProjections(db, ids, members);
  loadDeviceEndpoints(db, ids, members);
  loadHardwareComponents(db, ids, members);
  loadDisplayAssets(db, ids, members);
  loadResultRows(db, ids, members);
  // Configuration changes are read only for the detail view.
  if (detail) loadConfigurationChanges(db, ids, members);
  return members;
}

std::map<std::int64_t, AssetCollectedMembers> loadAbnormalMembers(storage::Db& db,
                                                                  const std::vector<std::int64_t>& assetIds) {
  Members members;
  for (std::int64_t id : assetIds) members.try_emplace(id);
  if (members.empty()) return members;
  const std::string ids = idsJson(members);

  // The manual name of the newest snapshot, as the full form reads it, without the snapshot's layers.
  forEachRow(db,
             "SELECT asset_id, manual_person_name FROM (SELECT asset_id, manual_person_name, ROW_NUMBER() "
             "OVER (PARTITION BY asset_id ORDER BY collected_at DESC, id DESC) AS position "
             "FROM collection_snapshots WHERE asset_id IN $IDS) WHERE position = 1",
             ids, [&](const Statement& q) {
               auto found = members.find(q.int64(0));
               auto manual = q.optionalText(1);
               if (found != members.end() && !blank(manual))
                 found->second.manualPersonName = trimText(*manual);
             });
  // Runs on the names just read, so these ids get the same flags as in loadCollectedMembers.
  loadAbnormalFlags(db, ids, members);
  return members;
}

bool replaceHardwareProjection(storage::Db& db, std::int64_t assetId, const HardwareProjectionInput& input,
                               std::string& error) {
  // Every projection of the asset is removed first, so the upsert leaves one projection for the
  // asset.
  Statement clear = db.prepare("DELETE FROM hardware_projections WHERE asset_id = ?");
  clear.bind(1, assetId);
  std::string message;
  if (!clear.run(&message)) return fail(error, message, "写入硬件摘要失败");
  return upsertHardwareProjection(db, assetId, input, error);
}

bool replaceResultRows(storage::Db& db, std::int64_t assetId, const std::vector<ResultRowInput>& rows,
                       std::string& error) {
  // Every existing row of the asset is deleted, so `rows` becomes the asset's complete set.
  Statement clear = db.prepare("DELETE FROM device_result_rows WHERE asset_id = ?");
  clear.bind(1, assetId);
  std::string message;
  if (!clear.run(&message)) return fail(error, message, "清理结果行失败");

  std::int64_t position = 0;
  std::int64_t firstId = 0;
  std::int64_t lastId = 0;
  for (const ResultRowInput& input : rows) {
    const std::string group = trimText(input.fieldGroup);
    const std::string name = trimText(input.fieldName);
    // Rows without a group or a name are skipped and do not take a position.
    if (group.empty() || name.empty()) continue;

    const auto value = given(input.fieldValue);
    const auto status = given(input.fieldStatus);

    StoredResultRow row;
    row.assetId = assetId;
    row.fieldGroup = group;
    row.fieldName = name;
    // A missing value is stored as the collector stores one: a placeholder that matches the status.
    row.fieldStatus = status ? *status : (value ? "collected" : "not-collected");
    row.fieldValue = value ? *value : (row.fieldStatus == "unsupported" ? "设备无此字段" : "未采集到");
    // Rows from the asset form were typed, not collected.
    row.source = given(input.source).value_or("manual");
    row.fieldSource = given(input.fieldSource).value_or("manual");
    // Only a source of exactly "collector" marks the row as collected automatically.
    row.autoCollected = row.source == "collector" ? "是" : "否";
    row.failureReasonCode = given(input.failureReasonCode);
    row.kernelVersion = given(input.kernelVersion);
    // A row without a collection time is stamped with the current time.
    row.collectedAt = given(input.collectedAt).value_or(platform::utcNowIso());

    // position counts only kept rows, starting at 1. It goes to the dictionary entry along with
    // any key the input gave, and the entry's key then becomes the row's key.
    const FieldDictionaryEntry entry =
        dictionaryEntryFor(group, name, *row.fieldValue, ++position,
                           input.fieldKey ? std::optional<std::string_view>(*input.fieldKey) : std::nullopt);
    row.fieldKey = entry.fieldKey;
    // The entry is upserted before the row, so the row's key has a dictionary entry. Any failure
    // returns false at once with `error` set.
    if (!upsertDictionaryEntry(db, entry, error)) return false;
    if (!insertResultRow(db, row, error)) return false;
    lastId = db.lastInsertId();
    // The first and last inserted ids bound the range handed to the checkpoint, and 0 marks that
    // no row has been inserted yet. When nothing was inserted, no checkpoint is advanced and the
    // call succeeds.
    if (firstId == 0) firstId = lastId;
  }
  // These rows have their keys and entries: start-up need not look at them.
  return firstId == 0 || advanceCheckpoint(db, Checkpoint::ResultRows, firstId, lastId, error);
}

}  // namespace collected
