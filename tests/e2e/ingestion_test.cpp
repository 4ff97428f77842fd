// Collector uploads against the real server: what one report stores, how later reports update it, the
// assignment rules, displays and monitors, failures that must leave nothing behind, the public upload with
// its one-time release token, and the collector log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"
#include "support/telemetry_receiver.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using testsupport::HeaderList;
using testsupport::HttpResult;

Json fixture(const std::string& name) {
  return collection_test::reportFixture(name);
}

// Fixture for collector uploads against a running server; the four upload overloads all end in the
// first one, so every report travels the same path with the configured shared secret unless a test
// passes its own.
class IngestionTest : public orgtest::OrgE2e {
 protected:
  HttpResult upload(const std::string& body, const std::string& secret) {
    // The secret goes into the header exactly as given, so an empty string still sends the header
    // with an empty value; the no-header case is posted directly elsewhere.
    return server().newClient().post("/api/collector/report", body, HeaderList{"x-shared-secret: " + secret});
  }
  HttpResult upload(const std::string& body) { return upload(body, sharedSecret()); }
  HttpResult upload(const Json& report, const std::string& secret) { return upload(report.dump(), secret); }
  HttpResult upload(const Json& report) { return upload(report, sharedSecret()); }
  // Uploads a report that must be accepted and returns its reply data.
  Json accepted(const Json& report) {
    const auto r = upload(report);
    EXPECT_EQ(r.status, 201) << r.body;
    // A refused reply may carry no data, so an empty object is returned instead; the EXPECT above
    // has already recorded the failure.
    return r.status == 201 ? r.json()["data"] : Json::object();
  }
  long count(const std::string& table, const std::string& where = "1") {
    // The WHERE text is pasted into the SQL unchanged; the default "1" is always true in SQLite,
    // so with no filter every row is counted.
    return std::stol(one("SELECT COUNT(*) FROM " + table + " WHERE " + where));
  }
  // Row counts of every table an upload writes, to compare before and after a refused one.
  std::vector<long> writtenTables() {
    // Leaves out collector_reports and collector_logs, because a refused upload with a 400 still
    // adds a row to each; the tests check those two separately.
    std::vector<long> counts;
    for (const char* table :
         {"assets", "device_endpoints", "hardware_projections", "device_result_rows",
          "field_dictionary_entries", "collection_snapshots", "collection_snapshot_layers",
          "asset_configuration_changes", "asset_configuration_change_items", "hardware_components",
          "display_assets", "asset_connections"}) {
      // The fixed table order matters: vectors compare position by position, so a change in any
      // single table makes the before and after lists differ.
      counts.push_back(count(table));
    }
    return counts;
  }
  Json assetDetail(std::int64_t id) {
    // Uses the administrator client, so a missing session shows up as a non-200 status rather than
    // as missing fields.
    const auto r = client().get("/api/assets/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
};

TEST_F(IngestionTest, FirstReportCreatesTheAssetWithEverythingCollected) {
  const Json report = fixture("desktop");
  const auto r = upload(report);
  ASSERT_EQ(r.status, 201) << r.body;
  const Json data = r.json()["data"];
  // keysOf keeps reply order, so this also pins the order of the four keys, not just which ones
  // are present.
  EXPECT_EQ(orgtest::keysOf(data),
            (std::vector<std::string>{"accepted", "assetId", "snapshotId", "deviceKey"}));
  EXPECT_EQ(data["accepted"], true);
  const std::string key = data["deviceKey"];
  EXPECT_EQ(key.size(), 27u);
  // rfind with position 0 only matches at the start, so this is a starts-with check; the
  // 11-character prefix leaves 16 characters of the 27.
  EXPECT_EQ(key.rfind("zazidarore-", 0), 0u);
  const std::string id = std::to_string(data["assetId"].get<std::int64_t>());

  EXPECT_EQ(
      one("SELECT asset_no || '|' || collection_count || '|' || computer_name || '|' || status FROM assets "
          "WHERE id = " +
          id),
      "00001|1|FIN-WS-0142|active");
  EXPECT_EQ(one("SELECT device_key || '|' || asset_id FROM device_endpoints"), key + "|" + id);
  EXPECT_EQ(count("collection_snapshots", "asset_id = " + id), 1);
  EXPECT_EQ(
      one("SELECT group_concat(layer_type, ',') FROM (SELECT layer_type FROM collection_snapshot_layers "
          "ORDER BY layer_type)"),
      "display,normalized,raw");
  const long rows = count("device_result_rows", "asset_id = " + id);
  // The exact row count depends on the fixture, so only a range is pinned: between 81 and 139
  // rows.
  EXPECT_GT(rows, 80);
  EXPECT_LT(rows, 140);
  // Each result row must carry a field key that exists in the dictionary, so the dictionary is
  // filled during the same upload.
  EXPECT_EQ(count("device_result_rows",
                  "field_key IS NULL OR field_key NOT IN (SELECT field_key FROM "
                  "field_dictionary_entries)"),
            0);
  EXPECT_EQ(one("SELECT summary || '|' || change_count FROM asset_configuration_changes"), "首次采集|0");
  EXPECT_EQ(count("hardware_projections", "asset_id = " + id), 1);
  // The desktop fixture reports two CPUs, two memory modules and two disks, and each becomes its
  // own component row.
  EXPECT_EQ(count("hardware_components", "asset_id = " + id + " AND component_type = 'cpu'"), 2);
  EXPECT_EQ(count("hardware_components", "asset_id = " + id + " AND component_type = 'memory_module'"), 2);
  EXPECT_EQ(count("hardware_components", "asset_id = " + id + " AND component_type = 'disk'"), 2);
  // Two external monitors: two display rows, two monitor assets linked to this host, two connections.
  EXPECT_EQ(count("display_assets", "asset_id = " + id), 2);
  EXPECT_EQ(count("assets", "category_name = '显示器' AND linked_host_asset_id = " + id), 2);
  EXPECT_EQ(count("asset_connections", "host_asset_id = " + id + " AND connection_type = 'external-display'"),
            2);
  // A disk above 2^32 bytes keeps its size.
  EXPECT_EQ(one("SELECT group_concat(capacity_bytes) FROM hardware_components WHERE component_type = 'disk'"),
            "512110190592,2000398934016");
  // One report row per accepted upload, next to the single success entry in the collector log.
  EXPECT_EQ(count("collector_reports"), 1);
  EXPECT_EQ(one("SELECT stage || '|' || status || '|' || message FROM collector_logs"),
            "upload-report|success|采集结果已入库");

  // The asset detail shows what was collected.
  const Json detail = assetDetail(data["assetId"]);
  // The detail view must agree with the tables: the result rows and components it lists match the
  // counts queried above.
  EXPECT_EQ(detail["collectionCount"], 1);
  EXPECT_EQ(detail["snapshots"].size(), 1u);
  EXPECT_EQ(detail["configurationChanges"][0]["summary"], "首次采集");
  EXPECT_EQ(static_cast<long>(detail["resultRows"].size()), rows);
  EXPECT_EQ(static_cast<long>(detail["hardwareComponents"].size()), count("hardware_components"));
  EXPECT_EQ(detail["displayAssets"].size(), 2u);
  const Json layers = detail["latestSnapshot"]["layers"];
  // The raw layer keeps the uploaded payload exactly as sent, with no normalisation.
  EXPECT_EQ(layers["raw"], report["payload"]);
  EXPECT_EQ(layers["normalized"]["schemaVersion"], 2026050501);
  EXPECT_EQ(layers["normalized"]["summary"]["computerName"], "FIN-WS-0142");
  EXPECT_EQ(layers["normalized"]["contract"]["collectorVersion"], report["collectorVersion"]);
  EXPECT_FALSE(layers["normalized"]["fields"].empty());
  EXPECT_EQ(layers["display"]["modules"][0]["group"], "基础信息");
  // The hardware projection takes its operating system from the normalized summary of the latest
  // snapshot.
  EXPECT_EQ(detail["hardwareProjection"]["operatingSystem"],
            layers["normalized"]["summary"]["operatingSystem"]);
}

TEST_F(IngestionTest, LaterReportsCountAndRecordTheirChanges) {
  Json report = fixture("desktop");
  // Uploading the unchanged fixture twice must reuse the asset and device key found the first
  // time.
  const Json first = accepted(report);
  const Json second = accepted(report);
  EXPECT_EQ(second["assetId"], first["assetId"]);
  EXPECT_EQ(second["deviceKey"], first["deviceKey"]);
  EXPECT_EQ(one("SELECT collection_count FROM assets WHERE id = " + first["assetId"].dump()), "2");
  // A report equal to the previous one still records a change entry, which links back to the
  // earlier snapshot.
  EXPECT_EQ(one("SELECT summary || '|' || previous_snapshot_id FROM asset_configuration_changes WHERE "
                "snapshot_id = " +
                second["snapshotId"].dump()),
            "与上次采集相比无变化|" + first["snapshotId"].dump());

  // A third module appears and the total grows.
  Json& ram = report["payload"]["ramInfo"];
  // The extra module is a copy of the first with a new serial, so it differs only by slot and
  // serial; the installed total is set to three times one module's capacity.
  Json module = ram["modules"][0];
  module["serialNumber"] = "EXTRA-0001";
  ram["modules"].push_back(module);
  ram["physicallyInstalledBytes"] = 3 * module["capacityBytes"].get<std::int64_t>();
  const Json third = accepted(report);
  const auto items = query(
      "SELECT i.field_group || '|' || i.field_name, i.diff_type FROM asset_configuration_change_items i "
      "JOIN asset_configuration_changes c ON c.id = i.change_id WHERE c.snapshot_id = " +
      third["snapshotId"].dump() + " ORDER BY i.id");
  ASSERT_FALSE(items.empty());
  std::vector<std::string> names;
  for (const auto& item : items) {
    names.push_back(item[0]);
    // The new module is the only item whose name contains the third-slot label and must be
    // "added"; every other item, the total among them, must be "modified".
    const bool newModule = item[0].find("|内存3 ") != std::string::npos;
    EXPECT_EQ(item[1], newModule ? "added" : "modified") << item[0];
  }
  // std::string compares bytes, so this checks that the items are stored in group-then-name byte
  // order, with the ids read in ascending order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "items follow group and name byte order";
  EXPECT_NE(std::find(names.begin(), names.end(), "内存|总容量"), names.end());
  // The summary states the item count; with 5 items it would read "共 5 项变化".
  EXPECT_EQ(one("SELECT summary FROM asset_configuration_changes WHERE snapshot_id = " +
                third["snapshotId"].dump()),
            "共 " + std::to_string(items.size()) + " 项变化");
}

TEST_F(IngestionTest, DevicesAreMatchedByTheirKeyOnly) {
  Json report = fixture("desktop");
  // A device key in the payload is used as given and returned unchanged.
  report["payload"]["deviceKey"] = "fixed-key-1";
  const Json first = accepted(report);
  EXPECT_EQ(first["deviceKey"], "fixed-key-1");
  report["payload"]["host"]["serialNumber"] = "ANOTHER-SERIAL";
  report["payload"]["systemInfo"]["serialNumber"] = "ANOTHER-SERIAL";
  // Both serial fields change but the key stays, so the same asset is updated and no second host
  // asset appears.
  const Json second = accepted(report);
  EXPECT_EQ(second["assetId"], first["assetId"]);
  // Host assets have no category, while monitors carry '显示器', so this counts host assets only.
  EXPECT_EQ(count("assets", "category_name IS NULL"), 1);
  EXPECT_EQ(one("SELECT serial_number FROM assets WHERE id = " + first["assetId"].dump()), "ANOTHER-SERIAL");

  // Without any identity part the key comes from the whole payload: the same text gives the same key, another
  // text another device.
  const Json keyless = {{"payload", {{"host", {{"vendor", "Acme"}}}}}};
  // The same keyless payload twice gives the same derived key and one asset.
  const Json a = accepted(keyless);
  const Json b = accepted(keyless);
  EXPECT_EQ(a["deviceKey"], b["deviceKey"]);
  EXPECT_EQ(a["assetId"], b["assetId"]);
  // Adding one field changes the payload text, so the derived key and the asset both differ.
  const Json c = accepted(Json{{"payload", {{"host", {{"vendor", "Acme"}, {"model", "M1"}}}}}});
  EXPECT_NE(c["deviceKey"], a["deviceKey"]);
  EXPECT_NE(c["assetId"], a["assetId"]);
}

TEST_F(IngestionTest, LegacyNumbersAreReplacedAndFiveDigitNumbersKept) {
  const Json report = fixture("laptop");
  const Json first = accepted(report);
  const std::string id = first["assetId"].dump();
  // Gives the asset a number outside the five-digit pattern and adds a manual asset holding 00007,
  // which is then the highest five-digit number.
  exec("UPDATE assets SET asset_no = 'ZazidArore0042' WHERE id = " + id);
  exec("INSERT INTO assets (asset_no, computer_name) VALUES ('00007', 'manual')");
  accepted(report);
  // The legacy number is replaced with one past the highest five-digit number: 00007 + 1 = 00008.
  EXPECT_EQ(one("SELECT asset_no FROM assets WHERE id = " + id), "00008");
  accepted(report);
  // A number that already fits the pattern is kept on later uploads.
  EXPECT_EQ(one("SELECT asset_no FROM assets WHERE id = " + id), "00008");
}

TEST_F(IngestionTest, AssignmentFromTheUpload) {
  const auto companyId = company("采集公司");
  const auto departmentId = department(companyId, "信息部");
  const auto personId = person(companyId, departmentId, "王五");
  const auto otherCompany = company("别的公司");

  Json report = fixture("desktop");
  report["personId"] = personId;
  // Only personId is sent; the organization, department and both names are filled in from that
  // person.
  const Json bound = accepted(report);
  const std::string id = bound["assetId"].dump();
  EXPECT_EQ(
      one("SELECT assigned_organization_id || '|' || assigned_department_id || '|' || assigned_person_id || "
          "'|' || assigned_person_name || '|' || assigned_department_name FROM assets WHERE id = " +
          id),
      std::to_string(companyId) + "|" + std::to_string(departmentId) + "|" + std::to_string(personId) +
          "|王五|信息部");
  // Monitors follow their host's assignment.
  EXPECT_EQ(count("assets", "category_name = '显示器' AND assigned_person_id = " + std::to_string(personId)),
            2);

  // A typed name replaces the bound person.
  report.erase("personId");
  // The surrounding spaces must be trimmed before the name is stored on the asset and on the
  // snapshot.
  report["manualPersonName"] = "  赵六  ";
  accepted(report);
  // The typed name clears the bound person id; COALESCE turns the NULL into the text 'null' so the
  // whole row can be compared as one string.
  EXPECT_EQ(one("SELECT COALESCE(assigned_person_id, 'null') || '|' || assigned_person_name FROM assets "
                "WHERE id = " +
                id),
            "null|赵六");
  EXPECT_EQ(one("SELECT manual_person_name FROM collection_snapshots ORDER BY id DESC LIMIT 1"), "赵六");
  // Until someone matches the typed name to a person, the asset is flagged for review.
  const Json flags = assetDetail(bound["assetId"])["abnormalFlags"];
  EXPECT_NE(std::find(flags.begin(), flags.end(), "manual-name-pending-review"), flags.end()) << flags.dump();

  // Each case adds top-level fields to a valid report and names the exact refusal message
  // expected.
  struct Case {
    Json extra;
    std::string message;
  };
  const Case refusals[] = {
      {{{"personId", 999999}}, "绑定员工不存在"},
      {{{"personId", personId}, {"organizationId", otherCompany}}, "绑定员工与组织不匹配"},
      {{{"departmentId", 999999}}, "绑定部门不存在"},
      {{{"departmentId", departmentId}, {"organizationId", otherCompany}}, "绑定部门与组织不匹配"},
      {{{"organizationId", 999999}}, "绑定组织不存在"},
      {{{"releaseToken", "no-such-token"}}, "发布令牌不存在"},
  };
  for (const auto& c : refusals) {
    Json body = fixture("desktop");
    // Copies each extra key onto the envelope, overwriting any key the fixture already has there.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) body[it.key()] = it.value();
    const auto before = writtenTables();
    const long reports = count("collector_reports");
    const long failedLogs = count("collector_logs", "status = 'failed'");
    // expectRefused checks the status and the message; the last argument only labels a failure.
    expectRefused(upload(body), 400, c.message, c.extra.dump());
    EXPECT_EQ(writtenTables(), before) << c.message;
    // A refused upload still leaves one report row and one failed log entry with its message, but
    // no change to any data table.
    EXPECT_EQ(count("collector_reports"), reports + 1) << c.message;
    EXPECT_EQ(count("collector_logs", "status = 'failed' AND message = '" + c.message + "'"), 1) << c.message;
    EXPECT_EQ(count("collector_logs", "status = 'failed'"), failedLogs + 1);
  }
}

TEST_F(IngestionTest, LaptopPanelAndMonitorRelease) {
  Json laptop = fixture("laptop");
  laptop["payload"]["deviceKey"] = "laptop-1";
  const Json displays = laptop["payload"]["graphicsInfo"]["displays"];
  // The laptop fixture reports two displays; the first is treated here as the built-in panel.
  ASSERT_EQ(displays.size(), 2u);

  // The built-in panel alone makes no display asset.
  laptop["payload"]["graphicsInfo"]["displays"] = Json::array({displays[0]});
  // The key is fixed so every later upload in this test updates the same laptop.
  const std::string id = accepted(laptop)["assetId"].dump();
  EXPECT_EQ(count("display_assets", "asset_id = " + id), 0);
  EXPECT_EQ(count("assets", "category_name = '显示器'"), 0);

  // With an external monitor, that one becomes a monitor asset.
  laptop["payload"]["graphicsInfo"]["displays"] = displays;
  accepted(laptop);
  EXPECT_EQ(count("display_assets", "asset_id = " + id), 1);
  EXPECT_EQ(count("assets", "category_name = '显示器' AND linked_host_asset_id = " + id), 1);
  // Exactly one monitor asset exists at this point, so this one-row query is unambiguous; the id
  // is kept for the later checks.
  const std::string monitor = one("SELECT id FROM assets WHERE category_name = '显示器'");

  // The same monitor again: the monitor asset is updated, not duplicated.
  accepted(laptop);
  EXPECT_EQ(count("assets", "category_name = '显示器'"), 1);
  // The monitor asset counts its own collections, so being seen twice gives it 2.
  EXPECT_EQ(one("SELECT collection_count FROM assets WHERE id = " + monitor), "2");

  // Unplugged: the monitor is released from the laptop, the asset stays.
  laptop["payload"]["graphicsInfo"]["displays"] = Json::array({displays[0]});
  accepted(laptop);
  // The link to the host is cleared, and the display row and the connection are removed, but the
  // monitor asset itself is kept.
  EXPECT_EQ(one("SELECT COALESCE(linked_host_asset_id, 'null') FROM assets WHERE id = " + monitor), "null");
  EXPECT_EQ(count("display_assets", "asset_id = " + id), 0);
  EXPECT_EQ(count("asset_connections", "host_asset_id = " + id), 0);
}

TEST_F(IngestionTest, RefusedUploadsLeaveNothingBehind) {
  accepted(fixture("desktop"));
  // Snapshot of the data tables after one good upload; each refusal below must leave it unchanged.
  const auto before = writtenTables();

  // Nothing that names the device.
  const long reports = count("collector_reports");
  // An operating system name alone does not identify a device, so the report is refused.
  expectRefused(upload(Json{{"payload", {{"osInfo", {{"name", "Windows 11 Pro"}}}}}}), 400,
                "离线 JSON 缺少可识别的设备信息", "no device information");
  EXPECT_EQ(writtenTables(), before);
  EXPECT_EQ(count("collector_reports"), reports + 1);
  // The failed log entry keeps "{}" as its payload, not the body that was sent.
  EXPECT_EQ(one("SELECT status || '|' || message || '|' || payload_json FROM collector_logs ORDER BY id DESC "
                "LIMIT 1"),
            "failed|离线 JSON 缺少可识别的设备信息|{}");

  // Nested far past any real report: read as an empty report rather than parsed.
  const std::string hostile = R"({"payload":{"host":{"computerName":"X","deep":)" + std::string(200000, '[') +
                              std::string(200000, ']') + "}}}";
  // Although computerName is present, the whole body is taken as an empty report, so the refusal
  // is the same one as for missing device information.
  expectRefused(upload(hostile), 400, "离线 JSON 缺少可识别的设备信息", "deep nesting");
  EXPECT_EQ(writtenTables(), before);

  // A statement failing in the middle of the transaction rolls every write back.
  exec(
      "CREATE TRIGGER fail_snapshot BEFORE INSERT ON collection_snapshots BEGIN SELECT RAISE(ABORT, "
      "'snapshot refused'); END");
  // Renaming the device means any asset update that escapes the rollback would show up as a
  // 'RENAMED' row.
  Json changed = fixture("desktop");
  changed["payload"]["host"]["computerName"] = "RENAMED";
  changed["payload"]["systemInfo"]["hostname"] = "RENAMED";
  expectRefused(upload(changed), 400, "snapshot refused", "trigger");
  EXPECT_EQ(writtenTables(), before);
  EXPECT_EQ(count("assets", "computer_name = 'RENAMED'"), 0);
  exec("DROP TRIGGER fail_snapshot");
  // With the trigger gone, a normal upload succeeds again, so the earlier refusal came from the
  // trigger alone.
  EXPECT_EQ(upload(fixture("laptop")).status, 201);

  // Wrong secrets write nothing at all.
  const auto after = writtenTables();
  // Unlike the 400 refusals, a secret mismatch must not add a report row or a log entry, so both
  // counts are taken here.
  const long reportsNow = count("collector_reports");
  const long logsNow = count("collector_logs");
  for (const std::string& secret : {std::string("wrong"), std::string()}) {
    // Covers both a wrong value and a header that is present but empty.
    expectRefused(upload(fixture("desktop"), secret), 401, "shared secret 不匹配", "secret '" + secret + "'");
  }
  expectRefused(server().newClient().post("/api/collector/report", fixture("desktop").dump()), 401,
                "shared secret 不匹配", "no header");
  EXPECT_EQ(writtenTables(), after);
  EXPECT_EQ(count("collector_reports"), reportsNow);
  EXPECT_EQ(count("collector_logs"), logsNow);
}

TEST_F(IngestionTest, EnvelopeFieldsAndTheReportRow) {
  // The payload is sent on its own, without an envelope, so the version and capabilities are read
  // from the payload object.
  Json bare = fixture("desktop")["payload"];
  bare["collectorVersion"] = "9.9.9";
  bare["capabilities"] = Json{{"not", "a list"}};
  accepted(bare);
  // A capabilities value that is not a list is still stored as a list text (it starts with "["),
  // the same text in both tables, and the rules version defaults to 1.0.0.
  EXPECT_EQ(one("SELECT collector_version || '|' || rules_version || '|' || capabilities_json FROM "
                "collector_reports"),
            "9.9.9|1.0.0|" + one("SELECT capabilities_json FROM collection_snapshots"));
  EXPECT_EQ(one("SELECT substr(capabilities_json, 1, 1) FROM collector_reports"), "[");

  Json envelope = fixture("desktop");
  envelope["collectorVersion"] = "body-wins";
  // When both levels set collectorVersion, the top-level value is the one stored.
  envelope["payload"]["collectorVersion"] = "payload-loses";
  envelope["capabilities"] = Json::array({"usb", "edid"});
  accepted(envelope);
  EXPECT_EQ(one("SELECT collector_version || '|' || capabilities_json FROM collector_reports ORDER BY id "
                "DESC LIMIT 1"),
            R"(body-wins|["usb","edid"])");
  // The report row keeps the whole envelope as text, equal to nlohmann's dump of the object that
  // was sent.
  EXPECT_EQ(one("SELECT payload_json FROM collector_reports ORDER BY id DESC LIMIT 1"), envelope.dump());
}

TEST_F(IngestionTest, CollectorLogRoutes) {
  // Each post must get exactly this reply body, byte for byte.
  auto post = [&](const Json& body) {
    const auto r = client().post("/api/collector/logs", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"data":{"accepted":true}})");
  };
  post({{"message", "only a message"}});
  // The stage is sent with spaces around it to show that it is trimmed; the first post leaves
  // stage and status to their defaults.
  post({{"stage", " scan "}, {"status", "warn"}, {"message", "slow disk"}});
  const auto r = client().get("/api/collector/logs");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = r.json()["data"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(orgtest::keysOf(rows[0]),
            (std::vector<std::string>{"id", "stage", "status", "message", "payload", "createdAt"}));
  // The list is newest first, so rows[0] is the second post and rows[1] the first.
  EXPECT_EQ(rows[0]["stage"], "scan");
  EXPECT_EQ(rows[0]["status"], "warn");
  EXPECT_EQ(rows[0]["payload"]["message"], "slow disk");  // the posted body, as JSON
  EXPECT_EQ(rows[1]["stage"], "collector");
  EXPECT_EQ(rows[1]["status"], "info");

  // A body that is not JSON is kept and listed as a string.
  ASSERT_EQ(client().post("/api/collector/logs", "plain <text>").status, 201);
  // Text that is not JSON keeps the default stage and comes back as a string payload.
  const Json latest = client().get("/api/collector/logs").json()["data"][0];
  EXPECT_EQ(latest["payload"], "plain <text>");
  EXPECT_EQ(latest["stage"], "collector");

  // Newest 300 only.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 320) "
      "INSERT INTO collector_logs (stage, status, message) SELECT 'bulk', 'info', 'row ' || i FROM n");
  // 320 bulk rows join the three posted ones; the list still returns 300, starting with the newest
  // bulk row.
  const Json many = client().get("/api/collector/logs").json()["data"];
  ASSERT_EQ(many.size(), 300u);
  EXPECT_EQ(many[0]["message"], "row 320");

  // An administrator session is required.
  EXPECT_EQ(server().newClient().get("/api/collector/logs").status, 401);
  // A fresh client has no administrator session, so both reading and writing the log are refused.
  EXPECT_EQ(server().newClient().post("/api/collector/logs", "{}").status, 401);
}

TEST_F(IngestionTest, StartUpFillsInOnlyWhatIsMissing) {
  Json report = fixture("desktop");
  accepted(report);
  // A later collection time and a new name make the second upload record real changes.
  report["collectedAt"] = "2030-01-01T00:00:00Z";
  report["payload"]["host"]["computerName"] = "RENAMED";
  report["payload"]["systemInfo"]["hostname"] = "RENAMED";
  accepted(report);
  const std::string changes =
      "SELECT c.snapshot_id || '|' || COALESCE(c.previous_snapshot_id, '-') || '|' || c.summary || '|' || "
      "(SELECT COUNT(*) FROM asset_configuration_change_items i WHERE i.change_id = c.id) "
      "FROM asset_configuration_changes c ORDER BY c.snapshot_id";
  // Kept as the reference: after the derived data is deleted, start-up must rebuild exactly these
  // rows.
  const auto recorded = query(changes);
  ASSERT_EQ(recorded.size(), 2u);

  // A file from before change records, dictionary entries and monitor assets existed.
  ASSERT_EQ(server().process().stop(), 0);
  // Deleting the startup.* meta keys makes the restarted server treat its start-up work as not yet
  // done.
  exec(
      "DELETE FROM asset_configuration_change_items; DELETE FROM asset_configuration_changes; "
      "DELETE FROM field_dictionary_entries; UPDATE device_result_rows SET field_key = NULL; "
      "DELETE FROM assets WHERE category_name = '显示器'; "
      "DELETE FROM zazidarore_runtime_meta WHERE key LIKE 'startup.%'");
  ASSERT_TRUE(server().process().start()) << server().process().output();
  // The rebuilt change records must match the recorded ones in snapshot, predecessor, summary and
  // item count.
  EXPECT_EQ(query(changes), recorded);
  EXPECT_EQ(count("device_result_rows", "field_key IS NULL"), 0);
  EXPECT_EQ(count("device_result_rows", "field_key NOT IN (SELECT field_key FROM field_dictionary_entries)"),
            0);
  // The two monitor assets are created again and linked to their host.
  EXPECT_EQ(count("assets", "category_name = '显示器' AND linked_host_asset_id IS NOT NULL"), 2);

  // A second start has nothing to do and changes nothing.
  const std::string stamps =
      "SELECT (SELECT group_concat(id || updated_at) FROM asset_configuration_changes) || "
      "(SELECT group_concat(field_key || updated_at) FROM field_dictionary_entries) || "
      "(SELECT group_concat(id || updated_at) FROM assets)";
  // Ids joined with update times from three tables; any row rewritten during the next start
  // changes this string.
  const std::string before = one(stamps);
  ASSERT_EQ(server().process().stop(), 0);
  ASSERT_TRUE(server().process().start()) << server().process().output();
  EXPECT_EQ(one(stamps), before);
  EXPECT_EQ(count("assets", "category_name = '显示器'"), 2);
}

TEST_F(IngestionTest, AnUploadClosesTheNewestOpenTaskOfItsDevice) {
  const Json report = fixture("desktop");
  // The first upload creates the device endpoint that the group is then built from.
  const std::string key = accepted(report)["deviceKey"];
  const std::string endpoint = one("SELECT id FROM device_endpoints");
  const auto group =
      create("/api/collection/device-groups",
             Json{{"name", "研发机"}, {"deviceEndpointIds", Json::array({std::stoll(endpoint)})}});
  const std::string tasks = "/api/collection/device-groups/" + std::to_string(group) + "/tasks";
  // Two tasks for the same group; the second gets the higher id and is the newest.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(client().post(tasks, "{}").status, 201);
  const auto ids = query("SELECT id FROM collection_scheduler_tasks ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);

  accepted(report);
  // Only the newest open task is completed; the older one stays queued.
  EXPECT_EQ(one("SELECT group_concat(status, ',') FROM (SELECT status FROM collection_scheduler_tasks ORDER "
                "BY id)"),
            "queued,completed");
  EXPECT_NE(one("SELECT last_collected_at FROM collection_scheduler_tasks WHERE id = " + ids[1][0]), "");
  // The heartbeat for the completed task records the device key that closed it.
  EXPECT_EQ(one("SELECT status || '|' || device_key FROM collection_scheduler_heartbeats WHERE task_id = " +
                ids[1][0]),
            "completed|" + key);
  // With the newest task done, the next upload closes the remaining open one.
  accepted(report);
  EXPECT_EQ(one("SELECT group_concat(status, ',') FROM (SELECT status FROM collection_scheduler_tasks ORDER "
                "BY id)"),
            "completed,completed");
}

// A server whose configured secret is empty accepts no shared-secret upload, not even one without the header.
TEST(IngestionEmptySecret, RefusesEveryUpload) {
  // The callback writes the config file into the server's root before it starts, so the empty
  // secret is in force from the first request.
  testsupport::E2eServer server([](const std::string& root) {
    std::ofstream(root + "/zazidarore.config.json") << R"({"sharedSecret": ""})";
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  ASSERT_EQ(server.sharedSecret(), "");
  const std::string body = fixture("desktop").dump();
  for (const HeaderList& headers :
       {HeaderList{}, HeaderList{"x-shared-secret: "}, HeaderList{"x-shared-secret: x"}}) {
    expectRefused(server.newClient().post("/api/collector/report", body, headers), 401,
                  "shared secret 不匹配", headers.empty() ? "no header" : headers[0]);
  }
  // The refusals store nothing, not even a report row.
  EXPECT_EQ(server.query("SELECT COUNT(*) FROM collector_reports")[0][0], "0");
  EXPECT_EQ(server.query("SELECT COUNT(*) FROM assets")[0][0], "0");
}

// Trouble in the collector log becomes a "collector-error" event; other statuses stay local.
TEST(IngestionTelemetry, TroubleStatusesAreReported) {
  testsupport::TelemetryReceiver receiver;
  testsupport::E2eServer server([&](const std::string& root) {
    const Json config = {
        {"sharedSecret", "ingest-secret"}, {"adminPassword", "zamek"}, {"telemetryEndpoint", receiver.url()}};
    std::ofstream(root + "/zazidarore.config.json") << config.dump();
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  ASSERT_FALSE(server.client().login().empty());
  auto& client = server.client();
  // This entry gets the default "info" status, which produces no event.
  ASSERT_EQ(client.post("/api/collector/logs", R"({"message":"fine"})").status, 201);
  ASSERT_EQ(
      client.post("/api/collector/logs", R"({"stage":"scan","status":"warn","message":"slow","n":1})").status,
      201);
  // A successful upload sends no event; the refused upload below sends one.
  ASSERT_EQ(server.newClient()
                .post("/api/collector/report", fixture("desktop").dump(),
                      HeaderList{"x-shared-secret: ingest-secret"})
                .status,
            201);
  ASSERT_EQ(
      server.newClient()
          .post("/api/collector/report", R"({"payload":{}})", HeaderList{"x-shared-secret: ingest-secret"})
          .status,
      400);

  // Nothing else may have been sent. Events are queued before the request that causes them is answered, and
  // one sender delivers the queue in order, so an event posted now arrives after anything the requests above
  // caused: once it is in, the list before it is complete.
  ASSERT_EQ(server.newClient().post("/api/telemetry/events", R"({"eventType":"test-end-marker"})").status,
            200);
  // Waits until the marker is the last request received; by the ordering described above, every
  // earlier event has arrived by then.
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto received = receiver.requests();
    return !received.empty() && received.back().json().value("eventType", "") == "test-end-marker";
  }));
  const auto requests = receiver.requests();
  // Exactly three: the warn entry, the failed upload and the marker.
  ASSERT_EQ(requests.size(), 3u);
  const Json warn = requests[0].json();
  EXPECT_EQ(warn["eventType"], "collector-error");
  EXPECT_EQ(warn["serviceName"], "ZazidAroreCollectorBridge");
  EXPECT_EQ(warn["serviceArea"], "scan");
  EXPECT_EQ(warn["severity"], "warn");
  EXPECT_EQ(warn["outcome"], "warning");
  EXPECT_EQ(warn["message"], "slow");
  // Body fields other than stage, status and message are passed on as properties.
  EXPECT_EQ(warn["properties"]["n"], 1);
  const Json failed = requests[1].json();
  EXPECT_EQ(failed["serviceArea"], "upload-report");
  EXPECT_EQ(failed["severity"], "error");
  EXPECT_EQ(failed["outcome"], "error");
  EXPECT_EQ(failed["message"], "离线 JSON 缺少可识别的设备信息");
  // A failed upload sends its message with an empty properties object.
  EXPECT_EQ(failed["properties"], Json::object());
}

class PublicUploadTest : public IngestionTest {
 protected:
  // A release token of the person in status "active", seeded as the public pages would leave it.
  std::string releaseTokenFor(std::int64_t companyId, std::int64_t personId, const std::string& text) {
    // The expiry is far in the future, so tests that need a lapsed token set it back afterwards.
    exec("INSERT INTO release_tokens (organization_id, person_id, token, status, note, expires_at) VALUES (" +
         std::to_string(companyId) + ", " + std::to_string(personId) + ", '" + text +
         "', 'active', 'public-self-service', '2999-01-01T00:00:00Z')");
    return text;
  }
  std::string handshake(const std::string& token) {
    // The handshake exchanges the release token for a collector access token; an empty string is
    // returned on failure.
    const auto r = server().newClient().post("/api/public/release/" + token + "/handshake", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["data"]["collectorAccessToken"].get<std::string>() : "";
  }
  HttpResult publicUpload(const Json& report, const std::string& accessToken) {
    // Public uploads authenticate with the bearer access token instead of the shared secret.
    return server().newClient().post("/api/public/collector/report", report.dump(),
                                     HeaderList{"authorization: Bearer " + accessToken});
  }
};

TEST_F(PublicUploadTest, BindsByTheAccessTokenAndConsumesItOnce) {
  const auto companyId = company("公开公司");
  const auto departmentId = department(companyId, "行政部");
  const auto alice = person(companyId, departmentId, "甲");
  const auto otherCompany = company("他人公司");
  const auto bob = person(otherCompany, department(otherCompany, "他部"), "乙");
  const std::string aliceToken = releaseTokenFor(companyId, alice, "rt-alice");
  const std::string bobToken = releaseTokenFor(otherCompany, bob, "rt-bob");
  const std::string access = handshake(aliceToken);
  ASSERT_FALSE(access.empty());

  // The upload names the other person's token and ids: the access token decides.
  Json report = fixture("desktop");
  // The other person's token and ids in the body are ignored; the assignment comes from the access
  // token alone.
  report["releaseToken"] = bobToken;
  report["personId"] = bob;
  report["organizationId"] = otherCompany;
  const auto r = publicUpload(report, access);
  ASSERT_EQ(r.status, 201) << r.body;
  const Json data = r.json()["data"];
  EXPECT_EQ(data["postSuccessAction"], "cleanup-executable");
  EXPECT_EQ(data["successMessage"], "采集成功，结果已回传");
  const std::string id = data["assetId"].dump();
  EXPECT_EQ(one("SELECT assigned_person_id || '|' || assigned_organization_id FROM assets WHERE id = " + id),
            std::to_string(alice) + "|" + std::to_string(companyId));
  EXPECT_EQ(one("SELECT release_token_id FROM collection_snapshots"),
            one("SELECT id FROM release_tokens WHERE token = 'rt-alice'"));
  // A successful public upload marks the token consumed with its own note, and leaves other tokens
  // active.
  EXPECT_EQ(one("SELECT status || '|' || note FROM release_tokens WHERE token = 'rt-alice'"),
            "consumed|public-upload-completed");
  EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = 'rt-bob'"), "active");
  EXPECT_EQ(one("SELECT message FROM collector_logs ORDER BY id DESC LIMIT 1"), "公开采集结果已入库");

  // Once consumed, the access token uploads nothing more.
  const auto before = writtenTables();
  const auto again = publicUpload(report, access);
  expectRefused(again, 410, "发布令牌已失效或已完成上传", "second upload");
  // Checks the raw status line as well as the status code.
  EXPECT_NE(again.rawHeaders.find("410 Gone"), std::string::npos) << again.rawHeaders;
  EXPECT_EQ(writtenTables(), before);

  // A claimed token that has run out takes no upload either.
  const std::string lapsed = handshake(releaseTokenFor(companyId, alice, "rt-lapsed"));
  // The token is claimed first and then its expiry is moved into the past, so the refusal comes
  // from the expiry alone.
  exec("UPDATE release_tokens SET expires_at = '2000-01-01T00:00:00Z' WHERE token = 'rt-lapsed'");
  expectRefused(publicUpload(report, lapsed), 410, "发布令牌已失效或已完成上传", "lapsed token");
  EXPECT_EQ(writtenTables(), before);

  expectRefused(publicUpload(report, ""), 401, "公开采集上传凭证无效或已过期", "no token");
  // An empty or altered access token gives 401, not the 410 used for a spent token.
  expectRefused(publicUpload(report, access + "x"), 401, "公开采集上传凭证无效或已过期", "forged token");
}

// A failed upload consumes nothing, whether the report is refused before the ingestion or the ingestion
// itself fails halfway (a trigger planted in the file aborts the snapshot insert): the token stays claimed,
// nothing of the report is kept, and the retry is accepted.
TEST_F(PublicUploadTest, FailedIngestionKeepsTheTokenClaimed) {
  // plant is SQL run before the upload when not empty; retry is the report that must then succeed
  // with the same access token.
  struct Case {
    const char* name;
    Json report;
    std::string plant;  // run on the file before the upload
    std::string message;
    Json retry;
  };
  const Case cases[] = {
      {"empty report", Json{{"payload", Json::object()}}, "", "离线 JSON 缺少可识别的设备信息",
       fixture("laptop")},
      {"snapshot insert aborted", fixture("desktop"),
       "CREATE TRIGGER planted BEFORE INSERT ON collection_snapshots BEGIN SELECT RAISE(ABORT, 'planted'); "
       "END;",
       "planted", fixture("desktop")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own token, company and person, so the cases do not share state.
    const std::string token = "rt-retry-" + std::to_string(++n);
    const auto companyId = company("重试公司" + std::to_string(n));
    const auto someone = person(companyId, department(companyId, "部"), "丙" + std::to_string(n));
    const std::string access = handshake(releaseTokenFor(companyId, someone, token));
    if (!c.plant.empty()) exec(c.plant);
    const auto before = writtenTables();
    expectRefused(publicUpload(c.report, access), 400, c.message, c.name);
    // The handshake leaves the token "claimed", and a failed upload keeps it that way.
    EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = '" + token + "'"), "claimed");
    EXPECT_EQ(writtenTables(), before);

    if (!c.plant.empty()) exec("DROP TRIGGER planted");
    EXPECT_EQ(publicUpload(c.retry, access).status, 201);
    EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = '" + token + "'"), "consumed");
    // The retry stores exactly one snapshot linked to the token.
    EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshots WHERE release_token_id = (SELECT id FROM "
                  "release_tokens WHERE token = '" +
                  token + "')"),
              "1");
  }
}

TEST_F(PublicUploadTest, SimultaneousUploadsWithOneTokenStoreOneSnapshot) {
  const auto companyId = company("并发公司");
  const auto someone = person(companyId, department(companyId, "部"), "丁");
  const std::string access = handshake(releaseTokenFor(companyId, someone, "rt-race"));
  const std::string body = fixture("desktop").dump();
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<long> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] =
          server()
              .newClient()
              .post("/api/public/collector/report", body, HeaderList{"authorization: Bearer " + access})
              .status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  // Exactly one upload wins; the other seven find the token spent and get 410.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 410), 7) << testing::PrintToString(statuses);
  EXPECT_EQ(count("collection_snapshots"), 1);
  // The losing uploads leave no extra snapshot and no second host asset.
  EXPECT_EQ(count("assets", "category_name IS NULL"), 1);
}

}  // namespace
