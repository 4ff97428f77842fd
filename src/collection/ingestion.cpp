/*
 * Stores one collector upload in a single immediate transaction. ingestCollectorReport parses the
 * body, and ingestReport resolves the binding, writes the endpoint and its asset, replaces the
 * asset's result rows and hardware projection, inserts the snapshot with its raw, normalized and
 * display layers, records the configuration change, and replaces components and displays. The
 * first failing step returns its status, and the transaction lambda then returns false. Steps
 * advance the ResultRows, Snapshots and DisplayRows checkpoints over the rows they wrote, so the
 * start-up fill functions at the end only revisit rows past those checkpoints.
 */
#include "collection/ingestion.h"

#include "assets/assets.h"
#include "assets/device_assets.h"
#include "campaigns/release_tokens.h"
#include "collected/checkpoints.h"
#include "collected/collected_store.h"
#include "collected/field_dictionary.h"
#include "collection/config_changes.h"
#include "collection/snapshot_layers.h"
#include "core/json.h"
#include "directory/records.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"
#include "storage/schema.h"

#include <map>
#include <utility>
#include <vector>

namespace collection {
namespace {

using storage::Db;
using storage::Statement;

// Every refusal of an upload is a 400: the report, its binding or its data cannot be stored.
constexpr int kRefused = 400;

core::Status refused(std::string_view message) {
  return core::Status::refuse(kRefused, std::string(message));
}

// A failed write: the database's message, else the step's own text.
core::Status failed(const std::string& databaseMessage, std::string_view fallback) {
  return core::Status::databaseFailure(kRefused, databaseMessage, fallback);
}

// Every write step goes through this. It returns an ok status when the statement runs, else a 400
// failure carrying the database's message or the fallback text.
core::Status ran(Statement& st, std::string_view fallback) {
  std::string error;
  return st.run(&error) ? core::Status() : failed(error, fallback);
}

// An absent value and an empty string both become nullopt, so the bound column is NULL and never
// ''.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Keeps the first `length` hex characters of the SHA-256 digest. The 24 used below keep 96 bits.
std::string hashPrefix(std::string_view text, std::size_t length) {
  return platform::sha256Hex(text).substr(0, length);
}

// A non-empty networkInfo array decides the result alone. If none of its entries has a non-blank
// ip4, the result is nullopt, and hardware.networkAdapters is not consulted.
std::optional<std::string> firstIp4(const Json& payload) {
  auto pick = [](const Json& list) -> std::optional<std::string> {
    if (!list.is_array()) return std::nullopt;
    for (const auto& adapter : list) {
      if (!adapter.is_object()) continue;
      const auto it = adapter.find("ip4");
      if (it != adapter.end() && it->is_string()) {
        auto ip = collected::trimText(it->get<std::string>());
        if (!ip.empty()) return ip;
      }
    }
    return std::nullopt;
  };
  const auto network = payload.find("networkInfo");
  if (network != payload.end() && network->is_array() && !network->empty()) return pick(*network);
  const auto hardware = payload.find("hardware");
  if (hardware != payload.end() && hardware->is_object()) {
    const auto adapters = hardware->find("networkAdapters");
    if (adapters != hardware->end()) return pick(*adapters);
  }
  return std::nullopt;
}

// The conflict target is (snapshot_id, layer_type), so each snapshot has at most one layer of each
// type. An update replaces payload and schema version but keeps created_at.
core::Status upsertLayer(Db& db, std::int64_t snapshotId, std::string_view type, const std::string& json) {
  auto st = db.cached(
      "INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json, schema_version, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT(snapshot_id, layer_type) DO UPDATE SET payload_json = excluded.payload_json, "
      "schema_version = excluded.schema_version, updated_at = CURRENT_TIMESTAMP");
  st.bind(1, snapshotId).bind(2, type).bind(3, json).bind(4, kLayerSchemaVersion);
  return ran(st, "写入采集分层失败");
}

// --- binding -----------------------------------------------------------------------------------------------

// A release token binds the upload to its person, company, batch and plan item (and the department frozen in
// the plan item) in place of anything the upload names.
core::Status bindReleaseToken(Db& db, const std::string& releaseToken, Binding& binding) {
  const auto token = campaigns::findReleaseTokenByToken(db, releaseToken);
  if (!token) return refused("发布令牌不存在");
  // The status is evaluated at the current UTC time, and only "active" or "claimed" tokens bind.
  const std::string status = campaigns::effectiveReleaseTokenStatus(*token, platform::utcNowIso());
  if (status != "active" && status != "claimed") return refused("发布令牌不可用");
  binding.organizationId = token->organizationId;
  binding.personId = token->personId;
  binding.batchId = token->batchId;
  binding.planItemId = token->planItemId;
  binding.releaseTokenId = token->id;
  // The token's department comes only from its plan item's frozen department. Without a plan item,
  // or without that row, it stays empty, and resolveBinding may then fill it from the person's
  // primary department.
  binding.departmentId.reset();
  if (token->planItemId) {
    auto q = db.cached("SELECT frozen_department_id FROM collection_plan_items WHERE id = ?");
    q.bind(1, *token->planItemId);
    if (q.next()) binding.departmentId = q.optionalInt64(0);
  }
  return {};
}

// --- endpoint and asset ------------------------------------------------------------------------------------

struct Endpoint {
  std::int64_t id = 0;
  std::optional<std::int64_t> assetId;
  std::optional<std::string> hostname;
};

// Three outcomes are possible: a failed query gives a failure status, no row gives an empty
// optional, and a match gives the newest endpoint with that key.
core::Result<std::optional<Endpoint>> findEndpoint(Db& db, const std::string& deviceKey) {
  auto q = db.cached(
      "SELECT id, asset_id, hostname FROM device_endpoints WHERE device_key = ? ORDER BY id DESC LIMIT 1");
  q.bind(1, deviceKey);
  if (!q.next()) {
    if (q.failed()) return failed(q.error(), "更新设备端点失败");
    return std::optional<Endpoint>();
  }
  return std::optional<Endpoint>(Endpoint{q.int64(0), q.optionalInt64(1), q.optionalText(2)});
}

// Returns the endpoint id.
core::Result<std::int64_t> writeEndpoint(Db& db, const std::optional<Endpoint>& stored,
                                         const std::string& deviceKey, std::int64_t assetId,
                                         const CollectorReportRecord& report) {
  const auto& hostName = report.summary.hostName;
  // The IP address is overwritten on every upload, even with NULL when the report has none.
  const auto ip = firstIp4(report.payload);
  if (stored) {
    auto update = db.cached(
        "UPDATE device_endpoints SET hostname = ?, ip_address = ?, asset_id = ?, last_seen_at = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    // A report without a host name keeps the stored one.
    update.bindOptional(1, hostName ? hostName : stored->hostname)
        .bindOptional(2, ip)
        .bind(3, assetId)
        .bind(4, report.collectedAt)
        .bind(5, stored->id);
    if (auto status = ran(update, "更新设备端点失败"); !status.ok()) return status;
    return stored->id;
  }
  auto insert = db.cached(
      "INSERT INTO device_endpoints (device_key, hostname, ip_address, asset_id, last_seen_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, deviceKey)
      .bindOptional(2, hostName)
      .bindOptional(3, ip)
      .bind(4, assetId)
      .bind(5, report.collectedAt);
  if (auto status = ran(insert, "创建设备端点失败"); !status.ok()) return status;
  // A new endpoint's id is the inserted row id, read right after the insert.
  return db.lastInsertId();
}

// The upload's assignment wins; what it leaves open stays as stored, except that a typed person name
// replaces the stored person.
assets::Holder holderAfter(const Binding& binding, const std::optional<assets::DeviceAsset>& stored) {
  // Each id is taken from the same side as its name, so an id never pairs with the other side's
  // name. For example, no bound person and a typed name "X" over a stored person 5 give no person
  // id and the name "X".
  const assets::Holder kept = stored ? stored->holder : assets::Holder{};
  assets::Holder host;
  host.organizationId = binding.organizationId ? binding.organizationId : kept.organizationId;
  host.organizationName = binding.organizationId ? binding.organizationName : kept.organizationName;
  host.departmentId = binding.departmentId ? binding.departmentId : kept.departmentId;
  host.departmentName = binding.departmentId ? binding.departmentName : kept.departmentName;
  host.personId = binding.personId           ? binding.personId
                  : binding.manualPersonName ? std::nullopt
                                             : kept.personId;
  host.personName = binding.personName         ? binding.personName
                    : binding.manualPersonName ? binding.manualPersonName
                                               : kept.personName;
  return host;
}

struct Device {
  std::int64_t assetId = 0;
  std::int64_t endpointId = 0;
  assets::Holder holder;  // the asset's holder after this upload, which its monitors follow
  std::optional<HolderMove> holderMove;
};

std::string holderName(const assets::Holder& holder) {
  return assets::assignedHolderName(holder.personName.value_or(""), holder.organizationName.value_or(""),
                                    holder.departmentName.value_or(""));
}

// A stored asset whose person changes; an asset that had nobody only gets its first holder.
std::optional<HolderMove> holderMoveOf(const std::optional<assets::DeviceAsset>& stored,
                                       const assets::Holder& after) {
  // If either side has a person id, the ids are compared; otherwise the names are. Stored id 3
  // against new id 4 is a move. So is stored id 3 against a typed name with no id. A stored holder
  // with no id and a blank name never moves. The label is the trimmed computer name, else the
  // asset number.
  if (!stored) return std::nullopt;
  const assets::Holder& before = stored->holder;
  const bool hadPerson = before.personId || !platform::trimmed(before.personName.value_or("")).empty();
  const bool samePerson = before.personId || after.personId ? before.personId == after.personId
                                                            : before.personName == after.personName;
  if (!hadPerson || samePerson) return std::nullopt;
  const std::string name = platform::trimmed(stored->computerName.value_or(""));
  return HolderMove{name.empty() ? stored->assetNo.value_or("") : name, holderName(before),
                    holderName(after)};
}

// The endpoint of the device key and its asset, created or updated.
core::Result<Device> writeEndpointAndAsset(Db& db, const CollectorReportRecord& report,
                                           const Binding& binding, const std::string& deviceKey) {
  const auto endpoint = findEndpoint(db, deviceKey);
  if (!endpoint) return endpoint.status();
  std::optional<assets::DeviceAsset> stored;
  // An endpoint without an asset, or no endpoint at all, leaves `stored` empty for
  // recordDeviceReport.
  if (*endpoint && (*endpoint)->assetId) {
    auto found = assets::findDeviceAsset(db, *(*endpoint)->assetId);
    if (!found) return found.status();
    stored = std::move(*found);
  }

  Device device;
  // The holder and the move are computed from the stored asset before the report is recorded, so
  // the move compares against the holder as it was.
  device.holder = holderAfter(binding, stored);
  device.holderMove = holderMoveOf(stored, device.holder);
  const auto& summary = report.summary;
  const assets::DeviceReport said{summary.hostName, summary.serialNumber, summary.vendor,
                                  summary.model,    device.holder,        report.collectedAt};
  const auto assetId = assets::recordDeviceReport(db, stored, said);
  if (!assetId) return assetId.status();
  device.assetId = *assetId;

  // The endpoint is written after the asset because it stores the asset id it points to.
  const auto endpointId = writeEndpoint(db, *endpoint, deviceKey, device.assetId, report);
  if (!endpointId) return endpointId.status();
  device.endpointId = *endpointId;
  return device;
}

// --- field rows, snapshot and layers -----------------------------------------------------------------------

core::Result<std::vector<DescribedRow>> writeFieldRows(Db& db, std::int64_t assetId,
                                                       const CollectorReportRecord& report,
                                                       const std::vector<FieldRow>& rows) {
  // These ids bound the rows written here, for the ResultRows checkpoint below. A value of 0 means
  // none written yet.
  std::int64_t firstId = 0;
  std::int64_t lastId = 0;
  std::vector<DescribedRow> written;
  written.reserve(rows.size());
  std::int64_t sortOrder = 0;
  std::string error;
  for (const auto& row : rows) {
    DescribedRow out = describeRow(report, row);

    // Sort order counts from 1 in the report's row order, and restarts with each upload.
    const auto entry = collected::dictionaryEntryFor(row.group, row.name, row.value, ++sortOrder);
    if (!collected::upsertDictionaryEntry(db, entry, error)) return failed(error, "写入字段字典失败");

    collected::StoredResultRow stored;
    stored.assetId = assetId;
    stored.fieldKey = out.fieldKey;
    stored.fieldGroup = row.group;
    stored.fieldName = row.name;
    stored.fieldValue = row.value;
    stored.fieldSource = out.fieldSource;
    stored.fieldStatus = row.status;
    stored.failureReasonCode = out.failureReasonCode;
    stored.kernelVersion = report.runtimeVersion;
    stored.collectedAt = report.collectedAt;
    if (!collected::insertResultRow(db, stored, error)) return failed(error, "写入结果行失败");
    // Read directly after the row insert, before any other insert can change the last inserted id.
    const std::int64_t id = db.lastInsertId();
    if (firstId == 0) firstId = id;
    lastId = id;
    written.push_back(std::move(out));
  }
  // These rows have their keys and entries.
  if (firstId != 0 &&
      !collected::advanceCheckpoint(db, collected::Checkpoint::ResultRows, firstId, lastId, error)) {
    return failed(error, "写入结果行失败");
  }
  return written;
}

// The asset's hardware projection and result rows, replaced by the report's.
core::Result<std::vector<DescribedRow>> writeCollectedRows(Db& db, std::int64_t assetId,
                                                           const CollectorReportRecord& report,
                                                           const std::vector<FieldRow>& fieldRows) {
  const auto& summary = report.summary;
  // Missing summary parts are passed as empty strings, together with the whole payload text.
  const collected::HardwareProjectionInput projection{
      summary.operatingSystem.value_or(""), summary.cpu.value_or(""),
      summary.memory.value_or(""),          summary.disk.value_or(""),
      summary.network.value_or(""),         report.payloadText};
  std::string error;
  if (!collected::upsertHardwareProjection(db, assetId, projection, error)) {
    return failed(error, "写入硬件摘要失败");
  }
  // All of the asset's result rows are deleted before the report's rows are written, so the asset
  // keeps only the latest upload's rows.
  auto clearRows = db.cached("DELETE FROM device_result_rows WHERE asset_id = ?");
  clearRows.bind(1, assetId);
  if (auto status = ran(clearRows, "清理结果行失败"); !status.ok()) return status;
  return writeFieldRows(db, assetId, report, fieldRows);
}

// The snapshot row and its raw, normalized and display layers. Returns the snapshot id.
core::Result<std::int64_t> writeSnapshot(Db& db, const Device& device, const CollectorReportRecord& report,
                                         const Binding& binding, const std::vector<ComparisonRow>& comparison,
                                         const std::vector<DescribedRow>& written) {
  auto insert = db.cached(
      "INSERT INTO collection_snapshots (asset_id, device_endpoint_id, batch_id, release_token_id, "
      "organization_id, department_id, person_id, manual_person_name, collector_version, runtime_version, "
      "rules_version, capabilities_json, failure_reason_code, raw_payload, collected_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, device.assetId)
      .bind(2, device.endpointId)
      .bindOptional(3, binding.batchId)
      .bindOptional(4, binding.releaseTokenId)
      .bindOptional(5, binding.organizationId)
      .bindOptional(6, binding.departmentId)
      .bindOptional(7, binding.personId)
      .bindOptional(8, binding.manualPersonName)
      .bindOptional(9, report.collectorVersion)
      .bindOptional(10, report.runtimeVersion)
      .bindOptional(11, nonEmpty(report.rulesVersion))
      .bind(12, report.capabilitiesJson)
      .bindOptional(13, report.failureReasonCode)
      .bind(14, report.payloadText)
      .bind(15, report.collectedAt);
  if (auto status = ran(insert, "写入采集快照失败"); !status.ok()) return status;
  const std::int64_t snapshotId = db.lastInsertId();

  // The layers are written after the snapshot row because they need its id. The raw layer is the
  // payload text unchanged.
  if (auto status = upsertLayer(db, snapshotId, "raw", report.payloadText); !status.ok()) return status;
  // The normalized layer is built from the same comparison rows that the change below is diffed
  // from.
  const std::string normalized = normalizedLayerJson(report, binding, comparison);
  if (auto status = upsertLayer(db, snapshotId, "normalized", normalized); !status.ok()) return status;
  const std::string display = displayLayerJson(report, written);
  if (auto status = upsertLayer(db, snapshotId, "display", display); !status.ok()) return status;
  return snapshotId;
}

// --- history -----------------------------------------------------------------------------------------------

// The change against the asset's previous snapshot.
core::Status writeHistory(Db& db, std::int64_t assetId, std::int64_t snapshotId,
                          const CollectorReportRecord& report, const std::vector<ComparisonRow>& comparison) {
  // The current side uses the in-memory comparison rows, not a reload, so it matches the
  // normalized layer just written.
  const SnapshotRecord current{snapshotId, report.collectedAt, comparison};
  // The new snapshot row already exists in this transaction, so the query must exclude its id.
  const auto previous = loadPreviousSnapshot(db, assetId, snapshotId);
  std::string error;
  if (!writeConfigurationChange(db, assetId, diffSnapshots(current, previous), error) ||
      !collected::advanceCheckpoint(db, collected::Checkpoint::Snapshots, snapshotId, snapshotId, error)) {
    return failed(error, "写入配置变化失败");
  }
  return {};
}

// --- components and displays -------------------------------------------------------------------------------

core::Status writeComponents(Db& db, std::int64_t assetId, std::int64_t snapshotId, const Json& payload,
                             const std::string& collectedAt) {
  // All of the asset's components are replaced by the report's.
  auto clear = db.cached("DELETE FROM hardware_components WHERE asset_id = ?");
  clear.bind(1, assetId);
  if (auto status = ran(clear, "清理硬件明细失败"); !status.ok()) return status;

  const std::string assetText = std::to_string(assetId);
  for (const auto& c : componentsOf(payload)) {
    // Missing parts hash as empty text, and the asset id is included, so the same part description
    // on two assets gives two keys.
    const std::string key = hashPrefix(c.type + "|" + c.vendor.value_or("") + "|" + c.model.value_or("") +
                                           "|" + c.serialNumber.value_or("") + "|" + assetText,
                                       24);
    auto st = db.cached(
        "INSERT INTO hardware_components (asset_id, snapshot_id, component_type, component_key, vendor, "
        "model, "
        "serial_number, capacity_bytes, speed_text, interface_type, physical_type, filtered, filter_reason, "
        "metadata_json, source, collected_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'collector', ?, CURRENT_TIMESTAMP)");
    st.bind(1, assetId)
        .bind(2, snapshotId)
        .bind(3, c.type)
        .bind(4, key)
        .bindOptional(5, c.vendor)
        .bindOptional(6, c.model)
        .bindOptional(7, c.serialNumber)
        .bindOptional(8, c.capacityBytes)
        .bindOptional(9, c.speedText)
        .bindOptional(10, c.interfaceType)
        .bindOptional(11, c.physicalType)
        .bind(12, std::int64_t{c.filtered ? 1 : 0})
        .bindOptional(13, c.filterReason)
        .bind(14, c.metadataJson.empty() ? std::string("{}") : c.metadataJson)
        .bind(15, collectedAt);
    if (auto status = ran(st, c.filtered ? "写入过滤硬件明细失败" : "写入硬件明细失败"); !status.ok()) {
      return status;
    }
  }
  return {};
}

// The display row of one display and its connection to the host. Returns the display row id.
core::Result<std::int64_t> writeDisplay(Db& db, const std::string& displayKey, const DisplayEntry& d,
                                        std::int64_t hostAssetId, std::int64_t snapshotId,
                                        const std::string& collectedAt) {
  auto display = db.cached(
      "INSERT INTO display_assets (display_key, asset_id, vendor, model, serial_number, manufacture_week, "
      "manufacture_year, edid_hash, edid_raw_json, status, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', CURRENT_TIMESTAMP)");
  display.bind(1, displayKey)
      .bind(2, hostAssetId)
      .bindOptional(3, d.brand)
      .bindOptional(4, d.model)
      .bindOptional(5, d.serialNumber)
      .bindOptional(6, d.manufactureWeek)
      .bindOptional(7, d.manufactureYear)
      .bind(8, platform::sha256Hex(d.entryJson))
      .bind(9, d.entryJson);
  if (auto status = ran(display, "写入显示设备失败"); !status.ok()) return status;
  // The display row id, not a monitor asset id, becomes connected_asset_id below.
  const std::int64_t displayId = db.lastInsertId();

  core::JsonWriter metadata;
  metadata.beginObject()
      .field("displayKey", displayKey)
      .field("displayIndex", static_cast<std::int64_t>(d.index))
      .endObject();
  auto connection = db.cached(
      "INSERT INTO asset_connections (host_asset_id, connected_asset_id, connection_type, snapshot_id, "
      "first_seen_at, last_seen_at, metadata_json, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  connection.bind(1, hostAssetId)
      .bind(2, displayId)
      .bind(3, d.internal ? "internal-display" : "external-display")
      .bind(4, snapshotId)
      .bind(5, collectedAt)
      .bind(6, collectedAt)
      .bind(7, metadata.str());
  if (auto status = ran(connection, "写入显示连接失败"); !status.ok()) return status;
  return displayId;
}

core::Status clearDisplays(Db& db, std::int64_t hostAssetId) {
  // This deletes every connection row of the host, then its display rows.
  auto clearConnections = db.cached("DELETE FROM asset_connections WHERE host_asset_id = ?");
  clearConnections.bind(1, hostAssetId);
  if (auto status = ran(clearConnections, "清理显示连接失败"); !status.ok()) return status;
  auto clearRows = db.cached("DELETE FROM display_assets WHERE asset_id = ?");
  clearRows.bind(1, hostAssetId);
  return ran(clearRows, "清理显示设备失败");
}

// The host's display rows and connections replaced by the report's, the monitor asset of each display
// created or updated, and the monitors the host no longer reports released.
core::Status writeDisplays(Db& db, const Device& host, std::int64_t snapshotId,
                           const CollectorReportRecord& report) {
  if (auto status = clearDisplays(db, host.assetId); !status.ok()) return status;

  // Only this device type drops the display at index 0.
  const bool laptop = report.summary.deviceType == "笔记本电脑";
  std::vector<std::string> keys;
  std::int64_t firstDisplayId = 0;
  std::int64_t lastDisplayId = 0;
  for (const auto& d : displaysOf(report.payload)) {
    // A display with no brand, model or serial number is neither stored nor kept as reported.
    if (!d.brand && !d.model && !d.serialNumber) continue;
    if (d.index == 0 && laptop) continue;  // the built-in panel is part of the laptop
    // The index is part of the key, so the same monitor reported at index 1 and then at index 2
    // gets two different keys.
    const std::string displayKey = hashPrefix(d.serialNumber.value_or("") + "|" + d.brand.value_or("") + "|" +
                                                  d.model.value_or("") + "|" + std::to_string(d.index),
                                              24);
    // Only displays that get a key reach the release call, so skipped displays count as unreported
    // there.
    keys.push_back(displayKey);
    const assets::MonitorReport monitor{displayKey,   d.brand,     d.model,           d.serialNumber,
                                        host.assetId, host.holder, report.collectedAt};
    // The monitor asset is recorded before its display row and carries the host's new holder.
    if (auto status = assets::recordMonitor(db, monitor); !status.ok()) return status;
    const auto displayId = writeDisplay(db, displayKey, d, host.assetId, snapshotId, report.collectedAt);
    if (!displayId) return displayId.status();
    if (firstDisplayId == 0) firstDisplayId = *displayId;
    lastDisplayId = *displayId;
  }

  if (auto status = assets::releaseUnreportedMonitors(db, host.assetId, keys); !status.ok()) return status;
  // These display rows have their monitor assets.
  std::string error;
  if (firstDisplayId != 0 && !collected::advanceCheckpoint(db, collected::Checkpoint::DisplayRows,
                                                           firstDisplayId, lastDisplayId, error)) {
    return failed(error, "写入显示设备失败");
  }
  return {};
}

}  // namespace

core::Result<Binding> resolveBinding(Db& db, const CollectorReportRecord& report,
                                     const BindingSource& source) {
  Binding binding;
  std::optional<std::string> releaseToken = report.releaseToken;
  // A release-token-only source ignores the company, department and person ids named in the
  // upload, and uses the source's token in place of the report's own.
  if (source.releaseTokenOnly) {
    releaseToken = source.releaseTokenOnly;
  } else {
    binding.organizationId = report.organizationId;
    binding.departmentId = report.departmentId;
    binding.personId = report.personId;
  }
  binding.manualPersonName = nonEmpty(report.manualPersonName);

  // Empty token text counts as no token.
  if (releaseToken && !releaseToken->empty()) {
    if (auto status = bindReleaseToken(db, *releaseToken, binding); !status.ok()) return status;
  }
  // A bound person must exist and belong to the bound company, if one is set. For example, person
  // 5 of company 2 with company 3 named is refused, while person 5 alone binds company 2 and, when
  // no department was set, their primary department.
  if (binding.personId) {
    const auto person = directory::findPerson(db, *binding.personId);
    if (!person) return refused("绑定员工不存在");
    if (binding.organizationId && *binding.organizationId != person->organizationId) {
      return refused("绑定员工与组织不匹配");
    }
    binding.organizationId = person->organizationId;
    binding.personName = person->name;
    binding.employeeNo = nonEmpty(person->employeeNo);
    if (!binding.departmentId) {
      binding.departmentId = person->primaryDepartmentId;
      binding.departmentName = person->primaryDepartmentName;
    }
    // A directory person replaces a typed name.
    binding.manualPersonName.reset();
  }
  // A department, including one taken from the person, must exist and belong to the company now
  // bound.
  if (binding.departmentId) {
    const auto department = directory::findDepartment(db, *binding.departmentId);
    if (!department) return refused("绑定部门不存在");
    if (binding.organizationId && *binding.organizationId != department->organizationId) {
      return refused("绑定部门与组织不匹配");
    }
    binding.organizationId = department->organizationId;
    binding.departmentName = department->name;
  }
  if (binding.organizationId) {
    const auto company = directory::findCompany(db, *binding.organizationId);
    if (!company) return refused("绑定组织不存在");
    binding.organizationName = company->name;
  }
  return binding;
}

core::Result<IngestResult> ingestReport(Db& db, const CollectorReportRecord& report,
                                        const BindingSource& source) {
  // An upload whose summary does not identify the device is refused before any database work.
  if (!report.summary.identifiesDevice()) return refused(kMissingDeviceInfo);
  const auto binding = resolveBinding(db, report, source);
  if (!binding) return binding.status();
  // The comparison rows are built once. They feed both the normalized layer and the configuration
  // change.
  const auto comparison = buildComparisonRows(report.payload);
  IngestResult result;
  // A public upload names its device by what it reports, never by a key it chooses.
  result.deviceKey = source.releaseTokenOnly
                         ? derivedDeviceKey(report.payload, report.keyText, report.summary)
                         : deviceKeyOf(report.payload, report.keyText, report.summary);

  // The asset comes first because every later write needs its id. The snapshot follows the result
  // rows because its display layer uses the rows written, and the history needs the snapshot id.
  const auto device = writeEndpointAndAsset(db, report, *binding, result.deviceKey);
  if (!device) return device.status();
  result.assetId = device->assetId;
  result.holderMove = device->holderMove;

  const auto fieldRows = buildFieldRows(report);
  const auto written = writeCollectedRows(db, result.assetId, report, fieldRows);
  if (!written) return written.status();
  const auto snapshotId = writeSnapshot(db, *device, report, *binding, comparison, *written);
  if (!snapshotId) return snapshotId.status();
  result.snapshotId = *snapshotId;

  if (auto status = writeHistory(db, result.assetId, result.snapshotId, report, comparison); !status.ok()) {
    return status;
  }
  if (auto status =
          writeComponents(db, result.assetId, result.snapshotId, report.payload, report.collectedAt);
      !status.ok()) {
    return status;
  }
  // Displays come last because their monitors follow the holder set on the host asset.
  if (auto status = writeDisplays(db, *device, result.snapshotId, report); !status.ok()) return status;
  return result;
}

// Refuses with 409 when any endpoint already has the key, else inserts one with only the key and
// the asset.
core::Status registerDeviceEndpoint(Db& db, const std::string& deviceKey, std::int64_t assetId) {
  const auto endpoint = findEndpoint(db, deviceKey);
  if (!endpoint) return endpoint.status();
  if (*endpoint) return core::Status::refuse(409, "设备端点已存在");
  auto insert = db.cached(
      "INSERT INTO device_endpoints (device_key, asset_id, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, deviceKey).bind(2, assetId);
  std::string error;
  if (!insert.run(&error)) return core::Status::databaseFailure(409, error, "创建设备端点失败");
  return {};
}

core::Result<IngestResult> ingestCollectorReport(std::string_view body, const EnvelopeDefaults& defaults) {
  // The body is parsed before the transaction begins.
  const auto report = parseCollectorReport(body, defaults);
  IngestResult result;
  core::Status refusal;
  storage::DbGuard guard;
  std::string error;
  const bool committed = storage::runTransaction(
      guard.db(), storage::TxMode::Immediate,
      [&](Db& db, std::string&) {
        // No binding source is given here, so the upload's own ids and token are used.
        auto ingested = ingestReport(db, report);
        if (!ingested) {
          // The step's status is kept so the caller gets that refusal and not a generic database
          // failure.
          refusal = ingested.status();
          return false;
        }
        result = std::move(*ingested);
        return true;
      },
      &error);
  if (!refusal.ok()) return refusal;
  // Reached when no step refused but the transaction itself failed.
  if (!committed) return failed(error, core::kDatabaseFailed);
  return result;
}

bool fillMissingFieldDictionary(Db& db, std::string& error) {
  const std::int64_t checked = collected::checkpointOf(db, collected::Checkpoint::ResultRows);
  const std::int64_t highest = collected::highestRowId(db, collected::Checkpoint::ResultRows);
  // Skips the transaction when the checkpoint already equals the highest id and was recorded.
  if (highest == checked && collected::checkpointRecorded(db, collected::Checkpoint::ResultRows)) return true;

  return storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](Db& tx, std::string& err) {
        // Rows past the checkpoint with no key get the trimmed group and name joined by a dot.
        auto keys = tx.prepare(
            "UPDATE device_result_rows SET field_key = trim(field_group) || '.' || trim(field_name) "
            "WHERE id > ? AND COALESCE(field_key, '') = ''");
        keys.bind(1, checked);
        if (!keys.run(&err)) return false;
        // One entry per key without one, described by its latest row.
        auto missing = tx.prepare(
            "SELECT r.field_key, r.field_group, r.field_name, COALESCE(r.field_value, '') "
            "FROM device_result_rows r "
            "WHERE r.id IN (SELECT MAX(id) FROM device_result_rows WHERE id > ? GROUP BY field_key) "
            "AND NOT EXISTS (SELECT 1 FROM field_dictionary_entries d WHERE d.field_key = r.field_key) "
            "ORDER BY r.id ASC");
        missing.bind(1, checked);
        std::vector<collected::FieldDictionaryEntry> entries;
        std::int64_t order = 0;
        while (missing.next()) {
          // Sort order counts from 1 in row id order, and the stored key is passed as is.
          entries.push_back(collected::dictionaryEntryFor(missing.text(1), missing.text(2), missing.text(3),
                                                          ++order, missing.text(0)));
        }
        if (missing.failed()) {
          err = missing.error();
          return false;
        }
        for (const auto& entry : entries) {
          if (!collected::upsertDictionaryEntry(tx, entry, err)) return false;
        }
        // The checkpoint moves to the highest id read before the transaction, and only after every
        // entry was written.
        return collected::setCheckpoint(tx, collected::Checkpoint::ResultRows, highest, err);
      },
      &error);
}

bool fillMissingDisplayAssets(Db& db, std::string& error) {
  const std::int64_t checked = collected::checkpointOf(db, collected::Checkpoint::DisplayRows);
  const std::int64_t highest = collected::highestRowId(db, collected::Checkpoint::DisplayRows);
  if (highest == checked && collected::checkpointRecorded(db, collected::Checkpoint::DisplayRows))
    return true;

  return storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](Db& tx, std::string& err) {
        // Carries a failing step's message into the transaction's error and ends it.
        const auto refusedWith = [&err](const core::Status& status) {
          err = status.message();
          return false;
        };
        const auto pending = assets::displaysWithoutMonitor(tx, checked);
        if (!pending) return refusedWith(pending.status());
        for (const auto& monitor : *pending) {
          if (auto status = assets::recordMonitor(tx, monitor); !status.ok()) return refusedWith(status);
        }
        // Monitors are recorded first and relinked afterwards, both from the checkpoint on.
        if (auto status = assets::relinkMonitors(tx, checked); !status.ok()) return refusedWith(status);
        return collected::setCheckpoint(tx, collected::Checkpoint::DisplayRows, highest, err);
      },
      &error);
}

std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id) {
  // Any entity other than a company or a department counts as a person. The column name is always
  // one of three fixed texts.
  const char* column = entity == directory::Entity::Company      ? "organization_id"
                       : entity == directory::Entity::Department ? "department_id"
                                                                 : "person_id";
  auto count = db.prepare(std::string("SELECT COUNT(*) FROM collection_snapshots WHERE ") + column + " = ?");
  count.bind(1, id);
  // A count that cannot be read gives 0.
  return count.next() ? count.int64(0) : 0;
}

}  // namespace collection
