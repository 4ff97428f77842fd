// People, the directory snapshot, the organisation log and concurrent creation, from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "directory/org_e2e.h"
#include "support/files.h"
#include "support/telemetry_receiver.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using orgtest::keysOf;
using orgtest::OrgE2e;

using PeopleRoutes = OrgE2e;
using PeopleRules = OrgE2e;
using PeopleResync = OrgE2e;
using SnapshotRoutes = OrgE2e;
using DirectoryLog = OrgE2e;
using CompanyConcurrency = OrgE2e;

// Exercises the organisation directory through the running server. People are created, listed,
// edited, refused and deleted; the snapshot is read on its three routes; each change is checked
// against the operation log and its audit mirror; concurrent company creation is raced; and edits
// are followed to a telemetry receiver. Every suite is an alias of OrgE2e, whose company,
// department and person helpers return new ids. Its exec and query helpers reach the database
// directly, to seed rows the routes would refuse or to read columns the routes do not show.
// personPath builds the item route used by the PUT, DELETE and log requests.
std::string personPath(std::int64_t id) {
  return "/api/org/people/" + std::to_string(id);
}

TEST_F(PeopleRoutes, CreateListUpdateDelete) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  // Padding around the name and e-mail is trimmed, and a mobile made only of spaces becomes null.
  // Metadata is kept as given and stored as compact JSON text, as the direct column read below
  // shows.
  const auto created = client().post("/api/org/people", Json{{"organizationId", a},
                                                             {"primaryDepartmentId", rd},
                                                             {"name", " 张三 "},
                                                             {"email", " zs@example.com "},
                                                             {"mobile", "  "},
                                                             {"metadata", {{"gender", "男"}, {"seat", 12}}}}
                                                            .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json zhang = created.json()["data"];
  EXPECT_EQ(keysOf(zhang),
            (std::vector<std::string>{"id", "organizationId", "employeeNo", "name", "email", "mobile",
                                      "employmentStatus", "managerPersonId", "primaryDepartmentId",
                                      "primaryDepartmentName", "metadata", "createdAt", "updatedAt"}));
  // The first person in an empty directory gets the generated number 001.
  EXPECT_EQ(zhang["employeeNo"], "001");
  EXPECT_EQ(zhang["name"], "张三");
  EXPECT_EQ(zhang["email"], "zs@example.com");
  EXPECT_TRUE(zhang["mobile"].is_null());
  EXPECT_EQ(zhang["employmentStatus"], "active");
  EXPECT_EQ(zhang["primaryDepartmentName"], "研发部");
  EXPECT_EQ(zhang["metadata"], (Json{{"gender", "男"}, {"seat", 12}}));
  const std::int64_t zhangId = zhang["id"];
  EXPECT_EQ(query("SELECT mobile IS NULL, metadata FROM people WHERE id = " + std::to_string(zhangId)),
            (testsupport::Rows{{"1", R"({"gender":"男","seat":12})"}}));

  // li gets zhang as manager. wang sends null metadata, which reads back as an empty object, and
  // gets 003 because zhang took 001 and li took 002.
  const std::int64_t li = person(a, rd, "李四", {{"managerPersonId", zhangId}, {"email", ""}});
  const std::int64_t wang =
      person(a, rd, "王五", {{"email", ""}, {"metadata", nullptr}});  // empty e-mails never meet
  EXPECT_EQ(find("/api/org/people", li)["managerPersonId"], zhangId);
  EXPECT_EQ(find("/api/org/people", wang)["metadata"], Json::object());
  EXPECT_EQ(find("/api/org/people", wang)["employeeNo"], "003");

  const std::int64_t b = company("分公司");
  const std::int64_t sales = department(b, "销售部");
  // zhao sits in a second company and sets his own number, so no number is generated for him.
  const std::int64_t zhao = person(b, sales, "赵六", {{"employeeNo", "A100"}});

  // Every status is listed; filters by company and by primary department; order by company, number, id.
  ASSERT_EQ(client()
                .put(personPath(li), Json{{"name", "李四"},
                                          {"primaryDepartmentId", rd},
                                          {"managerPersonId", zhangId},
                                          {"employmentStatus", "inactive"}}
                                         .dump())
                .status,
            200);
  // Returns the ids in the server's order, so each comparison checks ordering as well as
  // membership. li is inactive and is still listed.
  const auto listed = [&](const std::string& query) {
    std::vector<std::int64_t> out;
    const Json rows = client().get("/api/org/people" + query).json()["data"];
    for (const auto& p : rows) out.push_back(p["id"]);
    return out;
  };
  EXPECT_EQ(listed(""), (std::vector<std::int64_t>{zhangId, li, wang, zhao}));
  EXPECT_EQ(listed("?organizationId=" + std::to_string(b)), (std::vector<std::int64_t>{zhao}));
  EXPECT_EQ(listed("?departmentId=" + std::to_string(rd)), (std::vector<std::int64_t>{zhangId, li, wang}));
  // The two filters combine: company b has no one whose primary department is rd, so the result is
  // empty.
  EXPECT_EQ(listed("?organizationId=" + std::to_string(b) + "&departmentId=" + std::to_string(rd)),
            (std::vector<std::int64_t>{}));

  // An update without "metadata" keeps it; one without "email" clears it.
  const auto updated =
      client().put(personPath(zhangId), Json{{"name", "张三"}, {"primaryDepartmentId", rd}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["data"]["metadata"], (Json{{"gender", "男"}, {"seat", 12}}));
  EXPECT_TRUE(updated.json()["data"]["email"].is_null());
  // The update carries no employeeNo, and the stored number stays 001.
  EXPECT_EQ(updated.json()["data"]["employeeNo"], "001");

  // zhang is li's manager, so deleting him is refused with 409.
  expectRefused(client().del(personPath(zhangId)), 409,
                "员工已被下属或历史业务记录引用，不能删除；如需停用，请先执行离职", "manager of 李四");
  EXPECT_EQ(client().del(personPath(wang)).body, R"({"success":true,"data":{"deleted":1}})");
  EXPECT_TRUE(find("/api/org/people", wang).is_null());
  // A missing numeric id and a non-numeric id both answer 404 with the same message, on PUT,
  // DELETE and the log route.
  for (const auto& p : {personPath(999), std::string("/api/org/people/abc")}) {
    expectRefused(client().put(p, R"({"name":"X"})"), 404, "员工不存在", p);
    expectRefused(client().del(p), 404, "员工不存在", p);
    expectRefused(client().get(p + "/logs"), 404, "员工不存在", p);
  }
  // Two entries, newest first: the creation and the edit. The refused delete left no entry. The
  // edit's detail names only the e-mail, which changed to empty, followed by the source line.
  const auto logs = client().get(personPath(zhangId) + "/logs").json()["data"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["entityType"], "person");
  EXPECT_EQ(logs[0]["action"], "编辑员工");
  EXPECT_EQ(logs[0]["detail"], "邮箱：zs@example.com -> \n变更来源：普通编辑");
}

// A generated number is the largest all-digit number plus one, padded to three digits and never
// cut. With 998 and A999 present, A999 is skipped, because counting it would make the third person
// 1000. The results are 999, then 1000, then 1001.
TEST_F(PeopleRoutes, EmployeeNumbersCountPastTheWidth) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  person(a, rd, "甲", {{"employeeNo", "998"}});
  person(a, rd, "乙", {{"employeeNo", "A999"}});
  const std::int64_t third = person(a, rd, "丙");
  const std::int64_t fourth = person(a, rd, "丁");
  const std::int64_t fifth = person(a, rd, "戊");
  EXPECT_EQ(find("/api/org/people", third)["employeeNo"], "999");
  EXPECT_EQ(find("/api/org/people", fourth)["employeeNo"], "1000");
  EXPECT_EQ(find("/api/org/people", fifth)["employeeNo"], "1001");
}

// Each case satisfies every earlier requirement and breaks exactly one. The list therefore pins
// the order the checks run in, from required fields through company and department membership,
// manager, status, duplicates, and closed company or department.
TEST_F(PeopleRules, RefusalsInTheirOrder) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t closedDepartment = department(a, "停用部门");
  ASSERT_EQ(client()
                .put("/api/org/departments/" + std::to_string(closedDepartment),
                     R"({"name":"停用部门","status":"inactive"})")
                .status,
            200);
  const std::int64_t zhang = person(a, rd, "张三", {{"email", "zs@example.com"}, {"mobile", "13800000000"}});
  const std::int64_t b = company("分公司");
  const std::int64_t sales = department(b, "销售部");
  const std::int64_t zhao = person(b, sales, "赵六");
  // A company that was closed while it still had a department (data from before these rules).
  const std::int64_t closed = company("停用公司");
  const std::int64_t closedSales = department(closed, "停用公司销售部");
  exec("UPDATE organizations SET status = 'inactive' WHERE id = " + std::to_string(closed));

  // The tail of every duplicate message: the clashing person with number, department and company.
  const std::string zhangTag = "张三（工号 001，部门 研发部，公司 总部）」冲突";
  struct Case {
    const char* method;
    std::string path;
    Json body;
    long status;
    std::string message;
  };
  const Json base = {{"organizationId", b}, {"primaryDepartmentId", sales}, {"name", "新人"}};
  // Overlays the given keys onto base, which is company b, department sales and name 新人, so each
  // case changes only what it names.
  const auto with = [&](Json extra) {
    Json body = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  };
  // The duplicate cases target company b, yet clash with zhang in company a. Name, e-mail and the
  // trimmed mobile are therefore compared across companies.
  const Case cases[] = {
      {"POST", "/api/org/people", Json::object(), 400, "organizationId 必填"},
      {"POST", "/api/org/people", {{"organizationId", a}}, 400, "员工姓名必填"},
      {"POST", "/api/org/people", {{"organizationId", 999}, {"name", "新人"}}, 400, "公司不存在"},
      {"POST", "/api/org/people", {{"organizationId", a}, {"name", "新人"}}, 400, "所属部门必填"},
      {"POST", "/api/org/people", with({{"primaryDepartmentId", rd}}), 400, "主部门不存在或不属于当前公司"},
      {"POST", "/api/org/people", with({{"managerPersonId", zhang}}), 400, "直属经理不存在或不属于当前公司"},
      {"POST", "/api/org/people", with({{"employmentStatus", "inactive"}}), 400,
       "新增员工必须为在职状态，离职只能在创建后通过编辑操作执行"},
      {"POST", "/api/org/people", with({{"name", "张三"}}), 409, "姓名“张三”已与员工「" + zhangTag},
      {"POST", "/api/org/people", with({{"email", "zs@example.com"}}), 409,
       "邮箱“zs@example.com”已与员工「" + zhangTag},
      {"POST", "/api/org/people", with({{"mobile", " 13800000000 "}}), 409,
       "手机号“13800000000”已与员工「" + zhangTag},
      {"POST", "/api/org/people", with({{"organizationId", closed}, {"primaryDepartmentId", closedSales}}),
       409, "所属公司已停用，不能在停用公司下新增在职员工"},
      {"POST",
       "/api/org/people",
       {{"organizationId", a}, {"primaryDepartmentId", closedDepartment}, {"name", "新人"}},
       409,
       "所属部门已停用，不能在停用部门下新增在职员工"},
      {"PUT", personPath(999), with({}), 404, "员工不存在"},
      {"PUT", personPath(zhao), {{"name", ""}, {"primaryDepartmentId", sales}}, 400, "员工姓名必填"},
      {"PUT", personPath(zhao), {{"name", "赵六"}, {"organizationId", 999}}, 400, "公司不存在"},
      {"PUT", personPath(zhao), {{"name", "赵六"}}, 400, "所属部门必填"},
      {"PUT",
       personPath(zhao),
       {{"name", "赵六"}, {"primaryDepartmentId", rd}},
       400,
       "主部门不存在或不属于当前公司"},
      {"PUT",
       personPath(zhao),
       {{"name", "张三"}, {"primaryDepartmentId", sales}},
       409,
       "姓名“张三”已与员工「" + zhangTag},
      {"PUT",
       personPath(zhao),
       {{"name", "赵六"}, {"primaryDepartmentId", sales}, {"employeeNo", "001"}},
       409,
       "编码“001”已被员工「张三」占用"},
      {"PUT",
       personPath(zhao),
       {{"name", "赵六"}, {"organizationId", closed}, {"primaryDepartmentId", closedSales}},
       409,
       "所属公司已停用，不能启用或迁入在职员工"},
      {"PUT",
       personPath(zhao),
       {{"name", "赵六"}, {"organizationId", a}, {"primaryDepartmentId", closedDepartment}},
       409,
       "所属部门已停用，不能启用或迁入在职员工"},
  };
  // The request line and body are attached as the failure context, so a wrong case can be found in
  // the output.
  for (const auto& c : cases) {
    expectRefused(client().request(c.method, c.path, c.body.dump()), c.status, c.message,
                  std::string(c.method) + " " + c.path + " " + c.body.dump());
  }
  // The person's own values are no conflict, and a person who has left may sit in a closed department.
  EXPECT_EQ(client()
                .put(personPath(zhang), Json{{"name", "张三"},
                                             {"primaryDepartmentId", rd},
                                             {"email", "zs@example.com"},
                                             {"mobile", "13800000000"},
                                             {"employeeNo", "001"}}
                                            .dump())
                .status,
            200);
  // A person set to inactive may be moved into a closed department of another company.
  const auto left = client().put(personPath(zhao), Json{{"name", "赵六"},
                                                        {"organizationId", a},
                                                        {"primaryDepartmentId", closedDepartment},
                                                        {"employmentStatus", "inactive"}}
                                                       .dump());
  EXPECT_EQ(left.status, 200) << left.body;
}

// The asset row copies the holder's company, department and names. Editing the person must rewrite
// those copies, and the log detail counts the synchronised rows.
TEST_F(PeopleResync, HeldAssetsFollowTheirHolder) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t ops = department(a, "运维部");
  const std::int64_t zhang = person(a, rd, "张三");
  const std::string aId = std::to_string(a), zhangId = std::to_string(zhang);
  exec(
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name, "
      "assigned_department_id, "
      "assigned_department_name, assigned_person_id, assigned_person_name) VALUES ('held', " +
      aId + ", '总部', " + std::to_string(rd) + ", '研发部', " + zhangId + ", '张三')");
  const auto asset = [&] {
    return query(
        "SELECT assigned_organization_id, assigned_organization_name, assigned_department_id, "
        "assigned_department_name, assigned_person_id, assigned_person_name FROM assets");
  };
  // Returns an empty row when no entry exists, so a missing log fails the comparison instead of
  // indexing past the end.
  const auto lastLog = [&] {
    const auto rows = query(
        "SELECT action, detail FROM organization_operation_logs WHERE entity_type = 'person' "
        "AND entity_id = " +
        zhangId + " ORDER BY id DESC LIMIT 1");
    return rows.empty() ? testsupport::Rows::value_type{} : rows[0];
  };
  // Fills in the name 张三 when the body has none, because the update requires a name.
  const auto edit = [&](Json body) {
    body["name"] = body.value("name", "张三");
    const auto r = client().put(personPath(zhang), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };

  edit({{"primaryDepartmentId", ops}, {"name", "张三丰"}});
  EXPECT_EQ(asset(), (testsupport::Rows{{aId, "总部", std::to_string(ops), "运维部", zhangId, "张三丰"}}));
  EXPECT_EQ(lastLog(), (std::vector<std::string>{
                           "调整员工归属",
                           "所属部门：研发部 -> 运维部\n员工姓名：张三 -> 张三丰\n变更来源：普通编辑\n"
                           "联动资产占用：1 条员工占用记录已同步"}));

  // Leaving: the asset keeps its company and department but has no holder any more.
  edit({{"primaryDepartmentId", ops}, {"name", "张三丰"}, {"employmentStatus", "inactive"}});
  // On leaving, the asset keeps its company and department, but both holder columns become empty.
  EXPECT_EQ(asset(), (testsupport::Rows{{aId, "总部", std::to_string(ops), "运维部", "", ""}}));
  EXPECT_EQ(lastLog()[0], "员工离职");

  // Rejoining is logged as a reinstatement whose detail lists only the status change.
  edit({{"primaryDepartmentId", ops}, {"name", "张三丰"}, {"employmentStatus", "active"}});
  EXPECT_EQ(lastLog(), (std::vector<std::string>{"员工复职", "在职状态：离职 -> 在职\n变更来源：普通编辑"}));
  // An import with no real change still writes an entry, marked as unchanged and with the import
  // source.
  edit({{"primaryDepartmentId", ops}, {"name", "张三丰"}, {"operationSource", "import"}});
  EXPECT_EQ(lastLog(), (std::vector<std::string>{"导入更新员工", "未检测到字段变化\n变更来源：Excel导入"}));
}

// Each case seeds, with raw SQL, one row pointing at a fresh person. Deleting that person must be
// refused with 409, and the person must still be found afterwards.
TEST_F(PeopleRules, ReferencedPeopleStay) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  struct Case {
    const char* what;
    std::string seed;  // "{id}" stands for the person's id
  };
  const Case cases[] = {
      {"manager", "INSERT INTO people (organization_id, employee_no, name, manager_person_id) VALUES (" +
                      std::to_string(a) + ", 'M{id}', 'm{id}', {id})"},
      {"asset", "INSERT INTO assets (assigned_person_id) VALUES ({id})"},
      {"plan item", "INSERT INTO collection_plan_items (person_id) VALUES ({id})"},
      {"snapshot", "INSERT INTO collection_snapshots (person_id) VALUES ({id})"},
      {"release token", "INSERT INTO release_tokens (person_id) VALUES ({id})"},
  };
  for (const auto& c : cases) {
    const std::int64_t id = person(a, rd, std::string("被引用-") + c.what);
    std::string sql = c.seed;
    // Replaces every "{id}" marker. The manager case has three, in the number, the name and the
    // manager column.
    for (auto at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}")) {
      sql.replace(at, 4, std::to_string(id));
    }
    exec(sql);
    expectRefused(client().del(personPath(id)), 409,
                  "员工已被下属或历史业务记录引用，不能删除；如需停用，请先执行离职", c.what);
    EXPECT_FALSE(find("/api/org/people", id).is_null()) << c.what;
  }
  // A person nobody references can be deleted, and the log notes that the references were checked
  // first.
  const std::int64_t free = person(a, rd, "无引用");
  ASSERT_EQ(client().del(personPath(free)).status, 200);
  EXPECT_EQ(query("SELECT action, detail FROM organization_operation_logs WHERE entity_type = 'person' AND "
                  "entity_id = " +
                  std::to_string(free) + " ORDER BY id DESC LIMIT 1"),
            (testsupport::Rows{{"删除员工", "联动约束：删除前已校验资产占用与采集业务引用"}}));
}

TEST_F(SnapshotRoutes, ThreePathsOneDocumentOfActiveRecords) {
  const std::int64_t a = company("总部");
  const std::int64_t closed = company("停用公司");
  ASSERT_EQ(
      client()
          .put("/api/org/companies/" + std::to_string(closed), R"({"name":"停用公司","status":"inactive"})")
          .status,
      200);
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t team = department(a, "平台组", {{"parentDepartmentId", rd}});
  const std::int64_t old = department(a, "旧部门");
  const std::int64_t orphan = department(a, "遗留组", {{"parentDepartmentId", old}});
  // An active department under an inactive parent (data from before these rules).
  exec("UPDATE departments SET status = 'inactive' WHERE id = " + std::to_string(old));
  const std::int64_t zhang = person(a, rd, "张三");
  const std::int64_t li = person(a, rd, "李四");
  ASSERT_EQ(
      client()
          .put(personPath(li),
               Json{{"name", "李四"}, {"primaryDepartmentId", rd}, {"employmentStatus", "inactive"}}.dump())
          .status,
      200);

  const auto snapshot = client().get("/api/org/snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  // The public and collector routes must return byte-for-byte the same body as the directory
  // route.
  EXPECT_EQ(client().get("/api/public/organization").body, snapshot.body);
  EXPECT_EQ(client().get("/api/collector/public-bootstrap").body, snapshot.body);

  const Json data = snapshot.json()["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"companies", "departments", "departmentTree", "people",
                                                    "version", "updatedAt"}));
  const auto idsOf = [](const Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  };
  EXPECT_EQ(idsOf(data["companies"]), (std::vector<std::int64_t>{a}));
  // orphan is listed among the departments, but the tree holds only rd, with team as its child.
  // orphan, whose parent is inactive, is neither placed in the tree nor promoted to a root.
  EXPECT_EQ(idsOf(data["departments"]), (std::vector<std::int64_t>{rd, team, orphan}));
  EXPECT_EQ(idsOf(data["people"]), (std::vector<std::int64_t>{zhang}));
  ASSERT_EQ(data["departmentTree"].size(), 1u);
  EXPECT_EQ(data["departmentTree"][0]["id"], rd);
  EXPECT_EQ(keysOf(data["departmentTree"][0]),
            (std::vector<std::string>{"id", "name", "parentDepartmentId", "organizationId", "children"}));
  ASSERT_EQ(data["departmentTree"][0]["children"].size(), 1u);
  EXPECT_EQ(data["departmentTree"][0]["children"][0]["id"], team);

  // The expected updatedAt is the largest updated_at text among the active rows of the three
  // tables, compared as strings.
  std::string newest;
  for (const char* sql : {"SELECT updated_at FROM organizations WHERE status = 'active'",
                          "SELECT updated_at FROM departments WHERE status = 'active'",
                          "SELECT updated_at FROM people WHERE employment_status = 'active'"}) {
    for (const auto& row : query(sql)) newest = std::max(newest, row[0]);
  }
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(data["updatedAt"], newest);
  // The version is built from the active counts of companies, departments and people, then the
  // timestamp. Here that is 1 company, 3 departments (rd, team, orphan) and 1 person, giving
  // "org-1-3-1-".
  EXPECT_EQ(data["version"], "org-1-3-1-" + newest);
  // The snapshot has no POST route.
  EXPECT_EQ(client().post("/api/org/snapshot", "{}").status, 404);
}

TEST_F(SnapshotRoutes, EmptyDirectory) {
  const auto r = client().get("/api/org/snapshot");
  ASSERT_EQ(r.status, 200);
  // With nothing active, all three counts are 0 and the timestamp is empty, so the version ends in
  // a bare dash.
  EXPECT_EQ(r.body,
            R"({"success":true,"data":{"companies":[],"departments":[],"departmentTree":[],"people":[],)"
            R"("version":"org-0-0-0-","updatedAt":""}})");
}

TEST_F(DirectoryLog, EveryChangeWritesItsLogEntryAndTheAuditMirror) {
  const auto ok = [&](const testsupport::HttpResult& r) { EXPECT_LT(r.status, 300) << r.body; };
  // The import source turns the action into an import creation. The second company below is a
  // manual creation.
  const std::int64_t a = company("总部", {{"operationSource", "import"}, {"description", "集团"}});
  company("备用公司");
  ok(client().put("/api/org/companies/" + std::to_string(a), R"({"name":"集团总部","description":"集团"})"));
  const std::int64_t rd = department(a, "研发部", {{"operationSource", "batch"}});
  ok(client().put("/api/org/departments/" + std::to_string(rd),
                  R"({"name":"研发部","operationSource":"batch"})"));
  const std::int64_t zhang = person(a, rd, "张三");
  ok(client().put(
      personPath(zhang),
      Json{{"name", "张三"}, {"primaryDepartmentId", rd}, {"employmentStatus", "inactive"}}.dump()));
  ok(client().del(personPath(zhang)));
  ok(client().del("/api/org/departments/" + std::to_string(rd)));
  ok(client().del("/api/org/companies/" + std::to_string(a)));

  const auto log = query(
      "SELECT entity_type, entity_id, action, detail, operator_name FROM organization_operation_logs ORDER "
      "BY id");
  const auto mirror = query(
      "SELECT entity_type, entity_id, action, detail, operator_name FROM audit_operation_logs "
      "WHERE domain = 'organization' ORDER BY id");
  // The audit mirror must match the organisation log row for row on all five columns, and each row
  // names admin as operator.
  EXPECT_EQ(mirror, log);
  std::vector<std::string> actions;
  for (const auto& row : log) {
    actions.push_back(row[2]);
    EXPECT_EQ(row[4], "admin") << row[2];
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"导入新增公司", "手动新增公司", "编辑公司", "批量新增部门",
                                               "批量编辑部门", "手动新增员工", "员工离职", "删除员工",
                                               "删除部门", "删除公司"}));
  EXPECT_EQ(query("SELECT source FROM audit_operation_logs WHERE domain = 'organization' ORDER BY id"),
            (testsupport::Rows{{"import"},
                               {"manual"},
                               {"manual"},
                               {"batch"},
                               {"batch"},
                               {"manual"},
                               {"manual"},
                               {"manual"},
                               {"manual"},
                               {"manual"}}));
  ASSERT_EQ(log.size(), 10u);
  // A creation lists each field changing from empty. The first company's code is 01, and its
  // department's code 0101 begins with that company code.
  EXPECT_EQ(
      log[0][3],
      "公司名称： -> 总部\n公司编码： -> 01\n公司状态： -> 启用\n公司说明： -> 集团\n新增来源：Excel导入");
  EXPECT_EQ(log[2][3], "公司名称：总部 -> 集团总部\n变更来源：普通编辑");
  EXPECT_EQ(log[3][3],
            "所属公司： -> 集团总部\n部门名称： -> 研发部\n部门编码： -> 0101\n部门状态： -> "
            "启用\n新增来源：批量新增");
  // A batch edit that changes nothing is still logged, as unchanged and with the batch source.
  EXPECT_EQ(log[4][3], "未检测到字段变化\n变更来源：批量编辑");
  // Leaving is logged as a status change from active to inactive.
  EXPECT_EQ(log[6][3], "在职状态：在职 -> 离职\n变更来源：普通编辑");
}

TEST_F(CompanyConcurrency, SimultaneousCreationsWithOneNameMakeOneCompany) {
  // Several requests per round widen the window in which a check made apart from its write would let two
  // pass.
  constexpr int kRounds = 8;
  constexpr int kRequests = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "并发公司-" + std::to_string(round);
    const std::string body = Json{{"name", name}}.dump();
    // Each thread waits at the latch until all six have arrived, so the posts leave together.
    std::latch start(kRequests);
    std::vector<long> statuses(kRequests, 0);
    std::vector<std::string> messages(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto r = client().post("/api/org/companies", body);
        // Each thread writes only its own slot, indexed by i.
        statuses[i] = r.status;
        messages[i] = r.json().value("message", "");
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one row must exist. Its code is what every losing request's 409 message must quote.
    const auto rows = query("SELECT code FROM organizations WHERE name = '" + name + "'");
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1) << name;
    for (int i = 0; i < kRequests; ++i) {
      if (statuses[i] == 201) continue;
      EXPECT_EQ(statuses[i], 409) << name;
      EXPECT_EQ(messages[i], "公司名称“" + name + "”已存在（编码" + rows[0][0] + "）") << name;
    }
  }
  // After all rounds there are eight companies with eight distinct codes.
  EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT code) FROM organizations"),
            (testsupport::Rows{{std::to_string(kRounds), std::to_string(kRounds)}}));
}

TEST(DirectoryTelemetry, EditsAreReportedWithTheirRoutes) {
  testsupport::TelemetryReceiver receiver;
  // Writes the configuration into the root before the server starts, pointing telemetry at the
  // local receiver.
  testsupport::E2eServer server([&](const std::string& root) {
    const nlohmann::ordered_json config = {{"sharedSecret", "e2e-directory-secret"},
                                           {"adminPassword", "zamek"},
                                           {"telemetryEndpoint", receiver.url()}};
    testsupport::writeText(root + "/zazidarore.config.json", config.dump(2));
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  auto& client = server.client();
  ASSERT_FALSE(client.login().empty());
  const auto created = client.post("/api/org/companies", R"({"name":"总部"})");
  ASSERT_EQ(created.status, 201);
  const std::string id = std::to_string(created.json()["data"]["id"].get<std::int64_t>());
  ASSERT_EQ(client.post("/api/org/departments", R"({"organizationId":)" + id + R"(,"name":"研发部"})").status,
            201);
  ASSERT_EQ(client.put("/api/org/companies/" + id, R"({"name":"集团"})").status, 200);
  const auto extra = client.post("/api/org/companies", R"({"name":"空公司"})");
  ASSERT_EQ(extra.status, 201);
  const std::string extraId = std::to_string(extra.json()["data"]["id"].get<std::int64_t>());
  ASSERT_EQ(client.del("/api/org/companies/" + extraId).status, 200);

  // The sender delivers in order, so the last edit's event comes last.
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const auto& request : receiver.requests()) {
      if (request.json().value("eventType", "") == "company-delete") return true;
    }
    return false;
  })) << receiver.requests().size();
  std::vector<std::vector<std::string>> seen;
  for (const auto& request : receiver.requests()) {
    const auto event = request.json();
    const std::string type = event.value("eventType", "");
    // A prefix test, since rfind at position 0 only matches at the start. Event types outside
    // companies and departments are skipped.
    if (type.rfind("company-", 0) != 0 && type.rfind("department-", 0) != 0) continue;
    // A non-string domain or route is recorded as empty text, so a missing field shows up as a
    // mismatch instead of throwing.
    seen.push_back({event.value("eventType", ""),
                    event["telemetryDomain"].is_string() ? event["telemetryDomain"].get<std::string>() : "",
                    event["route"].is_string() ? event["route"].get<std::string>() : ""});
  }
  // Every edit appears once, in request order, with its domain and the route it was sent to,
  // including the item id.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"company-create", "organization", "/api/org/companies"},
                      {"department-create", "organization", "/api/org/departments"},
                      {"company-update", "organization", "/api/org/companies/" + id},
                      {"company-create", "organization", "/api/org/companies"},
                      {"company-delete", "organization", "/api/org/companies/" + extraId},
                  }));
}

}  // namespace
