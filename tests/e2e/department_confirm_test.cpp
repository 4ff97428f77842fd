// The public department confirmation against the real server: search, workspace, confirm and batch confirm.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "directory/org_e2e.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using orgtest::keysOf;
using testsupport::HeaderList;
using testsupport::HttpResult;

// 王经理 works in 信息部 and manages 销售部 (with its sub-department 华东组); 周八 works in 财务部, outside
// his scope.
class DepartmentConfirmTest : public orgtest::OrgE2e {
 protected:
  // Sets up a scope of three active people for 王经理: himself in 信息部, 李四 in 华东组 and 赵六 in 销售部, which
  // is why the workspace's totalCount is 3. 周八 stays outside the scope, and 钱九 sits inside it but
  // is inactive.
  void SetUp() override {
    OrgE2e::SetUp();
    org_ = company("总部");
    sales_ = department(org_, "销售部");
    east_ = department(org_, "华东组", {{"parentDepartmentId", sales_}});
    it_ = department(org_, "信息部");
    finance_ = department(org_, "财务部");
    // The managedDepartmentIds entry in metadata is what gives him 销售部. The workspace test shows
    // that its sub-department 华东组 comes along with it.
    manager_ =
        person(org_, it_, "王经理",
               {{"employeeNo", "E01"}, {"metadata", {{"managedDepartmentIds", Json::array({sales_})}}}});
    li_ = person(org_, east_, "李四", {{"employeeNo", "E02"}});
    zhao_ = person(org_, sales_, "赵六", {{"employeeNo", "E03"}});
    zhou_ = person(org_, finance_, "周八", {{"employeeNo", "E04"}});
    const auto left = person(org_, sales_, "钱九", {{"employeeNo", "E05"}});
    // The inactive status is written straight into the table, so 钱九 is left out of the workspace
    // counts and confirming her is refused.
    exec("UPDATE people SET employment_status = 'inactive' WHERE id = " + std::to_string(left));
    // The token is taken once here, and every helper below sends it. A test that changes the
    // organisation after this point still uses the same token.
    selection_ = selectionFor("王经理");
  }

  // Every public call goes through a client without a session and sends the same x-forwarded-for
  // address.
  HttpResult post(const std::string& action, const Json& body) {
    return anonymous_.post("/api/public/department-confirm/" + action, body.dump(),
                           HeaderList{"x-forwarded-for: 198.51.100.20"});
  }
  // Expects exactly one candidate for the name. If there is none, it returns an empty token, so
  // later calls are refused instead of indexing an empty array.
  std::string selectionFor(const std::string& name) {
    const auto r = post("search-person", {{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto candidates = r.json()["data"]["candidates"];
    EXPECT_EQ(candidates.size(), 1u) << r.body;
    return candidates.empty() ? "" : candidates[0]["selectionToken"].get<std::string>();
  }
  // The note is always sent, as an empty string by default, so the tests here never leave the
  // field out.
  HttpResult confirm(std::int64_t personId, const std::string& state, const std::string& note = "") {
    return post(
        "confirm",
        {{"selectionToken", selection_}, {"personId", personId}, {"deviceState", state}, {"note", note}});
  }
  Json workspace() {
    const auto r = post("workspace", {{"selectionToken", selection_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  // Gives a null JSON value when the id is not among the listed people. The test at 548 relies on
  // this to fail cleanly.
  Json personEntry(const Json& ws, std::int64_t id) {
    for (const auto& p : ws["people"]) {
      if (p["personId"] == id) return p;
    }
    return nullptr;
  }

  // A client built without logging in, so only the public routes accept its requests.
  testsupport::HttpClient anonymous_ = server().newClient();
  std::int64_t org_ = 0, sales_ = 0, east_ = 0, it_ = 0, finance_ = 0, manager_ = 0, li_ = 0, zhao_ = 0,
               zhou_ = 0;
  std::string selection_;
};

// A person without a primary department has no scope. The confirmation search drops them, while
// the release search still lists them with an empty departmentPath.
TEST_F(DepartmentConfirmTest, SearchKeepsOnlyPeopleWithADepartmentScope) {
  const auto nobody = person(org_, it_, "孤零零");
  exec("UPDATE people SET primary_department_id = NULL WHERE id = " + std::to_string(nobody));
  const auto confirmSearch = post("search-person", {{"name", "孤零零"}});
  ASSERT_EQ(confirmSearch.status, 200) << confirmSearch.body;
  EXPECT_TRUE(confirmSearch.json()["data"]["candidates"].empty());
  const auto releaseSearch =
      anonymous_.post("/api/public/release/search-person", Json({{"name", "孤零零"}}).dump());
  ASSERT_EQ(releaseSearch.status, 200);
  ASSERT_EQ(releaseSearch.json()["data"]["candidates"].size(), 1u);
  EXPECT_EQ(releaseSearch.json()["data"]["candidates"][0]["departmentPath"], "");

  // The release page's token does not open a workspace.
  const std::string releaseToken = releaseSearch.json()["data"]["candidates"][0]["selectionToken"];
  // Each action gives the same 400 message for a release-page token, for a valid token with one
  // character appended and for a missing token.
  for (const char* action : {"workspace", "confirm", "batch-confirm"}) {
    expectRefused(post(action, {{"selectionToken", releaseToken}}), 400, "部门确认凭证无效或已过期", action);
    expectRefused(post(action, {{"selectionToken", selection_ + "x"}}), 400, "部门确认凭证无效或已过期",
                  action);
    expectRefused(post(action, Json::object()), 400, "部门确认凭证无效或已过期", action);
  }
}

TEST_F(DepartmentConfirmTest, WorkspaceListsTheScopeWithCounts) {
  const Json ws = workspace();
  // keysOf returns a vector, so this also checks the order of the keys.
  EXPECT_EQ(keysOf(ws), (std::vector<std::string>{"organizationId", "organizationName", "matchedPersonName",
                                                  "matchedDepartmentPath", "scopeDepartmentPaths", "summary",
                                                  "people", "recentConfirmations"}));
  EXPECT_EQ(ws["organizationId"], org_);
  EXPECT_EQ(ws["organizationName"], "总部");
  EXPECT_EQ(ws["matchedPersonName"], "王经理");
  EXPECT_EQ(ws["matchedDepartmentPath"], "信息部");
  // His managed department with its sub-department, and his own.
  EXPECT_EQ(ws["scopeDepartmentPaths"], Json({"销售部", "销售部 / 华东组", "信息部"}));
  EXPECT_EQ(ws["summary"], Json({{"totalCount", 3},
                                 {"confirmedCount", 0},
                                 {"pendingCount", 3},
                                 {"hasDeviceCount", 0},
                                 {"noDeviceCount", 0}}));
  const Json li = personEntry(ws, li_);
  ASSERT_TRUE(li.is_object());
  EXPECT_EQ(keysOf(li),
            (std::vector<std::string>{"personId", "employeeNo", "personName", "departmentPath", "deviceState",
                                      "deviceStateLabel", "operatorName", "note", "confirmedAt"}));
  EXPECT_EQ(li["departmentPath"], "销售部 / 华东组");
  // Nobody in the scope has confirmed yet, so every confirmation field is null rather than absent.
  for (const char* key : {"deviceState", "deviceStateLabel", "operatorName", "note", "confirmedAt"}) {
    EXPECT_TRUE(li[key].is_null()) << key;
  }
  EXPECT_TRUE(ws["recentConfirmations"].empty());

  // A company that was closed leaves no workspace.
  exec("UPDATE organizations SET status = 'inactive' WHERE id = " + std::to_string(org_));
  expectRefused(post("workspace", {{"selectionToken", selection_}}), 404, "当前姓名未绑定可确认的部门范围",
                "inactive company");
}

// A confirmation answers 201 with the whole updated workspace as data, so the counts can be read
// from the reply itself.
TEST_F(DepartmentConfirmTest, ConfirmationsUpdateCountsAndRecentList) {
  auto r = confirm(li_, "has-device");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(r.rawHeaders.find("201 Created"), std::string::npos);
  Json ws = r.json()["data"];
  EXPECT_EQ(ws["summary"]["hasDeviceCount"], 1);
  EXPECT_EQ(ws["summary"]["confirmedCount"], 1);
  EXPECT_EQ(ws["summary"]["pendingCount"], 2);
  const Json li = personEntry(ws, li_);
  EXPECT_EQ(li["deviceState"], "has-device");
  EXPECT_EQ(li["deviceStateLabel"], "有设备");
  EXPECT_EQ(li["operatorName"], "王经理");
  EXPECT_TRUE(li["note"].is_null());
  EXPECT_TRUE(li["confirmedAt"].is_string());

  // A note of 70 Chinese characters fits.
  std::string note;
  // 70 characters of three UTF-8 bytes each make 210 bytes. The note is still accepted, while 201
  // characters are refused at 632, so the 200 limit counts characters, not bytes. The two
  // surrounding spaces are trimmed, as the check at 592 shows.
  for (int i = 0; i < 70; ++i) note += "备";
  ASSERT_EQ(confirm(zhao_, "no-device", "  " + note + "  ").status, 201);
  // The latest confirmation of a person counts.
  r = confirm(li_, "no-device");
  ASSERT_EQ(r.status, 201) << r.body;
  ws = r.json()["data"];
  EXPECT_EQ(ws["summary"], Json({{"totalCount", 3},
                                 {"confirmedCount", 2},
                                 {"pendingCount", 1},
                                 {"hasDeviceCount", 0},
                                 {"noDeviceCount", 2}}));
  EXPECT_EQ(personEntry(ws, zhao_)["note"], note);

  // Every confirmation is listed, newest first by id: 李四 no-device, 赵六, then 李四's earlier
  // has-device.
  const Json recent = ws["recentConfirmations"];
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(keysOf(recent[0]), (std::vector<std::string>{
                                   "id", "organizationName", "departmentName", "personName", "employeeNo",
                                   "deviceState", "deviceStateLabel", "operatorName", "note", "createdAt"}));
  EXPECT_EQ(recent[0]["personName"], "李四");
  EXPECT_EQ(recent[0]["deviceState"], "no-device");
  EXPECT_EQ(recent[0]["deviceStateLabel"], "无设备");
  EXPECT_EQ(recent[0]["departmentName"], "华东组");
  EXPECT_EQ(recent[0]["organizationName"], "总部");
  EXPECT_EQ(recent[1]["personName"], "赵六");
  EXPECT_EQ(recent[2]["deviceState"], "has-device");
  EXPECT_GT(recent[0]["id"].get<std::int64_t>(), recent[1]["id"].get<std::int64_t>());

  // Older rows may hold "shared-device": it counts as no device. Only the twelve newest are listed.
  exec(
      "INSERT INTO agent_confirmations (organization_id, department_id, person_id, employee_no, person_name, "
      "device_state, operator_name) VALUES (" +
      std::to_string(org_) + ", " + std::to_string(sales_) + ", " + std::to_string(manager_) +
      ", 'E01', '王经理', 'shared-device', '旧系统')");
  // Rows are now 3 + 1 inserted + 10 = 14. noDeviceCount is 3 because 李四, 赵六 and 王经理's
  // shared-device all count as no device. The list stops at 12: the ten newest 赵六 rows, then the
  // inserted row at index 10, then 李四's no-device at index 11.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(confirm(zhao_, "no-device").status, 201);
  ws = workspace();
  EXPECT_EQ(ws["summary"]["noDeviceCount"], 3);
  EXPECT_EQ(personEntry(ws, manager_)["deviceStateLabel"], "无设备");
  ASSERT_EQ(ws["recentConfirmations"].size(), 12u);
  EXPECT_EQ(ws["recentConfirmations"][10]["deviceState"], "shared-device");
  EXPECT_EQ(ws["recentConfirmations"][11]["personName"], "李四");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_confirmations"), "14");
}

TEST_F(DepartmentConfirmTest, ConfirmRefusalsWriteNothing) {
  struct Case {
    std::int64_t person;
    std::string state;
    std::string note;
    const char* message;
  };
  std::string longNote;
  for (int i = 0; i < 201; ++i) longNote += "备";
  // The cases cover an unaccepted state, an empty state, a 201-character note, a person id that
  // does not exist, the inactive 钱九 and 周八 outside the scope. Each is refused with 400.
  const Case cases[] = {
      {li_, "shared-device", "", "确认结果无效"},
      {li_, "", "", "确认结果无效"},
      {li_, "has-device", longNote, "备注不能超过 200 个字符"},
      {zhou_ + 1000, "has-device", "", "当前确认对象不存在或已停用"},
      {std::stoll(one("SELECT id FROM people WHERE name = '钱九'")), "has-device", "",
       "当前确认对象不存在或已停用"},
      {zhou_, "has-device", "", "员工不在当前确认范围内"},
  };
  for (const auto& c : cases) {
    expectRefused(confirm(c.person, c.state, c.note), 400, c.message,
                  c.state + " " + std::to_string(c.person));
  }
  // No refused confirmation leaves a row behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_confirmations"), "0");
}

TEST_F(DepartmentConfirmTest, BatchConfirmStoresTheGoodItems) {
  // Only 李四 and 赵六 pass. 周八 is outside the scope, person id 0 is refused, and 王经理 has no
  // deviceState. The request still answers 201 because at least one item was stored.
  auto r = post("batch-confirm", {{"selectionToken", selection_},
                                  {"items",
                                   {{{"personId", li_}, {"deviceState", "has-device"}},
                                    {{"personId", zhou_}, {"deviceState", "has-device"}},
                                    {{"personId", zhao_}, {"deviceState", "no-device"}, {"note", "借用"}},
                                    {{"personId", 0}, {"deviceState", "has-device"}},
                                    {{"personId", manager_}}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["data"]["summary"]["confirmedCount"], 2);
  // The rows are stored in item order.
  EXPECT_EQ(one("SELECT group_concat(person_name, ',') FROM (SELECT person_name FROM agent_confirmations "
                "ORDER BY id)"),
            "李四,赵六");

  // When every item is refused, the last refusal answers; an empty list just shows the workspace.
  r = post("batch-confirm", {{"selectionToken", selection_},
                             {"items",
                              {{{"personId", zhou_}, {"deviceState", "has-device"}},
                               {{"personId", li_}, {"deviceState", "shared-device"}}}}});
  expectRefused(r, 400, "确认结果无效", "all refused");
  // With a single item of person id 0, the reply is the generic batch failure, not the
  // invalid-state message.
  r = post("batch-confirm",
           {{"selectionToken", selection_}, {"items", {{{"personId", 0}, {"deviceState", "x"}}}}});
  expectRefused(r, 400, "批量部门确认提交失败", "nothing to confirm");
  r = post("batch-confirm", {{"selectionToken", selection_}, {"items", Json::array()}});
  EXPECT_EQ(r.status, 201) << r.body;
  // Still 2 rows: the refused batches and the empty one wrote nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_confirmations"), "2");
}

}  // namespace
