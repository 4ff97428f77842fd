// The audit trail and organisation log in-process: detail texts, the writers' bindings, the page reader and
// the start-up backfill.
#include "audit/audit_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "http/message.h"
#include "storage/database.h"
#include "support/json_shapes.h"
#include "support/temp_dir.h"

namespace {

using Row = std::vector<std::string>;

// Every row of `sql` as text, NULL as "<null>" so it stays distinguishable from ''.
std::vector<Row> rowsOf(const std::string& sql) {
  storage::DbGuard guard;
  storage::Statement st = guard->prepare(sql);
  std::vector<Row> rows;
  while (st.next()) {
    Row row;
    for (int i = 0; i < st.columnCount(); ++i) row.push_back(st.isNull(i) ? "<null>" : st.text(i));
    rows.push_back(std::move(row));
  }
  // The failure check comes after the loop, so an error from prepare or from stepping shows up
  // together with the SQL that caused it.
  EXPECT_FALSE(st.failed()) << sql << ": " << st.error();
  return rows;
}

// Runs a possibly multi-statement script; an ASSERT inside this void helper returns only from the
// helper, so the calling test carries on.
void exec(const std::string& script) {
  storage::DbGuard guard;
  std::string error;
  ASSERT_TRUE(guard->exec(script, &error)) << error;
}

// Each test gets its own SQLite file, and both log tables are emptied after preparation so that
// the row counts and ids that follow start from nothing.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("audit.sqlite"), &error)) << error;
    // Whatever a start-up step may have written, each case starts from empty logs.
    exec("DELETE FROM organization_operation_logs; DELETE FROM audit_operation_logs;");
  }
  void TearDown() override {
    storage::close();
    // The request info is per thread, so it is reset here; otherwise a principal set by one test
    // would still feed currentOperator in the next test on the same thread.
    http::setThreadRequestInfo({});
  }
  testsupport::TempDir dir_;
};

// ChangeDetail::compare adds a "label：before -> after" line only when before and after differ;
// text() puts those field lines first, then the extra lines, joined by newlines, and returns the
// no-change text when there are no lines at all; an empty before or after leaves that side of the
// arrow blank.
TEST(AuditChangeDetail, LinesForChangedFieldsThenFurtherLines) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> compares;  // label, before, after
    std::vector<std::string> extra;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing changed", {{"公司名称", "总部", "总部"}}, {}, "未检测到字段变化"},
      {"nothing compared", {}, {}, "未检测到字段变化"},
      {"one change among equal fields",
       {{"公司名称", "总部", "总部"}, {"公司编码", "01", "02"}},
       {},
       "公司编码：01 -> 02"},
      {"from and to empty",
       {{"公司说明", "", "新说明"}, {"邮箱", "a@b.c", ""}},
       {},
       "公司说明： -> 新说明\n邮箱：a@b.c -> "},
      {"only further lines", {{"部门名称", "研发", "研发"}}, {"联动约束：x"}, "联动约束：x"},
      {"field lines come before further lines",
       {{"部门名称", "研发", "研发部"}},
       {"联动资产占用：3 条直属部门占用记录已同步", "联动采集批次：1 个批次范围或状态已同步"},
       "部门名称：研发 -> 研发部\n联动资产占用：3 条直属部门占用记录已同步\n联动采集批次：1 "
       "个批次范围或状态已同步"},
  };
  for (const auto& c : cases) {
    audit::ChangeDetail detail;
    // Further lines are added first on purpose: the order of the text must not depend on the call order.
    for (const auto& line : c.extra) detail.addLine(line);
    for (const auto& f : c.compares) detail.compare(f[0], f[1], f[2]);
    EXPECT_EQ(detail.text(), c.expected) << c.name;
  }
}

// Empty operatorName and entityName are stored as NULL, an empty createdAt is replaced by the
// current UTC time in the Z form, source defaults to manual, affectedCount to 1 and detail to an
// empty string; created_at is left out of the row comparison and checked by the regex instead.
TEST_F(AuditLogTest, AuditEntryBindsAbsentOptionalsAsNullAndDefaultsTheTime) {
  audit::AuditEntry bare;
  bare.domain = "asset";
  bare.action = "批量删除资产";
  bare.entityType = "asset";
  bare.operatorName = "";  // empty counts as absent
  bare.entityName = "";
  bare.createdAt = "";
  ASSERT_TRUE(audit::writeAuditEntry(bare));

  audit::AuditEntry full;
  full.domain = "collection";
  full.action = "创建采集批次";
  full.entityType = "collection_batch";
  full.entityId = 7;
  full.entityName = "春季盘点";
  full.source = "batch";
  full.operatorName = "admin";
  full.batchId = 5000000000;  // beyond 32 bits
  full.affectedCount = 12;
  full.detail = "批次编码：BATCH-1";
  full.createdAt = "2024-03-01T08:00:00Z";
  ASSERT_TRUE(audit::writeAuditEntry(full));

  const auto rows = rowsOf(
      "SELECT domain, action, entity_type, entity_id, entity_name, source, operator_name, batch_id, "
      "affected_count, detail, created_at FROM audit_operation_logs ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(
      (Row(rows[0].begin(), rows[0].end() - 1)),
      (Row{"asset", "批量删除资产", "asset", "<null>", "<null>", "manual", "<null>", "<null>", "1", ""}));
  EXPECT_TRUE(std::regex_match(rows[0][10], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << rows[0][10];
  // The full entry round-trips every field, including a batchId above 32 bits, so it is bound as a
  // 64-bit integer.
  EXPECT_EQ(rows[1], (Row{"collection", "创建采集批次", "collection_batch", "7", "春季盘点", "batch", "admin",
                          "5000000000", "12", "批次编码：BATCH-1", "2024-03-01T08:00:00Z"}));
}

// One organization log call writes two rows: the log row, and an audit mirror with domain
// organization, source manual, no entity name, affected count 1, and the log row's own created_at
// (logs[0][5]).
TEST_F(AuditLogTest, OrganizationLogIsMirroredWithTheSameActionDetailAndTime) {
  audit::OrganizationLogEntry entry;
  entry.entityType = "company";
  entry.entityId = 3;
  entry.action = "编辑公司";
  entry.detail = "公司名称：总部 -> 集团总部\n变更来源： -> 普通编辑";
  entry.operatorName = "admin";
  ASSERT_TRUE(audit::writeOrganizationLog(entry));

  const auto logs = rowsOf(
      "SELECT entity_type, entity_id, action, detail, operator_name, created_at FROM "
      "organization_operation_logs");
  const auto audits = rowsOf(
      "SELECT domain, action, entity_type, entity_id, entity_name, source, operator_name, batch_id, "
      "affected_count, detail, created_at FROM audit_operation_logs");
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ((Row(logs[0].begin(), logs[0].end() - 1)),
            (Row{"company", "3", "编辑公司", entry.detail, "admin"}));
  EXPECT_EQ(audits[0], (Row{"organization", "编辑公司", "company", "3", "<null>", "manual", "admin", "<null>",
                            "1", entry.detail, logs[0][5]}));
}

// With the log table dropped, the writer returns false with an error naming that table, and no
// audit mirror row is left behind.
TEST_F(AuditLogTest, NoAuditMirrorWhenTheLogInsertFails) {
  exec("DROP TABLE organization_operation_logs;");
  audit::OrganizationLogEntry entry;
  entry.entityType = "person";
  entry.entityId = 1;
  entry.action = "删除员工";
  std::string error;
  EXPECT_FALSE(audit::writeOrganizationLog(entry, &error));
  EXPECT_NE(error.find("organization_operation_logs"), std::string::npos) << error;
  EXPECT_TRUE(rowsOf("SELECT id FROM audit_operation_logs").empty());
}

// After storage::close both writers return false with a message rather than throwing; the braced
// OrganizationLogEntry fills entityType, entityId and action in that order.
TEST_F(AuditLogTest, WritersReportAClosedDatabaseInsteadOfThrowing) {
  storage::close();
  audit::AuditEntry entry;
  entry.domain = "asset";
  entry.action = "新增资产";
  entry.entityType = "asset";
  std::string error;
  EXPECT_FALSE(audit::writeAuditEntry(entry, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(audit::writeOrganizationLog({"company", 1, "删除公司"}, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(AuditLogTest, OrganizationLogJsonListsOneEntityNewestFirst) {
  // The positional fields run entityType, entityId, action, detail, operatorName (nullopt here)
  // and createdAt.
  ASSERT_TRUE(audit::writeOrganizationLog(
      {"department", 4, "手动新增部门", "部门名称： -> 研发", std::nullopt, "2024-01-01T00:00:00Z"}));
  ASSERT_TRUE(audit::writeOrganizationLog({"department", 5, "手动新增部门", "other"}));
  ASSERT_TRUE(audit::writeOrganizationLog({"company", 4, "编辑公司", "same id, other type"}));
  ASSERT_TRUE(
      audit::writeOrganizationLog({"department", 4, "编辑部门", "部门名称：研发 -> 研发部", "admin"}));

  // Only rows matching both the type and the id are read: department 5 and company 4 are left out,
  // and the entry written last comes first.
  const std::string text =
      storage::withDb([](storage::Db& db) { return audit::organizationLogJson(db, "department", 4); });
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(testsupport::keysOf(doc[0]), testsupport::kOrganizationLogEntryKeys);
  EXPECT_EQ(doc[0]["action"], "编辑部门");
  EXPECT_EQ(doc[0]["operatorName"], "admin");
  EXPECT_EQ(doc[1]["action"], "手动新增部门");
  EXPECT_TRUE(doc[1]["operatorName"].is_null());
  EXPECT_EQ(doc[1]["entityId"], 4);
  EXPECT_EQ(doc[1]["createdAt"], "2024-01-01T00:00:00Z");
}

// currentOperator returns the thread's request user name; a default Principal yields nullopt
// rather than an empty string.
TEST_F(AuditLogTest, CurrentOperatorIsTheRequestsUserName) {
  http::Principal admin;
  admin.userName = "admin";
  http::setThreadRequestInfo({admin, "127.0.0.1"});
  EXPECT_EQ(audit::currentOperator(), std::optional<std::string>("admin"));
  http::setThreadRequestInfo({http::Principal{}, "127.0.0.1"});
  EXPECT_EQ(audit::currentOperator(), std::nullopt);
}

TEST_F(AuditLogTest, AuditPageReadsLimitAndOffsetWithFallbacksAndACap) {
  // A recursive CTE inserts 1005 rows, enough to go past the 1000 cap checked below.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO audit_operation_logs (domain, action, entity_type, detail, created_at) "
      "SELECT 'asset', 'a' || i, 'asset', '', '2024-01-01T00:00:00Z' FROM n;");
  const std::int64_t newest = std::stoll(rowsOf("SELECT MAX(id) FROM audit_operation_logs")[0][0]);

  struct Case {
    std::map<std::string, std::string> query;
    std::size_t count;
    std::int64_t firstId;  // newest minus this
  };
  // Worked cases: no query gives the default of 200 rows starting at the newest; a non-numeric or
  // negative limit or offset falls back to 200 and 0; 5000 and an overflowing value are capped at
  // 1000; offset "x" becomes 0 while limit 3 is kept; limit 0 returns nothing; offset 1004 leaves
  // only the oldest row, newest minus 1004.
  const Case cases[] = {
      {{}, 200, 0},
      {{{"limit", "2"}, {"offset", "2"}}, 2, 2},
      {{{"limit", "abc"}}, 200, 0},
      {{{"limit", "-5"}, {"offset", "-1"}}, 200, 0},
      {{{"limit", "5000"}}, 1000, 0},
      {{{"limit", "99999999999999999999"}}, 1000, 0},
      {{{"limit", "3"}, {"offset", "x"}}, 3, 0},
      {{{"limit", "0"}}, 0, 0},
      {{{"offset", "1004"}}, 1, 1004},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    request.method = "GET";
    request.path = "/api/audit/logs";
    request.query = c.query;
    // listAuditLogs is called directly with the request and an empty principal, so routing is not
    // involved; the ids in data run in descending order.
    const auto response = audit::listAuditLogs({request, http::Principal{}});
    ASSERT_EQ(response.status, 200);
    const auto doc = nlohmann::ordered_json::parse(response.body);
    EXPECT_EQ(doc["success"], true);
    const auto& data = doc["data"];
    ASSERT_EQ(data.size(), c.count) << nlohmann::json(c.query).dump();
    if (c.count == 0) continue;
    EXPECT_EQ(data[0]["id"], newest - c.firstId) << nlohmann::json(c.query).dump();
    if (c.count > 1) {
      EXPECT_EQ(data[1]["id"], newest - c.firstId - 1);
    }
  }
}

TEST_F(AuditLogTest, AuditPageEntryShape) {
  audit::AuditEntry entry;
  entry.domain = "asset";
  entry.action = "新增资产";
  entry.entityType = "asset";
  entry.entityId = 9;
  // The quotes and newline in detail must survive JSON escaping, and a created_at that is not in
  // the Z form is returned exactly as stored.
  entry.detail = "line \"1\"\nline 2";
  entry.createdAt = "2024-05-05 10:00:00";
  ASSERT_TRUE(audit::writeAuditEntry(entry));
  const std::string text = storage::withDb([](storage::Db& db) { return audit::auditLogJson(db, 200, 0); });
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = doc[0].begin(); it != doc[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain", "action", "entityType", "entityId", "entityName",
                                            "source", "operatorName", "batchId", "affectedCount", "detail",
                                            "createdAt"}));
  EXPECT_EQ(doc[0]["entityId"], 9);
  EXPECT_TRUE(doc[0]["entityName"].is_null());
  EXPECT_TRUE(doc[0]["operatorName"].is_null());
  EXPECT_TRUE(doc[0]["batchId"].is_null());
  EXPECT_EQ(doc[0]["affectedCount"], 1);
  EXPECT_EQ(doc[0]["detail"], "line \"1\"\nline 2");
  EXPECT_EQ(doc[0]["createdAt"], "2024-05-05 10:00:00");
}

// backfill runs backfillOrganizationLog inside withDb and copies its message out only when the
// caller passes an error string.
class AuditBackfillTest : public AuditLogTest {
 protected:
  bool backfill(std::string* error = nullptr) {
    std::string message;
    const bool ok =
        storage::withDb([&](storage::Db& db) { return audit::backfillOrganizationLog(db, message); });
    if (error) *error = message;
    return ok;
  }
};

// Each organization, department and person with no log row of its own entity type and id gets one
// creation entry by system, dated at the record's created_at; company 3 is skipped because of its
// existing log, while the department-typed log with id 1 does not count for company 1.
TEST_F(AuditBackfillTest, EveryRecordWithoutHistoryGetsOneCreationEntryOnce) {
  exec(R"sql(
    INSERT INTO organizations (id, name, code, status, description, parent_organization_id, created_at)
      VALUES (1, '总部', '01', 'active', '集团', NULL, '2023-01-02 03:04:05'),
             (2, '华东分公司', '0101', 'inactive', NULL, 1, '2023-02-03 04:05:06'),
             (3, '已有记录', '02', 'active', NULL, NULL, '2023-03-01 00:00:00');
    INSERT INTO departments (id, organization_id, parent_department_id, name, code, status, created_at)
      VALUES (10, 1, NULL, '研发', '0101x', 'active', '2023-04-01 00:00:00'),
             (11, 1, 10, '平台组', NULL, 'active', '2023-04-02 00:00:00');
    INSERT INTO people (id, organization_id, employee_no, name, email, mobile, employment_status,
                        manager_person_id, primary_department_id, metadata, created_at)
      VALUES (20, 1, '001', '张三', 'zs@example.com', NULL, 'inactive', NULL, 11, '{"gender":"男"}',
              '2023-05-01 09:00:00'),
             (21, 2, '002', '李四', NULL, '13800000000', 'active', 20, NULL, '', '2023-05-02 09:00:00');
    INSERT INTO organization_operation_logs (entity_type, entity_id, action, detail, created_at)
      VALUES ('company', 3, '手动新增公司', 'kept', '2023-03-01 00:00:00'),
             ('department', 1, '手动新增部门', 'a department with the id of company 1', '2023-03-01 00:00:00');
  )sql");

  std::string error;
  ASSERT_TRUE(backfill(&error)) << error;

  const auto logs = rowsOf(
      "SELECT entity_type, entity_id, action, detail, operator_name, created_at FROM "
      "organization_operation_logs "
      "WHERE id > 2 ORDER BY id");
  // Detail lines appear only for non-empty fields: department 11 has no code line, person 20 no
  // mobile line, and person 21 no extension line for its empty metadata; status is shown as a
  // label, referenced ids are resolved to names, and person 20's gender line comes from its
  // metadata JSON.
  const std::vector<Row> expected = {
      {"company", "1", "新增公司",
       "公司名称： -> 总部\n公司编码： -> 01\n公司状态： -> 启用\n公司说明： -> 集团", "system",
       "2023-01-02 03:04:05"},
      {"company", "2", "新增公司",
       "公司名称： -> 华东分公司\n公司编码： -> 0101\n上级公司： -> 总部\n公司状态： -> 停用", "system",
       "2023-02-03 04:05:06"},
      {"department", "10", "新增部门",
       "所属公司： -> 总部\n部门名称： -> 研发\n部门编码： -> 0101x\n部门状态： -> 启用", "system",
       "2023-04-01 00:00:00"},
      {"department", "11", "新增部门",
       "所属公司： -> 总部\n上级部门： -> 研发\n部门名称： -> 平台组\n部门状态： -> 启用", "system",
       "2023-04-02 00:00:00"},
      {"person", "20", "新增员工",
       "所属公司： -> 总部\n所属部门： -> 平台组\n工号： -> 001\n员工姓名： -> 张三\n性别： -> 男\n邮箱： -> "
       "zs@example.com\n在职状态： -> 离职\n扩展信息： -> {\"gender\":\"男\"}",
       "system", "2023-05-01 09:00:00"},
      {"person", "21", "新增员工",
       "所属公司： -> 华东分公司\n工号： -> 002\n员工姓名： -> 李四\n手机号： -> 13800000000\n在职状态： -> "
       "在职\n"
       "直属经理： -> 张三",
       "system", "2023-05-02 09:00:00"},
  };
  EXPECT_EQ(logs, expected);

  const auto mirrors = rowsOf(
      "SELECT domain, action, entity_type, entity_id, source, operator_name, detail, created_at "
      "FROM audit_operation_logs ORDER BY id");
  ASSERT_EQ(mirrors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each mirror repeats the log entry's action, type, id, detail and time, with domain
    // organization, source manual and operator system.
    EXPECT_EQ(mirrors[i], (Row{"organization", expected[i][2], expected[i][0], expected[i][1], "manual",
                               "system", expected[i][3], expected[i][5]}));
  }

  // A second run finds history for every record and writes nothing: the 2 seeded rows plus 6 gives
  // 8 logs, and the audit table still holds 6 mirrors.
  ASSERT_TRUE(backfill(&error)) << error;
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM organization_operation_logs")[0][0], "8");
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM audit_operation_logs")[0][0], "6");
}

// The whole run shares one transaction: the trigger aborts only the department's mirror, yet the
// company entries of that run are rolled back too, and the error carries the trigger's message;
// once the trigger is dropped, a rerun writes the company and department entries.
TEST_F(AuditBackfillTest, AFailureLeavesNothingHalfWritten) {
  exec(
      "INSERT INTO organizations (id, name, code) VALUES (1, '总部', '01');"
      "INSERT INTO departments (id, organization_id, name) VALUES (10, 1, '研发');"
      // The mirror of the department entry fails; the company's entries of the same run go back with it.
      "CREATE TRIGGER refuse AFTER INSERT ON audit_operation_logs WHEN NEW.entity_type = 'department' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  std::string error;
  EXPECT_FALSE(backfill(&error));
  EXPECT_NE(error.find("refused by test"), std::string::npos) << error;
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM organization_operation_logs")[0][0], "0");
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM audit_operation_logs")[0][0], "0");

  exec("DROP TRIGGER refuse;");
  ASSERT_TRUE(backfill(&error)) << error;
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM organization_operation_logs")[0][0], "2");
}

}  // namespace
