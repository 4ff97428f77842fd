// Companies and departments from outside: routes, codes, hierarchy and activation rules, deletion guards and
// the re-synchronisation of assets and collection batches after an edit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/org_e2e.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using orgtest::keysOf;
using orgtest::OrgE2e;

using CompanyRoutes = OrgE2e;
using CompanyRules = OrgE2e;
using CompanyResync = OrgE2e;
using DepartmentRoutes = OrgE2e;
using DepartmentRules = OrgE2e;
using DepartmentResync = OrgE2e;
using DirectoryDeletion = OrgE2e;

// Joins a route base and a numeric id with one slash. For example, path("/api/org/companies", 7)
// gives "/api/org/companies/7". Negative ids come out with their sign.
std::string path(const char* base, std::int64_t id) {
  return std::string(base) + "/" + std::to_string(id);
}
// Item route for one company. The same base also takes the "/logs" suffix in the tests below.
std::string companyPath(std::int64_t id) {
  return path("/api/org/companies", id);
}
// Item route for one department. The same base also takes the "/logs" suffix.
std::string departmentPath(std::int64_t id) {
  return path("/api/org/departments", id);
}
// Builds a comma list with no leading or trailing comma. For example, {3, 4} gives "3,4" and an
// empty list gives "". The callers wrap it in brackets to form the JSON text stored in
// selected_department_ids.
std::string ids(std::initializer_list<std::int64_t> values) {
  std::string out;
  // A separator is added only when something has already been written, so the first value goes in
  // bare.
  for (auto v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

TEST_F(CompanyRoutes, CreateListUpdateDelete) {
  // The name and description carry leading and trailing spaces so the test can check that the
  // server trims them before storing.
  const auto created = client().post(
      "/api/org/companies", R"({"name":"  总部 ","description":"  集团总部  ","operationSource":"manual"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json headquarters = created.json()["data"];
  // keysOf is compared against an ordered vector, so both the set of response fields and their
  // order are fixed here.
  EXPECT_EQ(keysOf(headquarters),
            (std::vector<std::string>{"id", "name", "code", "status", "description", "parentOrganizationId",
                                      "createdAt", "updatedAt"}));
  EXPECT_EQ(headquarters["name"], "总部");
  // The first top-level company gets the two-digit code "01".
  EXPECT_EQ(headquarters["code"], "01");
  EXPECT_EQ(headquarters["status"], "active");
  EXPECT_EQ(headquarters["description"], "集团总部");
  EXPECT_TRUE(headquarters["parentOrganizationId"].is_null());
  EXPECT_FALSE(headquarters["createdAt"].get<std::string>().empty());
  // The id is read from the create response because later lists and logs are matched against it.
  const std::int64_t a = headquarters["id"];

  const std::int64_t b = company("华东分公司", {{"description", ""}});
  // A child company's code is its parent's code plus a two-digit sequence. Its parent b holds
  // "02", so the child becomes "0201".
  const std::int64_t child = company("上海子公司", {{"parentOrganizationId", b}});
  const auto list = client().get("/api/org/companies");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> codes;
  std::vector<std::int64_t> order;
  const Json companies = list.json()["data"];
  for (const auto& c : companies) {
    codes.push_back(c["code"]);
    order.push_back(c["id"]);
  }
  // The list comes back as a, b, child. Here that matches both creation order and code order.
  EXPECT_EQ(order, (std::vector<std::int64_t>{a, b, child}));
  EXPECT_EQ(codes, (std::vector<std::string>{"01", "02", "0201"}));
  EXPECT_TRUE(find("/api/org/companies", b)["description"].is_null());
  EXPECT_EQ(find("/api/org/companies", child)["parentOrganizationId"], b);

  // An edit without "parentOrganizationId" makes the company top-level; the code stays.
  const auto moved = client().put(companyPath(child), R"({"name":"上海公司"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["data"]["name"], "上海公司");
  EXPECT_TRUE(moved.json()["data"]["parentOrganizationId"].is_null());
  EXPECT_EQ(moved.json()["data"]["code"], "0201");
  // null is no parent either, and a given code replaces the stored one.
  ASSERT_EQ(client()
                .put(companyPath(child), R"({"name":"上海公司","parentOrganizationId":null,"code":" SH "})")
                .status,
            200);
  // The code " SH " was trimmed to "SH", just as names are trimmed.
  EXPECT_EQ(find("/api/org/companies", child)["code"], "SH");

  // The child can be deleted because nothing references it: it has no sub-companies, departments,
  // people or assets.
  const auto removed = client().del(companyPath(child));
  EXPECT_EQ(removed.status, 200);
  // The whole body is compared, so the delete reply has exactly this shape with a count of 1.
  EXPECT_EQ(removed.body, R"({"success":true,"data":{"deleted":1}})");
  EXPECT_TRUE(find("/api/org/companies", child).is_null());

  const auto logs = client().get(companyPath(a) + "/logs");
  ASSERT_EQ(logs.status, 200);
  // Company a has only its creation entry. The edits and the delete above touched other companies
  // and left a's log alone.
  ASSERT_EQ(logs.json()["data"].size(), 1u);
  EXPECT_EQ(keysOf(logs.json()["data"][0]), testsupport::kOrganizationLogEntryKeys);
  // The action text comes from the operationSource "manual" sent on creation.
  EXPECT_EQ(logs.json()["data"][0]["action"], "手动新增公司");

  // Unknown ids, ids that are not numbers, and paths or methods the family does not have.
  struct Miss {
    const char* method;
    std::string path;
  };
  // Signed ids such as "-1" and "+1", and ids with letters or trailing characters, get the same
  // company-not-found 404 as an unknown numeric id. So only bare digits count as an id.
  const Miss misses[] = {
      {"PUT", companyPath(999)},           {"DELETE", companyPath(999)},
      {"GET", companyPath(999) + "/logs"}, {"PUT", "/api/org/companies/abc"},
      {"DELETE", "/api/org/companies/-1"}, {"GET", "/api/org/companies/1x/logs"},
      {"PUT", "/api/org/companies/+1"},
  };
  // A JSON body goes with every method, including GET and DELETE. The refusal therefore comes from
  // the missing record and not from a missing body.
  for (const auto& m : misses) {
    expectRefused(client().request(m.method, m.path, R"({"name":"X"})"), 404, "公司不存在", m.path);
  }
  // These routes do not exist in the family at all. They get the generic not-found body instead of
  // the company message, which separates route misses from record misses.
  for (const auto& [method, p] :
       std::vector<std::pair<const char*, std::string>>{{"GET", companyPath(a)},
                                                        {"POST", companyPath(a)},
                                                        {"GET", companyPath(a) + "/other"},
                                                        {"DELETE", "/api/org/companies"},
                                                        {"GET", "/api/org/unknown"}}) {
    // An empty object body is sent so that only the method and path decide the outcome.
    const auto r = client().request(method, p, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << p;
    EXPECT_EQ(r.body, R"({"success":false,"error":"not-found"})") << method << " " << p;
  }
  // Behind the administrator gate.
  EXPECT_EQ(server().newClient().get("/api/org/companies").status, 401);
}

// Each case below combines faults to pin which check wins. For example, an empty name with an
// unknown parent reports the name, and an unknown parent with status inactive reports the parent.
// An inactive status with a taken name reports the status rule.
TEST_F(CompanyRules, CreateRefusalsInTheirOrder) {
  const std::int64_t a = company("总部");
  // This company becomes inactive so that it can serve as a closed parent in a later case.
  const std::int64_t closed = company("停用公司");
  ASSERT_EQ(client().put(companyPath(closed), R"({"name":"停用公司","status":"inactive"})").status, 200);
  const auto before = query("SELECT COUNT(*) FROM organizations");

  struct Case {
    Json body;
    long status;
    std::string message;
  };
  // A numeric name counts as missing. The name "总部" with code "02" collides on both, since the
  // closed company holds "02", and the name is reported first. The parent id 4294967296 (2^32)
  // gets a 400 range error, not the parent-not-found message.
  const Case cases[] = {
      {Json::object(), 400, "公司名称必填"},
      {{{"name", "   "}}, 400, "公司名称必填"},
      {{{"name", 5}}, 400, "公司名称必填"},
      {{{"name", ""}, {"parentOrganizationId", 999}}, 400, "公司名称必填"},
      {{{"name", "新公司"}, {"parentOrganizationId", 999}}, 400, "上级公司不存在"},
      {{{"name", "新公司"}, {"parentOrganizationId", 999}, {"status", "inactive"}}, 400, "上级公司不存在"},
      {{{"name", "新公司"}, {"status", "inactive"}},
       400,
       "新增公司必须为启用状态，停用只能在创建后通过编辑操作执行"},
      {{{"name", "总部"}, {"status", "inactive"}},
       400,
       "新增公司必须为启用状态，停用只能在创建后通过编辑操作执行"},
      {{{"name", " 总部 "}}, 409, "公司名称“总部”已存在（编码01）"},
      {{{"name", "总部"}, {"code", "02"}}, 409, "公司名称“总部”已存在（编码01）"},
      {{{"name", "新公司"}, {"code", "01"}}, 409, "编码“01”已被公司「总部」占用"},
      {{{"name", "新公司"}, {"parentOrganizationId", closed}},
       409,
       "上级公司已停用，不能在停用公司下新增启用中的公司"},
      {{{"name", "新公司"}, {"parentOrganizationId", 4294967296LL}},
       400,
       "数值超出允许范围: parentOrganizationId"},
  };
  for (const auto& c : cases) {
    // The dumped body doubles as the failure label, so a failing case shows its input.
    expectRefused(client().post("/api/org/companies", c.body.dump()), c.status, c.message, c.body.dump());
  }
  // A body that is not JSON is treated like an empty object and fails on the name first.
  expectRefused(client().post("/api/org/companies", "not json"), 400, "公司名称必填", "not json");
  EXPECT_EQ(query("SELECT COUNT(*) FROM organizations"), before);
  // A wrong-typed parent counts as absent.
  const std::int64_t top = company("顶级公司", {{"parentOrganizationId", std::to_string(a)}});
  EXPECT_TRUE(find("/api/org/companies", top)["parentOrganizationId"].is_null());
}

// The codes set up here run a "01", child "0101", grandchild "010101", b "02", closed "03" and
// withDepartment "04". The cases rely on these values.
TEST_F(CompanyRules, UpdateRefusals) {
  const std::int64_t a = company("总部");
  const std::int64_t child = company("子公司", {{"parentOrganizationId", a}});
  const std::int64_t grandchild = company("孙公司", {{"parentOrganizationId", child}});
  const std::int64_t b = company("分公司");
  const std::int64_t closed = company("停用公司");
  ASSERT_EQ(client().put(companyPath(closed), R"({"name":"停用公司","status":"inactive"})").status, 200);
  const std::int64_t withDepartment = company("有部门的公司");
  // One department is enough to block closing this company, even though it has no people.
  department(withDepartment, "行政部");

  struct Case {
    std::int64_t id;
    Json body;
    long status;
    std::string message;
  };
  // The cases cover self and descendants at any depth as parents, name and code clashes, a closed
  // parent, and the two guards on closing. In the closed-company case, reactivating and making
  // itself its own parent reports the self-parent rule before the closed-parent rule.
  const Case cases[] = {
      {999, {{"name", "X"}}, 404, "公司不存在"},
      {a, {{"name", ""}}, 400, "公司名称必填"},
      {a, {{"name", "总部"}, {"parentOrganizationId", 999}}, 400, "上级公司不存在"},
      {a, {{"name", "总部"}, {"parentOrganizationId", a}}, 400, "上级公司不能选择自身或下级公司"},
      {a, {{"name", "总部"}, {"parentOrganizationId", child}}, 400, "上级公司不能选择自身或下级公司"},
      {a, {{"name", "总部"}, {"parentOrganizationId", grandchild}}, 400, "上级公司不能选择自身或下级公司"},
      {b, {{"name", "总部"}}, 409, "公司名称“总部”已存在（编码01）"},
      {b, {{"name", "分公司"}, {"code", "0101"}}, 409, "编码“0101”已被公司「子公司」占用"},
      {b,
       {{"name", "分公司"}, {"parentOrganizationId", closed}},
       409,
       "上级公司已停用，不能启用或迁入该公司"},
      {closed,
       {{"name", "停用公司"}, {"status", "active"}, {"parentOrganizationId", closed}},
       400,
       "上级公司不能选择自身或下级公司"},
      {a, {{"name", "总部"}, {"status", "inactive"}}, 409, "停用公司前，请先处理仍在启用中的下级公司"},
      {withDepartment,
       {{"name", "有部门的公司"}, {"status", "inactive"}},
       409,
       "停用公司前，请先将该公司下的部门和员工迁移到其他激活公司，迁移完成后再停用"},
      // A made-up status takes the company out of service too, so the same guards apply.
      {withDepartment,
       {{"name", "有部门的公司"}, {"status", "disabled"}},
       409,
       "停用公司前，请先将该公司下的部门和员工迁移到其他激活公司，迁移完成后再停用"},
  };
  for (const auto& c : cases) {
    expectRefused(client().put(companyPath(c.id), c.body.dump()), c.status, c.message,
                  std::to_string(c.id) + " " + c.body.dump());
  }
  // Company a is unchanged after all the refusals. A missing parent reads back as an empty string
  // in Rows.
  EXPECT_EQ(query("SELECT parent_organization_id, status FROM organizations WHERE id = " + std::to_string(a)),
            (testsupport::Rows{{"", "active"}}));

  // Moving a grandchild up under another company is fine, and so is keeping its own name and code.
  const auto moved =
      client().put(companyPath(grandchild), Json{{"name", "孙公司"}, {"parentOrganizationId", b}}.dump());
  EXPECT_EQ(moved.status, 200) << moved.body;
  // Moving a company does not regenerate its code. It keeps "010101" under b, whose code is "02".
  EXPECT_EQ(moved.json()["data"]["code"], "010101");
}

TEST_F(CompanyRules, TheLastActiveCompanyStaysActive) {
  const std::int64_t only = company("唯一公司");
  // With one company in total, closing it would leave no active company.
  expectRefused(client().put(companyPath(only), R"({"name":"唯一公司","status":"inactive"})"), 409,
                "当前已是最后一个启用中的公司，至少保留一个激活公司后才能停用", "only company");
  const std::int64_t second = company("第二公司");
  // Once a second active company exists, the first may be closed.
  ASSERT_EQ(client().put(companyPath(only), R"({"name":"唯一公司","status":"inactive"})").status, 200);
  // Now the second company is the only active one, so the same guard applies to it.
  expectRefused(client().put(companyPath(second), R"({"name":"第二公司","status":"inactive"})"), 409,
                "当前已是最后一个启用中的公司，至少保留一个激活公司后才能停用", "second company");
  // An inactive company can still be edited; its status stays.
  const auto again = client().put(companyPath(only), R"({"name":"唯一公司","description":"已停用"})");
  EXPECT_EQ(again.status, 200) << again.body;
  // Leaving "status" out keeps the stored value. A missing parentOrganizationId, by contrast,
  // clears the parent.
  EXPECT_EQ(again.json()["data"]["status"], "inactive");
}

// Company, department and employee codes are checked against each other. For example, company a is
// "01", its department "0101", Zhang's employee number "001", company b "02" and b's department
// "0201".
TEST_F(CompanyRules, CodesShareOneNamespaceWithDepartmentsAndPeople) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t zhang = person(a, rd, "张三");
  ASSERT_EQ(find("/api/org/departments", rd)["code"], "0101");
  ASSERT_EQ(find("/api/org/people", zhang)["employeeNo"], "001");
  const std::int64_t b = company("分公司");
  const std::int64_t sales = department(b, "销售部");

  struct Case {
    const char* method;
    std::string path;
    Json body;
    std::string message;
  };
  // Every case collides with a code owned by a record of another kind, in both directions and for
  // create and update. The message names the owner's kind and name.
  const Case cases[] = {
      {"POST",
       "/api/org/companies",
       {{"name", "新公司"}, {"code", "0101"}},
       "编码“0101”已被部门「研发部」占用"},
      {"POST", "/api/org/companies", {{"name", "新公司"}, {"code", "001"}}, "编码“001”已被员工「张三」占用"},
      {"PUT", companyPath(a), {{"name", "总部"}, {"code", "001"}}, "编码“001”已被员工「张三」占用"},
      {"POST",
       "/api/org/departments",
       {{"organizationId", a}, {"name", "新部门"}, {"code", "02"}},
       "编码“02”已被公司「分公司」占用"},
      {"PUT", departmentPath(sales), {{"name", "销售部"}, {"code", "001"}}, "编码“001”已被员工「张三」占用"},
      {"POST",
       "/api/org/people",
       {{"organizationId", b}, {"primaryDepartmentId", sales}, {"name", "李四"}, {"employeeNo", "0101"}},
       "编码“0101”已被部门「研发部」占用"},
      {"POST",
       "/api/org/people",
       {{"organizationId", b}, {"primaryDepartmentId", sales}, {"name", "李四"}, {"employeeNo", "001"}},
       "编码“001”已被员工「张三」占用"},
  };
  for (const auto& c : cases) {
    expectRefused(client().request(c.method, c.path, c.body.dump()), 409, c.message,
                  c.path + " " + c.body.dump());
  }
  // A record keeps its own code.
  EXPECT_EQ(client().put(companyPath(a), R"({"name":"总部","code":"01"})").status, 200);
  // Generated numbers count within their company but skip what is taken anywhere: "001" is 张三's.
  const std::int64_t li = person(b, sales, "李四");
  // Li is the first person in company b, yet he gets "002", not "001".
  EXPECT_EQ(find("/api/org/people", li)["employeeNo"], "002");
}

TEST_F(CompanyRules, GeneratedCodesGoPastTheWidthAndSkipTakenValues) {
  // The explicit code "99" fills the two-digit width.
  company("九十九", {{"code", "99"}});
  const std::int64_t hundred = company("一百");
  // Generation continues past the width to "100" instead of wrapping or failing.
  EXPECT_EQ(find("/api/org/companies", hundred)["code"], "100");
  const std::int64_t next = company("一百零一");
  EXPECT_EQ(find("/api/org/companies", next)["code"], "101");
  // "102" is a department's code, so the next company skips it.
  department(hundred, "占位部门", {{"code", "102"}});
  const std::int64_t skipped = company("跳过");
  // The sequence goes 101, then 102 is found taken by the department, and it lands on 103.
  EXPECT_EQ(find("/api/org/companies", skipped)["code"], "103");
  // A long code with a leading zero is not part of the numbering.
  const std::int64_t parent = company("母公司", {{"code", "P"}});
  company("旧编码", {{"code", "P0099"}, {"parentOrganizationId", parent}});
  const std::int64_t child = company("新子公司", {{"parentOrganizationId", parent}});
  // The next child of parent "P" starts at "P01" rather than following the 99 in "P0099".
  EXPECT_EQ(find("/api/org/companies", child)["code"], "P01");
}

TEST_F(CompanyResync, DirectAssetsAndBatchesFollowTheCompany) {
  company("总部");
  const std::int64_t b = company("分公司");
  // The id as text is spliced into the seed SQL and into the expected rows.
  const std::string id = std::to_string(b);
  // Three assets are seeded in b: one held by the company alone, one with a department id, and one
  // with a person id. An active collection batch is added too. The department and person ids are
  // not real records here.
  exec(
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name) VALUES "
      "('direct', " +
      id +
      ", '分公司');"
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name, "
      "assigned_department_id) "
      "VALUES ('in-department', " +
      id +
      ", '分公司', 77);"
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name, "
      "assigned_person_id) "
      "VALUES ('held', " +
      id +
      ", '分公司', 88);"
      "INSERT INTO collection_batches (organization_id, batch_name, status, selected_department_ids) VALUES "
      "(" +
      id + ", 'B1', 'active', '[]');");
  // Ordering by id keeps the rows in insertion order, so they compare positionally.
  const auto assets = [&] {
    return query(
        "SELECT asset_no, assigned_organization_id, assigned_organization_name FROM assets ORDER BY id");
  };
  // This reads the newest company log entry for b, or "" when none exists.
  const auto lastDetail = [&] {
    const auto rows = query(
        "SELECT detail FROM organization_operation_logs WHERE entity_type = 'company' AND "
        "entity_id = " +
        id + " ORDER BY id DESC LIMIT 1");
    return rows.empty() ? std::string() : rows[0][0];
  };

  ASSERT_EQ(client().put(companyPath(b), R"({"name":"华南分公司"})").status, 200);
  // A rename touches only the asset assigned to the company alone. The asset with a department or
  // a person keeps the old company name.
  EXPECT_EQ(assets(),
            (testsupport::Rows{
                {"direct", id, "华南分公司"}, {"in-department", id, "分公司"}, {"held", id, "分公司"}}));
  // The detail lists each changed field as old -> new, then the source of the edit, then what was
  // synchronised.
  EXPECT_EQ(lastDetail(),
            "公司名称：分公司 -> 华南分公司\n变更来源：普通编辑\n联动资产占用：1 条直属公司占用记录已同步");

  ASSERT_EQ(client().put(companyPath(b), R"({"name":"华南分公司","status":"inactive"})").status, 200);
  // Closing the company clears both company columns on its direct asset and leaves the other two
  // alone.
  EXPECT_EQ(assets(),
            (testsupport::Rows{{"direct", "", ""}, {"in-department", id, "分公司"}, {"held", id, "分公司"}}));
  // The batch is switched to inactive along with its company.
  EXPECT_EQ(query("SELECT status FROM collection_batches"), (testsupport::Rows{{"inactive"}}));
  // The status change is logged in its display words, and both the asset and the batch sync counts
  // are appended.
  EXPECT_EQ(lastDetail(),
            "公司状态：启用 -> 停用\n变更来源：普通编辑\n联动资产占用：1 条直属公司占用记录已同步\n"
            "联动采集批次：1 个批次范围或状态已同步");

  // Nothing left to bring in line.
  ASSERT_EQ(client().put(companyPath(b), R"({"name":"华南分公司","operationSource":"batch"})").status, 200);
  // Sending the same values again logs that no field changed. The operationSource "batch" shows up
  // as the edit source.
  EXPECT_EQ(lastDetail(), "未检测到字段变化\n变更来源：批量编辑");
}

TEST_F(DepartmentRoutes, CreateListUpdateDelete) {
  const std::int64_t a = company("总部");
  const std::int64_t b = company("分公司");
  const auto created =
      client().post("/api/org/departments", Json{{"organizationId", a}, {"name", " 研发部 "}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json rd = created.json()["data"];
  EXPECT_EQ(keysOf(rd), (std::vector<std::string>{"id", "organizationId", "parentDepartmentId", "name",
                                                  "code", "status", "createdAt", "updatedAt"}));
  EXPECT_EQ(rd["name"], "研发部");
  // A department code is its company's code plus a two-digit sequence, so "01" plus "01" gives
  // "0101".
  EXPECT_EQ(rd["code"], "0101");
  EXPECT_EQ(rd["organizationId"], a);
  EXPECT_TRUE(rd["parentDepartmentId"].is_null());
  const std::int64_t rdId = rd["id"];
  // A sub-department extends its parent's code, so it becomes "010101". Later ops is "0102" and
  // sales in b is "0201".
  const std::int64_t team = department(a, "平台组", {{"parentDepartmentId", rdId}});
  const std::int64_t sales = department(b, "销售部");
  const std::int64_t ops = department(a, "运维部");

  const auto codesOf = [&](const std::string& p) {
    std::vector<std::string> out;
    const Json rows = client().get(p).json()["data"];
    for (const auto& d : rows) out.push_back(d["code"]);
    return out;
  };
  // The list is not in creation order, which would put "0201" before "0102". The order shown
  // matches sorting by code.
  EXPECT_EQ(codesOf("/api/org/departments"), (std::vector<std::string>{"0101", "010101", "0102", "0201"}));
  EXPECT_EQ(codesOf("/api/org/departments?organizationId=" + std::to_string(b)),
            (std::vector<std::string>{"0201"}));
  // Filtering by an unknown company gives an empty list, not a 404.
  EXPECT_EQ(codesOf("/api/org/departments?organizationId=999"), (std::vector<std::string>{}));

  // Without "parentDepartmentId" the department moves to the top; with one it moves under it.
  auto r = client().put(departmentPath(team), R"({"name":"平台组"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["data"]["parentDepartmentId"].is_null());
  EXPECT_EQ(r.json()["data"]["organizationId"], a);
  // Moving under another department keeps the code "010101" instead of deriving one from the new
  // parent.
  r = client().put(departmentPath(team), Json{{"name", "平台组"}, {"parentDepartmentId", ops}}.dump());
  EXPECT_EQ(r.json()["data"]["parentDepartmentId"], ops);
  EXPECT_EQ(r.json()["data"]["code"], "010101");
  // An empty department may change company.
  r = client().put(departmentPath(team), Json{{"name", "平台组"}, {"organizationId", b}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["organizationId"], b);

  // Sales has no children, people or references, so it can be deleted.
  EXPECT_EQ(client().del(departmentPath(sales)).body, R"({"success":true,"data":{"deleted":1}})");
  EXPECT_TRUE(find("/api/org/departments", sales).is_null());
  const auto logs = client().get(departmentPath(team) + "/logs").json()["data"];
  // Team has four entries: its creation and three edits. They are listed newest first, so index 0
  // is the company move and index 3 is the creation.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0]["action"], "编辑部门");
  // A cleared parent is written with nothing after the arrow.
  EXPECT_EQ(logs[0]["detail"], "所属公司：总部 -> 分公司\n上级部门：运维部 -> \n变更来源：普通编辑");
  EXPECT_EQ(logs[3]["action"], "手动新增部门");
  // Unknown and non-numeric department ids give the same 404 on every item route.
  for (const auto& p : {departmentPath(999), std::string("/api/org/departments/x1")}) {
    expectRefused(client().put(p, R"({"name":"X"})"), 404, "部门不存在", p);
    expectRefused(client().del(p), 404, "部门不存在", p);
    expectRefused(client().get(p + "/logs"), 404, "部门不存在", p);
  }
}

// The fixture has a and b with departments rd "0101" and sales "0201", an inactive department in
// a, and an inactive company. The cases check type, existence, ownership, status and clash rules.
TEST_F(DepartmentRules, CreateRefusalsInTheirOrder) {
  const std::int64_t a = company("总部");
  const std::int64_t b = company("分公司");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t sales = department(b, "销售部");
  const std::int64_t closedDepartment = department(a, "停用部门");
  ASSERT_EQ(
      client().put(departmentPath(closedDepartment), R"({"name":"停用部门","status":"inactive"})").status,
      200);
  const std::int64_t closed = company("停用公司");
  ASSERT_EQ(client().put(companyPath(closed), R"({"name":"停用公司","status":"inactive"})").status, 200);
  const auto before = query("SELECT COUNT(*) FROM departments");

  struct Case {
    Json body;
    long status;
    std::string message;
  };
  // A string organizationId counts as missing, just like an absent one. A parent that belongs to
  // another company gets the same message as a parent that does not exist.
  const Case cases[] = {
      {Json::object(), 400, "organizationId 必填"},
      {{{"name", "新部门"}, {"organizationId", std::to_string(a)}}, 400, "organizationId 必填"},
      {{{"organizationId", a}}, 400, "部门名称必填"},
      {{{"organizationId", 999}, {"name", "新部门"}}, 400, "公司不存在"},
      {{{"organizationId", a}, {"name", "新部门"}, {"parentDepartmentId", sales}},
       400,
       "上级部门不存在或不属于当前公司"},
      {{{"organizationId", a}, {"name", "新部门"}, {"parentDepartmentId", 999}},
       400,
       "上级部门不存在或不属于当前公司"},
      {{{"organizationId", a}, {"name", "新部门"}, {"status", "inactive"}},
       400,
       "新增部门必须为启用状态，停用只能在创建后通过编辑操作执行"},
      {{{"organizationId", a}, {"name", "研发部"}}, 409, "同一公司下已存在部门“研发部”（编码0101）"},
      {{{"organizationId", a}, {"name", "新部门"}, {"code", "0201"}},
       409,
       "编码“0201”已被部门「销售部」占用"},
      {{{"organizationId", closed}, {"name", "新部门"}},
       409,
       "所属公司已停用，不能在停用公司下新增启用中的部门"},
      {{{"organizationId", a}, {"name", "新部门"}, {"parentDepartmentId", closedDepartment}},
       409,
       "上级部门已停用，不能在停用部门下新增启用中的部门"},
  };
  for (const auto& c : cases) {
    expectRefused(client().post("/api/org/departments", c.body.dump()), c.status, c.message, c.body.dump());
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM departments"), before);
  // The same name in another company is fine.
  const std::int64_t other = department(b, "研发部");
  // Names are unique per company only. This is b's second department, so its code is "0202".
  EXPECT_EQ(find("/api/org/departments", other)["code"], "0202");
  (void)rd;
}

// The fixture has rd with a two-level chain below it (team, then squad), a staffed department, an
// empty one, a closed department and a closed company. Each case targets the guard it is meant to
// trip.
TEST_F(DepartmentRules, UpdateRefusals) {
  const std::int64_t a = company("总部");
  const std::int64_t b = company("分公司");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t team = department(a, "平台组", {{"parentDepartmentId", rd}});
  const std::int64_t squad = department(a, "小队", {{"parentDepartmentId", team}});
  const std::int64_t staffed = department(a, "行政部");
  // Wang Wu makes staffed non-empty, which blocks moving it to another company or closing it.
  person(a, staffed, "王五");
  const std::int64_t empty = department(a, "空部门");
  const std::int64_t closedDepartment = department(a, "停用部门");
  ASSERT_EQ(
      client().put(departmentPath(closedDepartment), R"({"name":"停用部门","status":"inactive"})").status,
      200);
  const std::int64_t sales = department(b, "销售部");
  const std::int64_t closed = company("停用公司");
  ASSERT_EQ(client().put(companyPath(closed), R"({"name":"停用公司","status":"inactive"})").status, 200);

  struct Case {
    std::int64_t id;
    Json body;
    long status;
    std::string message;
  };
  // A descendant two levels down (squad) is refused as a parent, the same as rd itself. Rd cannot
  // change company because team sits under it, even though rd has no people.
  const Case cases[] = {
      {999, {{"name", "X"}}, 404, "部门不存在"},
      {rd, {{"name", ""}}, 400, "部门名称必填"},
      {rd, {{"name", "研发部"}, {"organizationId", 999}}, 400, "公司不存在"},
      {rd, {{"name", "研发部"}, {"parentDepartmentId", rd}}, 400, "上级部门不能选择自身或下级部门"},
      {rd, {{"name", "研发部"}, {"parentDepartmentId", squad}}, 400, "上级部门不能选择自身或下级部门"},
      {rd, {{"name", "研发部"}, {"parentDepartmentId", sales}}, 400, "上级部门不存在或不属于当前公司"},
      {rd,
       {{"name", "研发部"}, {"organizationId", b}},
       409,
       "该部门下仍有子部门或员工，不能直接跨公司迁移，请先处理下级结构后再调整所属公司"},
      {staffed,
       {{"name", "行政部"}, {"organizationId", b}},
       409,
       "该部门下仍有子部门或员工，不能直接跨公司迁移，请先处理下级结构后再调整所属公司"},
      {empty, {{"name", "研发部"}}, 409, "同一公司下已存在部门“研发部”（编码0101）"},
      {empty, {{"name", "空部门"}, {"code", "0201"}}, 409, "编码“0201”已被部门「销售部」占用"},
      {empty, {{"name", "空部门"}, {"organizationId", closed}}, 409, "所属公司已停用，不能启用或迁入该部门"},
      {empty,
       {{"name", "空部门"}, {"parentDepartmentId", closedDepartment}},
       409,
       "上级部门已停用，不能启用或迁入该部门"},
      {rd,
       {{"name", "研发部"}, {"status", "inactive"}},
       409,
       "停用部门前，请先处理下级部门，并将部门内员工全部离职或迁移，不能保留在职员工"},
      {staffed,
       {{"name", "行政部"}, {"status", "inactive"}},
       409,
       "停用部门前，请先处理下级部门，并将部门内员工全部离职或迁移，不能保留在职员工"},
  };
  for (const auto& c : cases) {
    expectRefused(client().put(departmentPath(c.id), c.body.dump()), c.status, c.message,
                  std::to_string(c.id) + " " + c.body.dump());
  }
  // An inactive department may sit under an inactive parent.
  const auto r = client().put(
      departmentPath(empty),
      Json{{"name", "空部门"}, {"parentDepartmentId", closedDepartment}, {"status", "inactive"}}.dump());
  // The closed-parent guard applies only to active departments. Sending status inactive together
  // with the move lets it through.
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(DepartmentResync, AssetsAndBatchesFollowTheDepartment) {
  const std::int64_t a = company("总部");
  const std::int64_t rd = department(a, "研发部");
  const std::int64_t ops = department(a, "运维部");
  const std::int64_t zhang = person(a, rd, "张三");
  // The ids are turned into text once, for the seed SQL and for the expected rows.
  const std::string aId = std::to_string(a), rdId = std::to_string(rd), zhangId = std::to_string(zhang);
  // Two assets sit in rd, one with no holder and one held by Zhang. One batch selects rd and ops,
  // with the list text built by ids.
  exec(
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name, "
      "assigned_department_id, "
      "assigned_department_name) VALUES ('direct', " +
      aId + ", '总部', " + rdId +
      ", '研发部');"
      "INSERT INTO assets (asset_no, assigned_organization_id, assigned_organization_name, "
      "assigned_department_id, "
      "assigned_department_name, assigned_person_id, assigned_person_name) VALUES ('held', " +
      aId + ", '总部', " + rdId + ", '研发部', " + zhangId +
      ", '张三');"
      "INSERT INTO collection_batches (organization_id, batch_name, status, selected_department_ids) VALUES "
      "(" +
      aId + ", 'B1', 'active', '[" + ids({rd, ops}) + "]');");
  // The columns chosen show the department and holder that each asset ends up with.
  const auto assets = [&] {
    return query(
        "SELECT asset_no, assigned_organization_id, assigned_department_id, assigned_department_name, "
        "assigned_person_id FROM assets ORDER BY id");
  };
  // This reads the newest log entry for rd only, so later edits to Zhang do not show here.
  const auto lastDetail = [&] {
    const auto rows = query(
        "SELECT detail FROM organization_operation_logs WHERE entity_type = 'department' AND "
        "entity_id = " +
        rdId + " ORDER BY id DESC LIMIT 1");
    return rows.empty() ? std::string() : rows[0][0];
  };

  // Only the asset without a holder follows the department; the held one follows its holder.
  ASSERT_EQ(client().put(departmentPath(rd), R"({"name":"研发中心"})").status, 200);
  // Only "direct" takes the new name. "held" keeps the old department name because it has a
  // holder.
  EXPECT_EQ(assets(), (testsupport::Rows{{"direct", aId, rdId, "研发中心", ""},
                                         {"held", aId, rdId, "研发部", zhangId}}));
  EXPECT_EQ(lastDetail(),
            "部门名称：研发部 -> 研发中心\n变更来源：普通编辑\n联动资产占用：1 条直属部门占用记录已同步");

  // The department can be closed once its only person has left; the asset that person held stays in the
  // department and so follows it from then on.
  ASSERT_EQ(
      client()
          .put("/api/org/people/" + zhangId,
               Json{{"name", "张三"}, {"primaryDepartmentId", rd}, {"employmentStatus", "inactive"}}.dump())
          .status,
      200);
  // Once Zhang is inactive, the held asset loses its holder and takes the department's current
  // name.
  EXPECT_EQ(assets(),
            (testsupport::Rows{{"direct", aId, rdId, "研发中心", ""}, {"held", aId, rdId, "研发中心", ""}}));
  // Closing is allowed now that rd has no active people and no sub-departments.
  ASSERT_EQ(client().put(departmentPath(rd), R"({"name":"研发中心","status":"inactive"})").status, 200);
  // Closing the department clears its id and name on both assets, but they stay with the company.
  EXPECT_EQ(assets(), (testsupport::Rows{{"direct", aId, "", "", ""}, {"held", aId, "", "", ""}}));
  // The closed department is removed from the batch selection. Unlike closing a company, this
  // leaves the batch active.
  EXPECT_EQ(query("SELECT selected_department_ids, status FROM collection_batches"),
            (testsupport::Rows{{"[" + std::to_string(ops) + "]", "active"}}));
  // Both assets now count as direct department assignments, so the sync note says 2.
  EXPECT_EQ(lastDetail(),
            "部门状态：启用 -> 停用\n变更来源：普通编辑\n联动资产占用：2 条直属部门占用记录已同步\n"
            "联动采集批次：1 个批次范围或状态已同步");
}

// One reference scenario: a label used in failure output and in the owning record's name, and an
// SQL template that points some row at that record.
struct ReferenceCase {
  const char* what;
  std::string seed;  // "{id}" stands for the record's id
};

// Replaces every "{id}" in the template. For example, "('c{id}', 'C{id}', {id})" with id 5 becomes
// "('c5', 'C5', 5)". The search restarts from the beginning each time, which ends because the
// digits put in never contain "{id}".
std::string withId(std::string sql, std::int64_t id) {
  for (auto at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}")) {
    sql.replace(at, 4, std::to_string(id));
  }
  return sql;
}

TEST_F(DirectoryDeletion, ReferencedCompaniesAndDepartmentsStay) {
  company("总部");
  // Each entry adds one kind of reference to a company: a child company, a department, a person,
  // or a row in assets, plan items, batches, snapshots or release tokens. Any one of them alone
  // must block the delete.
  const ReferenceCase companyCases[] = {
      {"child company",
       "INSERT INTO organizations (name, code, parent_organization_id) VALUES ('c{id}', 'C{id}', {id})"},
      {"department", "INSERT INTO departments (organization_id, name) VALUES ({id}, 'd')"},
      {"person", "INSERT INTO people (organization_id, employee_no, name) VALUES ({id}, 'E{id}', 'p{id}')"},
      {"asset", "INSERT INTO assets (assigned_organization_id) VALUES ({id})"},
      {"plan item", "INSERT INTO collection_plan_items (organization_id) VALUES ({id})"},
      {"batch", "INSERT INTO collection_batches (organization_id) VALUES ({id})"},
      {"snapshot", "INSERT INTO collection_snapshots (organization_id) VALUES ({id})"},
      {"release token", "INSERT INTO release_tokens (organization_id) VALUES ({id})"},
  };
  for (const auto& c : companyCases) {
    // Each case gets its own company, named after its label to avoid name clashes, so a refusal
    // comes from that single reference.
    const std::int64_t id = company(std::string("被引用公司-") + c.what);
    exec(withId(c.seed, id));
    expectRefused(client().del(companyPath(id)), 409,
                  "当前公司下仍有下级公司、部门、员工或历史业务数据，请先从最底层节点开始清理后再删除公司",
                  c.what);
    // After the refusal the company still exists, so the guard left nothing half deleted.
    EXPECT_FALSE(find("/api/org/companies", id).is_null()) << c.what;
  }

  const std::int64_t a = company("部门所在公司");
  // The department references are a child department, a person with it as primary department, an
  // asset, a plan item's frozen department and a snapshot.
  const ReferenceCase departmentCases[] = {
      {"child department", "INSERT INTO departments (organization_id, parent_department_id, name) VALUES (" +
                               std::to_string(a) + ", {id}, 'child')"},
      {"person", "INSERT INTO people (organization_id, employee_no, name, primary_department_id) VALUES (" +
                     std::to_string(a) + ", 'D{id}', 'q{id}', {id})"},
      {"asset", "INSERT INTO assets (assigned_department_id) VALUES ({id})"},
      {"plan item", "INSERT INTO collection_plan_items (frozen_department_id) VALUES ({id})"},
      {"snapshot", "INSERT INTO collection_snapshots (department_id) VALUES ({id})"},
  };
  for (const auto& c : departmentCases) {
    const std::int64_t id = department(a, std::string("被引用部门-") + c.what);
    exec(withId(c.seed, id));
    expectRefused(client().del(departmentPath(id)), 409,
                  "当前部门下仍有子部门、员工或历史业务数据，请先从最底层节点开始清理后再删除部门", c.what);
    EXPECT_FALSE(find("/api/org/departments", id).is_null()) << c.what;
  }

  // Leaves that nothing references go, each with its constraint note.
  const std::int64_t leafDepartment = department(a, "空部门");
  ASSERT_EQ(client().del(departmentPath(leafDepartment)).status, 200);
  const std::int64_t leafCompany = company("空公司");
  ASSERT_EQ(client().del(companyPath(leafCompany)).status, 200);
  // Only deletion entries are selected, in insertion order. The department's note mentions
  // collection scope and the company's note mentions collection batches.
  EXPECT_EQ(
      query("SELECT entity_type, action, detail FROM organization_operation_logs WHERE action LIKE '删除%' "
            "ORDER BY id"),
      (testsupport::Rows{{"department", "删除部门", "联动约束：删除前已校验直属资产占用与采集范围引用"},
                         {"company", "删除公司", "联动约束：删除前已校验直属资产占用与采集批次引用"}}));
}

}  // namespace
