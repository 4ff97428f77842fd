// Collection batches through the API: frozen plan items, selections and the sync after directory edits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_shapes.h"
#include "support/signed_in_server.h"

namespace {

using nlohmann::json;
using testsupport::keysOf;

// The helpers post through the signed-in fixture's `create` and return the new id, so tests can
// build a directory in a few lines.
class BatchesTest : public testsupport::SignedInServerTest {
 protected:
  std::int64_t company(const std::string& name) { return create("/api/org/companies", {{"name", name}}); }
  // Without `parent` the key is left out of the body, which makes a top-level department.
  std::int64_t department(std::int64_t org, const std::string& name,
                          std::optional<std::int64_t> parent = {}) {
    json body = {{"organizationId", org}, {"name", name}};
    if (parent) body["parentDepartmentId"] = *parent;
    return create("/api/org/departments", body);
  }
  std::int64_t person(std::int64_t org, std::int64_t dept, const std::string& name, const std::string& no) {
    return create(
        "/api/org/people",
        {{"organizationId", org}, {"primaryDepartmentId", dept}, {"name", name}, {"employeeNo", no}});
  }
};

// The directory has 销售部 with 张三 and 赵六, its sub-department 华东组 with 李四, and 信息部 with 王五. 赵六 is
// then set inactive, so only 张三 and 王五 fall inside a 销售部 + 信息部 selection.
TEST_F(BatchesTest, CreationFreezesTheActivePeopleInScope) {
  const auto org = company("总部");
  const auto sales = department(org, "销售部");
  const auto east = department(org, "华东组", sales);
  const auto it = department(org, "信息部");
  const auto zhang = person(org, sales, "张三", "E02");
  person(org, east, "李四", "E03");  // a sub-department: not in a literal selection of "销售部"
  const auto wang = person(org, it, "王五", "E01");
  const auto zhao = person(org, sales, "赵六", "E04");
  // The update sends the full person body with only `employmentStatus` changed to inactive.
  ASSERT_EQ(client()
                .put("/api/org/people/" + std::to_string(zhao), json({{"organizationId", org},
                                                                      {"primaryDepartmentId", sales},
                                                                      {"name", "赵六"},
                                                                      {"employeeNo", "E04"},
                                                                      {"employmentStatus", "inactive"}})
                                                                    .dump())
                .status,
            200);

  // The request carries a padded name, a whitespace-only note and a repeated department id, to
  // show how each is normalised before storing.
  const auto r =
      client().post("/api/collection/batches", json({{"organizationId", org},
                                                     {"batchName", "  2026 春季盘点 "},
                                                     {"note", "   "},
                                                     {"selectedDepartmentIds", {sales, sales, it}}})
                                                   .dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const auto batch = r.json()["data"];
  // The exact key list of the created batch is compared, including the derived counts.
  EXPECT_EQ(keysOf(batch), (std::vector<std::string>{"id", "organizationId", "organizationName", "batchName",
                                                     "batchCode", "status", "selectedDepartmentIds", "note",
                                                     "plannedCount", "tokenCount", "createdAt", "updatedAt",
                                                     "collectedCount", "pendingCount", "abnormalCount"}));
  EXPECT_EQ(batch["batchName"], "2026 春季盘点");
  EXPECT_EQ(batch["organizationName"], "总部");
  EXPECT_EQ(batch["status"], "active");
  // The duplicate `sales` is dropped and first-seen order is kept: `[sales, sales, it]` becomes
  // `[sales, it]`.
  EXPECT_EQ(batch["selectedDepartmentIds"], json::array({sales, it}));
  // A note that is only whitespace is stored and returned as null.
  EXPECT_TRUE(batch["note"].is_null());
  // Two planned: 张三 (销售部) and 王五 (信息部). 李四 sits in a sub-department that was not selected, and 赵六
  // is inactive. No tokens exist yet.
  EXPECT_EQ(batch["plannedCount"], 2);
  EXPECT_EQ(batch["tokenCount"], 0);
  EXPECT_EQ(batch["batchCode"].get<std::string>().substr(0, 6), "BATCH-");

  // The frozen copies hold the company and department names as they were at creation.
  const auto items = query(
      "SELECT person_id, employee_no, person_name, frozen_organization_name, frozen_department_name, note "
      "FROM collection_plan_items JOIN collection_batches b ON b.id = batch_id ORDER BY "
      "collection_plan_items.id");
  ASSERT_EQ(items.size(), 2u);
  // 王五 (E01) comes first although 张三 was created earlier, so the items follow employee number, not
  // person id.
  EXPECT_EQ(items[0], (std::vector<std::string>{std::to_string(wang), "E01", "王五", "总部", "信息部", ""}));
  EXPECT_EQ(items[1], (std::vector<std::string>{std::to_string(zhang), "E02", "张三", "总部", "销售部", ""}));
  // The selection is stored as compact JSON array text of the kept ids.
  EXPECT_EQ(query("SELECT selected_department_ids FROM collection_batches")[0][0],
            "[" + std::to_string(sales) + "," + std::to_string(it) + "]");

  // Without a selection every active employee is in.
  const auto all =
      client().post("/api/collection/batches", json({{"organizationId", org}, {"batchName", "全员"}}).dump());
  ASSERT_EQ(all.status, 201);
  EXPECT_EQ(all.json()["data"]["plannedCount"], 3);
  EXPECT_EQ(all.json()["data"]["selectedDepartmentIds"], json::array());

  const auto list = client().get("/api/collection/batches").json()["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["batchName"], "全员");  // newest first
  // Each of the two batch creations wrote one audit entry in domain `collection`.
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_operation_logs WHERE domain = 'collection'")[0][0], "2");
}

// Every case is refused with its own status and message, and the final counts show no batch or
// plan item was written by any of them.
TEST_F(BatchesTest, RefusalsAnswerBeforeAnythingIsWritten) {
  const auto org = company("总部");
  const auto other = company("分部");
  const auto sales = department(org, "销售部");
  const auto empty = department(org, "空部门");
  const auto foreign = department(other, "外部");
  person(org, sales, "张三", "E01");
  struct Case {
    json body;
    long status;
    const char* message;
  };
  // In order: missing company; a name that is only spaces; a company id sent as a string, which
  // counts as missing; an unknown company (404); a selection that includes another company's
  // department; and a department with no active employees.
  const Case cases[] = {
      {{{"batchName", "x"}}, 400, "公司和批次名称必填"},
      {{{"organizationId", org}, {"batchName", "   "}}, 400, "公司和批次名称必填"},
      {{{"organizationId", "1"}, {"batchName", "x"}}, 400, "公司和批次名称必填"},
      {{{"organizationId", 9999}, {"batchName", "x"}}, 404, "公司不存在"},
      {{{"organizationId", org}, {"batchName", "x"}, {"selectedDepartmentIds", {sales, foreign}}},
       400,
       "部分部门不属于当前公司"},
      {{{"organizationId", org}, {"batchName", "x"}, {"selectedDepartmentIds", {empty}}},
       400,
       "当前筛选条件下没有可纳入批次的在职员工"},
  };
  for (const auto& c : cases) {
    const auto r = client().post("/api/collection/batches", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.json()["message"], c.message) << c.body.dump();
  }
  // Zero batches and zero plan items confirm that no partial write is left behind by any refused
  // case.
  EXPECT_EQ(query("SELECT COUNT(*) FROM collection_batches")[0][0], "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM collection_plan_items")[0][0], "0");
}

// Two batches select 销售部 and one selects 信息部, so a change to 销售部 should touch exactly two batches.
TEST_F(BatchesTest, DirectoryEditsBringBatchesInLine) {
  const auto org = company("总部");
  const auto sales = department(org, "销售部");
  const auto it = department(org, "信息部");
  person(org, sales, "张三", "E01");
  person(org, it, "王五", "E02");
  for (const char* name : {"一批", "二批"}) {
    ASSERT_EQ(
        client()
            .post("/api/collection/batches",
                  json({{"organizationId", org}, {"batchName", name}, {"selectedDepartmentIds", {sales}}})
                      .dump())
            .status,
        201);
  }
  ASSERT_EQ(
      client()
          .post(
              "/api/collection/batches",
              json({{"organizationId", org}, {"batchName", "三批"}, {"selectedDepartmentIds", {it}}}).dump())
          .status,
      201);

  // Deactivating a selected department drops it from every selection of the company.
  exec("UPDATE people SET employment_status = 'inactive' WHERE employee_no = 'E01'");
  // Setting 销售部 inactive through the API triggers the batch sync.
  auto r = client().put("/api/org/departments/" + std::to_string(sales),
                        json({{"organizationId", org}, {"name", "销售部"}, {"status", "inactive"}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // 一批 and 二批 lose their only selected department but stay active, while 三批 keeps its 信息部
  // selection untouched.
  const auto selections =
      query("SELECT batch_name, selected_department_ids, status FROM collection_batches ORDER BY id");
  EXPECT_EQ(selections[0], (std::vector<std::string>{"一批", "[]", "active"}));
  EXPECT_EQ(selections[1], (std::vector<std::string>{"二批", "[]", "active"}));
  EXPECT_EQ(selections[2][1], "[" + std::to_string(it) + "]");
  // The newest department log entry reports the number of batches synced, 2 here.
  auto logs = client().get("/api/org/departments/" + std::to_string(sales) + "/logs").json()["data"];
  EXPECT_NE(logs[0]["detail"].get<std::string>().find("联动采集批次：2 个批次范围或状态已同步"),
            std::string::npos)
      << logs[0]["detail"];

  // A company that is no longer active takes all its batches with it; a second edit changes nothing.
  exec("UPDATE organizations SET status = 'inactive' WHERE id = " + std::to_string(org));
  company("另一家");  // keeps one active company
  // Round 0 closes all three batches of the now-inactive company and logs "3 个批次". Round 1 finds
  // nothing left to change, so the log line is absent.
  for (int round = 0; round < 2; ++round) {
    r = client().put("/api/org/companies/" + std::to_string(org), json({{"name", "总部"}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    logs = client().get("/api/org/companies/" + std::to_string(org) + "/logs").json()["data"];
    const std::string detail = logs[0]["detail"];
    if (round == 0) {
      EXPECT_NE(detail.find("联动采集批次：3 个批次范围或状态已同步"), std::string::npos) << detail;
    } else {
      EXPECT_EQ(detail.find("联动采集批次"), std::string::npos) << detail;
    }
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM collection_batches WHERE status = 'inactive'")[0][0], "3");
}

}  // namespace
