// The CSV downloads against the real server: the asset register streamed in list order across chunks with its
// cells guarded, and a batch's progress by scope with its marks.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"

namespace {

using orgtest::Json;
using testsupport::HeaderList;

// Splits a CSV body into records at each CR LF and drops the terminators, so "a\r\nb\r\n" gives
// {"a","b"}. A bare LF stays inside its record, because only CR LF ends one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Text left after the last CR LF means the final record had no terminator. EXPECT rather than
  // ASSERT still hands the records found so far back to the caller.
  EXPECT_EQ(start, text.size()) << "every record ends with CR LF";
  return out;
}

// The 26 column names are written bare. Data cells are quoted except the collection count, as the
// record for 00004 below shows.
constexpr const char* kAssetHeader =
    "资产编号,计算机名,序列号,品牌,型号,状态,最近采集,采集次数,工号,员工姓名,组织,部门,批次编码,批次名称,"
    "发布令牌ID,计划状态,采集来源,异常来源,采集器版本,Runtime版本,操作系统,CPU,内存,磁盘,网络,DeviceKey";

class ExportTest : public orgtest::OrgE2e {};

// Even with no assets the download is a chunked CSV attachment whose body is the header line
// alone. A client without a session is turned away with 401.
TEST_F(ExportTest, AnEmptyRegisterIsTheHeaderAlone) {
  const auto r = client().get("/api/export/assets.xlsx");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"zazidarore-assets.csv\"");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, std::string(kAssetHeader) + "\r\n");
  EXPECT_EQ(server().newClient().get("/api/export/assets.xlsx").status, 401);
}

// Because the table starts empty, row i gets id i and asset number printf('%05d', i). Its
// collection time is NULL when i % 3 == 0 and otherwise day 1 + i % 28, and its count is i % 4.
// For i = 4 that gives 2026-01-05 and count 0, the values checked for 00004 below.
TEST_F(ExportTest, TheRegisterComesInListOrderAcrossChunksWithGuardedCells) {
  // 1,203 hand-entered assets (more than two chunks), collected on different days, and one collected asset.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
      "INSERT INTO assets (asset_no, computer_name, serial_number, status, last_collected_at, "
      "collection_count) "
      "SELECT printf('%05d', i), 'PC-' || i, 'SN' || i, 'active', "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE printf('2026-01-%02dT00:00:00Z', 1 + i % 28) END, i % 4 FROM n;"
      "UPDATE assets SET computer_name = '=cmd|'' /C calc''!A0' WHERE id = 5;"
      "UPDATE assets SET computer_name = '27\" 显示器' WHERE id = 6;");
  // The report goes through a fresh client carrying only the shared-secret header, so a collector
  // upload needs no admin session. The upload adds the desktop's asset and its two monitors.
  const auto upload =
      server().newClient().post("/api/collector/report", collection_test::reportFixture("desktop").dump(),
                                HeaderList{"x-shared-secret: " + sharedSecret()});
  ASSERT_EQ(upload.status, 201) << upload.body;

  const auto r = client().get("/api/export/assets.xlsx");
  ASSERT_EQ(r.status, 200);
  const auto records = lines(r.body);
  // 1,207 records against 1,206 asset rows: the 1,203 hand-entered rows, three rows from the
  // report, and the header.
  ASSERT_EQ(records.size(), 1 + 1204u + 2u) << "header, every asset and the desktop's two monitors";
  EXPECT_EQ(records[0], kAssetHeader);

  // The list order of the register: latest collection first, then the newest id.
  const auto expected = query(
      "SELECT '\"' || COALESCE(asset_no, '') || '\"' FROM assets "
      "ORDER BY COALESCE(last_collected_at, '') DESC, id DESC");
  // COALESCE turns a NULL collection time into '', which sorts last under DESC. So the
  // never-collected assets follow all the others, newest id first. The query quotes each asset
  // number the way the export does.
  ASSERT_EQ(expected.size(), 1206u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only the first cell is compared, cut at the first comma, which works because asset numbers
    // hold no comma. ASSERT stops at the first misplaced record instead of reporting every later
    // one.
    ASSERT_EQ(records[i + 1].substr(0, records[i + 1].find(',')), expected[i][0]) << "record " << i + 1;
  }

  // Finds the record whose first cell is exactly the quoted asset number. rfind at position 0 is a
  // prefix test, and the closing quote and comma keep "00005" from matching a longer number.
  // Returns an empty string when nothing matches.
  const auto recordOf = [&](const std::string& assetNo) {
    for (const auto& record : records) {
      if (record.rfind("\"" + assetNo + "\",", 0) == 0) return record;
    }
    return std::string();
  };
  // Asset 5's name begins with '=' and its cell is expected with an apostrophe put in front. The
  // doubled single quotes in the SQL were stored as one.
  EXPECT_NE(recordOf("00005").find(R"("'=cmd|' /C calc'!A0")"), std::string::npos) << recordOf("00005");
  // Asset 6's embedded double quote is expected as an apostrophe, not doubled inside the quoted
  // cell.
  EXPECT_NE(recordOf("00006").find(R"("27' 显示器")"), std::string::npos) << recordOf("00006");
  // A hand-entered asset: count bare, no snapshot, so unplanned and sent by no collector.
  EXPECT_EQ(
      recordOf("00004"),
      R"("00004","PC-4","SN4","","","active","2026-01-05T00:00:00Z",0,"","","","","","","","非计划采集",)"
      R"("设备直传","","","","","","","","","")");

  // The server assigns the collected desktop its asset number, so the test looks it up by computer
  // name.
  const std::string desktopNo = one("SELECT asset_no FROM assets WHERE computer_name = 'FIN-WS-0142'");
  const std::string desktop = recordOf(desktopNo);
  EXPECT_NE(desktop.find(R"("FIN-WS-0142","NVW8K21Q7X")"), std::string::npos) << desktop;
  // Adjacent cells are matched as one substring, which pins their order as well as their values.
  EXPECT_NE(desktop.find(R"("非计划采集","设备直传","","3.4.1","3.4.1-core.27")"), std::string::npos)
      << desktop;
  // The single upload created the only endpoint row, so its device key must appear somewhere in
  // the desktop's record.
  EXPECT_NE(desktop.find("\"" + one("SELECT device_key FROM device_endpoints") + "\""), std::string::npos)
      << desktop;
}

// Builds a batch over one company, one department and four people whose employee numbers equal
// their names. It then writes assets and snapshots straight into the database so each person lands
// in a different progress state.
class BatchExportTest : public orgtest::OrgE2e {
 protected:
  void SetUp() override {
    OrgE2e::SetUp();
    // A fatal failure in the base setup leaves no server or session to build on, so the rest is
    // skipped.
    if (HasFatalFailure()) return;
    const auto org = company("总部");
    const auto dept = department(org, "信息部");
    for (const char* name : {"甲", "乙", "丙", "丁"}) person(org, dept, name, Json{{"employeeNo", name}});
    const auto r = client().post("/api/collection/batches",
                                 Json{{"organizationId", org}, {"batchName", "春季盘点"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    // The id and code come from the creation response. They feed the export URL, the expected file
    // names and the summary row.
    batchId = r.json()["data"]["id"].get<std::int64_t>();
    batchCode = r.json()["data"]["batchCode"].get<std::string>();
    // 甲 once from one device, 乙 twice from one device, 丙 once but holding a second collected computer,
    // 丁 never.
    exec(
        "INSERT INTO assets (id, asset_no, computer_name, status) VALUES (1, '00001', 'PC-A', 'active'), "
        "(2, '00002', 'PC-B', 'active'), (3, '00003', 'PC-C1', 'active');"
        "INSERT INTO assets (id, asset_no, computer_name, status, collection_count, assigned_person_id) "
        "SELECT 4, '00004', 'PC-C2', 'active', 1, id FROM people WHERE name = '丙';");
    // Inserts one snapshot in this batch for the named person, asset and time, resolving the
    // person's id by name.
    const auto snapshot = [&](const char* person, int asset, const char* at) {
      exec("INSERT INTO collection_snapshots (batch_id, person_id, asset_id, collected_at) SELECT " +
           std::to_string(batchId) + ", id, " + std::to_string(asset) + ", '" + at +
           "' FROM people WHERE name = '" + person + "';");
    };
    // Two snapshots make 乙 a repeat. Asset 3 from 丙's snapshot plus asset 4 assigned to him give
    // him two devices. With 丁 absent, the batch counts 4 planned, 3 collected, 1 pending and 2
    // abnormal.
    snapshot("甲", 1, "2026-03-01T08:00:00Z");
    snapshot("乙", 2, "2026-03-01T08:00:00Z");
    snapshot("乙", 2, "2026-03-02T08:00:00Z");
    snapshot("丙", 3, "2026-03-01T08:00:00Z");
  }

  // Fetches a batch export with the given query string and returns its records. When fileName is
  // given it receives the content-disposition header. The status is only an EXPECT so the records
  // still come back for comparison.
  std::vector<std::string> exported(const std::string& query, std::string* fileName = nullptr) {
    const auto r =
        client().get("/api/collection/batches/" + std::to_string(batchId) + "/export.xlsx" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    if (fileName) *fileName = r.header("content-disposition");
    return lines(r.body);
  }

  std::int64_t batchId = 0;
  std::string batchCode;
};

TEST_F(BatchExportTest, ScopesCountsAndMarks) {
  const std::string summaryHeader =
      "批次名称,批次编码,公司,导出范围,冻结人数,已采集,未采集,异常数,导出条目数,创建时间";
  const std::string detailHeader =
      "工号,姓名,公司,部门,状态,最近采集时间,提交次数,设备数量,异常标记,资产编号,计算机名";
  const std::string created = one("SELECT created_at FROM collection_batches");
  // Builds the summary row for one scope. The counts stay 4, 3, 1, 2 in every scope; only the
  // label and the written count change, e.g. 4 for scope all and 1 for the pending list.
  const auto summary = [&](const char* label, int written) {
    return "\"春季盘点\",\"" + batchCode + "\",\"总部\",\"" + label + "\",4,3,1,2," +
           std::to_string(written) + ",\"" + created + "\"";
  };
  // 乙 shows the time of his later snapshot and a count of 2. 丙 shows 2 devices, but his row names
  // only the snapshot's asset 00003.
  const std::map<std::string, std::string> detail = {
      {"甲", R"("甲","甲","总部","信息部","已采集","2026-03-01T08:00:00Z",1,1,"","00001","PC-A")"},
      {"乙", R"("乙","乙","总部","信息部","已采集","2026-03-02T08:00:00Z",2,1,"重复采集","00002","PC-B")"},
      {"丙", R"("丙","丙","总部","信息部","已采集","2026-03-01T08:00:00Z",1,2,"多设备","00003","PC-C1")"},
      {"丁", R"("丁","丁","总部","信息部","未采集","",0,0,"","","")"},
  };
  // The details follow the plan, in the order the batch froze it.
  const auto expected = [&](const char* label, const std::set<std::string>& people) {
    // The expected file is the header, the summary, an empty record, then the detail header and
    // the chosen people's rows in plan order.
    std::vector<std::string> out = {summaryHeader, summary(label, static_cast<int>(people.size())), "",
                                    detailHeader};
    for (const auto& row : query("SELECT person_name FROM collection_plan_items ORDER BY id")) {
      if (people.count(row[0])) out.push_back(detail.at(row[0]));
    }
    return out;
  };

  std::string fileName;
  EXPECT_EQ(exported("?scope=all", &fileName), expected("采集明细", {"甲", "乙", "丙", "丁"}));
  EXPECT_EQ(fileName, "attachment; filename=\"zazidarore-batch-all-" + batchCode + ".csv\"");
  EXPECT_EQ(exported("?scope=abnormal"), expected("异常名单", {"乙", "丙"}));
  // An unknown scope falls back to the pending list, and the file name confirms it with "pending".
  EXPECT_EQ(exported("?scope=nonsense", &fileName), expected("未采集名单", {"丁"}));
  EXPECT_EQ(fileName, "attachment; filename=\"zazidarore-batch-pending-" + batchCode + ".csv\"");
}

// The batch list and the dashboard count the batch as its export does.
TEST_F(BatchExportTest, TheListAndTheDashboardCountAlike) {
  // Returns the listed batch with that id, or a null Json when the list lacks it.
  const auto listed = [&](std::int64_t id) {
    const Json list = client().get("/api/collection/batches").json();
    for (const auto& batch : list["data"]) {
      if (batch["id"] == id) return batch;
    }
    return Json();
  };
  // Orders the counts as planned, collected, pending, abnormal, the order the export's summary row
  // prints them.
  const auto counts = [](const Json& batch) {
    return std::vector<Json>{batch["plannedCount"], batch["collectedCount"], batch["pendingCount"],
                             batch["abnormalCount"]};
  };
  EXPECT_EQ(counts(listed(batchId)), (std::vector<Json>{4, 3, 1, 2}));

  // A second batch of the same four people without snapshots: nobody collected, and 丙's one held computer
  // is not two devices.
  const auto org = std::stoll(one("SELECT organization_id FROM collection_batches"));
  const auto other =
      create("/api/collection/batches", Json{{"organizationId", org}, {"batchName", "秋季盘点"}});
  EXPECT_EQ(counts(listed(other)), (std::vector<Json>{4, 0, 4, 0}));
  // His snapshot's computer given to him as well makes him abnormal there, collected or not.
  exec(
      "UPDATE assets SET collection_count = 1, assigned_person_id = (SELECT id FROM people WHERE name = "
      "'丙') "
      "WHERE id = 3");
  // Asset 3 now also counts as a held, collected computer of 丙. That gives him two devices and
  // makes him the new batch's one abnormal person. The first batch stays at 2, where he was
  // already abnormal.
  EXPECT_EQ(counts(listed(other)), (std::vector<Json>{4, 0, 4, 1}));
  EXPECT_EQ(counts(listed(batchId)), (std::vector<Json>{4, 3, 1, 2}));
  const auto all = exported("?scope=all");
  ASSERT_GE(all.size(), 2u);
  // The summary row carries the four counts followed by the written count, so ",4,3,1,2,4," pins
  // all five.
  EXPECT_NE(all[1].find(",4,3,1,2,4,"), std::string::npos) << all[1];

  // The dashboard lists the active batches only, newest first.
  exec("UPDATE collection_batches SET status = 'inactive' WHERE id = " + std::to_string(other));
  const Json active = client().get("/api/dashboard/summary").json()["data"]["activeBatches"];
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], Json({{"id", batchId},
                             {"batchName", "春季盘点"},
                             {"batchCode", batchCode},
                             {"organizationName", "总部"},
                             {"plannedCount", 4},
                             {"collectedCount", 3},
                             {"pendingCount", 1},
                             {"abnormalCount", 2}}));
}

TEST_F(BatchExportTest, AnUnknownBatchIsNotFound) {
  const auto r = client().get("/api/collection/batches/999/export.xlsx");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"success":false,"error":"not-found"})");
  // With a session the unknown id gets 404, but without one the gate answers 401 first.
  EXPECT_EQ(server().newClient().get("/api/collection/batches/999/export.xlsx").status, 401);
}

}  // namespace
