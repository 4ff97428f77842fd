// The data repair tools against the real server: derived data that was lost or damaged comes back as the
// ingestion and the directory wrote it, a second run changes nothing, and a repair that fails is reported on
// its own while the others still run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"

namespace {

using orgtest::Json;
using testsupport::HeaderList;

Json fixture(const std::string& name) {
  return collection_test::reportFixture(name);
}

class RepairTest : public orgtest::OrgE2e {
 protected:
  void upload(const Json& report) {
    const auto r = server().newClient().post("/api/collector/report", report.dump(),
                                             HeaderList{"x-shared-secret: " + sharedSecret()});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Two devices, one of them reporting twice with a changed memory module; a small directory.
  void fill() {
    const auto companyId = company("总部");
    const auto departmentId = department(companyId, "信息部");
    person(companyId, departmentId, "张三");
    Json desktop = fixture("desktop");
    upload(desktop);
    desktop["collectedAt"] = "2025-03-19T02:15:40Z";
    desktop["payload"]["ramInfo"]["modules"][0]["serialNumber"] = "SWAPPED-0001";
    upload(desktop);
    upload(fixture("laptop"));
  }

  Json run(int expectedStatus = 200) {
    const auto r = client().post("/api/repair/run", "{}");
    EXPECT_EQ(r.status, expectedStatus) << r.body;
    return r.json();
  }

  // What the repairs rebuild, in a form that compares across a rebuild (ids of change rows may change;
  // dictionary places are checked on their own).
  std::vector<std::string> derivedState() {
    std::vector<std::string> state;
    const char* queries[] = {
        "SELECT id || '|' || field_key FROM device_result_rows ORDER BY id",
        "SELECT field_key || '|' || field_group || '|' || field_name || '|' || display_label || '|' || "
        "COALESCE(value_unit, '') || '|' || value_type FROM field_dictionary_entries "
        "ORDER BY field_key",
        "SELECT c.snapshot_id || '|' || COALESCE(c.previous_snapshot_id, '') || '|' || c.change_count || '|' "
        "|| "
        "c.summary FROM asset_configuration_changes c ORDER BY c.snapshot_id",
        "SELECT c.snapshot_id || '|' || i.field_key || '|' || i.diff_type || '|' || i.previous_value || '|' "
        "|| "
        "i.current_value FROM asset_configuration_change_items i JOIN asset_configuration_changes c ON "
        "c.id = i.change_id ORDER BY c.snapshot_id, i.field_key",
        "SELECT snapshot_id || '|' || layer_type || '|' || length(payload_json) || '|' || schema_version "
        "FROM collection_snapshot_layers ORDER BY snapshot_id, layer_type",
        // A rebuilt entry is a plain creation entry, whatever the lost one said.
        "SELECT entity_type || '|' || entity_id FROM organization_operation_logs ORDER BY entity_type, "
        "entity_id",
    };
    for (const char* sql : queries) {
      for (const auto& row : query(sql)) state.push_back(row.empty() ? "" : row[0]);
      state.emplace_back("--");
    }
    return state;
  }
};

// The lines only one side has, for a readable failure.
std::string differences(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  std::multiset<std::string> extra(actual.begin(), actual.end());
  std::multiset<std::string> missing;
  for (const auto& line : expected) {
    const auto it = extra.find(line);
    if (it == extra.end()) {
      missing.insert(line);
    } else {
      extra.erase(it);
    }
  }
  std::string out;
  for (const auto& line : extra) out += "+ " + line + "\n";
  for (const auto& line : missing) out += "- " + line + "\n";
  return out;
}

std::vector<std::string> details(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& entry : reply["data"]) {
    out.push_back(entry["task"].get<std::string>() + " " +
                  (entry["success"].get<bool>() ? "ok " : "failed ") + entry["detail"].get<std::string>());
  }
  return out;
}

TEST_F(RepairTest, ListsTheRepairsAndMaintenanceActionsInOrder) {
  const auto r = client().get("/api/repair/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"].dump(),
            R"([{"task":"field-dictionary","description":"重建字段字典与 field_key"},)"
            R"({"task":"configuration-history","description":"重算资产快照差异与摘要"},)"
            R"({"task":"snapshot-layers","description":"补齐 raw/normalized/display 快照层"},)"
            R"({"task":"organization-logs","description":"回填组织操作日志"},)"
            R"({"task":"compact-storage","description":"按保留天数压缩快照分层与采集报文"},)"
            R"({"task":"vacuum","description":"整理数据库文件并释放空闲页（耗时较长，期间暂停写入）"}])");
  for (const auto& [method, path] : {std::pair{"GET", "/api/repair/tasks"}, {"POST", "/api/repair/run"}}) {
    auto anonymous = server().newClient();
    const auto refused = std::string(method) == "GET" ? anonymous.get(path) : anonymous.post(path, "{}");
    EXPECT_EQ(refused.status, 401) << path;
  }
}

TEST_F(RepairTest, OnAnEmptyDatabaseEveryCountIsZero) {
  const Json reply = run();
  EXPECT_EQ(details(reply),
            (std::vector<std::string>{
                "field-dictionary ok 字段字典条目数：0", "configuration-history ok 配置差异记录数：0",
                "snapshot-layers ok 处理快照数：0", "organization-logs ok 组织日志条数：0"}));
  EXPECT_EQ(orgtest::keysOf(reply), (std::vector<std::string>{"success", "data"}));
  EXPECT_EQ(
      one("SELECT action || '|' || entity_type || '|' || entity_name || '|' || affected_count || '|' || "
          "detail FROM audit_operation_logs WHERE domain = 'maintenance'"),
      "执行数据修复工具|repair-run|all|4|执行字段字典、配置差异、快照层和组织日志修复");
}

TEST_F(RepairTest, DamagedDerivedDataComesBackAsWrittenAndASecondRunChangesNothing) {
  fill();
  if (HasFatalFailure()) return;
  const auto intact = derivedState();
  ASSERT_EQ(one("SELECT COUNT(*) FROM collection_snapshots"), "3");
  const std::string entries = one("SELECT COUNT(*) FROM field_dictionary_entries");
  const auto places = [this](const std::string& where) {
    return one(
        "SELECT COUNT(*) || ':' || group_concat(field_key || '=' || sort_order, ',') FROM (SELECT * FROM "
        "field_dictionary_entries WHERE " +
        where + " ORDER BY field_key)");
  };
  // The damage below deletes the entries of even rowid.
  const std::string survivorPlaces = places("rowid % 2 = 1");
  const std::string lastPlace = one("SELECT MAX(sort_order) FROM field_dictionary_entries");

  exec(
      "UPDATE device_result_rows SET field_key = '' WHERE id % 3 = 0;"
      "UPDATE device_result_rows SET field_key = 'wrong.key' WHERE id % 3 = 1;"
      "DELETE FROM field_dictionary_entries WHERE rowid % 2 = 0;"
      "DELETE FROM asset_configuration_change_items;"
      "DELETE FROM asset_configuration_changes WHERE snapshot_id = (SELECT MIN(id) FROM "
      "collection_snapshots);"
      "UPDATE asset_configuration_changes SET summary = 'damaged';"
      "DELETE FROM collection_snapshot_layers WHERE layer_type = 'normalized';"
      "DELETE FROM collection_snapshot_layers WHERE layer_type = 'raw' AND snapshot_id = 2;"
      "DELETE FROM organization_operation_logs WHERE entity_type = 'person';");

  const Json first = run();
  const std::vector<std::string> expected = {
      "field-dictionary ok 字段字典条目数：" + entries, "configuration-history ok 配置差异记录数：3",
      "snapshot-layers ok 处理快照数：3", "organization-logs ok 组织日志条数：3"};
  EXPECT_EQ(details(first), expected);

  // Lost normalized layers come back empty (the history was rebuilt from the raw payloads instead); the
  // rest is as the ingestion and the directory wrote it.
  const auto withoutNormalized = [](std::vector<std::string> state) {
    for (auto& line : state) {
      if (line.find("|normalized|") != std::string::npos) line = "normalized";
    }
    return state;
  };
  EXPECT_EQ(differences(withoutNormalized(derivedState()), withoutNormalized(intact)), "");
  // Entries that survived keep their places; recreated ones come after the last place there was.
  EXPECT_EQ(places("sort_order <= " + lastPlace), survivorPlaces);
  EXPECT_EQ(std::stol(one("SELECT COUNT(*) FROM field_dictionary_entries WHERE sort_order > " + lastPlace)) +
                std::stol(survivorPlaces.substr(0, survivorPlaces.find(':'))),
            std::stol(entries));
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshot_layers WHERE layer_type = 'normalized' AND "
                "payload_json = '{}'"),
            "3");

  const auto afterFirst = derivedState();
  EXPECT_EQ(details(run()), expected);
  EXPECT_EQ(derivedState(), afterFirst);
}

TEST_F(RepairTest, AFailedRepairIsReportedAloneAndKeepsItsData) {
  fill();
  if (HasFatalFailure()) return;
  const std::string changes = one("SELECT COUNT(*) FROM asset_configuration_changes");
  // A trigger that refuses the rebuild's writes, as a damaged file might.
  exec(
      "CREATE TRIGGER refuse_change BEFORE INSERT ON asset_configuration_changes "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const Json reply = run(500);
  EXPECT_EQ(orgtest::keysOf(reply), (std::vector<std::string>{"success", "data", "message"}));
  EXPECT_EQ(reply["message"], "执行数据修复工具失败");
  const auto lines = details(reply);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "configuration-history failed 重算资产配置差异失败");
  EXPECT_EQ(lines[0].rfind("field-dictionary ok", 0), 0u);
  EXPECT_EQ(lines[2], "snapshot-layers ok 处理快照数：3");
  EXPECT_EQ(lines[3].rfind("organization-logs ok", 0), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM asset_configuration_changes"), changes) << "the old history stays";
  EXPECT_EQ(one("SELECT COUNT(*) FROM audit_operation_logs WHERE domain = 'maintenance'"), "0");
}

}  // namespace
