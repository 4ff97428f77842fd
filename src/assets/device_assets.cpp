/*
 * Reads and writes the device and monitor rows of the assets table for report ingestion. A device
 * report either updates the row that findDeviceAsset returned earlier or inserts a new one
 * numbered by nextAssetNo. A monitor report first looks up the newest monitor row with its display
 * key, then updates or inserts it. releaseUnreportedMonitors, displaysWithoutMonitor and
 * relinkMonitors keep the host link of monitors in step with display_assets rows. Every write goes
 * through ran, which turns a refused statement into a 400 status; nothing here commits or rolls
 * back.
 */
#include "assets/device_assets.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "collected/asset_views.h"

namespace assets {
namespace {

using storage::Db;
using storage::Statement;

// Ingestion answers every refused write of an upload with 400.
constexpr int kRefused = 400;

// Runs the statement once. A database error becomes a kRefused status that carries the driver's
// message, with `fallback` handed to databaseFailure as the step's own text.
core::Status ran(Statement& st, std::string_view fallback) {
  std::string error;
  if (st.run(&error)) return {};
  return core::Status::databaseFailure(kRefused, error, fallback);
}

// Keeps the stored number only when it is present, non-empty and not legacy; otherwise a fresh
// number is drawn from nextAssetNo for this update.
std::string keptOrNextAssetNo(Db& db, const std::optional<std::string>& stored) {
  if (stored && !stored->empty() && !isLegacyAssetNo(*stored)) return *stored;
  return nextAssetNo(db);
}

// A monitor without brand and model is named after its category.
std::string monitorName(const MonitorReport& m) {
  // Brand "B" and model "M" give "B M"; a lone model or a lone brand is used as it is; with
  // neither, the name is the monitor category.
  if (m.brand && m.model) return *m.brand + " " + *m.model;
  if (m.model) return *m.model;
  if (m.brand) return *m.brand;
  return std::string(collected::kMonitorCategory);
}

// Inserts an active asset with collection_count 1 and a freshly drawn number. `id` is written only
// when the insert succeeds, so on failure it keeps the caller's value (0 from recordDeviceReport).
core::Status createDeviceAsset(Db& db, const DeviceReport& r, std::int64_t& id) {
  auto insert = db.cached(
      "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, status, "
      "assigned_organization_id, assigned_department_id, assigned_person_id, assigned_organization_name, "
      "assigned_department_name, assigned_person_name, last_collected_at, collection_count, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, 1, CURRENT_TIMESTAMP)");
  insert.bind(1, nextAssetNo(db))
      .bindOptional(2, r.computerName)
      .bindOptional(3, r.serialNumber)
      .bindOptional(4, r.vendor)
      .bindOptional(5, r.model)
      .bindOptional(6, r.holder.organizationId)
      .bindOptional(7, r.holder.departmentId)
      .bindOptional(8, r.holder.personId)
      .bindOptional(9, r.holder.organizationName)
      .bindOptional(10, r.holder.departmentName)
      .bindOptional(11, r.holder.personName)
      .bind(12, r.collectedAt);
  auto status = ran(insert, "创建资产失败");
  if (status.ok()) id = db.lastInsertId();
  return status;
}

// Identity fields fall back to the stored values when the report omits them. The six holder
// columns are bound from the report alone, so a holder field the report lacks does not keep its
// stored value. collection_count becomes the stored count plus one, and an empty stored status is
// written as "active".
core::Status updateDeviceAsset(Db& db, const DeviceAsset& stored, const DeviceReport& r) {
  auto update = db.cached(
      "UPDATE assets SET asset_no = ?, computer_name = ?, serial_number = ?, vendor = ?, model = ?, "
      "assigned_organization_id = ?, assigned_department_id = ?, assigned_person_id = ?, "
      "assigned_organization_name = ?, assigned_department_name = ?, assigned_person_name = ?, "
      "last_collected_at = ?, collection_count = ?, status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = "
      "?");
  update.bind(1, keptOrNextAssetNo(db, stored.assetNo))
      .bindOptional(2, r.computerName ? r.computerName : stored.computerName)
      .bindOptional(3, r.serialNumber ? r.serialNumber : stored.serialNumber)
      .bindOptional(4, r.vendor ? r.vendor : stored.vendor)
      .bindOptional(5, r.model ? r.model : stored.model)
      .bindOptional(6, r.holder.organizationId)
      .bindOptional(7, r.holder.departmentId)
      .bindOptional(8, r.holder.personId)
      .bindOptional(9, r.holder.organizationName)
      .bindOptional(10, r.holder.departmentName)
      .bindOptional(11, r.holder.personName)
      .bind(12, r.collectedAt)
      .bind(13, stored.collectionCount + 1)
      .bind(14, stored.status.empty() ? std::string("active") : stored.status)
      .bind(15, stored.id);
  return ran(update, "更新资产失败");
}

// Only the columns a monitor update carries forward: the row id, its number, its count and its
// status.
struct StoredMonitor {
  std::int64_t id = 0;
  std::optional<std::string> assetNo;
  std::int64_t collectionCount = 0;
  std::string status;
};

// Returns the newest monitor row for the key; the highest id wins when several rows share a key.
// COALESCE makes a NULL count read as 0 and a NULL status as "active".
core::Result<std::optional<StoredMonitor>> findMonitor(Db& db, const std::string& displayKey) {
  auto find = db.cached(
      "SELECT id, asset_no, COALESCE(collection_count, 0), COALESCE(status, 'active') FROM assets "
      "WHERE category_name = ? AND linked_display_key = ? ORDER BY id DESC LIMIT 1");
  find.bind(1, collected::kMonitorCategory).bind(2, displayKey);
  // next() is false both at the end of rows and on error; failed() tells them apart, so a read
  // error becomes a 400 status instead of "no monitor".
  if (!find.next()) {
    if (find.failed()) return core::Status::databaseFailure(kRefused, find.error(), "创建显示器资产失败");
    return std::optional<StoredMonitor>();
  }
  return std::optional<StoredMonitor>(
      StoredMonitor{find.int64(0), find.optionalText(1), find.int64(2), find.text(3)});
}

// Inserts a monitor asset in the monitor category, named by monitorName, linked to its display key
// and host, and counted once.
core::Status createMonitor(Db& db, const MonitorReport& m) {
  auto insert = db.cached(
      "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, category_name, status, "
      "assigned_organization_id, assigned_department_id, assigned_person_id, assigned_organization_name, "
      "assigned_department_name, assigned_person_name, last_collected_at, collection_count, "
      "linked_display_key, linked_host_asset_id, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, nextAssetNo(db))
      .bind(2, monitorName(m))
      .bindOptional(3, m.serialNumber)
      .bindOptional(4, m.brand)
      .bindOptional(5, m.model)
      .bind(6, collected::kMonitorCategory)
      .bindOptional(7, m.holder.organizationId)
      .bindOptional(8, m.holder.departmentId)
      .bindOptional(9, m.holder.personId)
      .bindOptional(10, m.holder.organizationName)
      .bindOptional(11, m.holder.departmentName)
      .bindOptional(12, m.holder.personName)
      .bind(13, m.seenAt)
      .bind(14, m.displayKey)
      .bind(15, m.hostAssetId);
  return ran(insert, "创建显示器资产失败");
}

// Unlike the device update, this update leaves computer_name alone, so the name chosen at creation
// stays. Serial, brand, model and holder are bound straight from the report with no fallback to
// stored values. The stored status is written back unchanged, and the host link moves to the
// reporting host.
core::Status updateMonitor(Db& db, const StoredMonitor& stored, const MonitorReport& m) {
  auto update = db.cached(
      "UPDATE assets SET asset_no = ?, serial_number = ?, vendor = ?, model = ?, assigned_organization_id = "
      "?, assigned_department_id = ?, assigned_person_id = ?, assigned_organization_name = ?, "
      "assigned_department_name = ?, assigned_person_name = ?, last_collected_at = ?, collection_count = ?, "
      "status = ?, linked_display_key = ?, linked_host_asset_id = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?");
  update.bind(1, keptOrNextAssetNo(db, stored.assetNo))
      .bindOptional(2, m.serialNumber)
      .bindOptional(3, m.brand)
      .bindOptional(4, m.model)
      .bindOptional(5, m.holder.organizationId)
      .bindOptional(6, m.holder.departmentId)
      .bindOptional(7, m.holder.personId)
      .bindOptional(8, m.holder.organizationName)
      .bindOptional(9, m.holder.departmentName)
      .bindOptional(10, m.holder.personName)
      .bind(11, m.seenAt)
      .bind(12, stored.collectionCount + 1)
      .bind(13, stored.status)
      .bind(14, m.displayKey)
      .bind(15, m.hostAssetId)
      .bind(16, stored.id);
  return ran(update, "更新显示器资产失败");
}

}  // namespace

// True only for the exact prefix followed by exactly four ASCII digits: the prefix plus "0042"
// matches, while the prefix plus "042", "00a2" or "00420" does not. The length is checked before
// any digit is scanned.
bool isLegacyAssetNo(std::string_view no) {
  constexpr std::string_view kPrefix = "ZazidArore";
  if (no.size() != kPrefix.size() + 4 || no.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : no.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the device row by id. A NULL status reads as "active" and a NULL count as 0. A read error
// becomes a 400 status, while a missing row is an empty optional.
core::Result<std::optional<DeviceAsset>> findDeviceAsset(Db& db, std::int64_t id) {
  auto q = db.cached(
      "SELECT id, asset_no, computer_name, serial_number, vendor, model, assigned_organization_id, "
      "assigned_department_id, assigned_person_id, assigned_organization_name, assigned_department_name, "
      "assigned_person_name, COALESCE(status, 'active'), COALESCE(collection_count, 0) FROM assets WHERE id "
      "= ?");
  q.bind(1, id);
  if (!q.next()) {
    if (q.failed()) return core::Status::databaseFailure(kRefused, q.error(), "更新资产失败");
    return std::optional<DeviceAsset>();
  }
  DeviceAsset a;
  a.id = q.int64(0);
  a.assetNo = q.optionalText(1);
  a.computerName = q.optionalText(2);
  a.serialNumber = q.optionalText(3);
  a.vendor = q.optionalText(4);
  a.model = q.optionalText(5);
  a.holder.organizationId = q.optionalInt64(6);
  a.holder.departmentId = q.optionalInt64(7);
  a.holder.personId = q.optionalInt64(8);
  a.holder.organizationName = q.optionalText(9);
  a.holder.departmentName = q.optionalText(10);
  a.holder.personName = q.optionalText(11);
  a.status = q.text(12);
  a.collectionCount = q.int64(13);
  return std::optional<DeviceAsset>(std::move(a));
}

// With a stored row, the id is the stored one and the row is updated. Without one, id starts at 0
// and createDeviceAsset fills it from lastInsertId. A failed write returns its status, so an id is
// returned only on success.
core::Result<std::int64_t> recordDeviceReport(Db& db, const std::optional<DeviceAsset>& stored,
                                              const DeviceReport& report) {
  std::int64_t id = stored ? stored->id : 0;
  const auto status = stored ? updateDeviceAsset(db, *stored, report) : createDeviceAsset(db, report, id);
  if (!status.ok()) return status;
  return id;
}

// The lookup failure is returned before any write. Lookup and write run in sequence inside the
// caller's transaction.
core::Status recordMonitor(Db& db, const MonitorReport& monitor) {
  const auto stored = findMonitor(db, monitor.displayKey);
  if (!stored) return stored.status();
  // stored is a Result holding an optional: a present row is updated and an absent one is created.
  return *stored ? updateMonitor(db, **stored, monitor) : createMonitor(db, monitor);
}

// Clears the host link of every monitor of this host whose key is not listed, in one statement.
// The keys travel as a single JSON array parameter that SQLite's json_each expands, so any number
// of keys needs one bind. An empty list releases every monitor of the host. A NULL key compares as
// '', so such a monitor is released unless "" was reported.
core::Status releaseUnreportedMonitors(Db& db, std::int64_t hostAssetId,
                                       const std::vector<std::string>& reportedKeys) {
  auto release = db.cached(
      "UPDATE assets SET linked_host_asset_id = NULL, updated_at = CURRENT_TIMESTAMP "
      "WHERE category_name = ? AND linked_host_asset_id = ? "
      "AND COALESCE(linked_display_key, '') NOT IN (SELECT value FROM json_each(?))");
  release.bind(1, collected::kMonitorCategory)
      .bind(2, hostAssetId)
      .bind(3, nlohmann::json(reportedKeys).dump());
  return ran(release, "更新显示器绑定失败");
}

// Selects display rows after the given id whose key is non-empty and has no monitor asset yet.
// Each row is joined to its host, whose holder is used; the host's collection time is used too,
// falling back to the row's update time. Rows whose host asset is gone drop out of the inner join.
// Two rows with the same key both appear, because the check runs before any insert.
core::Result<std::vector<MonitorReport>> displaysWithoutMonitor(Db& db, std::int64_t afterDisplayRowId) {
  auto rows = db.prepare(
      "SELECT da.display_key, da.asset_id, da.vendor, da.model, da.serial_number, "
      "COALESCE(h.last_collected_at, da.updated_at), h.assigned_organization_id, h.assigned_department_id, "
      "h.assigned_person_id, h.assigned_organization_name, h.assigned_department_name, "
      "h.assigned_person_name FROM display_assets da JOIN assets h ON h.id = da.asset_id "
      "WHERE da.id > ?1 AND COALESCE(da.display_key, '') <> '' AND NOT EXISTS (SELECT 1 FROM assets m "
      "WHERE m.category_name = ?2 AND m.linked_display_key = da.display_key) ORDER BY da.id ASC");
  rows.bind(1, afterDisplayRowId).bind(2, collected::kMonitorCategory);
  std::vector<MonitorReport> pending;
  while (rows.next()) {
    MonitorReport m;
    m.displayKey = rows.text(0);
    m.hostAssetId = rows.int64(1);
    m.brand = rows.optionalText(2);
    m.model = rows.optionalText(3);
    m.serialNumber = rows.optionalText(4);
    m.seenAt = rows.text(5);
    m.holder = {rows.optionalInt64(6), rows.optionalInt64(7), rows.optionalInt64(8),
                rows.optionalText(9),  rows.optionalText(10), rows.optionalText(11)};
    pending.push_back(std::move(m));
  }
  // Distinguishes a loop ended by an error from the end of rows; on error the partial list is
  // discarded.
  if (rows.failed()) return core::Status::databaseFailure(kRefused, rows.error());
  return pending;
}

// Affects only monitors without a host whose key appears in a display row newer than the given id.
// Each such monitor gets the asset of the newest display row with that key (highest da.id), which
// may be older than the threshold.
core::Status relinkMonitors(Db& db, std::int64_t afterDisplayRowId) {
  auto relink = db.prepare(
      "UPDATE assets SET linked_host_asset_id = (SELECT da.asset_id FROM display_assets da "
      "WHERE da.display_key = assets.linked_display_key ORDER BY da.id DESC LIMIT 1), "
      "updated_at = CURRENT_TIMESTAMP WHERE category_name = ?1 AND linked_host_asset_id IS NULL "
      "AND linked_display_key IN (SELECT display_key FROM display_assets WHERE id > ?2)");
  relink.bind(1, collected::kMonitorCategory).bind(2, afterDisplayRowId);
  return ran(relink, core::kDatabaseFailed);
}

}  // namespace assets
