#include "collection/ingestion.h"

#include "assets/assets.h"
#include "campaigns/release_tokens.h"
#include "collected/checkpoints.h"
#include "collected/collected_store.h"
#include "collected/field_dictionary.h"
#include "collection/config_changes.h"
#include "core/json.h"
#include "directory/records.h"
#include "platform/crypto.h"
#include "platform/time.h"
#include "storage/schema.h"

#include <map>
#include <utility>
#include <vector>

namespace collection {
namespace {

using storage::Db;
using storage::Statement;

[[noreturn]] void raise(const std::string& dbMessage, const char* fallback) {
  throw IngestionError(dbMessage.empty() ? fallback : dbMessage);
}

void runOrRaise(Statement& st, const char* fallback) {
  std::string error;
  if (!st.run(&error)) raise(error, fallback);
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string hashPrefix(std::string_view text, std::size_t length) {
  return platform::sha256Hex(text).substr(0, length);
}

// "ZazidArore" followed by four digits: numbers handed out by earlier releases.
bool isLegacyAssetNo(std::string_view no) {
  constexpr std::string_view kPrefix = "ZazidArore";
  if (no.size() != kPrefix.size() + 4 || no.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : no.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string keptOrNextAssetNo(Db& db, const std::optional<std::string>& stored) {
  if (stored && !stored->empty() && !isLegacyAssetNo(*stored)) return *stored;
  return assets::nextAssetNo(db);
}

struct StoredAsset {
  std::int64_t id = 0;
  std::optional<std::string> assetNo;
  std::optional<std::string> computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::optional<std::int64_t> personId;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
  std::optional<std::string> personName;
  std::string status = "active";
  std::int64_t collectionCount = 0;
};

std::optional<StoredAsset> loadAsset(Db& db, std::int64_t id) {
  auto q = db.cached(
      "SELECT id, asset_no, computer_name, serial_number, vendor, model, assigned_organization_id, "
      "assigned_department_id, assigned_person_id, assigned_organization_name, assigned_department_name, "
      "assigned_person_name, COALESCE(status, 'active'), COALESCE(collection_count, 0) FROM assets WHERE id "
      "= ?");
  q.bind(1, id);
  if (!q.next()) {
    if (q.failed()) raise(q.error(), "更新资产失败");
    return std::nullopt;
  }
  StoredAsset a;
  a.id = q.int64(0);
  a.assetNo = q.optionalText(1);
  a.computerName = q.optionalText(2);
  a.serialNumber = q.optionalText(3);
  a.vendor = q.optionalText(4);
  a.model = q.optionalText(5);
  a.organizationId = q.optionalInt64(6);
  a.departmentId = q.optionalInt64(7);
  a.personId = q.optionalInt64(8);
  a.organizationName = q.optionalText(9);
  a.departmentName = q.optionalText(10);
  a.personName = q.optionalText(11);
  a.status = q.text(12);
  a.collectionCount = q.int64(13);
  return a;
}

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

// --- layers
// ---------------------------------------------------------------------------------------------------

std::string normalizedLayer(const CollectorReportRecord& report, const Binding& binding,
                            const std::vector<ComparisonRow>& comparison) {
  core::JsonWriter w;
  w.beginObject().field("schemaVersion", kLayerSchemaVersion);
  w.key("contract").beginObject();
  w.field("collectorVersion", report.collectorVersion);
  w.field("runtimeVersion", report.runtimeVersion);
  w.field("rulesVersion", nonEmpty(report.rulesVersion));
  w.field("failureReasonCode", report.failureReasonCode);
  w.key("capabilities").rawOrString(report.capabilitiesJson);
  w.field("collectedAt", report.collectedAt);
  w.endObject();
  const auto& s = report.summary;
  w.key("summary").beginObject();
  w.field("computerName", s.hostName);
  w.field("serialNumber", s.serialNumber);
  w.field("vendor", s.vendor);
  w.field("model", s.model);
  w.field("deviceType", nonEmpty(s.deviceType));
  w.field("operatingSystem", s.operatingSystem);
  w.field("cpu", s.cpu);
  w.field("memory", s.memory);
  w.field("disk", s.disk);
  w.field("network", s.network);
  w.endObject();
  w.key("assignment").beginObject();
  w.field("batchId", binding.batchId);
  w.field("releaseTokenId", binding.releaseTokenId);
  w.field("organizationId", binding.organizationId);
  w.field("departmentId", binding.departmentId);
  w.field("personId", binding.personId);
  w.field("employeeNo", binding.employeeNo);
  w.field("personName", binding.personName);
  w.field("manualPersonName", binding.manualPersonName);
  w.endObject();
  w.key("fields").beginArray();
  for (const auto& row : comparison) {
    w.beginObject()
        .field("fieldGroup", row.group)
        .field("fieldName", row.name)
        .field("fieldValue", row.value)
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

struct WrittenRow {
  const FieldRow* row;
  std::string fieldKey;
  std::string fieldSource;
  std::optional<std::string> failureReasonCode;
};

std::string displayLayer(const CollectorReportRecord& report, const std::vector<WrittenRow>& written) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const WrittenRow*>> byGroup;
  for (const auto& row : written) {
    auto& items = byGroup[row.row->group];
    if (items.empty()) order.push_back(row.row->group);
    items.push_back(&row);
  }
  core::JsonWriter w;
  w.beginObject().field("schemaVersion", kLayerSchemaVersion).key("modules").beginArray();
  for (const auto& group : order) {
    w.beginObject().field("group", group).key("items").beginArray();
    for (const WrittenRow* row : byGroup[group]) {
      w.beginObject()
          .field("fieldKey", row->fieldKey)
          .field("name", row->row->name)
          .field("value", row->row->value)
          .field("source", "collector")
          .field("fieldSource", row->fieldSource)
          .field("fieldStatus", row->row->status)
          .field("failureReasonCode", row->failureReasonCode)
          .field("autoCollected", "是")
          .field("kernelVersion", report.runtimeVersion)
          .field("collectedAt", report.collectedAt)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return w.take();
}

void upsertLayer(Db& db, std::int64_t snapshotId, std::string_view type, const std::string& json) {
  auto st = db.cached(
      "INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json, schema_version, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT(snapshot_id, layer_type) DO UPDATE SET payload_json = excluded.payload_json, "
      "schema_version = excluded.schema_version, updated_at = CURRENT_TIMESTAMP");
  st.bind(1, snapshotId).bind(2, type).bind(3, json).bind(4, kLayerSchemaVersion);
  runOrRaise(st, "写入采集分层失败");
}

// --- field rows
// -----------------------------------------------------------------------------------------------

std::vector<WrittenRow> writeFieldRows(Db& db, std::int64_t assetId, const CollectorReportRecord& report,
                                       const std::vector<FieldRow>& rows) {
  std::int64_t firstId = 0;
  std::int64_t lastId = 0;
  std::vector<WrittenRow> written;
  written.reserve(rows.size());
  std::int64_t sortOrder = 0;
  std::string error;
  for (const auto& row : rows) {
    WrittenRow out{&row, collected::fieldKeyFor(row.group, row.name), collected::collectionPathOf(row.group),
                   std::nullopt};
    if (row.status != "collected") out.failureReasonCode = report.failureReasonCode;

    const auto entry = collected::dictionaryEntryFor(row.group, row.name, row.value, ++sortOrder);
    if (!collected::upsertDictionaryEntry(db, entry, error)) raise(error, "写入字段字典失败");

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
    if (!collected::insertResultRow(db, stored, error)) raise(error, "写入结果行失败");
    const std::int64_t id = db.lastInsertId();
    if (firstId == 0) firstId = id;
    lastId = id;
    written.push_back(std::move(out));
  }
  // These rows have their keys and entries.
  if (firstId != 0 &&
      !collected::advanceCheckpoint(db, collected::Checkpoint::ResultRows, firstId, lastId, error)) {
    raise(error, "写入结果行失败");
  }
  return written;
}

// --- components and displays
// ----------------------------------------------------------------------------------

void writeComponents(Db& db, std::int64_t assetId, std::int64_t snapshotId, const Json& payload,
                     const std::string& collectedAt) {
  auto clear = db.cached("DELETE FROM hardware_components WHERE asset_id = ?");
  clear.bind(1, assetId);
  runOrRaise(clear, "清理硬件明细失败");

  const std::string assetText = std::to_string(assetId);
  for (const auto& c : componentsOf(payload)) {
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
    runOrRaise(st, c.filtered ? "写入过滤硬件明细失败" : "写入硬件明细失败");
  }
}

struct HostAssignment {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::optional<std::int64_t> personId;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
  std::optional<std::string> personName;
};

std::string monitorName(const DisplayEntry& d) {
  if (d.brand && d.model) return *d.brand + " " + *d.model;
  if (d.model) return *d.model;
  if (d.brand) return *d.brand;
  return "显示器";
}

void upsertMonitorAsset(Db& db, const std::string& displayKey, const DisplayEntry& d,
                        std::int64_t hostAssetId, const HostAssignment& host,
                        const std::string& collectedAt) {
  auto find = db.cached(
      "SELECT id, asset_no, COALESCE(collection_count, 0), COALESCE(status, 'active') FROM assets "
      "WHERE category_name = '显示器' AND linked_display_key = ? ORDER BY id DESC LIMIT 1");
  find.bind(1, displayKey);
  if (!find.next()) {
    if (find.failed()) raise(find.error(), "创建显示器资产失败");
    find.reset();
    auto insert = db.cached(
        "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, category_name, status, "
        "assigned_organization_id, assigned_department_id, assigned_person_id, assigned_organization_name, "
        "assigned_department_name, assigned_person_name, last_collected_at, collection_count, "
        "linked_display_key, linked_host_asset_id, updated_at) "
        "VALUES (?, ?, ?, ?, ?, '显示器', 'active', ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, CURRENT_TIMESTAMP)");
    insert.bind(1, assets::nextAssetNo(db))
        .bind(2, monitorName(d))
        .bindOptional(3, d.serialNumber)
        .bindOptional(4, d.brand)
        .bindOptional(5, d.model)
        .bindOptional(6, host.organizationId)
        .bindOptional(7, host.departmentId)
        .bindOptional(8, host.personId)
        .bindOptional(9, host.organizationName)
        .bindOptional(10, host.departmentName)
        .bindOptional(11, host.personName)
        .bind(12, collectedAt)
        .bind(13, displayKey)
        .bind(14, hostAssetId);
    runOrRaise(insert, "创建显示器资产失败");
    return;
  }
  const std::int64_t id = find.int64(0);
  const auto assetNo = find.optionalText(1);
  const std::int64_t count = find.int64(2);
  const std::string status = find.text(3);
  find.reset();
  auto update = db.cached(
      "UPDATE assets SET asset_no = ?, serial_number = ?, vendor = ?, model = ?, assigned_organization_id = "
      "?, "
      "assigned_department_id = ?, assigned_person_id = ?, assigned_organization_name = ?, "
      "assigned_department_name = ?, assigned_person_name = ?, last_collected_at = ?, collection_count = ?, "
      "status = ?, linked_display_key = ?, linked_host_asset_id = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?");
  update.bind(1, keptOrNextAssetNo(db, assetNo))
      .bindOptional(2, d.serialNumber)
      .bindOptional(3, d.brand)
      .bindOptional(4, d.model)
      .bindOptional(5, host.organizationId)
      .bindOptional(6, host.departmentId)
      .bindOptional(7, host.personId)
      .bindOptional(8, host.organizationName)
      .bindOptional(9, host.departmentName)
      .bindOptional(10, host.personName)
      .bind(11, collectedAt)
      .bind(12, count + 1)
      .bind(13, status)
      .bind(14, displayKey)
      .bind(15, hostAssetId)
      .bind(16, id);
  runOrRaise(update, "更新显示器资产失败");
}

void writeDisplays(Db& db, std::int64_t hostAssetId, std::int64_t snapshotId,
                   const CollectorReportRecord& report, const HostAssignment& host) {
  auto clearConnections = db.cached("DELETE FROM asset_connections WHERE host_asset_id = ?");
  clearConnections.bind(1, hostAssetId);
  runOrRaise(clearConnections, "清理显示连接失败");
  auto clearDisplays = db.cached("DELETE FROM display_assets WHERE asset_id = ?");
  clearDisplays.bind(1, hostAssetId);
  runOrRaise(clearDisplays, "清理显示设备失败");

  const bool laptop = report.summary.deviceType == "笔记本电脑";
  nlohmann::json keys = nlohmann::json::array();
  std::int64_t firstDisplayId = 0;
  std::int64_t lastDisplayId = 0;
  for (const auto& d : displaysOf(report.payload)) {
    if (!d.brand && !d.model && !d.serialNumber) continue;
    if (d.index == 0 && laptop) continue;  // the built-in panel is part of the laptop
    const std::string displayKey = hashPrefix(d.serialNumber.value_or("") + "|" + d.brand.value_or("") + "|" +
                                                  d.model.value_or("") + "|" + std::to_string(d.index),
                                              24);
    keys.push_back(displayKey);
    upsertMonitorAsset(db, displayKey, d, hostAssetId, host, report.collectedAt);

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
    runOrRaise(display, "写入显示设备失败");
    const std::int64_t displayId = db.lastInsertId();
    if (firstDisplayId == 0) firstDisplayId = displayId;
    lastDisplayId = displayId;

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
        .bind(5, report.collectedAt)
        .bind(6, report.collectedAt)
        .bind(7, metadata.str());
    runOrRaise(connection, "写入显示连接失败");
  }

  // Monitors this host no longer reports lose their link to it.
  auto release = db.cached(
      "UPDATE assets SET linked_host_asset_id = NULL, updated_at = CURRENT_TIMESTAMP "
      "WHERE category_name = '显示器' AND linked_host_asset_id = ? "
      "AND COALESCE(linked_display_key, '') NOT IN (SELECT value FROM json_each(?))");
  release.bind(1, hostAssetId).bind(2, keys.dump());
  runOrRaise(release, "更新显示器绑定失败");

  // These display rows have their monitor assets.
  std::string error;
  if (firstDisplayId != 0 && !collected::advanceCheckpoint(db, collected::Checkpoint::DisplayRows,
                                                           firstDisplayId, lastDisplayId, error)) {
    raise(error, "写入显示设备失败");
  }
}

}  // namespace

Binding resolveBinding(Db& db, const CollectorReportRecord& report, const BindingSource& source) {
  Binding binding;
  std::optional<std::string> releaseToken = report.releaseToken;
  if (source.releaseTokenOnly) {
    releaseToken = source.releaseTokenOnly;
  } else {
    binding.organizationId = report.organizationId;
    binding.departmentId = report.departmentId;
    binding.personId = report.personId;
  }
  binding.manualPersonName = nonEmpty(report.manualPersonName);

  if (releaseToken && !releaseToken->empty()) {
    const auto token = campaigns::findReleaseTokenByToken(db, *releaseToken);
    if (!token) throw IngestionError("发布令牌不存在");
    const std::string status = campaigns::effectiveReleaseTokenStatus(*token, platform::utcNowIso());
    if (status != "active" && status != "claimed") throw IngestionError("发布令牌不可用");
    binding.organizationId = token->organizationId;
    binding.personId = token->personId;
    binding.batchId = token->batchId;
    binding.planItemId = token->planItemId;
    binding.releaseTokenId = token->id;
    binding.departmentId.reset();
    if (token->planItemId) {
      auto q = db.cached("SELECT frozen_department_id FROM collection_plan_items WHERE id = ?");
      q.bind(1, *token->planItemId);
      if (q.next()) binding.departmentId = q.optionalInt64(0);
    }
  }
  if (binding.personId) {
    const auto person = directory::findPerson(db, *binding.personId);
    if (!person) throw IngestionError("绑定员工不存在");
    if (binding.organizationId && *binding.organizationId != person->organizationId) {
      throw IngestionError("绑定员工与组织不匹配");
    }
    binding.organizationId = person->organizationId;
    binding.personName = person->name;
    binding.employeeNo = nonEmpty(person->employeeNo);
    if (!binding.departmentId) {
      binding.departmentId = person->primaryDepartmentId;
      binding.departmentName = person->primaryDepartmentName;
    }
    binding.manualPersonName.reset();
  }
  if (binding.departmentId) {
    const auto department = directory::findDepartment(db, *binding.departmentId);
    if (!department) throw IngestionError("绑定部门不存在");
    if (binding.organizationId && *binding.organizationId != department->organizationId) {
      throw IngestionError("绑定部门与组织不匹配");
    }
    binding.organizationId = department->organizationId;
    binding.departmentName = department->name;
  }
  if (binding.organizationId) {
    const auto company = directory::findCompany(db, *binding.organizationId);
    if (!company) throw IngestionError("绑定组织不存在");
    binding.organizationName = company->name;
  }
  return binding;
}

IngestResult ingestReport(Db& db, const CollectorReportRecord& report, const BindingSource& source) {
  const auto& summary = report.summary;
  if (!summary.identifiesDevice()) throw IngestionError(std::string(kMissingDeviceInfo));
  const Binding binding = resolveBinding(db, report, source);
  const auto comparison = buildComparisonRows(report.payload);
  IngestResult result;
  result.deviceKey = deviceKeyOf(report.payload, report.payloadText, summary);

  // Endpoint and its asset: matched by device key only.
  std::optional<std::int64_t> endpointId;
  std::optional<std::string> endpointHost;
  std::optional<StoredAsset> asset;
  {
    auto q = db.cached(
        "SELECT id, asset_id, hostname FROM device_endpoints WHERE device_key = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, result.deviceKey);
    if (q.next()) {
      endpointId = q.int64(0);
      const auto assetId = q.optionalInt64(1);
      endpointHost = q.optionalText(2);
      q.reset();
      if (assetId) asset = loadAsset(db, *assetId);
    } else if (q.failed()) {
      raise(q.error(), "更新设备端点失败");
    }
  }

  const std::string assetNo = keptOrNextAssetNo(db, asset ? asset->assetNo : std::nullopt);
  if (!asset) {
    auto insert = db.cached(
        "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, status, "
        "assigned_organization_id, assigned_department_id, assigned_person_id, assigned_organization_name, "
        "assigned_department_name, assigned_person_name, last_collected_at, collection_count, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, 0, CURRENT_TIMESTAMP)");
    insert.bind(1, assetNo)
        .bindOptional(2, summary.hostName)
        .bindOptional(3, summary.serialNumber)
        .bindOptional(4, summary.vendor)
        .bindOptional(5, summary.model)
        .bindOptional(6, binding.organizationId)
        .bindOptional(7, binding.departmentId)
        .bindOptional(8, binding.personId)
        .bindOptional(9, binding.organizationName)
        .bindOptional(10, binding.departmentName)
        .bindOptional(11, binding.personName ? binding.personName : binding.manualPersonName)
        .bind(12, report.collectedAt);
    runOrRaise(insert, "创建资产失败");
    asset = StoredAsset{};
    asset->id = db.lastInsertId();
    asset->assetNo = assetNo;
  }
  result.assetId = asset->id;

  const auto ip = firstIp4(report.payload);
  if (endpointId) {
    auto update = db.cached(
        "UPDATE device_endpoints SET hostname = ?, ip_address = ?, asset_id = ?, last_seen_at = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    update.bindOptional(1, summary.hostName ? summary.hostName : endpointHost)
        .bindOptional(2, ip)
        .bind(3, asset->id)
        .bind(4, report.collectedAt)
        .bind(5, *endpointId);
    runOrRaise(update, "更新设备端点失败");
  } else {
    auto insert = db.cached(
        "INSERT INTO device_endpoints (device_key, hostname, ip_address, asset_id, last_seen_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    insert.bind(1, result.deviceKey)
        .bindOptional(2, summary.hostName)
        .bindOptional(3, ip)
        .bind(4, asset->id)
        .bind(5, report.collectedAt);
    runOrRaise(insert, "创建设备端点失败");
    endpointId = db.lastInsertId();
  }

  HostAssignment host;
  host.organizationId = binding.organizationId ? binding.organizationId : asset->organizationId;
  host.organizationName = binding.organizationId ? binding.organizationName : asset->organizationName;
  host.departmentId = binding.departmentId ? binding.departmentId : asset->departmentId;
  host.departmentName = binding.departmentId ? binding.departmentName : asset->departmentName;
  host.personId = binding.personId           ? binding.personId
                  : binding.manualPersonName ? std::nullopt
                                             : asset->personId;
  host.personName = binding.personName         ? binding.personName
                    : binding.manualPersonName ? binding.manualPersonName
                                               : asset->personName;
  {
    auto update = db.cached(
        "UPDATE assets SET asset_no = ?, computer_name = ?, serial_number = ?, vendor = ?, model = ?, "
        "assigned_organization_id = ?, assigned_department_id = ?, assigned_person_id = ?, "
        "assigned_organization_name = ?, assigned_department_name = ?, assigned_person_name = ?, "
        "last_collected_at = ?, collection_count = ?, status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = "
        "?");
    update.bind(1, assetNo)
        .bindOptional(2, summary.hostName ? summary.hostName : asset->computerName)
        .bindOptional(3, summary.serialNumber ? summary.serialNumber : asset->serialNumber)
        .bindOptional(4, summary.vendor ? summary.vendor : asset->vendor)
        .bindOptional(5, summary.model ? summary.model : asset->model)
        .bindOptional(6, host.organizationId)
        .bindOptional(7, host.departmentId)
        .bindOptional(8, host.personId)
        .bindOptional(9, host.organizationName)
        .bindOptional(10, host.departmentName)
        .bindOptional(11, host.personName)
        .bind(12, report.collectedAt)
        .bind(13, asset->collectionCount + 1)
        .bind(14, asset->status.empty() ? std::string("active") : asset->status)
        .bind(15, asset->id);
    runOrRaise(update, "更新资产失败");
  }

  std::string error;
  collected::HardwareProjectionInput projection{
      summary.operatingSystem.value_or(""), summary.cpu.value_or(""),
      summary.memory.value_or(""),          summary.disk.value_or(""),
      summary.network.value_or(""),         report.payloadText};
  if (!collected::upsertHardwareProjection(db, asset->id, projection, error))
    raise(error, "写入硬件摘要失败");

  auto clearRows = db.cached("DELETE FROM device_result_rows WHERE asset_id = ?");
  clearRows.bind(1, asset->id);
  runOrRaise(clearRows, "清理结果行失败");
  const auto fieldRows = buildFieldRows(report);
  const auto written = writeFieldRows(db, asset->id, report, fieldRows);

  {
    auto insert = db.cached(
        "INSERT INTO collection_snapshots (asset_id, device_endpoint_id, batch_id, release_token_id, "
        "organization_id, department_id, person_id, manual_person_name, collector_version, runtime_version, "
        "rules_version, capabilities_json, failure_reason_code, raw_payload, collected_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, asset->id)
        .bind(2, *endpointId)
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
    runOrRaise(insert, "写入采集快照失败");
    result.snapshotId = db.lastInsertId();
  }

  upsertLayer(db, result.snapshotId, "raw", report.payloadText);
  upsertLayer(db, result.snapshotId, "normalized", normalizedLayer(report, binding, comparison));
  upsertLayer(db, result.snapshotId, "display", displayLayer(report, written));

  {
    const SnapshotRecord current{result.snapshotId, report.collectedAt, comparison};
    const auto previous = loadPreviousSnapshot(db, asset->id, result.snapshotId);
    if (!writeConfigurationChange(db, asset->id, diffSnapshots(current, previous), error) ||
        !collected::advanceCheckpoint(db, collected::Checkpoint::Snapshots, result.snapshotId,
                                      result.snapshotId, error)) {
      raise(error, "写入配置变化失败");
    }
  }

  writeComponents(db, asset->id, result.snapshotId, report.payload, report.collectedAt);
  writeDisplays(db, asset->id, result.snapshotId, report, host);
  return result;
}

IngestResult ingestCollectorReport(std::string_view body, const EnvelopeDefaults& defaults) {
  const auto report = parseCollectorReport(body, defaults);
  IngestResult result;
  storage::DbGuard guard;
  std::string error;
  const bool committed = storage::runTransaction(
      guard.db(), storage::TxMode::Immediate,
      [&](Db& db, std::string&) {
        result = ingestReport(db, report);
        return true;
      },
      &error);
  if (!committed) throw IngestionError(error.empty() ? "数据库操作失败" : error);
  return result;
}

bool fillMissingFieldDictionary(Db& db, std::string& error) {
  const std::int64_t checked = collected::checkpointOf(db, collected::Checkpoint::ResultRows);
  const std::int64_t highest = collected::highestRowId(db, collected::Checkpoint::ResultRows);
  if (highest == checked && collected::checkpointRecorded(db, collected::Checkpoint::ResultRows)) return true;

  return storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](Db& tx, std::string& err) {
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
        auto rows = tx.prepare(
            "SELECT da.display_key, da.asset_id, da.vendor, da.model, da.serial_number, "
            "COALESCE(h.last_collected_at, da.updated_at), h.assigned_organization_id, "
            "h.assigned_department_id, "
            "h.assigned_person_id, h.assigned_organization_name, h.assigned_department_name, "
            "h.assigned_person_name FROM display_assets da JOIN assets h ON h.id = da.asset_id "
            "WHERE da.id > ? AND COALESCE(da.display_key, '') <> '' AND NOT EXISTS (SELECT 1 FROM assets m "
            "WHERE m.category_name = '显示器' AND m.linked_display_key = da.display_key) ORDER BY da.id ASC");
        rows.bind(1, checked);
        struct Pending {
          std::string key;
          DisplayEntry display;
          std::int64_t hostId = 0;
          HostAssignment host;
          std::string seenAt;
        };
        std::vector<Pending> pending;
        while (rows.next()) {
          Pending p;
          p.key = rows.text(0);
          p.hostId = rows.int64(1);
          p.display.brand = rows.optionalText(2);
          p.display.model = rows.optionalText(3);
          p.display.serialNumber = rows.optionalText(4);
          p.seenAt = rows.text(5);
          p.host = {rows.optionalInt64(6), rows.optionalInt64(7), rows.optionalInt64(8),
                    rows.optionalText(9),  rows.optionalText(10), rows.optionalText(11)};
          pending.push_back(std::move(p));
        }
        if (rows.failed()) {
          err = rows.error();
          return false;
        }
        try {
          for (const auto& p : pending) upsertMonitorAsset(tx, p.key, p.display, p.hostId, p.host, p.seenAt);
        } catch (const std::exception& e) {
          err = e.what();
          return false;
        }
        // Monitors without a host while a host still reports them get that host back.
        auto relink = tx.prepare(
            "UPDATE assets SET linked_host_asset_id = (SELECT da.asset_id FROM display_assets da "
            "WHERE da.display_key = assets.linked_display_key ORDER BY da.id DESC LIMIT 1), "
            "updated_at = CURRENT_TIMESTAMP WHERE category_name = '显示器' AND linked_host_asset_id IS NULL "
            "AND linked_display_key IN (SELECT display_key FROM display_assets WHERE id > ?)");
        relink.bind(1, checked);
        if (!relink.run(&err)) return false;
        return collected::setCheckpoint(tx, collected::Checkpoint::DisplayRows, highest, err);
      },
      &error);
}

std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id) {
  const char* column = entity == directory::Entity::Company      ? "organization_id"
                       : entity == directory::Entity::Department ? "department_id"
                                                                 : "person_id";
  auto count = db.prepare(std::string("SELECT COUNT(*) FROM collection_snapshots WHERE ") + column + " = ?");
  count.bind(1, id);
  return count.next() ? count.int64(0) : 0;
}

}  // namespace collection
