// The sample organisation against the real server: it loads once, in one piece, and looks like collected
// data; clearing it removes exactly what it added while real data stays byte for byte; a load that fails
// half-way leaves nothing; and the wipe of all business data needs the administrator's credentials and
// restarts the row ids.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"
#include "maintenance/demo_data_sample.h"
#include "support/files.h"
#include "support/telemetry_receiver.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using testsupport::HeaderList;
using testsupport::HttpResult;

constexpr const char* kStatusPath = "/api/settings/demo-data";
constexpr const char* kLoadPath = "/api/settings/demo-data/load";
constexpr const char* kClearPath = "/api/settings/demo-data/clear";
constexpr const char* kClearAllPath = "/api/settings/demo-data/clear-all";

// Every table's rows as text, per table; sqlite_sequence and the start-up checkpoints (positions in tables,
// not data) are left out.
using Dump = std::map<std::string, std::multiset<std::string>>;

class DemoDataTest : public orgtest::OrgE2e {
 protected:
  HttpResult load() { return client().post(kLoadPath, ""); }
  HttpResult clear() { return client().post(kClearPath, ""); }
  HttpResult clearAll(const Json& body) { return client().post(kClearAllPath, body.dump()); }

  Json status() {
    const auto r = client().get(kStatusPath);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }

  static Json counts(std::int64_t companies, std::int64_t departments, std::int64_t people,
                     std::int64_t assets) {
    return Json{
        {"companies", companies}, {"departments", departments}, {"people", people}, {"assets", assets}};
  }

  Dump dump() {
    Dump tables;
    for (const auto& row : query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                 "'sqlite_%' ORDER BY name")) {
      const std::string& table = row[0];
      const std::string where =
          table == "zazidarore_runtime_meta" ? " WHERE key NOT LIKE 'startup.checked%'" : "";
      auto& rows = tables[table];
      for (const auto& values : query("SELECT * FROM " + table + where)) {
        std::string text;
        for (const auto& value : values) text += value + "\x1f";
        rows.insert(text);
      }
    }
    return tables;
  }

  // Real data of every kind the sample's clear looks at: companies, departments and people, a hand-entered
  // asset, a batch with its plan items and release tokens, and a collector report uploaded through the public
  // route with one of those tokens (so endpoint, snapshot, layers, result rows, dictionary entries,
  // components, displays and a monitor asset exist). Returns the collected asset's id.
  std::int64_t fillRealData() {
    const auto companyId = company("真实集团");
    const auto departmentId = department(companyId, "信息部");
    const auto personId = person(companyId, departmentId, "张真");
    person(companyId, departmentId, "李实");
    create("/api/assets", Json{{"computerName", "HAND-PC-01"}, {"personId", personId}, {"cpu", "Corvex C3"}});

    const auto batch = client().post("/api/collection/batches",
                                     Json{{"organizationId", companyId}, {"batchName", "年度盘点"}}.dump());
    EXPECT_EQ(batch.status, 201) << batch.body;
    const std::string tokens = "/api/collection/batches/" +
                               std::to_string(batch.json()["data"]["id"].get<std::int64_t>()) +
                               "/release-tokens";
    const auto issued = client().post(tokens, "");
    EXPECT_EQ(issued.status, 201) << issued.body;
    const std::string token = issued.json()["data"][0]["token"];
    const auto handshake = server().newClient().post("/api/public/release/" + token + "/handshake", "");
    EXPECT_EQ(handshake.status, 200) << handshake.body;
    const std::string access = handshake.json()["data"]["collectorAccessToken"];
    const auto uploaded = server().newClient().post("/api/public/collector/report",
                                                    collection_test::reportFixture("desktop").dump(),
                                                    HeaderList{"authorization: Bearer " + access});
    EXPECT_EQ(uploaded.status, 201) << uploaded.body;
    return uploaded.status == 201 ? uploaded.json()["data"]["assetId"].get<std::int64_t>() : 0;
  }

  std::string count(const std::string& sql) { return one("SELECT COUNT(*) FROM " + sql); }
};

// The rows one dump has and the other lacks, per table, for a readable failure.
std::string differences(const Dump& before, const Dump& after) {
  std::string text;
  std::set<std::string> tables;
  for (const auto& [table, rows] : before) tables.insert(table);
  for (const auto& [table, rows] : after) tables.insert(table);
  for (const auto& table : tables) {
    const auto b = before.count(table) ? before.at(table) : std::multiset<std::string>{};
    const auto a = after.count(table) ? after.at(table) : std::multiset<std::string>{};
    for (const auto& row : b) {
      if (!a.count(row)) text += table + " lost: " + row + "\n";
    }
    for (const auto& row : a) {
      if (!b.count(row)) text += table + " gained: " + row + "\n";
    }
  }
  return text;
}

// The key paths of a JSON value (array elements by their first one), to compare the shape of two replies.
// What a device sent as it is (the raw payload and its copies) differs from device to device.
void shapeOf(const Json& value, const std::string& path, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      out.insert(path + "." + it.key());
      if (it.key() != "raw" && it.key() != "rawSummary") shapeOf(it.value(), path + "." + it.key(), out);
    }
  } else if (value.is_array() && !value.empty()) {
    shapeOf(value[0], path + "[]", out);
  }
}

TEST_F(DemoDataTest, LoadsOnceAndLooksCollected) {
  const Json before = status();
  EXPECT_EQ(before, Json({{"hasDemoData", false},
                          {"demoCounts", counts(0, 0, 0, 0)},
                          {"businessCounts", counts(0, 0, 0, 0)}}));
  const std::int64_t realAsset = fillRealData();
  ASSERT_GT(realAsset, 0);
  // The uploaded desktop reports two monitors, which are assets too.
  ASSERT_EQ(status()["businessCounts"], counts(1, 1, 2, 4));

  const auto loaded = load();
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  // Desktops and the industrial terminals report one monitor, workstations two: 15 monitor assets.
  const Json expected = {{"hasDemoData", true},
                         {"demoCounts", counts(4, 10, 24, 24)},
                         {"businessCounts", counts(5, 11, 26, 4 + 24 + 15)}};
  EXPECT_EQ(loaded.json()["data"], expected);
  EXPECT_EQ(status(), expected);

  // A second load is refused and changes nothing.
  const Dump loadedOnce = dump();
  expectRefused(load(), 409, "演示数据已经加载，如需重置请先清理演示数据", "second load");
  EXPECT_EQ(differences(loadedOnce, dump()), "");

  // The collected state comes from the ingestion, with the sample's collector versions.
  const std::string demoAssets =
      "(SELECT entity_id FROM demo_data_registry WHERE entity_type = 'asset' AND batch_key = "
      "'zazidarore-system-demo')";
  EXPECT_EQ(count("assets WHERE id IN " + demoAssets +
                  " AND collection_count = 1 AND last_collected_at IS NOT NULL AND asset_no LIKE 'IT-2026-%' "
                  "AND serial_number LIKE '%-SN-%' AND supplier_name = 'vadiruraz' AND status = 'assigned'"),
            "24");
  EXPECT_EQ(
      count("device_endpoints WHERE asset_id IN " + demoAssets +
            " AND device_key LIKE 'device-%' AND ip_address LIKE '10.20.%' AND last_seen_at IS NOT NULL"),
      "24");
  EXPECT_EQ(count("collection_snapshots WHERE asset_id IN " + demoAssets +
                  " AND collector_version = '2026.05.1' AND runtime_version = '2.6.0' AND rules_version = "
                  "'2026.05-R1' AND capabilities_json = "
                  "'[\"inventory\",\"snapshot-layers\",\"online-registration\",\"diagnostics-export\"]' AND "
                  "json_extract(raw_payload, '$.source') = 'demo-collector' AND person_id IS NOT NULL"),
            "24");
  EXPECT_EQ(count("collection_snapshot_layers WHERE snapshot_id IN (SELECT id FROM collection_snapshots "
                  "WHERE asset_id IN " +
                  demoAssets + ")"),
            "72");
  EXPECT_EQ(count("hardware_projections WHERE asset_id IN " + demoAssets), "24");
  EXPECT_EQ(count("asset_configuration_changes WHERE asset_id IN " + demoAssets), "24");
  EXPECT_EQ(count("(SELECT DISTINCT asset_id FROM device_result_rows WHERE asset_id IN " + demoAssets + ")"),
            "24");
  // Each demo asset is held by the person its registry row pairs it with: the asset number follows the
  // employee number.
  EXPECT_EQ(
      one("SELECT a.asset_no || '|' || p.employee_no || '|' || a.assigned_person_name FROM assets a JOIN "
          "people p ON p.id = a.assigned_person_id WHERE a.asset_no = 'IT-2026-0024'"),
      "IT-2026-0024|924|董欣然");

  // The asset detail of a sample desktop has the shape of the real, uploaded desktop's.
  const auto detail = [&](const std::string& id) {
    const auto r = client().get("/api/assets/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> shape;
    shapeOf(r.json()["data"], "", shape);
    return shape;
  };
  const std::string demoDesktop =
      one("SELECT id FROM assets WHERE asset_no = '" + maintenance::demo::sampleAsset(2).assetNo + "'");
  const auto demoShape = detail(demoDesktop);
  const auto realShape = detail(std::to_string(realAsset));
  std::string onlyOne;
  for (const auto& key : demoShape) {
    if (!realShape.count(key)) onlyOne += "demo only: " + key + "\n";
  }
  for (const auto& key : realShape) {
    if (!demoShape.count(key)) onlyOne += "real only: " + key + "\n";
  }
  EXPECT_EQ(onlyOne, "");

  const auto audit = query(
      "SELECT domain, action, entity_type, entity_name, source, operator_name, detail FROM "
      "audit_operation_logs "
      "WHERE action = '创建演示数据'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0], (std::vector<std::string>{
                          "settings", "创建演示数据", "demo-data", "ZazidArore DEMO", "manual", "admin",
                          "加载 4 个组织、10 个部门、24 个员工、24 个资产的演示数据集"}));
}

TEST_F(DemoDataTest, ClearRemovesExactlyTheSample) {
  ASSERT_GT(fillRealData(), 0);
  const Dump before = dump();
  const std::string lastAuditId = one("SELECT MAX(id) FROM audit_operation_logs");

  ASSERT_EQ(load().status, 201);
  // What an administrator does with the sample afterwards goes with it: a changed person (with its log
  // entries) and a batch of a sample company (with its plan items).
  const std::string demoPerson = one("SELECT id FROM people WHERE employee_no = '905'");
  const auto edited = client().put(
      "/api/org/people/" + demoPerson,
      Json{{"name", "赵明哲"},
           {"primaryDepartmentId",
            std::stoll(one("SELECT primary_department_id FROM people WHERE id = " + demoPerson))},
           {"mobile", "13900000099"}}
          .dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  const auto batch = client().post(
      "/api/collection/batches",
      Json{{"organizationId", std::stoll(one("SELECT id FROM organizations WHERE code = '92'"))},
           {"batchName", "演示批次"}}
          .dump());
  ASSERT_EQ(batch.status, 201) << batch.body;
  ASSERT_NE(count("collection_plan_items WHERE batch_id = " + batch.json()["data"]["id"].dump()), "0");

  const auto cleared = clear();
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["data"], Json({{"hasDemoData", false},
                                          {"demoCounts", counts(0, 0, 0, 0)},
                                          {"businessCounts", counts(1, 1, 2, 4)}}));

  // Every row that was there is there unchanged, and nothing else is, but the audit trail of what happened
  // since (the entries about the sample's own people went with them).
  Dump after = dump();
  auto& audit = after["audit_operation_logs"];
  for (auto it = audit.begin(); it != audit.end();) {
    it = before.at("audit_operation_logs").count(*it) ? std::next(it) : audit.erase(it);
  }
  EXPECT_EQ(differences(before, after), "");
  EXPECT_EQ(query("SELECT action FROM audit_operation_logs WHERE id > " + lastAuditId + " ORDER BY id"),
            (testsupport::Rows{{"创建演示数据"}, {"创建采集批次"}, {"清理演示数据"}}));

  // Cleared, the sample loads again.
  EXPECT_EQ(load().status, 201);
}

TEST_F(DemoDataTest, ClearIsRefusedWhileRealDataPointsAtTheSample) {
  ASSERT_EQ(load().status, 201);
  const std::string demoDepartment = one("SELECT id FROM departments WHERE code = '9101'");
  const std::string demoCompany = one("SELECT organization_id FROM departments WHERE code = '9101'");
  const std::string demoPerson = one("SELECT id FROM people WHERE employee_no = '901'");
  struct Case {
    std::string what;
    std::string refer;  // makes a real row point at the sample
    std::string undo;
  };
  const Case cases[] = {
      {"a person in a sample department",
       "INSERT INTO people (organization_id, employee_no, name, primary_department_id) VALUES (" +
           demoCompany + ", 'R-1', '外来员工', " + demoDepartment + ")",
       "DELETE FROM people WHERE employee_no = 'R-1'"},
      {"an asset held by a sample person",
       "INSERT INTO assets (asset_no, computer_name, assigned_person_id) VALUES ('00777', 'REAL-PC', " +
           demoPerson + ")",
       "DELETE FROM assets WHERE asset_no = '00777'"},
      {"a department under a sample company",
       "INSERT INTO departments (organization_id, name, code) VALUES (" + demoCompany +
           ", '外来部门', 'R-2')",
       "DELETE FROM departments WHERE code = 'R-2'"},
  };
  for (const auto& c : cases) {
    exec(c.refer);
    const Dump before = dump();
    expectRefused(
        clear(), 409,
        "演示数据仍被非演示数据引用（员工、部门、资产或采集记录），请先解除这些引用后再清理演示数据", c.what);
    EXPECT_EQ(differences(before, dump()), "") << c.what;
    exec(c.undo);
  }
  EXPECT_EQ(clear().status, 200);
  EXPECT_EQ(count("organizations"), "0");
}

// A load that fails part-way leaves nothing behind and answers the failing step.
TEST_F(DemoDataTest, FailedLoadLeavesNothing) {
  ASSERT_GT(fillRealData(), 0);
  const std::string companyId = one("SELECT id FROM organizations");
  const std::string departmentId = one("SELECT id FROM departments");
  const auto lastDevice = maintenance::demo::sampleAsset(maintenance::demo::samplePeople().size() - 1);
  struct Case {
    std::string message;
    std::string block;  // a real row that the last entry of a step collides with
    std::string undo;
  };
  const Case cases[] = {
      {"创建演示公司失败", "UPDATE organizations SET code = '94' WHERE id = " + companyId,
       "UPDATE organizations SET code = '01' WHERE id = " + companyId},
      {"创建演示部门失败", "UPDATE departments SET code = '9402' WHERE id = " + departmentId,
       "UPDATE departments SET code = '0101' WHERE id = " + departmentId},
      {"创建演示员工失败", "UPDATE people SET mobile = '13900000024' WHERE name = '李实'",
       "UPDATE people SET mobile = NULL WHERE name = '李实'"},
      {"创建演示资产失败",
       "UPDATE assets SET asset_no = '" + lastDevice.assetNo + "' WHERE computer_name = 'HAND-PC-01'",
       "UPDATE assets SET asset_no = '00001' WHERE computer_name = 'HAND-PC-01'"},
      {"写入演示终端失败",
       "INSERT INTO device_endpoints (device_key, hostname) VALUES ('" + lastDevice.deviceKey + "', 'other')",
       "DELETE FROM device_endpoints WHERE hostname = 'other'"},
  };
  for (const auto& c : cases) {
    exec(c.block);
    const Dump before = dump();
    expectRefused(load(), 409, c.message, c.message);
    EXPECT_EQ(differences(before, dump()), "") << c.message;
    exec(c.undo);
  }
  EXPECT_EQ(load().status, 201);
}

TEST_F(DemoDataTest, ClearAllNeedsTheAdministratorsCredentials) {
  ASSERT_GT(fillRealData(), 0);
  ASSERT_EQ(load().status, 201);
  const Dump before = dump();
  struct Case {
    Json body;
    long status;
    std::string message;
  };
  const Case refusals[] = {
      {Json::object(), 400, "请输入管理员用户名和密码后再执行清空"},
      {{{"username", "admin"}}, 400, "请输入管理员用户名和密码后再执行清空"},
      {{{"username", "  "}, {"password", "zamek"}}, 400, "请输入管理员用户名和密码后再执行清空"},
      {{{"username", "admin"}, {"password", "wrong"}}, 401, "管理员用户名或密码不正确，已拒绝清空所有数据"},
      {{{"username", "Admin"}, {"password", "zamek"}}, 401, "管理员用户名或密码不正确，已拒绝清空所有数据"},
  };
  for (const auto& c : refusals) {
    expectRefused(clearAll(c.body), c.status, c.message, c.body.dump());
    EXPECT_EQ(differences(before, dump()), "") << c.body.dump();
  }
  // Without a session the route is not reached at all.
  EXPECT_EQ(server()
                .newClient()
                .post(kClearAllPath, Json{{"username", "admin"}, {"password", "zamek"}}.dump())
                .status,
            401);

  const std::string signingKey =
      one("SELECT value FROM zazidarore_runtime_meta WHERE key = 'auth.tokenSigningKey'");
  const auto wiped = clearAll({{"username", " admin "}, {"password", "zamek"}});
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  EXPECT_EQ(wiped.json()["data"], Json({{"hasDemoData", false},
                                        {"demoCounts", counts(0, 0, 0, 0)},
                                        {"businessCounts", counts(0, 0, 0, 0)}}));
  for (const char* table :
       {"demo_data_registry", "people", "assets", "device_endpoints", "collection_snapshots",
        "collection_snapshot_layers", "device_result_rows", "field_dictionary_entries", "collection_batches",
        "collection_plan_items", "release_tokens", "collector_reports", "collector_logs",
        "organization_operation_logs", "agent_confirmations", "installation_events"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
  // Only the entry that records the wipe itself.
  EXPECT_EQ(query("SELECT id, action, operator_name FROM audit_operation_logs"),
            (testsupport::Rows{{"1", "清空所有业务数据", "admin"}}));
  // Settings and runtime state stay: the session still works.
  EXPECT_EQ(one("SELECT value FROM zazidarore_runtime_meta WHERE key = 'auth.tokenSigningKey'"), signingKey);
  EXPECT_EQ(client().get("/api/settings").status, 200);

  // Ids start again at 1, and a new company has no history of an old one.
  EXPECT_EQ(company("新公司"), 1);
  EXPECT_EQ(count("organization_operation_logs WHERE entity_type = 'company' AND entity_id = 1"), "1");
  EXPECT_EQ(load().status, 201);
  EXPECT_EQ(one("SELECT MIN(entity_id) FROM demo_data_registry WHERE entity_type = 'asset'"), "1");
}

TEST_F(DemoDataTest, RoutesNeedTheAdministratorSession) {
  const auto anonymous = server().newClient();
  EXPECT_EQ(anonymous.get(kStatusPath).status, 401);
  EXPECT_EQ(anonymous.post(kLoadPath, "").status, 401);
  EXPECT_EQ(anonymous.post(kClearPath, "").status, 401);
  EXPECT_EQ(count("demo_data_registry"), "0");
}

TEST(DemoDataTelemetry, LoadAndClearEmitSettingsEvents) {
  testsupport::TelemetryReceiver receiver;
  testsupport::E2eServer server([&](const std::string& root) {
    const nlohmann::ordered_json config = {{"sharedSecret", "demo-telemetry-secret"},
                                           {"adminPassword", "zamek"},
                                           {"telemetryEndpoint", receiver.url()}};
    testsupport::writeText(root + "/zazidarore.config.json", config.dump(2));
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  auto& client = server.client();
  ASSERT_FALSE(client.login().empty());
  ASSERT_EQ(client.post(kLoadPath, "").status, 201);
  ASSERT_EQ(client.post(kClearPath, "").status, 200);

  std::vector<Json> events;
  const auto settingsEvents = [&] {
    events.clear();
    for (const auto& request : receiver.requests()) {
      const auto event = request.json();
      if (event.value("telemetryDomain", Json()) == "settings") events.push_back(event);
    }
    return events.size() >= 2;
  };
  ASSERT_TRUE(testsupport::waitFor(settingsEvents));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventType"], "demo-data-load");
  EXPECT_EQ(events[0]["properties"]["dataset"], "zazidarore-demo");
  EXPECT_EQ(events[1]["eventType"], "demo-data-clear");
  EXPECT_EQ(events[1]["properties"]["dataset"], "zazidarore-demo");
}

}  // namespace
