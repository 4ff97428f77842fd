/*
 * Tests collected::loadCollectedMembers and the writers replaceHardwareProjection and
 * replaceResultRows. The loader reads the collected data for a list of asset ids and returns, for
 * each id, a set of members that each hold JSON text. Each test seeds tables with raw SQL through
 * exec, then loads through a fresh storage::DbGuard and parses the members with ordered_json. Its
 * object comparison also checks key order, so the expected documents pin the field order too. The
 * bounded-read test counts statements with an SQLite trace hook to show that the loader's
 * statement count does not depend on how many ids it gets, and the writer tests check that only
 * the given asset's rows change and that the database's error text is passed back.
 */
#include "collected/asset_views.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/storage_test_support.h"

namespace {

using nlohmann::ordered_json;
using storage_test::exec;

// Throws on text that is not valid JSON, so a member the loader renders badly fails the test with
// an exception instead of just comparing unequal.
ordered_json parsed(const std::string& text) {
  return ordered_json::parse(text);
}

// The database is opened in SetUp before each test seeds it; each helper below takes its own
// storage::DbGuard for a single load.
class AssetViewsTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override { openDatabase(); }

  // Returns one entry per distinct id; detail picks the full view, and with false the snapshot
  // list and the configuration changes come back as "[]" while the other members are still filled.
  std::map<std::int64_t, collected::AssetCollectedMembers> load(const std::vector<std::int64_t>& ids,
                                                                bool detail) {
    storage::DbGuard guard;
    return collected::loadCollectedMembers(guard.db(), ids, detail);
  }

  // A wrong map size is only reported, not fatal; members[id] then default-constructs an entry for
  // an absent id, so the test keeps running and fails on the field checks that follow.
  collected::AssetCollectedMembers loadOne(std::int64_t id, bool detail = true) {
    auto members = load({id}, detail);
    EXPECT_EQ(members.size(), 1u);
    return members[id];
  }

  // Statements started while loading (each step from the start counts, re-runs included).
  int statementsFor(const std::vector<std::int64_t>& ids, bool detail) {
    storage::DbGuard guard;
    int count = 0;
    // The captureless lambda converts to the plain function pointer sqlite3_trace_v2 takes; with
    // SQLITE_TRACE_STMT it runs as each statement starts, with &count as its context.
    sqlite3_trace_v2(
        guard->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void*) {
          ++*static_cast<int*>(context);
          return 0;
        },
        &count);
    auto members = collected::loadCollectedMembers(guard.db(), ids, detail);
    // Mask 0 removes the hook before count leaves scope; otherwise a later statement on the same
    // handle would write through a dangling pointer.
    sqlite3_trace_v2(guard->handle(), 0, nullptr, nullptr);
    // This size check holds only for ids without duplicates, and both calls in this file pass
    // distinct ids.
    EXPECT_EQ(members.size(), ids.size());
    return count;
  }
};

// ---- snapshots ----

TEST_F(AssetViewsTest, SnapshotRendersEveryMemberInOrder) {
  // One asset with every link filled: a batch, a release token pointing at that batch, a snapshot
  // bound to both, and all three stored layers.
  exec(R"sql(
    INSERT INTO assets (id, computer_name, collection_count) VALUES (1, 'PC-1', 1);
    INSERT INTO collection_batches (id, organization_id, batch_name, batch_code) VALUES (7, 1, '春季采集', 'B-7');
    INSERT INTO release_tokens (id, batch_id, token) VALUES (9, 7, 'tok-abc');
    INSERT INTO collection_snapshots (id, asset_id, batch_id, release_token_id, collector_version,
      runtime_version, rules_version, capabilities_json, failure_reason_code, raw_payload, collected_at)
      VALUES (5, 1, 7, 9, '2026.05.1', '2.6.0', 'R1', '["inventory"]', NULL, '{"host":{"computerName":"PC-1"}}',
              '2024-05-01T08:00:00Z');
    INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json) VALUES
      (5, 'raw', '{"host":{"computerName":"PC-1"},"layer":true}'),
      (5, 'normalized', '{"schemaVersion":2026050501,"fields":[]}'),
      (5, 'display', '{"schemaVersion":2026050501,"modules":[]}');
  )sql");
  const auto members = loadOne(1);
  // The raw layer row, with its extra "layer" key, feeds layers.raw, while rawSummary comes from
  // the snapshot's raw_payload column; with both batch and token set, planStatus is
  // planned-collected and collectionSource is release-token.
  const auto expected = ordered_json::parse(R"({
    "id": 5, "collectorVersion": "2026.05.1", "runtimeVersion": "2.6.0", "rulesVersion": "R1",
    "capabilities": ["inventory"], "failureReasonCode": null, "collectedAt": "2024-05-01T08:00:00Z",
    "batchId": 7, "batchName": "春季采集", "batchCode": "B-7", "releaseTokenId": 9, "releaseToken": "tok-abc",
    "planStatus": "planned-collected", "collectionSource": "release-token", "layerSource": "stored",
    "layers": {"raw": {"host": {"computerName": "PC-1"}, "layer": true},
               "normalized": {"schemaVersion": 2026050501, "fields": []},
               "display": {"schemaVersion": 2026050501, "modules": []}},
    "rawSummary": {"host": {"computerName": "PC-1"}}})");
  // With a single snapshot, the latest one and the only list element must be the same document,
  // key order included.
  EXPECT_EQ(parsed(members.latestSnapshot), expected);
  EXPECT_EQ(parsed(members.snapshots), ordered_json::array({expected}));
}

TEST_F(AssetViewsTest, PlanStatusAndSourceFollowTheBinding) {
  // batchId and releaseTokenId are SQL text spliced into the insert, so "NULL" stores a real NULL
  // rather than a string.
  struct Case {
    const char* batchId;
    const char* releaseTokenId;
    const char* planStatus;
    const char* source;
    ordered_json batchName;
    ordered_json releaseToken;
  };
  // Traced through the cases, planStatus depends only on batch_id being set. collectionSource is
  // release-token whenever a token id is set, else batch-assignment when a batch id is set, else
  // direct-device. Case 4 points at batch 70 and token 90, which do not exist, and case 5 has
  // token 9 without a batch, so it is unplanned yet still sourced from the token.
  const Case cases[] = {
      {"7", "9", "planned-collected", "release-token", "春季采集", "tok-abc"},
      {"7", "NULL", "planned-collected", "batch-assignment", "春季采集", nullptr},
      {"NULL", "NULL", "unplanned-collected", "direct-device", nullptr, nullptr},
      // Rows that are gone leave their ids and null names.
      {"70", "90", "planned-collected", "release-token", nullptr, nullptr},
      {"NULL", "9", "unplanned-collected", "release-token", nullptr, "tok-abc"},
  };
  // Only batch 7 and token 9 exist, so ids 70 and 90 in the cases refer to nothing.
  exec(R"sql(
    INSERT INTO collection_batches (id, organization_id, batch_name, batch_code) VALUES (7, 1, '春季采集', 'B-7');
    INSERT INTO release_tokens (id, batch_id, token) VALUES (9, 7, 'tok-abc');
  )sql");
  std::int64_t assetId = 0;
  // A new asset per case limits each load to that case's single snapshot.
  for (const auto& c : cases) {
    ++assetId;
    exec("INSERT INTO assets (id, collection_count) VALUES (" + std::to_string(assetId) + ", 1);" +
         "INSERT INTO collection_snapshots (asset_id, batch_id, release_token_id, collected_at) VALUES (" +
         std::to_string(assetId) + ", " + c.batchId + ", " + c.releaseTokenId + ", '2024-05-01');");
    const auto snapshot = parsed(loadOne(assetId).latestSnapshot);
    // Placed after the load, so it labels the four expectations with the asset id but not a
    // failure inside loadOne.
    SCOPED_TRACE(assetId);
    EXPECT_EQ(snapshot["planStatus"], c.planStatus);
    EXPECT_EQ(snapshot["collectionSource"], c.source);
    EXPECT_EQ(snapshot["batchName"], c.batchName);
    EXPECT_EQ(snapshot["releaseToken"], c.releaseToken);
  }
}

TEST_F(AssetViewsTest, EmptyRawLayerFallsBackToThePayload) {
  struct Case {
    std::string rawLayerInsert;  // SQL value, or "" for no raw layer row
    std::string payload;
    ordered_json expectedRaw;
  };
  // The raw layer counts as empty when it is '{}' (also with surrounding spaces, as in case 2), an
  // empty string, or missing, and layers.raw then shows the snapshot's raw_payload. A non-empty
  // layer such as {"b":1} wins over the payload. The last case has nothing on either side and
  // yields an empty object.
  const Case cases[] = {
      {"'{}'", R"({"host":{"computerName":"PC"}})", {{"host", {{"computerName", "PC"}}}}},
      {"' {} '", R"({"a":1})", {{"a", 1}}},
      {"''", R"({"a":2})", {{"a", 2}}},
      {"", R"({"a":3})", {{"a", 3}}},
      {"'{\"b\":1}'", R"({"a":4})", {{"b", 1}}},
      {"'{}'", "{}", ordered_json::object()},
  };
  std::int64_t assetId = 0;
  for (const auto& c : cases) {
    ++assetId;
    const std::string id = std::to_string(assetId);
    // The snapshot id is set equal to the asset id so the optional layer insert can address it by
    // the same number.
    exec("INSERT INTO assets (id) VALUES (" + id + ");" +
         "INSERT INTO collection_snapshots (id, asset_id, raw_payload, collected_at) VALUES (" + id + ", " +
         id + ", '" + c.payload + "', '2024-05-01');");
    if (!c.rawLayerInsert.empty()) {
      exec("INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json) VALUES (" + id +
           ", 'raw', " + c.rawLayerInsert + ");");
    }
    const auto snapshot = parsed(loadOne(assetId).latestSnapshot);
    SCOPED_TRACE(assetId);
    EXPECT_EQ(snapshot["layers"]["raw"], c.expectedRaw);
    // Layers that were never written read as empty documents.
    EXPECT_EQ(snapshot["layers"]["normalized"], ordered_json::object());
    EXPECT_EQ(snapshot["layers"]["display"], ordered_json::object());
  }
}

TEST_F(AssetViewsTest, StoredTextThatIsNotJsonIsRenderedAsAString) {
  // Each text column the loader parses as JSON gets a value that fails to parse; the expectations
  // show that each one comes back as its original text inside a JSON string and the load itself
  // still succeeds.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1);
    INSERT INTO collection_snapshots (id, asset_id, capabilities_json, raw_payload, collected_at)
      VALUES (1, 1, 'inventory,diagnostics', '{"cut off', '2024-05-01');
    INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json)
      VALUES (1, 'normalized', '{"fields": [}');
    INSERT INTO hardware_components (asset_id, component_type, metadata_json) VALUES (1, 'disk', 'not json');
    INSERT INTO display_assets (asset_id, display_key, edid_raw_json) VALUES (1, 'k', '[1,2');
    INSERT INTO hardware_projections (asset_id, raw_summary) VALUES (1, 'plain text');
  )sql");
  const auto members = loadOne(1);
  const auto snapshot = parsed(members.latestSnapshot);
  // A comma list, not a JSON array, stays a single string.
  EXPECT_EQ(snapshot["capabilities"], "inventory,diagnostics");
  EXPECT_EQ(snapshot["rawSummary"], "{\"cut off");
  // No raw layer row exists here, so layers.raw falls back to raw_payload and carries the same
  // broken text as rawSummary.
  EXPECT_EQ(snapshot["layers"]["raw"], "{\"cut off");
  EXPECT_EQ(snapshot["layers"]["normalized"], "{\"fields\": [}");
  EXPECT_EQ(parsed(members.hardwareComponents)[0]["metadata"], "not json");
  EXPECT_EQ(parsed(members.displayAssets)[0]["raw"], "[1,2");
  EXPECT_EQ(parsed(members.hardwareProjection)["rawSummary"], "plain text");
}

TEST_F(AssetViewsTest, DetailListsSnapshotsNewestFirstAndSummaryOnlyTheLatest) {
  // Asset 1 has four snapshots, and ids 2 and 4 share the newest time; asset 2 has one. Change 2
  // of asset 1 has two items inserted out of id order.
  exec(R"sql(
    INSERT INTO assets (id, collection_count) VALUES (1, 3), (2, 1);
    INSERT INTO collection_snapshots (id, asset_id, manual_person_name, collected_at) VALUES
      (1, 1, NULL, '2024-05-02T08:00:00Z'),
      (2, 1, '张三', '2024-05-03T08:00:00Z'),
      (3, 1, NULL, '2024-05-01T08:00:00Z'),
      (4, 1, '  李四 ', '2024-05-03T08:00:00Z'),
      (5, 2, NULL, '2024-04-01T08:00:00Z');
    INSERT INTO asset_configuration_changes (id, asset_id, snapshot_id, previous_snapshot_id, collected_at,
      previous_collected_at, change_count, summary) VALUES
      (1, 1, 3, NULL, '2024-05-01T08:00:00Z', NULL, 0, '首次采集'),
      (2, 1, 1, 3, '2024-05-02T08:00:00Z', '2024-05-01T08:00:00Z', 2, '共 2 项变化'),
      (3, 2, 5, NULL, '2024-04-01T08:00:00Z', NULL, 0, '首次采集');
    INSERT INTO asset_configuration_change_items (id, change_id, field_key, field_group, field_name,
      previous_value, current_value, diff_type) VALUES
      (11, 2, '内存.总容量', '内存', '总容量', '8.0 GB', '16.0 GB', 'modified'),
      (10, 2, '内存条.内存2 品牌', '内存条', '内存2 品牌', '', 'Kingston', 'added');
  )sql");
  const auto detail = loadOne(1, true);
  std::vector<std::int64_t> order;
  for (const auto& s : parsed(detail.snapshots)) order.push_back(s["id"].get<std::int64_t>());
  // Newest collection first; of two collected at the same time the higher id.
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 2, 1, 3}));
  // The latest snapshot is the first list element, here id 4.
  EXPECT_EQ(parsed(detail.latestSnapshot), parsed(detail.snapshots)[0]);
  // The name comes from snapshot 4, the latest, with its surrounding spaces trimmed; snapshot 2's
  // name has the same time but loses on id.
  EXPECT_EQ(detail.manualPersonName, std::optional<std::string>("李四"));

  const auto changes = parsed(detail.configurationChanges);
  // Only asset 1's changes appear, newest first (change 2, then change 1); items within a change
  // run by ascending id, so 10 precedes 11 although 11 was inserted first.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], ordered_json::parse(R"({"id":2,"snapshotId":1,"previousSnapshotId":3,
    "collectedAt":"2024-05-02T08:00:00Z","previousCollectedAt":"2024-05-01T08:00:00Z","changeCount":2,
    "summary":"共 2 项变化","items":[
      {"id":10,"fieldKey":"内存条.内存2 品牌","fieldGroup":"内存条","fieldName":"内存2 品牌",
       "previousValue":"","currentValue":"Kingston","diffType":"added"},
      {"id":11,"fieldKey":"内存.总容量","fieldGroup":"内存","fieldName":"总容量",
       "previousValue":"8.0 GB","currentValue":"16.0 GB","diffType":"modified"}]})"));
  EXPECT_EQ(changes[1]["id"], 1);
  EXPECT_EQ(changes[1]["previousSnapshotId"], nullptr);
  // A change without item rows still carries an empty items array.
  EXPECT_EQ(changes[1]["items"], ordered_json::array());

  // Summary mode skips the snapshot list and the changes but still fills the latest snapshot and
  // the typed name; for asset 2 that is its single snapshot, which has no name.
  const auto summary = load({1, 2}, false);
  EXPECT_EQ(summary.at(1).snapshots, "[]");
  EXPECT_EQ(summary.at(1).configurationChanges, "[]");
  EXPECT_EQ(parsed(summary.at(1).latestSnapshot), parsed(detail.latestSnapshot));
  EXPECT_EQ(summary.at(1).manualPersonName, std::optional<std::string>("李四"));
  EXPECT_EQ(parsed(summary.at(2).latestSnapshot)["id"], 5);
  EXPECT_EQ(summary.at(2).manualPersonName, std::nullopt);
}

TEST_F(AssetViewsTest, AssetsWithoutCollectedDataGetTheDefaults) {
  // Asset 1 exists with nothing collected; 404 has no row at all.
  exec("INSERT INTO assets (id, computer_name) VALUES (1, 'manual');");
  const auto members = load({1, 1, 404}, true);
  ASSERT_EQ(members.size(), 2u);  // duplicates collapse; unknown ids still answer
  // Members holding one document default to the text null, list members to [], and the typed name
  // stays empty.
  for (const auto& [id, m] : members) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.abnormalFlags, "[]");
    EXPECT_EQ(m.fieldDictionary, "[]");
    EXPECT_EQ(m.hardwareProjection, "null");
    EXPECT_EQ(m.deviceEndpoints, "[]");
    EXPECT_EQ(m.latestSnapshot, "null");
    EXPECT_EQ(m.snapshots, "[]");
    EXPECT_EQ(m.configurationChanges, "[]");
    EXPECT_EQ(m.hardwareComponents, "[]");
    EXPECT_EQ(m.displayAssets, "[]");
    EXPECT_EQ(m.resultRows, "[]");
    EXPECT_EQ(m.manualPersonName, std::nullopt);
  }
  // An empty id list returns an empty map rather than an error.
  EXPECT_TRUE(load({}, true).empty());
}

// ---- components, displays, rows, dictionary, projection, endpoints ----

TEST_F(AssetViewsTest, ComponentsKeepLargeCapacitiesAndShowFiltering) {
  // Component 1's capacity is larger than 32 bits can hold, so it only survives if read as a
  // 64-bit integer. Component 2 is filtered, with a reason and an empty source, and component 3
  // belongs to asset 2.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO hardware_components (id, asset_id, snapshot_id, component_type, component_key, vendor, model,
      serial_number, capacity_bytes, speed_text, interface_type, physical_type, filtered, filter_reason,
      metadata_json, source, collected_at) VALUES
      (1, 1, 4, 'disk', 'abc', 'Samsung', '980 PRO', 'S1', 2000398934016, NULL, 'NVMe', 'SSD', 0, NULL,
       '{"sizeBytes":2000398934016}', 'collector', '2024-05-01T08:00:00Z'),
      (2, 1, 4, 'network_adapter', NULL, NULL, 'Hyper-V Adapter', NULL, NULL, NULL, NULL, NULL, 1, '虚拟网卡',
       '{}', '', '2024-05-01T08:00:00Z'),
      (3, 2, 5, 'cpu', 'x', 'Intel', 'i7', NULL, NULL, '4700 MHz', NULL, NULL, 0, NULL, '{}', 'manual', NULL);
  )sql");
  const auto components = parsed(loadOne(1).hardwareComponents);
  ASSERT_EQ(components.size(), 2u);
  // filtered 0 renders as false, metadata_json is parsed into an object and placed last, and null
  // columns such as speed_text stay null.
  EXPECT_EQ(components[0], ordered_json::parse(R"({"id":1,"snapshotId":4,"componentType":"disk",
    "componentKey":"abc","vendor":"Samsung","model":"980 PRO","serialNumber":"S1",
    "capacityBytes":2000398934016,"speedText":null,"interfaceType":"NVMe","physicalType":"SSD",
    "filtered":false,"filterReason":null,"source":"collector","collectedAt":"2024-05-01T08:00:00Z",
    "metadata":{"sizeBytes":2000398934016}})"));
  EXPECT_EQ(components[1]["filtered"], true);
  EXPECT_EQ(components[1]["filterReason"], "虚拟网卡");
  EXPECT_EQ(components[1]["source"], "collector");  // stored empty
  const auto other = parsed(loadOne(2).hardwareComponents);
  ASSERT_EQ(other.size(), 1u);
  // A stored source of manual is kept as is, unlike the empty one that was defaulted above.
  EXPECT_EQ(other[0]["source"], "manual");
}

TEST_F(AssetViewsTest, DisplaysShowTheConnectionFromTheirHost) {
  // Both displays sit on asset 1; the connection rows link host 1 to display 1 and host 2 to
  // display 2.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO display_assets (id, display_key, asset_id, vendor, model, serial_number, manufacture_week,
      manufacture_year, edid_hash, edid_raw_json, status) VALUES
      (1, 'key-1', 1, 'DEL', 'U2720Q', 'SN1', 12, 2023, 'hash1', '{"brand":"DEL"}', 'active'),
      (2, 'key-2', 1, 'AOC', NULL, NULL, NULL, NULL, NULL, '{}', 'active');
    INSERT INTO asset_connections (host_asset_id, connected_asset_id, connection_type, first_seen_at,
      last_seen_at) VALUES
      (1, 1, 'external-display', '2024-05-01T08:00:00Z', '2024-05-02T08:00:00Z'),
      (2, 2, 'external-display', '2024-05-01T08:00:00Z', '2024-05-01T08:00:00Z');
  )sql");
  // A connection counts only when its host is the display's own asset and it connects to that
  // display; display 1 matches and shows its type and times.
  const auto displays = parsed(loadOne(1).displayAssets);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], ordered_json::parse(R"({"id":1,"displayKey":"key-1","vendor":"DEL","model":"U2720Q",
    "serialNumber":"SN1","manufactureWeek":12,"manufactureYear":2023,"edidHash":"hash1","raw":{"brand":"DEL"},
    "status":"active","connection":{"type":"external-display","firstSeenAt":"2024-05-01T08:00:00Z",
    "lastSeenAt":"2024-05-02T08:00:00Z"}})"));
  // A connection held by another host is not this display's connection.
  EXPECT_EQ(displays[1]["connection"],
            ordered_json::parse(R"({"type":null,"firstSeenAt":null,"lastSeenAt":null})"));
  // Null display columns such as model stay null rather than becoming empty strings.
  EXPECT_EQ(displays[1]["model"], nullptr);
}

TEST_F(AssetViewsTest, FieldDictionaryListsOnlyKeysWithRowsOfTheAssetOnce) {
  // The dictionary has four keys. Asset 1's rows use three of them, one twice (rows 1 and 3), and
  // row 6 has no key; the CPU key is used only by asset 2.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO field_dictionary_entries (field_key, field_group, field_name, display_label, value_unit,
      value_type, field_source, collection_path, confidence_level, applicability_scope, sort_order) VALUES
      ('内存.总容量', '内存', '总容量', '总容量', 'GB', 'measurement', 'p', 'p', 'high', 'Windows 终端', 2),
      ('基础信息.设备名称', '基础信息', '设备名称', '设备名称', NULL, 'text', 'h', 'h', 'medium', 'Windows 终端', 1),
      ('CPU.型号', 'CPU', '型号', '型号', NULL, 'text', 'c', 'c', 'high', 'Windows 终端', 3),
      ('显卡.显卡1 型号', '显卡', '显卡1 型号', '显卡1 型号', NULL, 'text', 'g', 'g', 'high', 'Windows 终端', 2);
    INSERT INTO device_result_rows (id, asset_id, field_key, field_group, field_name, field_value, source,
      field_source, field_status, auto_collected, failure_reason_code, kernel_version, collected_at) VALUES
      (1, 1, '内存.总容量', '内存', '总容量', '16.0 GB', 'collector', 'p', 'collected', '是', NULL, '2.6.0',
       '2024-05-01T08:00:00Z'),
      (2, 1, '基础信息.设备名称', '基础信息', '设备名称', 'PC-1', 'collector', 'h', 'collected', '是', NULL, NULL,
       '2024-05-01T08:00:00Z'),
      (3, 1, '内存.总容量', '内存', '总容量', '未采集到', 'collector', 'p', 'not-collected', '是', 'E1', NULL,
       '2024-05-01T08:00:00Z'),
      (4, 1, '显卡.显卡1 型号', '显卡', '显卡1 型号', 'UHD', 'collector', 'g', 'collected', '是', NULL, NULL,
       '2024-05-01T08:00:00Z'),
      (5, 2, 'CPU.型号', 'CPU', '型号', 'i7', 'collector', 'c', 'collected', '是', NULL, NULL,
       '2024-05-01T08:00:00Z'),
      (6, 1, NULL, '其他', '备注', NULL, 'manual', NULL, 'collected', '否', NULL, NULL, '2024-05-01');
  )sql");
  const auto members = loadOne(1);
  std::vector<std::string> keys;
  // A key repeated across rows gives one entry, and a row without a key adds none.
  for (const auto& entry : parsed(members.fieldDictionary)) keys.push_back(entry["fieldKey"]);
  // By sort order, then group and name; the CPU key belongs to the other asset only.
  EXPECT_EQ(keys, (std::vector<std::string>{"基础信息.设备名称", "内存.总容量", "显卡.显卡1 型号"}));
  // Null dictionary columns are kept as nulls, and sortOrder stays a number.
  EXPECT_EQ(parsed(members.fieldDictionary)[1], ordered_json::parse(R"({"fieldKey":"内存.总容量",
    "fieldGroup":"内存","fieldName":"总容量","displayLabel":"总容量","valueUnit":"GB","valueType":"measurement",
    "fieldSource":"p","collectionPath":"p","confidenceLevel":"high","applicabilityScope":"Windows 终端",
    "sortOrder":2})"));

  // All five rows of asset 1 are listed in id order, the keyless row 6 last; asset 2's row is left
  // out.
  const auto rows = parsed(members.resultRows);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2], ordered_json::parse(R"({"id":3,"fieldKey":"内存.总容量","fieldGroup":"内存",
    "fieldName":"总容量","fieldValue":"未采集到","source":"collector","fieldSource":"p",
    "fieldStatus":"not-collected","autoCollected":"是","failureReasonCode":"E1","kernelVersion":null,
    "collectedAt":"2024-05-01T08:00:00Z"})"));
  EXPECT_EQ(rows[4]["fieldKey"], nullptr);
  EXPECT_EQ(rows[4]["fieldValue"], nullptr);
}

TEST_F(AssetViewsTest, ProjectionAndEndpointsOfEachAsset) {
  // Asset 1 has a projection and two endpoints; asset 2 has no projection and one endpoint with
  // only its key.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO hardware_projections (asset_id, operating_system, cpu, memory, disk, network, raw_summary,
      updated_at) VALUES (1, 'Windows 11 Pro 64-bit', 'i7', '16.0 GB', '1 块 / 512 GB', '10.0.0.2',
      '{"host":{}}', '2024-05-01 08:00:00');
    INSERT INTO device_endpoints (id, device_key, hostname, ip_address, asset_id, last_seen_at) VALUES
      (3, 'zazidarore-0123456789abcdef', 'PC-1', '10.0.0.2', 1, '2024-05-01T08:00:00Z'),
      (4, 'other', NULL, NULL, 2, NULL),
      (5, 'second', 'PC-1b', NULL, 1, NULL);
  )sql");
  // Summary mode still loads projections and endpoints.
  const auto members = load({1, 2}, false);
  // raw_summary text is parsed into an object, and updated_at is passed through in its stored
  // form.
  EXPECT_EQ(parsed(members.at(1).hardwareProjection),
            ordered_json::parse(R"({"operatingSystem":"Windows 11 Pro 64-bit","cpu":"i7","memory":"16.0 GB",
              "disk":"1 块 / 512 GB","network":"10.0.0.2","rawSummary":{"host":{}},
              "updatedAt":"2024-05-01 08:00:00"})"));
  EXPECT_EQ(members.at(2).hardwareProjection, "null");
  // Each endpoint shows only id, deviceKey, hostname and lastSeenAt; ip_address is stored but not
  // rendered.
  EXPECT_EQ(parsed(members.at(1).deviceEndpoints), ordered_json::parse(R"([
    {"id":3,"deviceKey":"zazidarore-0123456789abcdef","hostname":"PC-1","lastSeenAt":"2024-05-01T08:00:00Z"},
    {"id":5,"deviceKey":"second","hostname":"PC-1b","lastSeenAt":null}])"));
  EXPECT_EQ(parsed(members.at(2).deviceEndpoints),
            ordered_json::parse(R"([{"id":4,"deviceKey":"other","hostname":null,"lastSeenAt":null}])"));
}

// ---- abnormal flags ----

TEST_F(AssetViewsTest, AbnormalFlags) {
  // As the cases show, person-device-conflict marks a computer whose holder has at least two: an
  // asset counts when collection_count is above zero and it has no linked host, and the monitor
  // category is excluded while asset 2's category still counts. So person 10 has two computers and
  // person 20 only asset 3.
  exec(R"sql(
    INSERT INTO assets (id, assigned_person_id, collection_count, category_name, linked_host_asset_id) VALUES
      -- person 10 holds two collected computers
      (1, 10, 1, NULL, NULL),
      (2, 10, 3, '台式电脑', NULL),
      -- person 20: one computer, a collected monitor, a linked display and a manual asset
      (3, 20, 1, NULL, NULL),
      (4, 20, 1, '显示器', NULL),
      (5, 20, 1, NULL, 3),
      (6, 20, 0, NULL, NULL),
      -- no holder, typed name on the latest snapshot
      (7, NULL, 1, NULL, NULL),
      -- no holder, typed name only on an older snapshot
      (8, NULL, 2, NULL, NULL),
      -- holder set and a typed name
      (9, 30, 1, NULL, NULL),
      -- no holder, blank typed name
      (11, NULL, 1, NULL, NULL);
    INSERT INTO collection_snapshots (asset_id, manual_person_name, collected_at) VALUES
      (7, '王五', '2024-05-01'),
      (8, '赵六', '2024-04-01'),
      (8, NULL, '2024-05-01'),
      (9, '孙七', '2024-05-01'),
      (11, '   ', '2024-05-01');
  )sql");
  struct Case {
    std::int64_t assetId;
    const char* flags;
  };
  // manual-name-pending-review appears only on asset 7, which has no holder and a non-blank typed
  // name on its latest snapshot. Asset 8's name is on an older snapshot, asset 9 has a holder and
  // asset 11's name is only spaces.
  const Case cases[] = {
      {1, R"(["person-device-conflict"])"},
      {2, R"(["person-device-conflict"])"},
      {3, "[]"},
      // The monitor's holder has only one computer.
      {4, "[]"},
      {6, "[]"},
      {7, R"(["manual-name-pending-review"])"},
      {8, "[]"},
      {9, "[]"},
      {11, "[]"},
  };
  // The same flags are expected in summary and in detail mode.
  for (bool detail : {false, true}) {
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) ids.push_back(c.assetId);
    const auto members = load(ids, detail);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "asset " << c.assetId << (detail ? " detail" : " summary"));
      EXPECT_EQ(parsed(members.at(c.assetId).abnormalFlags), ordered_json::parse(c.flags));
    }
  }
  // The flag follows the holder's current computers.
  exec("UPDATE assets SET assigned_person_id = NULL WHERE id = 2;");
  // With asset 2 unassigned, person 10 keeps one computer and asset 1's flag is gone on the next
  // load.
  EXPECT_EQ(parsed(loadOne(1).abnormalFlags), ordered_json::array());
}

// ---- bounded reads ----

TEST_F(AssetViewsTest, NumberOfStatementsDoesNotGrowWithTheNumberOfAssets) {
  // 300 fully collected assets: snapshots with layers, rows, components, displays, endpoints, changes.
  exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO assets (id, assigned_person_id, collection_count) SELECT i, i % 7, 1 FROM n;
    INSERT INTO collection_snapshots (id, asset_id, manual_person_name, collected_at)
      SELECT id * 2, id, 'x', '2024-05-01' FROM assets UNION ALL SELECT id * 2 + 1, id, NULL, '2024-05-02' FROM assets;
    INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json)
      SELECT id, 'raw', '{"a":1}' FROM collection_snapshots;
    INSERT INTO field_dictionary_entries (field_key, field_group, field_name, display_label)
      VALUES ('g.a', 'g', 'a', 'a'), ('g.b', 'g', 'b', 'b');
    INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name)
      SELECT id, 'g.a', 'g', 'a' FROM assets UNION ALL SELECT id, 'g.b', 'g', 'b' FROM assets;
    INSERT INTO hardware_components (asset_id, component_type) SELECT id, 'cpu' FROM assets;
    INSERT INTO display_assets (id, asset_id, display_key) SELECT id, id, 'k' FROM assets;
    INSERT INTO asset_connections (host_asset_id, connected_asset_id, connection_type)
      SELECT id, id, 'external-display' FROM assets;
    INSERT INTO device_endpoints (asset_id, device_key) SELECT id, 'k' || id FROM assets;
    INSERT INTO hardware_projections (asset_id, cpu) SELECT id, 'cpu' FROM assets;
    INSERT INTO asset_configuration_changes (asset_id, snapshot_id, summary) SELECT id, id * 2 + 1, 's' FROM assets;
    INSERT INTO asset_configuration_change_items (change_id, field_group, field_name)
      SELECT id, 'g', 'a' FROM asset_configuration_changes;
  )sql");
  // Each asset i has holder i % 7, so every holder has dozens of computers and the conflict check
  // has work to do. Each asset has two snapshots, 2i and 2i+1 with 2i+1 collected later, and its
  // change refers to 2i+1.
  std::vector<std::int64_t> all;
  for (std::int64_t id = 1; id <= 300; ++id) all.push_back(id);
  for (bool detail : {false, true}) {
    SCOPED_TRACE(detail ? "detail" : "summary");
    // Loading one asset gives the baseline. The 300-asset load must start exactly as many
    // statements, so each read covers the whole id set instead of running once per asset.
    const int one = statementsFor({42}, detail);
    // A zero count would mean the hook saw nothing, and the equality below would then prove
    // nothing.
    EXPECT_GT(one, 0);
    EXPECT_EQ(statementsFor(all, detail), one);
  }
  // The loaded data is complete for every asset, not only for the first ones.
  const auto members = load(all, true);
  // First, middle and last ids are checked, so data cut off after some number of assets would show
  // up.
  for (std::int64_t id : {1, 150, 300}) {
    SCOPED_TRACE(id);
    // Each asset should have two snapshots, two rows, two dictionary keys, one change item and a
    // matched display connection.
    EXPECT_EQ(parsed(members.at(id).snapshots).size(), 2u);
    EXPECT_EQ(parsed(members.at(id).resultRows).size(), 2u);
    EXPECT_EQ(parsed(members.at(id).fieldDictionary).size(), 2u);
    EXPECT_EQ(parsed(members.at(id).configurationChanges)[0]["items"].size(), 1u);
    EXPECT_EQ(parsed(members.at(id).displayAssets)[0]["connection"]["type"], "external-display");
  }
}

// ---- writers ----

TEST_F(AssetViewsTest, ReplaceHardwareProjectionLeavesOneProjection) {
  // Asset 2's projection is the control row that must survive the writes for asset 1.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO hardware_projections (asset_id, cpu) VALUES (2, 'other');
  )sql");
  // The second input leaves memory, disk, network and the raw summary as empty strings, and the
  // expected result shows them stored as null.
  const collected::HardwareProjectionInput inputs[] = {
      {"Windows 10 Pro", "i5", "8.0 GB", "1 块 / 256 GB", "10.0.0.1", R"({"form":1})"},
      {"Windows 11 Pro", "i7", "", "", "", ""},
  };
  for (const auto& input : inputs) {
    // Each write takes its own guard, as a caller outside the test would.
    storage::DbGuard guard;
    std::string error;
    ASSERT_TRUE(collected::replaceHardwareProjection(guard.db(), 1, input, error)) << error;
  }
  // Two writes leave one row, so the second replaced the first instead of adding to it.
  EXPECT_EQ(storage_test::queryInt("SELECT COUNT(*) FROM hardware_projections WHERE asset_id = 1"), 1);
  auto projection = parsed(loadOne(1).hardwareProjection);
  // updatedAt is not part of the input and is dropped before comparing.
  projection.erase("updatedAt");
  EXPECT_EQ(projection, ordered_json::parse(R"({"operatingSystem":"Windows 11 Pro","cpu":"i7","memory":null,
    "disk":null,"network":null,"rawSummary":null})"));
  EXPECT_EQ(parsed(loadOne(2).hardwareProjection)["cpu"], "other");
}

TEST_F(AssetViewsTest, ReplaceResultRowsKeepsOnlyTheNewRowsAndUpsertsTheDictionary) {
  // Asset 2's row, written directly, must survive both writes for asset 1.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1), (2);
    INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name, field_value)
      VALUES (2, 'x.y', 'x', 'y', 'kept');
  )sql");
  using Row = collected::ResultRowInput;
  // The first write's rows exist only to be replaced by the second.
  const std::vector<Row> first = {
      Row{.fieldGroup = "基础信息", .fieldName = "设备名称", .fieldValue = "PC-1"},
      Row{.fieldGroup = "内存", .fieldName = "总容量", .fieldValue = "8.0 GB"},
  };
  // Of five inputs, the one with a blank group and the one with an empty field name are dropped.
  // The memory row's group and value carry spaces to be trimmed, the operating-system row has no
  // value, and the custom.note row brings its own key and an unsupported status.
  const std::vector<Row> second = {
      Row{.fieldGroup = " ", .fieldName = "无分组", .fieldValue = "skipped"},
      Row{.fieldGroup = " 内存 ",
          .fieldName = "总容量",
          .fieldValue = " 16.0 GB ",
          .source = "collector",
          .fieldSource = "payload.ramInfo",
          .kernelVersion = "2.6.0",
          .collectedAt = "2024-05-01T08:00:00Z"},
      Row{.fieldGroup = "操作系统", .fieldName = "系统"},
      Row{.fieldKey = "custom.note",
          .fieldGroup = "其他",
          .fieldName = "备注",
          .fieldStatus = "unsupported",
          .failureReasonCode = "E9"},
      Row{.fieldGroup = "显示器", .fieldName = ""},
  };
  for (const auto* rows : {&first, &second}) {
    storage::DbGuard guard;
    std::string error;
    ASSERT_TRUE(collected::replaceResultRows(guard.db(), 1, *rows, error)) << error;
  }

  const auto members = loadOne(1);
  auto rows = parsed(members.resultRows);
  // Five inputs minus the two dropped give three rows, and nothing of the first write remains.
  ASSERT_EQ(rows.size(), 3u);
  for (auto& row : rows) {
    // Ids come from the database and are removed before comparing.
    row.erase("id");
  }
  // The key is built as group, a dot, then name, from the trimmed group; fieldStatus was not set
  // in the input and defaults to collected.
  EXPECT_EQ(rows[0],
            ordered_json::parse(R"({"fieldKey":"内存.总容量","fieldGroup":"内存","fieldName":"总容量",
    "fieldValue":"16.0 GB","source":"collector","fieldSource":"payload.ramInfo","fieldStatus":"collected",
    "autoCollected":"是","failureReasonCode":null,"kernelVersion":"2.6.0","collectedAt":"2024-05-01T08:00:00Z"})"));
  // Typed rows: a missing value is stored as not collected; the form is their source.
  EXPECT_EQ(rows[1]["fieldKey"], "操作系统.系统");
  // A missing value is stored as the fixed not-collected placeholder text.
  EXPECT_EQ(rows[1]["fieldValue"], "未采集到");
  EXPECT_EQ(rows[1]["fieldStatus"], "not-collected");
  EXPECT_EQ(rows[1]["source"], "manual");
  EXPECT_EQ(rows[1]["fieldSource"], "manual");
  EXPECT_EQ(rows[1]["autoCollected"], "否");
  // collectedAt is filled even though the input had none; only its presence is checked, since its
  // value varies.
  EXPECT_FALSE(rows[1]["collectedAt"].get<std::string>().empty());
  // A given fieldKey is kept as is, not rebuilt from group and name, and an unsupported row
  // without a value gets its own placeholder text.
  EXPECT_EQ(rows[2]["fieldKey"], "custom.note");
  EXPECT_EQ(rows[2]["fieldValue"], "设备无此字段");
  EXPECT_EQ(rows[2]["fieldStatus"], "unsupported");
  EXPECT_EQ(rows[2]["failureReasonCode"], "E9");

  // Entries follow the latest write's order and values; the replaced row's entry stays for other assets.
  const auto dictionary = parsed(members.fieldDictionary);
  // Sort orders count the kept rows from 1: the memory key is 1 even though a dropped input came
  // before it, the operating-system key is 2 and custom.note is 3.
  ASSERT_EQ(dictionary.size(), 3u);
  // This known key gets fuller metadata than the input carried, such as the unit, value type and a
  // four-part collection path, rather than the row's single fieldSource.
  EXPECT_EQ(dictionary[0], ordered_json::parse(R"({"fieldKey":"内存.总容量","fieldGroup":"内存",
    "fieldName":"总容量","displayLabel":"总容量","valueUnit":"GB","valueType":"measurement",
    "fieldSource":"payload.ramInfo|payload.ramInfo.modules[]|payload.hardware.memory|payload.hardware.memoryModules[]",
    "collectionPath":"payload.ramInfo|payload.ramInfo.modules[]|payload.hardware.memory|payload.hardware.memoryModules[]",
    "confidenceLevel":"high","applicabilityScope":"Windows 终端","sortOrder":1})"));
  EXPECT_EQ(dictionary[1]["fieldKey"], "操作系统.系统");
  // A key without such metadata gets confidence medium.
  EXPECT_EQ(dictionary[1]["confidenceLevel"], "medium");
  EXPECT_EQ(dictionary[1]["sortOrder"], 2);
  EXPECT_EQ(dictionary[2]["fieldKey"], "custom.note");
  // custom.note's collectionPath reads collector, although its row set no source.
  EXPECT_EQ(dictionary[2]["collectionPath"], "collector");
  // The table holds four entries: the three above plus the device-name key from the first write,
  // which stays stored though asset 1 no longer uses it.
  EXPECT_EQ(storage_test::queryInt("SELECT COUNT(*) FROM field_dictionary_entries"), 4);
  // Asset 2's row is untouched by either write.
  EXPECT_EQ(storage_test::queryTexts("SELECT field_value FROM device_result_rows WHERE asset_id = 2"),
            std::vector<std::string>{"kept"});
}

TEST_F(AssetViewsTest, WritersReportTheDatabaseMessage) {
  // Each trigger aborts every insert into its table with a fixed message, so a writer fails as
  // soon as it inserts there.
  exec(R"sql(
    INSERT INTO assets (id) VALUES (1);
    CREATE TRIGGER no_dictionary BEFORE INSERT ON field_dictionary_entries BEGIN SELECT RAISE(ABORT, '字典只读'); END;
    CREATE TRIGGER no_projection BEFORE INSERT ON hardware_projections BEGIN SELECT RAISE(ABORT, '摘要只读'); END;
  )sql");
  storage::DbGuard guard;
  std::string error;
  // The failure comes from the dictionary write made in the same call, and the writer returns
  // false with the trigger's message as the error.
  EXPECT_FALSE(collected::replaceResultRows(
      guard.db(), 1,
      {collected::ResultRowInput{.fieldGroup = "主板", .fieldName = "品牌", .fieldValue = "X"}}, error));
  EXPECT_EQ(error, "字典只读");
  // Cleared so that the next check sees only the projection writer's message.
  error.clear();
  // The designated initializer sets only cpu and leaves the other inputs at their defaults.
  EXPECT_FALSE(collected::replaceHardwareProjection(guard.db(), 1, {.cpu = "i7"}, error));
  EXPECT_EQ(error, "摘要只读");
}

}  // namespace
