// The asset register through the API of the real server: numbering, manual create and edit with holders,
// assignment, exception reports, bulk status and delete, the paged list and the detail with collected data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/json_shapes.h"
#include "support/signed_in_server.h"
#include "support/telemetry_receiver.h"

namespace {

using nlohmann::json;
using testsupport::E2eServer;
using testsupport::HttpResult;
using testsupport::keysOf;

// Fixture for the asset tests. Each helper wraps the signed-in base fixture's create, one, exec,
// client and server calls, so a test reads as a series of register operations. The ids returned by
// company, department and person become the holder fields that later assertions compare.
class AssetApi : public testsupport::SignedInServerTest {
 protected:
  std::int64_t company(const std::string& name) { return create("/api/org/companies", {{"name", name}}); }
  std::int64_t department(std::int64_t org, const std::string& name) {
    // The department is tied to the organization id passed in. A person created through the next
    // helper needs both ids, and assignments copy their names from those records.
    return create("/api/org/departments", {{"organizationId", org}, {"name", name}});
  }
  std::int64_t person(std::int64_t org, std::int64_t dept, const std::string& name, const std::string& no) {
    // The employeeNo given here comes back as assignment.employeeNo, which several tests use to
    // tell which person holds an asset.
    return create(
        "/api/org/people",
        {{"organizationId", org}, {"primaryDepartmentId", dept}, {"name", name}, {"employeeNo", no}});
  }
  // Returns the raw HttpResult so refusals can be inspected. The asset helper below returns only
  // the new id and is used where the create is expected to succeed.
  HttpResult createAsset(const json& body) { return client().post("/api/assets", body.dump()); }
  std::int64_t asset(const json& body) { return create("/api/assets", body); }
  // Builds the per-asset route. For example, path(7, "/assign") gives "/api/assets/7/assign", and
  // path(7) gives "/api/assets/7".
  std::string path(std::int64_t id, const std::string& suffix = "") {
    return "/api/assets/" + std::to_string(id) + suffix;
  }
  // Parses the single cell that `one` returns with std::stoll, so the query must yield a number. A
  // non-numeric cell throws std::invalid_argument.
  std::int64_t count(const std::string& query) { return std::stoll(one(query)); }
  // The stored row of an asset, to see that a refused operation left it alone.
  std::vector<std::string> stored(std::int64_t id) {
    // The column order is relied on elsewhere. Index 2 is the status, and indexes 4 to 9 are the
    // three holder ids followed by the three holder names, which the Assignment test slices out.
    // updated_at is included so that a refused write that only touched the timestamp would still
    // show up.
    const auto rows = server().query(
        "SELECT asset_no, computer_name, status, description, assigned_organization_id, "
        "assigned_department_id, "
        "assigned_person_id, assigned_organization_name, assigned_department_name, assigned_person_name, "
        "updated_at FROM assets WHERE id = " +
        std::to_string(id));
    // An id with no row gives an empty vector rather than throwing, so before and after
    // comparisons still work.
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
  // One refusal check: the HTTP status, success false, and the exact message. `what` labels the
  // failure output so a table of cases can share this helper.
  void expectFailure(const HttpResult& r, long status, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << " -> " << r.body;
    EXPECT_EQ(r.json()["success"], false) << what;
    EXPECT_EQ(r.json()["message"], message) << what;
  }
};

TEST_F(AssetApi, CreationNumbersTheRegisterAndAnswersTheDetail) {
  // The name and status are padded with spaces, the vendor is empty and the mainboard is blank.
  // This shows that texts are trimmed and that empty values are dropped or stored as NULL.
  const auto created = createAsset({{"computerName", "  PC-001 "},
                                    {"serialNumber", "SN-1"},
                                    {"vendor", ""},
                                    {"status", " retired "},
                                    {"cpu", "CPU-12400"},
                                    {"memory", "16.0 GB"},
                                    {"operatingSystem", "Desktop OS 11 64-bit"},
                                    {"gpu", "GPU 770"},
                                    {"mainboard", " "}});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto data = created.json()["data"];
  // keysOf compares the member names in order, so adding or reordering a member of the detail
  // breaks this check.
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"id",
                                                    "assetNo",
                                                    "computerName",
                                                    "serialNumber",
                                                    "vendor",
                                                    "model",
                                                    "categoryName",
                                                    "status",
                                                    "imageUrl",
                                                    "locationName",
                                                    "supplierName",
                                                    "depreciationName",
                                                    "purchaseDate",
                                                    "warrantyDate",
                                                    "description",
                                                    "updatedAt",
                                                    "lastCollectedAt",
                                                    "collectionCount",
                                                    "editable",
                                                    "dataSource",
                                                    "abnormalFlags",
                                                    "fieldDictionary",
                                                    "hardwareProjection",
                                                    "deviceEndpoints",
                                                    "latestSnapshot",
                                                    "assignment",
                                                    "linkedDisplayKey",
                                                    "linkedHost",
                                                    "snapshots",
                                                    "configurationChanges",
                                                    "hardwareComponents",
                                                    "displayAssets",
                                                    "resultRows"}));
  EXPECT_EQ(data["assetNo"], "00001");  // an empty register starts at 00001
  EXPECT_EQ(data["computerName"], "PC-001");
  EXPECT_EQ(data["serialNumber"], "SN-1");
  EXPECT_TRUE(data["vendor"].is_null());  // empty texts are stored as NULL
  EXPECT_EQ(data["status"], "retired");
  EXPECT_EQ(data["collectionCount"], 0);
  EXPECT_EQ(data["editable"], true);
  // A manual create with collectionCount 0 reports the "manual" source and is editable.
  // EditRefusals shows the collected counterpart.
  EXPECT_EQ(data["dataSource"], "manual");
  EXPECT_TRUE(data["assignment"].is_null());
  EXPECT_TRUE(data["linkedHost"].is_null());
  EXPECT_TRUE(data["latestSnapshot"].is_null());
  // With no holder, no collector link and no snapshot, these members are null. The hardware
  // projection is still an object.
  EXPECT_TRUE(data["hardwareProjection"].is_object());

  // The hand-entered hardware became result rows (only the filled fields) with their dictionary entries.
  std::map<std::string, std::string> rows;
  // Keys each result row as "group.name" so the filled fields can be compared as one map.
  for (const auto& row : data["resultRows"]) {
    rows[row["fieldGroup"].get<std::string>() + "." + row["fieldName"].get<std::string>()] =
        row["fieldValue"];
  }
  // Blank fields give no row; the names are those of collected rows.
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"CPU.型号", "CPU-12400"},
                                                      {"内存.总容量", "16.0 GB"},
                                                      {"操作系统.系统", "Desktop OS 11 64-bit"},
                                                      {"显卡.显卡1 型号", "GPU 770"}}));
  // Four dictionary entries, one per filled hardware field. The blank mainboard added neither a
  // row nor an entry.
  EXPECT_EQ(data["fieldDictionary"].size(), 4u);
  const std::string id = std::to_string(data["id"].get<std::int64_t>());
  // The hand-entered CPU also lands in the hardware_projections row of the asset. EditRefusals
  // later checks that a refused edit leaves this value alone.
  EXPECT_EQ(one("SELECT cpu FROM hardware_projections WHERE asset_id = " + id), "CPU-12400");

  // One audit row per manual create. The detail carries the new asset number and a placeholder for
  // the unassigned holder.
  EXPECT_EQ(server().query("SELECT action, entity_type, entity_id, entity_name, source, operator_name, "
                           "affected_count, detail FROM audit_operation_logs WHERE domain = 'asset'"),
            (testsupport::Rows{{"手动新增资产", "asset", id, "PC-001", "manual", "admin", "1",
                                "资产编号：00001；使用人：未分配"}}));

  // The next number follows the largest 5-digit number; other numbers do not count.
  exec("INSERT INTO assets (asset_no, computer_name) VALUES ('00007', 'A'), ('ABC12', 'B'), ('123456', 'C')");
  const auto next = createAsset({{"computerName", "PC-002"}});
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(next.json()["data"]["assetNo"], "00008");
  // No status was sent and there is no holder, so the default status is "active". The request has
  // no hardware fields, so there are no result rows.
  EXPECT_EQ(next.json()["data"]["status"], "active");
  EXPECT_EQ(next.json()["data"]["resultRows"], json::array());

  // Reading the detail returns exactly the member set and values that the create answered with.
  EXPECT_EQ(client().get(path(data["id"])).json()["data"], data);
}

TEST_F(AssetApi, CreationRefusalsWriteNothing) {
  // Sets up a person who is then marked inactive directly in the database, to test the rule that a
  // person who has left cannot be given an asset.
  const auto org = company("总部");
  const auto dept = department(org, "信息部");
  const auto left = person(org, dept, "离职者", "E01");
  exec("UPDATE people SET employment_status = 'inactive' WHERE id = " + std::to_string(left));
  // Takes number 00001 so the duplicate case below has something to collide with. This is also the
  // only asset audit row this test expects.
  asset({{"computerName", "PC"}, {"assetNo", "00001"}});

  struct Case {
    json body;
    long status;
    const char* message;
  };
  // Each case sends one bad field on an otherwise valid body. A missing, blank or non-string name
  // is refused the same way. Numbers of 4 digits, 6 digits or with letters fail the 5-digit format
  // check. " 00001 " is trimmed before the duplicate check, so it gets 409 rather than a format
  // error. A personId that is a string or a fraction is rejected as empty. An unknown id gives 404
  // and an inactive person gives 409.
  const Case cases[] = {
      {{{"assetNo", "00002"}}, 400, "设备名称不能为空"},
      {{{"computerName", "   "}}, 400, "设备名称不能为空"},
      {{{"computerName", 42}}, 400, "设备名称不能为空"},
      {{{"computerName", "PC"}, {"assetNo", "0042"}}, 400, "设备编号必须是 5 位数字流水号"},
      {{{"computerName", "PC"}, {"assetNo", "000042"}}, 400, "设备编号必须是 5 位数字流水号"},
      {{{"computerName", "PC"}, {"assetNo", "ABC12"}}, 400, "设备编号必须是 5 位数字流水号"},
      {{{"computerName", "PC"}, {"assetNo", " 00001 "}}, 409, "设备编号已存在"},
      {{{"computerName", "PC"}, {"personId", "5"}}, 400, "使用人不能为空"},
      {{{"computerName", "PC"}, {"personId", 5.5}}, 400, "使用人不能为空"},
      {{{"computerName", "PC"}, {"personId", 99999}}, 404, "员工不存在"},
      {{{"computerName", "PC"}, {"personId", left}}, 409, "离职员工不能再分配资产"},
  };
  for (const auto& c : cases) expectFailure(createAsset(c.body), c.status, c.message, c.body.dump());
  // A body that is not JSON is treated like one with no name and gets the same 400.
  expectFailure(client().post("/api/assets", "not json"), 400, "设备名称不能为空", "not json");

  // A register at 99999 cannot generate a sixth digit.
  exec("INSERT INTO assets (asset_no, computer_name) VALUES ('99999', 'last')");
  // With 99999 taken, the next number would be 100000, which has six digits. The create is refused
  // with the format message instead of wrapping around or reusing a number.
  expectFailure(createAsset({{"computerName", "PC"}}), 400, "设备编号必须是 5 位数字流水号", "past 99999");

  // Only the asset from the setup and the one inserted by exec exist, and only the setup create
  // wrote an audit row. Direct inserts through exec bypass the API and its logging.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_operation_logs WHERE domain = 'asset'"), 1);
}

TEST_F(AssetApi, ConcurrentCreationsNeverShareANumber) {
  // 6 threads times 5 creates gives 30 requests in total.
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::vector<std::string>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the client and writes only to numbers[t], so the
    // threads share no container while running.
    threads.emplace_back([&, t, c = client()] {
      for (int i = 0; i < kEach; ++i) {
        const auto r = c.post("/api/assets", json({{"computerName", "PC"}}).dump());
        // Only successful creates are recorded. A failed request leaves the total short, and the
        // size check below then fails.
        if (r.status == 201) numbers[t].push_back(r.json()["data"]["assetNo"]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : numbers) distinct.insert(list.begin(), list.end());
  // A number handed out twice collapses in the set, and so does a failed request, so both make the
  // size fall below 30.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  // The largest number is 00030. Given 30 distinct five-digit numbers starting from 00001, this
  // means none was skipped.
  EXPECT_EQ(*distinct.rbegin(), "00030");
}

TEST_F(AssetApi, HoldersOnCreateAndEdit) {
  const auto org = company("总部");
  const auto dept = department(org, "信息部");
  const auto zhang = person(org, dept, "张三", "E01");
  const auto li = person(org, dept, "李四", "E02");

  // A holder is given together with status "retired". The assertion below shows that the holder
  // wins and the status becomes "assigned".
  const auto created = createAsset({{"computerName", "PC-Z"}, {"personId", zhang}, {"status", "retired"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.json()["data"]["id"].get<std::int64_t>();
  EXPECT_EQ(created.json()["data"]["status"], "assigned");
  // The assignment object is compared member by member in this order. Company and department come
  // from the person's records, and manualPersonName stays null without a collected snapshot.
  EXPECT_EQ(created.json()["data"]["assignment"], nlohmann::ordered_json({{"organizationId", org},
                                                                          {"organizationName", "总部"},
                                                                          {"departmentId", dept},
                                                                          {"departmentName", "信息部"},
                                                                          {"personId", zhang},
                                                                          {"employeeNo", "E01"},
                                                                          {"personName", "张三"},
                                                                          {"manualPersonName", nullptr}}));
  // The create audit names the holder instead of the unassigned placeholder seen in the first
  // test.
  EXPECT_EQ(one("SELECT detail FROM audit_operation_logs WHERE action = '手动新增资产'"),
            "资产编号：00001；使用人：张三");

  // Without "personId" the holder stays; the status is not read from the request.
  auto edited = client().put(
      path(id), json({{"assetNo", "00005"}, {"computerName", "PC-Z2"}, {"status", "retired"}}).dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["data"]["assetNo"], "00005");
  // The status stays "assigned" even though "retired" was sent, because the holder is kept and the
  // edit does not take a status.
  EXPECT_EQ(edited.json()["data"]["status"], "assigned");
  EXPECT_EQ(edited.json()["data"]["assignment"]["personName"], "张三");

  // The holder has left since: he may stay on the asset he holds, nobody else gets it.
  exec("UPDATE people SET employment_status = 'inactive' WHERE id = " + std::to_string(zhang));
  // Sending the same person who has since become inactive is accepted for the asset he already
  // holds.
  edited = client().put(path(id),
                        json({{"assetNo", "00005"}, {"computerName", "PC-Z2"}, {"personId", zhang}}).dump());
  EXPECT_EQ(edited.status, 200) << edited.body;
  // A second asset held by the active person. Moving the inactive person onto it is refused with
  // 409.
  const auto other = asset({{"computerName", "PC-L"}, {"personId", li}});
  expectFailure(
      client().put(path(other),
                   json({{"assetNo", "00006"}, {"computerName", "PC-L"}, {"personId", zhang}}).dump()),
      409, "离职员工不能再分配资产", "left person on another asset");

  // Another person, then null clears all six holder fields and makes the asset active again.
  edited = client().put(path(id),
                        json({{"assetNo", "00005"}, {"computerName", "PC-Z2"}, {"personId", li}}).dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["data"]["assignment"]["employeeNo"], "E02");
  edited = client().put(
      path(id), json({{"assetNo", "00005"}, {"computerName", "PC-Z2"}, {"personId", nullptr}}).dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["data"]["status"], "active");
  EXPECT_TRUE(edited.json()["data"]["assignment"].is_null());
  // In query results the NULL columns come back as empty strings. The final "1" confirms that the
  // person id is really NULL and not an empty value.
  EXPECT_EQ(server().query("SELECT assigned_organization_id, assigned_department_id, assigned_person_id, "
                           "assigned_organization_name, assigned_department_name, assigned_person_name, "
                           "assigned_person_id IS NULL FROM assets WHERE id = " +
                           std::to_string(id)),
            (testsupport::Rows{{"", "", "", "", "", "", "1"}}));
  // A status outside the four stored by someone else becomes "active" on the next edit.
  exec("UPDATE assets SET status = 'lost' WHERE id = " + std::to_string(id));
  edited = client().put(path(id), json({{"assetNo", "00005"}, {"computerName", "PC-Z2"}}).dump());
  EXPECT_EQ(edited.json()["data"]["status"], "active");

  const auto updates = server().query(
      "SELECT action, entity_id FROM audit_operation_logs WHERE action = '手动编辑资产' ORDER BY id");
  // Five successful edits are logged: the rename, the re-send of the inactive holder, the switch
  // to li, the clear, and the status reset. The refused edit on the other asset adds no row.
  EXPECT_EQ(updates.size(), 5u);
}

TEST_F(AssetApi, EditRefusals) {
  // The CPU value "old" seeds the hardware projection, so the test can check that no refused edit
  // rewrites it.
  const auto id = asset({{"computerName", "PC-A"}, {"assetNo", "00001"}, {"cpu", "old"}});
  asset({{"computerName", "PC-B"}, {"assetNo", "00002"}});
  const auto before = stored(id);

  struct Case {
    std::string target;
    json body;
    long status;
    const char* message;
  };
  // An unknown id and a non-numeric id both give 404. Unlike create, edit requires assetNo, so a
  // missing or blank field gets the combined message. "1" fails the format check, taking 00002
  // from the other asset conflicts, a boolean personId counts as empty, and an unknown person
  // gives 404.
  const Case cases[] = {
      {path(424242), {{"assetNo", "00003"}, {"computerName", "X"}}, 404, "资产不存在"},
      {"/api/assets/abc", {{"assetNo", "00003"}, {"computerName", "X"}}, 404, "资产不存在"},
      {path(id), {{"computerName", "X"}}, 400, "资产编号和设备名称不能为空"},
      {path(id), {{"assetNo", "00001"}, {"computerName", " "}}, 400, "资产编号和设备名称不能为空"},
      {path(id), {{"assetNo", "1"}, {"computerName", "X"}}, 400, "设备编号必须是 5 位数字流水号"},
      {path(id), {{"assetNo", "00002"}, {"computerName", "X"}}, 409, "设备编号已存在"},
      {path(id), {{"assetNo", "00001"}, {"computerName", "X"}, {"personId", true}}, 400, "使用人不能为空"},
      {path(id), {{"assetNo", "00001"}, {"computerName", "X"}, {"personId", 777}}, 404, "员工不存在"},
  };
  for (const auto& c : cases) {
    expectFailure(client().put(c.target, c.body.dump()), c.status, c.message, c.target + " " + c.body.dump());
  }
  // The whole stored row, including updated_at, is unchanged after all the refusals, so none of
  // them wrote before failing.
  EXPECT_EQ(stored(id), before);
  EXPECT_EQ(one("SELECT cpu FROM hardware_projections WHERE asset_id = " + std::to_string(id)), "old");

  // Keeping its own number is no conflict.
  EXPECT_EQ(client().put(path(id), json({{"assetNo", "00001"}, {"computerName", "PC-A"}}).dump()).status,
            200);

  // A collected asset is read-only here, even for a request that would change nothing.
  exec("UPDATE assets SET collection_count = 1 WHERE id = " + std::to_string(id));
  const auto detail = client().get(path(id)).json()["data"];
  EXPECT_EQ(detail["editable"], false);
  EXPECT_EQ(detail["dataSource"], "collector");
  const auto collectedBefore = stored(id);
  // The body repeats the current values, yet the edit is still refused with 409 and the row stays
  // the same.
  expectFailure(client().put(path(id), json({{"assetNo", "00001"}, {"computerName", "PC-A"}}).dump()), 409,
                "采集资产不允许手工编辑，请通过采集器更新", "collected");
  EXPECT_EQ(stored(id), collectedBefore);
}

TEST_F(AssetApi, Assignment) {
  const auto org = company("总部");
  const auto dept = department(org, "信息部");
  const auto zhang = person(org, dept, "张三", "E01");
  const auto left = person(org, dept, "王五", "E03");
  exec("UPDATE people SET employment_status = 'inactive' WHERE id = " + std::to_string(left));
  // The asset starts in "exception" status. The cases below show that any successful assign sets
  // it to "assigned".
  const auto id = asset({{"computerName", "PC-A"}, {"status", "exception"}});
  const auto before = stored(id);

  expectFailure(client().post(path(id, "/assign"), json({{"personId", left}}).dump()), 409,
                "离职员工不能再分配资产", "left");
  expectFailure(client().post(path(id, "/assign"), json({{"personId", 4040}}).dump()), 404, "员工不存在",
                "unknown person");
  expectFailure(client().post(path(id, "/assign"), json({{"personId", "x"}}).dump()), 400, "使用人不能为空",
                "not a number");
  expectFailure(client().post(path(9999, "/assign"), json({{"personId", zhang}}).dump()), 404, "资产不存在",
                "unknown asset");
  EXPECT_EQ(stored(id), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_operation_logs WHERE action = '分配资产'"), 0);

  // The person's record decides company and department, whatever the body says.
  auto r = client().post(
      path(id, "/assign"),
      json(
          {{"personId", zhang}, {"organizationId", 77}, {"organizationName", "别处"}, {"personName", "别人"}})
          .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = r.json()["data"];
  EXPECT_EQ(data["status"], "assigned");
  EXPECT_EQ(data["assignment"]["organizationId"], org);
  EXPECT_EQ(data["assignment"]["organizationName"], "总部");
  EXPECT_EQ(data["assignment"]["departmentName"], "信息部");
  EXPECT_EQ(data["assignment"]["personName"], "张三");
  EXPECT_EQ(data["assignment"]["employeeNo"], "E01");

  // Without a person the given names are kept; the holder name falls back to them.
  struct Case {
    json body;
    std::vector<std::string> holder;  // organization id, department id, person id and the three names
  };
  // Without a person, the given ids and names are stored. With only org and department names, the
  // holder name is built as "org / dept". A trimmed personName wins when present. With nothing
  // given at all, a fixed placeholder name is used. Fields absent from the body end up empty, so
  // each assign replaces the whole holder.
  const Case cases[] = {
      {{{"organizationId", org}, {"organizationName", "总部"}, {"departmentName", "信息部"}},
       {std::to_string(org), "", "", "总部", "信息部", "总部 / 信息部"}},
      {{{"personName", " 临时工 "}, {"departmentId", dept}},
       {"", std::to_string(dept), "", "", "", "临时工"}},
      {{{"personId", nullptr}}, {"", "", "", "", "", "未命名使用人"}},
  };
  for (const auto& c : cases) {
    r = client().post(path(id, "/assign"), c.body.dump());
    ASSERT_EQ(r.status, 200) << c.body.dump() << " -> " << r.body;
    const auto row = stored(id);
    // row.begin() + 4 to + 10 picks columns 4 to 9: the organization, department and person ids,
    // then the three names, in the same order as holder.
    EXPECT_EQ(std::vector<std::string>(row.begin() + 4, row.begin() + 10), c.holder) << c.body.dump();
    // The status becomes "assigned" even when only names are given and there is no person id.
    EXPECT_EQ(row[2], "assigned");
  }
  // Each assign logs the previous holder name followed by the new one. The four rows chain
  // together, each new name being the next row's previous name.
  EXPECT_EQ(server().query("SELECT entity_id, entity_name, detail FROM audit_operation_logs WHERE action = "
                           "'分配资产' ORDER BY id"),
            (testsupport::Rows{
                {std::to_string(id), "PC-A", "原使用人：未分配；新使用人：张三"},
                {std::to_string(id), "PC-A", "原使用人：张三；新使用人：总部 / 信息部"},
                {std::to_string(id), "PC-A", "原使用人：总部 / 信息部；新使用人：临时工"},
                {std::to_string(id), "PC-A", "原使用人：临时工；新使用人：未命名使用人"},
            }));
}

TEST_F(AssetApi, ExceptionReports) {
  const auto id = asset({{"computerName", "PC-A"}});
  // A collected asset cannot be edited, but an exception report on it is still accepted.
  exec("UPDATE assets SET collection_count = 2 WHERE id = " + std::to_string(id));  // collected ones too

  // A blank note, after trimming, falls back to a default description. The next call shows a real
  // note stored trimmed.
  auto r = client().post(path(id, "/exception"), json({{"note", "   "}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["status"], "exception");
  EXPECT_EQ(r.json()["data"]["description"], "人工报告异常");
  r = client().post(path(id, "/exception"), json({{"note", " 屏幕闪烁 "}}).dump());
  EXPECT_EQ(r.json()["data"]["description"], "屏幕闪烁");
  // An unknown asset gives 404 even with an empty JSON body.
  expectFailure(client().post(path(31337, "/exception"), "{}"), 404, "资产不存在", "unknown");
  EXPECT_EQ(
      server().query("SELECT entity_name, detail FROM audit_operation_logs WHERE action = '登记资产异常' "
                     "ORDER BY id"),
      (testsupport::Rows{{"PC-A", "人工报告异常"}, {"PC-A", "屏幕闪烁"}}));
}

TEST_F(AssetApi, BulkStatusAndDelete) {
  const auto a = asset({{"computerName", "PC-A"}});
  const auto b = asset({{"computerName", "PC-B"}});
  const auto c = asset({{"computerName", "PC-C"}});
  // Clearing the name of c lets the delete audit below show the fallback it uses for an asset
  // without a name.
  exec("UPDATE assets SET computer_name = NULL WHERE id = " + std::to_string(c));

  struct Refusal {
    std::string method;
    json body;
    const char* message;
  };
  // Status must be one of the allowed values, compared case-sensitively: "lost" and "Retired"
  // fail. A missing status, an empty id list and a string id all get the same message. Delete
  // refuses an empty or missing id list.
  const Refusal refusals[] = {
      {"PATCH", {{"ids", {a}}, {"status", "lost"}}, "资产和状态不能为空"},
      {"PATCH", {{"ids", {a}}, {"status", "Retired"}}, "资产和状态不能为空"},
      {"PATCH", {{"ids", {a}}}, "资产和状态不能为空"},
      {"PATCH", {{"ids", json::array()}, {"status", "retired"}}, "资产和状态不能为空"},
      {"PATCH", {{"ids", {"1"}}, {"status", "retired"}}, "资产和状态不能为空"},
      {"DELETE", {{"ids", json::array()}}, "请选择要删除的资产"},
      {"DELETE", json::object(), "请选择要删除的资产"},
  };
  for (const auto& r : refusals) {
    const auto target = r.method == "PATCH" ? "/api/assets/status" : "/api/assets";
    expectFailure(client().request(r.method, target, r.body.dump()), 400, r.message,
                  r.method + r.body.dump());
  }
  // No refused PATCH changed any status.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE status <> 'active'"), 0);

  // Ids that do not exist are counted all the same.
  auto r = client().request("PATCH", "/api/assets/status",
                            json({{"ids", {a, b, 999}}, {"status", " retired "}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole response body is compared as text, so member order and spacing are fixed.
  EXPECT_EQ(r.body, R"({"success":true,"data":{"updated":3,"status":"retired"}})");
  EXPECT_EQ(
      server().query("SELECT id, status FROM assets ORDER BY id"),
      (testsupport::Rows{
          {std::to_string(a), "retired"}, {std::to_string(b), "retired"}, {std::to_string(c), "active"}}));
  // A batch update writes one audit row with source "batch", the count of requested ids, and an
  // empty entity_id.
  EXPECT_EQ(server().query(
                "SELECT source, affected_count, detail, entity_id FROM audit_operation_logs WHERE action = "
                "'批量更新资产状态'"),
            (testsupport::Rows{{"batch", "3", "更新资产数量：3；目标状态：retired", ""}}));

  // As with the status update, deleted counts requested ids, so 999 makes 3. Only b remains.
  r = client().request("DELETE", "/api/assets", json({{"ids", {c, a, 999}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"data":{"deleted":3}})");
  EXPECT_EQ(server().query("SELECT id FROM assets"), (testsupport::Rows{{std::to_string(b)}}));
  // Deleting only unknown ids still succeeds with a count of 2. The audit detail then names no
  // asset and uses the empty placeholder.
  r = client().request("DELETE", "/api/assets", json({{"ids", {998, 999}}}).dump());
  EXPECT_EQ(r.body, R"({"success":true,"data":{"deleted":2}})");
  EXPECT_EQ(server().query("SELECT source, affected_count, detail FROM audit_operation_logs WHERE action = "
                           "'批量删除资产' ORDER BY id"),
            (testsupport::Rows{{"batch", "3", "删除资产数量：3；资产名称：未命名资产、PC-A"},
                               {"batch", "2", "删除资产数量：2；资产名称：空"}}));
}

TEST_F(AssetApi, ListPagesFiltersAndCounts) {
  const auto org = company("总部");
  const auto dept = department(org, "信息部");
  const auto zhang = person(org, dept, "Zhang San", "E01");
  std::vector<std::int64_t> ids;
  for (const char* name : {"Alpha-PC", "beta-pc", "Gamma", "Delta"})
    ids.push_back(asset({{"computerName", name}}));
  // Delta gets a holder so the holder-name keyword can find it.
  ASSERT_EQ(client().post(path(ids[3], "/assign"), json({{"personId", zhang}}).dump()).status, 200);
  exec("UPDATE assets SET serial_number = 'SN-XY' WHERE id = " + std::to_string(ids[2]));
  // Collected ones come first, newest collection first; the rest by id descending.
  exec("UPDATE assets SET last_collected_at = '2026-01-01 08:00:00' WHERE id = " + std::to_string(ids[0]));
  // The two collection times are written in different formats. beta-pc has the later time and is
  // listed first.
  exec("UPDATE assets SET last_collected_at = '2026-02-01T08:00:00Z' WHERE id = " + std::to_string(ids[1]));

  // Collects the computer names of one page together with the x-total-count header. The header
  // counts all matches, not the page size.
  const auto names = [&](const std::string& query) {
    const auto r = client().get("/api/assets" + query);
    EXPECT_EQ(r.status, 200) << query;
    const auto page = r.json();
    std::vector<std::string> out;
    for (const auto& a : page["data"]) out.push_back(a["computerName"]);
    return std::make_pair(out, r.header("x-total-count"));
  };
  using Page = std::pair<std::vector<std::string>, std::string>;
  // Collected assets come first: beta-pc, then Alpha-PC. The rest follow by id descending: Delta
  // (ids[3]), then Gamma (ids[2]).
  EXPECT_EQ(names(""), (Page{{"beta-pc", "Alpha-PC", "Delta", "Gamma"}, "4"}));
  EXPECT_EQ(names("?limit=2"), (Page{{"beta-pc", "Alpha-PC"}, "4"}));
  EXPECT_EQ(names("?limit=2&offset=2"), (Page{{"Delta", "Gamma"}, "4"}));
  EXPECT_EQ(names("?offset=3"), (Page{{"Gamma"}, "4"}));
  // An offset past the end gives an empty page, while the total still reports 4.
  EXPECT_EQ(names("?limit=5&offset=9"), (Page{{}, "4"}));
  // The keyword match ignores case: "PC" matches both "Alpha-PC" and "beta-pc", and "pc" gives the
  // same two.
  EXPECT_EQ(names("?keyword=PC"), (Page{{"beta-pc", "Alpha-PC"}, "2"}));
  EXPECT_EQ(names("?keyword=pc&limit=1&offset=1"), (Page{{"Alpha-PC"}, "2"}));
  EXPECT_EQ(names("?keyword=sn-x"), (Page{{"Gamma"}, "1"}));         // serial number
  EXPECT_EQ(names("?keyword=zhang%20SAN"), (Page{{"Delta"}, "1"}));  // holder name
  // Gamma was the third create, so its generated number is 00003.
  EXPECT_EQ(names("?keyword=00003"), (Page{{"Gamma"}, "1"}));        // asset number
  EXPECT_EQ(names("?keyword=nothing"), (Page{{}, "0"}));
  EXPECT_EQ(names("?limit=abc"),
            (Page{{"beta-pc", "Alpha-PC", "Delta", "Gamma"}, "4"}));  // not a number: all

  // The summary form leaves out the snapshot list and the change history but places every member.
  const auto list = client().get("/api/assets").json()["data"];
  const auto detail = client().get(path(ids[3])).json()["data"];
  EXPECT_EQ(keysOf(list[2]), keysOf(detail));
  EXPECT_EQ(list[2]["assignment"]["employeeNo"], "E01");
}

TEST_F(AssetApi, APageAskedForIsAtMostAThousandAssets) {
  // Inserts 1005 assets numbered 00001 to 01005 directly, without audit or result rows.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO assets (asset_no, computer_name) SELECT printf('%05d', i), 'PC-' || i FROM n;");
  // A limit above 1000 is cut to 1000, a limit of exactly 1000 is kept, and no limit returns all
  // 1005. The total header stays 1005 in every case.
  for (const auto& [query, count] : {std::pair{"?limit=5000", 1000u}, {"?limit=1000", 1000u}, {"", 1005u}}) {
    const auto r = client().get(std::string("/api/assets") + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.json()["data"].size(), count) << query;
    EXPECT_EQ(r.header("x-total-count"), "1005") << query;
  }
}

// The whole register is read in chunks: every asset must come once, in order, with its own members.
TEST_F(AssetApi, TheWholeRegisterKeepsOrderAndMembersAcrossReadChunks) {
  // Every third asset gets a collection time and a collection count of 1; the others get no time
  // and count 0. Each asset gets one result row that holds its own computer name, so a row
  // attached to the wrong asset across chunks would show up.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO assets (asset_no, computer_name, last_collected_at, collection_count) "
      "SELECT printf('%05d', i), 'PC-' || i, CASE WHEN i % 3 = 0 THEN printf('2026-01-%02dT08:00:00Z', 1 + i "
      "% 28) "
      "END, i % 3 = 0 FROM n;"
      "INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name, field_value) "
      "SELECT id, '基础信息.设备名称', '基础信息', '设备名称', computer_name FROM assets;");
  const auto r = client().get("/api/assets");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-total-count"), "450");
  const auto list = r.json();
  ASSERT_TRUE(list.is_object()) << r.body.substr(0, 200);
  std::vector<std::string> ids;
  for (const auto& a : list["data"]) {
    ids.push_back(std::to_string(a["id"].get<std::int64_t>()));
    // Exactly one result row per asset, holding that asset's own name.
    ASSERT_EQ(a["resultRows"].size(), 1u) << a["id"];
    EXPECT_EQ(a["resultRows"][0]["fieldValue"], a["computerName"]);
  }
  std::vector<std::string> expected;
  // Builds the expected order: collected first, newest first, with uncollected assets sorting last
  // through the empty COALESCE value, and ties broken by id descending.
  for (const auto& row :
       server().query("SELECT id FROM assets ORDER BY COALESCE(last_collected_at, '') DESC, "
                      "id DESC")) {
    expected.push_back(row[0]);
  }
  EXPECT_EQ(ids, expected);
}

TEST_F(AssetApi, DetailPlacesTheCollectedMembers) {
  const auto org = company("总部");
  const auto dept = department(org, "信息部");
  const auto zhang = person(org, dept, "张三", "E07");
  const auto host = asset({{"computerName", "HOST-PC"}, {"personId", zhang}});
  const auto monitor = asset({{"computerName", "MON-27Q"}});
  const std::string h = std::to_string(host);
  const std::string m = std::to_string(monitor);
  // The host counts as collected. The monitor below points at it through linked_host_asset_id and
  // carries the display key DSP-1.
  exec("UPDATE assets SET collection_count = 2, last_collected_at = '2026-02-01T08:00:00Z' WHERE id = " + h);
  exec("UPDATE assets SET category_name = '显示器', linked_display_key = 'DSP-1', linked_host_asset_id = " +
       h + " WHERE id = " + m);
  // Snapshot 21 has a release token and its own raw layer. Snapshot 22 has only the batch, a
  // manual person name, an empty raw layer and normalized and display layers. Snapshot 22 also
  // gets one kept and one filtered component. Display asset 31 is connected over HDMI, while 32
  // has no connection. The seed also adds one configuration change between the snapshots and one
  // device endpoint.
  exec("INSERT INTO collection_batches (id, organization_id, batch_name, batch_code) VALUES (5, " +
       std::to_string(org) +
       ", '春季盘点', 'BATCH-5');"
       "INSERT INTO release_tokens (id, batch_id, token) VALUES (9, 5, 'tok-9');"
       // The older snapshot came with a release token, the newer one from the batch alone.
       "INSERT INTO collection_snapshots (id, asset_id, batch_id, release_token_id, raw_payload, "
       "collected_at) "
       "VALUES (21, " +
       h +
       ", 5, 9, '{\"v\":1}', '2026-01-01T08:00:00Z');"
       "INSERT INTO collection_snapshots (id, asset_id, batch_id, raw_payload, collected_at, "
       "manual_person_name) "
       "VALUES (22, " +
       h +
       ", 5, '{\"host\":{\"computerName\":\"HOST-PC\"}}', '2026-02-01T08:00:00Z', '王小明');"
       "INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json) VALUES "
       "(21, 'raw', '{\"layer\":\"raw-21\"}'), (22, 'raw', '{}'), (22, 'normalized', '{\"n\":22}'), "
       "(22, 'display', '{\"d\":22}');"
       "INSERT INTO hardware_components (asset_id, snapshot_id, component_type, model, filtered, "
       "filter_reason) "
       "VALUES (" +
       h + ", 22, 'disk', 'SSD 512', 0, NULL), (" + h +
       ", 22, 'network', 'Virtual NIC', 1, "
       "'virtual-adapter');"
       "INSERT INTO display_assets (id, display_key, asset_id, vendor, model) VALUES (31, 'DSP-1', " +
       h + ", 'DSP', 'M2720'), (32, 'ALT-2', " + h +
       ", 'ALT', 'B24');"
       "INSERT INTO asset_connections (host_asset_id, connected_asset_id, connection_type) VALUES (" +
       h +
       ", 31, 'HDMI');"
       "INSERT INTO asset_configuration_changes (id, asset_id, snapshot_id, previous_snapshot_id, "
       "change_count, "
       "summary) VALUES (41, " +
       h +
       ", 22, 21, 1, 'CPU 变更');"
       "INSERT INTO asset_configuration_change_items (change_id, field_group, field_name, previous_value, "
       "current_value) VALUES (41, 'CPU', '型号', 'i5', 'i7');"
       "INSERT INTO device_endpoints (device_key, hostname, asset_id, last_seen_at) VALUES ('dev-1', "
       "'HOST-PC', " +
       h + ", '2026-02-01T08:00:00Z');");

  const auto r = client().get(path(host));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d = r.json()["data"];
  EXPECT_EQ(d["dataSource"], "collector");
  EXPECT_EQ(d["assignment"]["employeeNo"], "E07");
  // The assignment takes employeeNo from the person record and manualPersonName from the newest
  // snapshot.
  EXPECT_EQ(d["assignment"]["manualPersonName"], "王小明");
  ASSERT_EQ(d["snapshots"].size(), 2u);
  EXPECT_EQ(d["snapshots"][0]["id"], 22);  // newest first
  EXPECT_EQ(d["latestSnapshot"], d["snapshots"][0]);
  EXPECT_EQ(d["latestSnapshot"]["planStatus"], "planned-collected");
  // The collection source depends on the snapshot: with no release token it is "batch-assignment",
  // while snapshot 21, which has one, reports "release-token" along with its token.
  EXPECT_EQ(d["latestSnapshot"]["collectionSource"], "batch-assignment");
  EXPECT_EQ(d["latestSnapshot"]["batchName"], "春季盘点");
  // An empty raw layer falls back to the snapshot's own payload.
  EXPECT_EQ(d["latestSnapshot"]["layers"]["raw"]["host"]["computerName"], "HOST-PC");
  EXPECT_EQ(d["latestSnapshot"]["layers"]["normalized"]["n"], 22);
  EXPECT_EQ(d["snapshots"][1]["collectionSource"], "release-token");
  EXPECT_EQ(d["snapshots"][1]["releaseToken"], "tok-9");
  EXPECT_EQ(d["snapshots"][1]["layers"]["raw"]["layer"], "raw-21");
  ASSERT_EQ(d["configurationChanges"].size(), 1u);
  ASSERT_EQ(d["hardwareComponents"].size(), 2u);
  EXPECT_EQ(d["hardwareComponents"][0]["filtered"], false);
  EXPECT_EQ(d["hardwareComponents"][1]["filtered"], true);
  EXPECT_EQ(d["hardwareComponents"][1]["filterReason"], "virtual-adapter");
  ASSERT_EQ(d["displayAssets"].size(), 2u);
  EXPECT_EQ(d["displayAssets"][0]["connection"]["type"], "HDMI");
  // A display asset with no connection row still gets a connection object, with all three members
  // null.
  EXPECT_EQ(d["displayAssets"][1]["connection"],
            nlohmann::ordered_json({{"type", nullptr}, {"firstSeenAt", nullptr}, {"lastSeenAt", nullptr}}));
  ASSERT_EQ(d["deviceEndpoints"].size(), 1u);
  EXPECT_EQ(d["deviceEndpoints"][0]["deviceKey"], "dev-1");
  // The host links to no other computer, so its linkedHost is null.
  EXPECT_TRUE(d["linkedHost"].is_null());

  // The monitor names the computer it is attached to.
  const auto monitorDetail = client().get(path(monitor)).json()["data"];
  EXPECT_EQ(monitorDetail["linkedDisplayKey"], "DSP-1");
  // The monitor's linked host is resolved to the host asset's id, number and name.
  EXPECT_EQ(monitorDetail["linkedHost"],
            nlohmann::ordered_json({{"assetId", host}, {"assetNo", "00001"}, {"computerName", "HOST-PC"}}));

  // In the list: the same latest snapshot and components, but no snapshot list or change history.
  const auto list = client().get("/api/assets").json()["data"];
  ASSERT_EQ(list.size(), 2u);
  // The collected host comes before the uncollected monitor in the list.
  EXPECT_EQ(list[0]["id"], host);  // collected first
  EXPECT_EQ(list[0]["latestSnapshot"], d["latestSnapshot"]);
  // The list repeats the latest snapshot and the components from the detail, but leaves the
  // snapshot list and the change history empty.
  EXPECT_EQ(list[0]["snapshots"], json::array());
  EXPECT_EQ(list[0]["configurationChanges"], json::array());
  EXPECT_EQ(list[0]["hardwareComponents"], d["hardwareComponents"]);
  EXPECT_EQ(list[1]["linkedHost"]["assetId"], host);

  // A host that is gone is no host.
  ASSERT_EQ(client().request("DELETE", "/api/assets", json({{"ids", {host}}}).dump()).status, 200);
  // After the host is deleted, the monitor's linkedHost resolves to null.
  EXPECT_TRUE(client().get(path(monitor)).json()["data"]["linkedHost"].is_null());
}

TEST_F(AssetApi, UnknownRoutesOfTheFamily) {
  const auto id = asset({{"computerName", "PC"}});
  // A GET on the assign route, a PATCH on one asset, a PATCH on the collection and a near-miss
  // prefix all give 404.
  EXPECT_EQ(client().get(path(id, "/assign")).status, 404);
  EXPECT_EQ(client().request("PATCH", path(id)).status, 404);
  EXPECT_EQ(client().request("PATCH", "/api/assets").status, 404);
  EXPECT_EQ(client().get("/api/assetsx").status, 404);
  // An id with trailing letters is not read as 12: it gets the same JSON "asset not found" refusal
  // as an unknown id.
  expectFailure(client().get("/api/assets/12abc"), 404, "资产不存在", "12abc");
  // The route family needs the administrator session.
  EXPECT_EQ(server().newClient().get("/api/assets").status, 401);
}

// The events of the register reach a telemetry endpoint with the asset's members.
TEST(AssetTelemetry, CreateUpdateAndDeleteEmitEvents) {
  testsupport::TelemetryReceiver receiver;
  // Starts a separate server whose config file, written into the root before startup, points
  // telemetry at the local receiver.
  E2eServer server([&](const std::string& root) {
    const nlohmann::ordered_json config = {{"sharedSecret", "asset-telemetry-secret"},
                                           {"adminPassword", "zamek"},
                                           {"telemetryEndpoint", receiver.url()}};
    testsupport::writeText(root + "/zazidarore.config.json", config.dump(2));
  });
  // On a failed start, the server process output is printed.
  ASSERT_TRUE(server.started()) << server.process().output();
  auto& client = server.client();
  ASSERT_FALSE(client.login().empty());

  const auto created = client.post("/api/assets", R"({"computerName":"PC-T","assetNo":"00042"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.json()["data"]["id"].get<std::int64_t>();
  ASSERT_EQ(
      client.put("/api/assets/" + std::to_string(id), R"({"computerName":"PC-T2","assetNo":"00042"})").status,
      200);
  // The delete names one real id and the unknown id 5000. The event below reports 2 affected and
  // names only PC-T2.
  ASSERT_EQ(client.request("DELETE", "/api/assets", json({{"ids", {id, 5000}}}).dump()).status, 200);

  // Waits for three requests before reading them, since the events may arrive after the API calls
  // return.
  ASSERT_TRUE(receiver.waitForRequests(3));
  std::vector<nlohmann::ordered_json> events;
  for (const auto& request : receiver.requests()) {
    const auto event = request.json();
    // Keeps only events whose telemetryDomain is "asset", so requests from other domains do not
    // shift the indexes below.
    if (event.value("telemetryDomain", json()) == "asset") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["eventType"], "asset-create");
  EXPECT_EQ(events[0]["route"], "/api/assets");
  EXPECT_EQ(events[0]["properties"]["assetNo"], "00042");
  EXPECT_EQ(events[0]["properties"]["assetName"], "PC-T");
  EXPECT_EQ(events[0]["properties"]["operatorName"], "admin");
  EXPECT_EQ(events[1]["eventType"], "asset-update");
  // The update event carries the concrete route with the id, and the asset name after the edit.
  EXPECT_EQ(events[1]["route"], "/api/assets/" + std::to_string(id));
  EXPECT_EQ(events[1]["properties"]["assetName"], "PC-T2");
  EXPECT_EQ(events[2]["eventType"], "asset-delete");
  // affectedCount counts both requested ids, as in the audit log, while assetNames lists only the
  // existing asset.
  EXPECT_EQ(events[2]["properties"]["affectedCount"], 2);
  EXPECT_EQ(events[2]["properties"]["assetNames"], "PC-T2");
}

}  // namespace
