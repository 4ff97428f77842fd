// The audit trail from outside: the paged reader and the start-up backfill of the organisation log.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/e2e_server.h"

namespace {

using testsupport::E2eServer;

// Runs a script on the database file with a connection of its own (the server may have it open); a missing
// file is created.
void execOnFile(const std::string& path, const std::string& script) {
  ASSERT_EQ(testsupport::execScript(path, script, /*create=*/true), "");
}

// Five rows with strictly rising `created_at` values are written straight into the table, so
// newest-first order is the reverse of insertion order and the expected page can be worked out
// from the ids.
TEST(AuditLogs, PagesAreNewestFirstWithNullForAbsentValues) {
  E2eServer server;
  ASSERT_TRUE(server.started()) << server.process().output();
  // The rows bypass the API, so fields the API might fill are set by hand: NULL `entity_id`,
  // `entity_name`, `operator_name` and `batch_id` test how absent values come back, and an empty
  // `detail` tests that an empty string stays a string.
  execOnFile(server.process().databasePath(), R"sql(
    INSERT INTO audit_operation_logs (domain, action, entity_type, entity_id, entity_name, source, operator_name,
                                      batch_id, affected_count, detail, created_at)
    VALUES ('asset', '新增资产', 'asset', 1, 'PC-001', 'manual', 'admin', NULL, 1, '', '2024-01-01T00:00:01Z'),
           ('asset', '编辑资产', 'asset', 1, 'PC-001', 'manual', 'admin', NULL, 1, 'x', '2024-01-01T00:00:02Z'),
           ('collection', '创建采集批次', 'collection_batch', 3, NULL, 'batch', NULL, 3, 40, '', '2024-01-01T00:00:03Z'),
           ('asset', '批量删除资产', 'asset', NULL, NULL, 'batch', 'ops', NULL, 7, '', '2024-01-01T00:00:04Z'),
           ('asset', '导入资产', 'asset', NULL, NULL, 'import', 'ops', NULL, 2, '', '2024-01-01T00:00:05Z');
  )sql");
  // `ids[0]` is the newest row. The check is at-least rather than exactly five, so rows the server
  // wrote itself do not break it, and the later full-list check compares against `ids.size()` for
  // the same reason.
  const auto ids = server.query("SELECT id FROM audit_operation_logs ORDER BY id DESC");
  ASSERT_GE(ids.size(), 5u);

  // A fresh client has no session, so the reader refuses before paging.
  EXPECT_EQ(server.newClient().get("/api/audit/logs").status, 401);

  auto client = server.newClient();
  ASSERT_FALSE(client.login().empty());
  // `offset=2` skips the two newest rows (导入资产, then 批量删除资产), so `limit=2` returns `ids[2]` (the
  // collection batch row) and `ids[3]` (the 编辑资产 row), in that order.
  const auto page = client.get("/api/audit/logs?limit=2&offset=2");
  ASSERT_EQ(page.status, 200) << page.body;
  const auto doc = page.json();
  EXPECT_EQ(doc["success"], true);
  const auto& data = doc["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["id"].get<std::int64_t>(), std::stoll(ids[2][0]));
  EXPECT_EQ(data[1]["id"].get<std::int64_t>(), std::stoll(ids[3][0]));

  // The third newest: the batch entry without operator or entity name.
  EXPECT_EQ(data[0].dump(), nlohmann::ordered_json::parse(R"({"id":)" + ids[2][0] + R"(,"domain":"collection",
              "action":"创建采集批次","entityType":"collection_batch","entityId":3,"entityName":null,
              "source":"batch","operatorName":null,"batchId":3,"affectedCount":40,"detail":"",
              "createdAt":"2024-01-01T00:00:03Z"})")
                                .dump());
  EXPECT_EQ(data[1]["action"], "编辑资产");
  EXPECT_EQ(data[1]["operatorName"], "admin");

  // With no `limit` or `offset` every row comes back, still newest first, so the last inserted
  // action leads.
  const auto all = client.get("/api/audit/logs");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.json()["data"].size(), ids.size());
  EXPECT_EQ(all.json()["data"][0]["action"], "导入资产");
}

// A callback given to the server runs on its root before start-up, which lets the test put a
// database in place that has companies but no organisation log rows.
TEST(AuditLogs, StartUpGivesEachCompanyWithoutHistoryOneCreationEntry) {
  E2eServer server([](const std::string& root) {
    std::filesystem::create_directories(root + "/data");
    // A file from before the organisation log: companies, no history.
    execOnFile(root + "/data/zazidarore-native.sqlite", R"sql(
      CREATE TABLE organizations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        code TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL DEFAULT 'active',
        description TEXT,
        parent_organization_id INTEGER,
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO organizations (name, code, created_at) VALUES ('总部', '01', '2022-03-04 05:06:07');
      INSERT INTO organizations (name, code, parent_organization_id, created_at)
        VALUES ('华南分公司', '0101', 1, '2022-08-09 10:11:12');
    )sql");
  });
  // Start-up has to succeed on that file, and the backfill must have run by the time the server
  // reports it started.
  ASSERT_TRUE(server.started()) << server.process().output();

  const std::string logs =
      "SELECT entity_type, entity_id, action, operator_name, created_at, detail FROM "
      "organization_operation_logs "
      "ORDER BY id";
  // Each entry reuses the company's own `created_at` and the operator `system`. The detail lists
  // name, code and status, and adds a parent line only for company 2, naming its parent by name
  // (总部) rather than by id 1.
  const testsupport::Rows expected = {
      {"company", "1", "新增公司", "system", "2022-03-04 05:06:07",
       "公司名称： -> 总部\n公司编码： -> 01\n公司状态： -> 启用"},
      {"company", "2", "新增公司", "system", "2022-08-09 10:11:12",
       "公司名称： -> 华南分公司\n公司编码： -> 0101\n上级公司： -> 总部\n公司状态： -> 启用"},
  };
  EXPECT_EQ(server.query(logs), expected);
  const std::string mirrors =
      "SELECT domain, action, entity_id, source, operator_name, created_at FROM audit_operation_logs "
      "WHERE domain = 'organization' ORDER BY id";
  const testsupport::Rows expectedMirrors = {
      {"organization", "新增公司", "1", "manual", "system", "2022-03-04 05:06:07"},
      {"organization", "新增公司", "2", "manual", "system", "2022-08-09 10:11:12"},
  };
  // Each backfilled organisation entry is also mirrored into the audit table under domain
  // `organization` with source `manual`, one per company.
  EXPECT_EQ(server.query(mirrors), expectedMirrors);

  // A second start finds nothing missing.
  ASSERT_EQ(server.process().stop(), 0);
  // After a stop and restart the same two rows must be all there is: companies that already have a
  // creation entry are skipped, so nothing is duplicated.
  ASSERT_TRUE(server.process().start()) << server.process().output();
  EXPECT_EQ(server.query(logs), expected);
  EXPECT_EQ(server.query(mirrors), expectedMirrors);
}

}  // namespace
