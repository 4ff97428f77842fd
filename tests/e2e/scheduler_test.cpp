// Device endpoints, device groups and scheduler tasks through the API. Endpoints and assets are seeded by
// writing the database file, as collector uploads would have.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/json_shapes.h"
#include "support/signed_in_server.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::keysOf;

// Reads the integer at `key` from each element of a JSON array, keeping array order, so that a
// route's ordering can be checked against a single vector. List routes use the default "id", while
// member and task lists pass "deviceEndpointId". `get<std::int64_t>` throws if an element lacks
// the key or holds a non-number.
std::vector<std::int64_t> idsOf(const ordered_json& list, const char* key = "id") {
  std::vector<std::int64_t> ids;
  for (const auto& item : list) ids.push_back(item[key].get<std::int64_t>());
  return ids;
}

// Used with `std::regex_match`, so the whole string must fit: a date, a 'T', a time to the second,
// then a literal 'Z', with no fractional part and no offset. It checks `nextRunAt` values that the
// server picks itself, whose exact value a test can't know in advance.
const std::regex kIsoUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// Each helper below goes through the signed-in HTTP client, except `exec` and `count`, which reach
// the database directly. The helpers that return a value check status with EXPECT and not ASSERT,
// because gtest's ASSERT macros can only be used in functions returning void.
class SchedulerRoutesTest : public testsupport::SignedInServerTest {
 protected:
  // Endpoints 1..4; seen last: 3, then 4 and 1 at the same time, then 2 never.
  void seedEndpoints() {
    // Endpoint 2 has null ip, asset and sighting, so it covers the all-null row. Endpoints 1 and 4
    // share one sighting time. Endpoint 3's time is stored in the 'T…Z' form and the others in the
    // space-separated form. Asset 1 backs endpoint 1, asset 2 backs endpoint 3, and endpoint 4 has
    // no asset.
    exec(R"sql(
      INSERT INTO assets (id, asset_no, computer_name) VALUES (1, 'A-001', 'PC-001'), (2, 'A-002', 'PC-002');
      INSERT INTO device_endpoints (id, device_key, hostname, ip_address, asset_id, last_seen_at) VALUES
        (1, 'key-1', 'host-1', '10.0.0.1', 1, '2026-01-02 08:00:00'),
        (2, 'key-2', 'host-2', NULL, NULL, NULL),
        (3, 'key-3', 'host-3', '10.0.0.3', 2, '2026-01-03T08:00:00Z'),
        (4, 'key-4', 'host-4', '10.0.0.4', NULL, '2026-01-02 08:00:00');
    )sql");
  }

  // The 201 check is recorded as a failure without stopping the test. The id returned comes from
  // `data.id` of the create response.
  std::int64_t group(const std::string& name, const json& endpointIds) {
    const auto r = client().post("/api/collection/device-groups",
                                 json({{"name", name}, {"deviceEndpointIds", endpointIds}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["data"]["id"].get<std::int64_t>();
  }
  // The response's `data` is the array of tasks just created. The default empty body leaves every
  // task setting to the server's defaults.
  ordered_json issue(std::int64_t groupId, const json& body = json::object()) {
    const auto r =
        client().post("/api/collection/device-groups/" + std::to_string(groupId) + "/tasks", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["data"];
  }
  // `query` is appended as given, leading '?' included, so callers supply any percent-encoding
  // themselves.
  ordered_json tasks(const std::string& query = "") {
    const auto r = client().get("/api/collection/tasks" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  // `from` is pasted after FROM, so callers can append a WHERE clause. The first cell of the first
  // row comes back as text, which is why results are compared with strings like "2".
  std::string count(const std::string& from) { return server().query("SELECT COUNT(*) FROM " + from)[0][0]; }
};

// The expected order 3, 4, 1, 2 puts the latest sighting first, then the tied pair with 4 ahead of
// 1, and the never-seen endpoint last.
TEST_F(SchedulerRoutesTest, EndpointsAreListedMostRecentlySeenFirst) {
  seedEndpoints();
  const auto r = client().get("/api/collection/device-endpoints");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = r.json()["data"];
  EXPECT_EQ(idsOf(list), (std::vector<std::int64_t>{3, 4, 1, 2}));
  // The field names are compared as an ordered list, so the response's key order is part of what
  // is checked, not only its key set.
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "deviceKey", "hostname", "ipAddress", "assetId",
                                                       "assetNo", "assetName", "lastSeenAt"}));
  // `assetName` is filled from the asset's `computer_name`, and `lastSeenAt` is reported in the
  // 'T…Z' form.
  EXPECT_EQ(list[0], ordered_json::parse(R"({"id":3,"deviceKey":"key-3","hostname":"host-3",
      "ipAddress":"10.0.0.3","assetId":2,"assetNo":"A-002","assetName":"PC-002",
      "lastSeenAt":"2026-01-03T08:00:00Z"})"));
  // With no asset and no sighting, every joined field is present as JSON null rather than left
  // out.
  EXPECT_EQ(list[3], ordered_json::parse(R"({"id":2,"deviceKey":"key-2","hostname":"host-2",
      "ipAddress":null,"assetId":null,"assetNo":null,"assetName":null,"lastSeenAt":null})"));
}

TEST_F(SchedulerRoutesTest, CreatingAGroupBindsEachExistingEndpointOnce) {
  seedEndpoints();
  // Of [3,1,3,"2",0,-1,999,1.5], only endpoints 1 and 3 become members: the second 3 is a
  // duplicate, the string "2" is not taken as an id, 0 and -1 are not positive, 999 names no
  // endpoint, and 1.5 adds nothing beyond 1. The name's surrounding spaces are trimmed.
  const auto r = client().post(
      "/api/collection/device-groups",
      R"({"name":"  财务部电脑 ","description":"三楼","deviceEndpointIds":[3,1,3,"2",0,-1,999,1.5]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto created = r.json()["data"];
  EXPECT_EQ(keysOf(created), (std::vector<std::string>{"id", "name", "description", "status", "memberCount",
                                                       "members", "createdAt", "updatedAt"}));
  EXPECT_EQ(created["name"], "财务部电脑");
  EXPECT_EQ(created["description"], "三楼");
  EXPECT_EQ(created["status"], "active");
  EXPECT_EQ(created["memberCount"], 2);
  // Members come back in ascending endpoint order, 1 then 3, not in the order the request gave (3
  // first).
  EXPECT_EQ(idsOf(created["members"], "deviceEndpointId"), (std::vector<std::int64_t>{1, 3}));
  const auto id = created["id"].get<std::int64_t>();
  EXPECT_EQ(created["members"][1], ordered_json::parse(R"({"groupId":)" + std::to_string(id) +
                                                       R"(,"deviceEndpointId":3,"deviceKey":"key-3",
      "assetId":2,"assetNo":"A-002","assetName":"PC-002","hostname":"host-3","ipAddress":"10.0.0.3",
      "lastSeenAt":"2026-01-03T08:00:00Z"})"));
  // The table holds exactly two rows, matching `memberCount`, so the repeated 3 was not written
  // twice.
  EXPECT_EQ(count("collection_device_group_members"), "2");

  const auto second = group("研发部", {2});
  const auto list = client().get("/api/collection/device-groups").json()["data"];
  // The newer group is listed first. A group created without a description reports null for it.
  EXPECT_EQ(idsOf(list), (std::vector<std::int64_t>{second, id}));
  EXPECT_TRUE(list[0]["description"].is_null());
  EXPECT_EQ(idsOf(list[0]["members"], "deviceEndpointId"), (std::vector<std::int64_t>{2}));
  // The listed entry equals the create response field for field, so both routes return the same
  // group shape.
  EXPECT_EQ(list[1], created);
}

// Every case must return its own status and message, and once all have run, no group or member row
// may exist, not even a partial one.
TEST_F(SchedulerRoutesTest, GroupCreationRefusalsWriteNothing) {
  seedEndpoints();
  struct Case {
    const char* body;
    long status;
    const char* message;
  };
  // The name is judged before the ids: the first case has valid ids but no name. "not json" gets
  // the name message, so an unparsable body is handled like one with no name. [0,"1",-3] holds no
  // usable id, so it counts as an empty list.
  const Case cases[] = {
      {R"({"deviceEndpointIds":[1]})", 400, "分组名称不能为空"},
      {R"({"name":"   ","deviceEndpointIds":[1]})", 400, "分组名称不能为空"},
      {R"({"name":"x"})", 400, "请至少选择一个设备端点"},
      {R"({"name":"x","deviceEndpointIds":[]})", 400, "请至少选择一个设备端点"},
      {R"({"name":"x","deviceEndpointIds":"1"})", 400, "请至少选择一个设备端点"},
      {R"({"name":"x","deviceEndpointIds":[0,"1",-3]})", 400, "请至少选择一个设备端点"},
      // Ids that name no endpoint do not become members, so nothing is left to bind.
      {R"({"name":"x","deviceEndpointIds":[999,1000]})", 400, "请至少选择一个设备端点"},
      {"not json", 400, "分组名称不能为空"},
  };
  for (const auto& c : cases) {
    const auto r = client().post("/api/collection/device-groups", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json()["message"], c.message) << c.body;
  }
  EXPECT_EQ(count("collection_device_groups"), "0");
  EXPECT_EQ(count("collection_device_group_members"), "0");

  // A second group with a taken name gets 409. Only the first group's single member (endpoint 1)
  // stays in the member table, so the refused create bound nothing.
  group("重名", {1});
  const auto r = client().post("/api/collection/device-groups", R"({"name":"重名","deviceEndpointIds":[2]})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_FALSE(r.json()["message"].get<std::string>().empty());
  EXPECT_EQ(count("collection_device_groups"), "1");
  EXPECT_EQ(server().query("SELECT device_endpoint_id FROM collection_device_group_members"),
            testsupport::Rows{{"1"}});
}

// A field left out of the body keeps its value, while a `deviceEndpointIds` that is present
// replaces the membership as a whole. [4,3,4,999] becomes members 3 and 4: duplicate dropped,
// unknown id dropped, ascending order.
TEST_F(SchedulerRoutesTest, UpdateReplacesWhatTheRequestGives) {
  seedEndpoints();
  const auto id = group("一组", {1, 2});
  const auto path = "/api/collection/device-groups/" + std::to_string(id);

  auto r = client().put(path, R"({"deviceEndpointIds":[4,3,4,999]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto updated = r.json()["data"];
  EXPECT_EQ(updated["name"], "一组");
  EXPECT_EQ(updated["status"], "active");
  EXPECT_EQ(updated["memberCount"], 2);
  EXPECT_EQ(idsOf(updated["members"], "deviceEndpointId"), (std::vector<std::int64_t>{3, 4}));

  // This body has no ids, so members 3 and 4 stay. The name is trimmed, and the status can be set
  // to inactive by update.
  r = client().put(path, R"({"name":"  二组 ","description":"备注","status":"inactive"})");
  ASSERT_EQ(r.status, 200) << r.body;
  updated = r.json()["data"];
  EXPECT_EQ(updated["name"], "二组");
  EXPECT_EQ(updated["description"], "备注");
  EXPECT_EQ(updated["status"], "inactive");
  EXPECT_EQ(idsOf(updated["members"], "deviceEndpointId"), (std::vector<std::int64_t>{3, 4}));

  // An empty list empties the group.
  r = client().put(path, R"({"deviceEndpointIds":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["memberCount"], 0);
  EXPECT_EQ(r.json()["data"]["name"], "二组");

  // Renaming to another group's name gives 409. The stored name stays as before, and the group
  // still has zero members even though the body asked for endpoint 1, so no part of the refused
  // update is applied.
  group("三组", {1});
  r = client().put(path, R"({"name":"三组","deviceEndpointIds":[1]})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(server().query("SELECT name FROM collection_device_groups WHERE id = " + std::to_string(id)),
            testsupport::Rows{{"二组"}});
  EXPECT_EQ(count("collection_device_group_members WHERE group_id = " + std::to_string(id)), "0");

  // A non-numeric id, or one with trailing characters such as "1x", is answered as not found, the
  // same as an unknown numeric id.
  for (const char* missing : {"/api/collection/device-groups/9999", "/api/collection/device-groups/abc",
                              "/api/collection/device-groups/1x"}) {
    r = client().put(missing, R"({"name":"x"})");
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.json()["message"], "设备分组不存在") << missing;
  }
}

// Delete only sets the status to inactive: the row stays, both member rows stay, and the reply
// reports one deleted group. A negative id is also a 404.
TEST_F(SchedulerRoutesTest, DeleteDeactivatesAndKeepsMembers) {
  seedEndpoints();
  const auto id = group("一组", {1, 2});
  auto r = client().del("/api/collection/device-groups/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), ordered_json::parse(R"({"success":true,"data":{"deleted":1}})"));
  EXPECT_EQ(server().query("SELECT status FROM collection_device_groups"), testsupport::Rows{{"inactive"}});
  EXPECT_EQ(count("collection_device_group_members"), "2");

  for (const char* missing : {"/api/collection/device-groups/9999", "/api/collection/device-groups/-1"}) {
    r = client().del(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.json()["message"], "设备分组不存在") << missing;
  }
}

// Members were given as 2, 1, 3, but the tasks come back ordered by endpoint id. The defaults
// checked below are status queued, priority 0, retryCount 0, maxRetries 3 and a server-chosen
// `nextRunAt`.
TEST_F(SchedulerRoutesTest, IssuingQueuesOneTaskPerMember) {
  seedEndpoints();
  const auto id = group("一组", {2, 1, 3});
  const auto created = issue(id);
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(idsOf(created, "deviceEndpointId"), (std::vector<std::int64_t>{1, 2, 3}));
  const auto& first = created[0];
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"id",
                                                     "groupId",
                                                     "groupName",
                                                     "deviceEndpointId",
                                                     "deviceKey",
                                                     "assetId",
                                                     "assetNo",
                                                     "hostname",
                                                     "status",
                                                     "priority",
                                                     "retryCount",
                                                     "maxRetries",
                                                     "nextRunAt",
                                                     "lastHeartbeatAt",
                                                     "lastCollectedAt",
                                                     "offlineImportBatchId",
                                                     "lastError",
                                                     "note",
                                                     "createdAt",
                                                     "updatedAt"}));
  EXPECT_EQ(first["groupId"], id);
  EXPECT_EQ(first["groupName"], "一组");
  EXPECT_EQ(first["deviceKey"], "key-1");
  EXPECT_EQ(first["assetId"], 1);
  EXPECT_EQ(first["assetNo"], "A-001");
  EXPECT_EQ(first["hostname"], "host-1");
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["priority"], 0);
  EXPECT_EQ(first["retryCount"], 0);
  EXPECT_EQ(first["maxRetries"], 3);
  EXPECT_TRUE(std::regex_match(first["nextRunAt"].get<std::string>(), kIsoUtc)) << first["nextRunAt"];
  for (const char* key :
       {"lastHeartbeatAt", "lastCollectedAt", "offlineImportBatchId", "lastError", "note"}) {
    EXPECT_TRUE(first[key].is_null()) << key;
  }
  // Endpoint 2 has no asset, so its task has null asset fields.
  EXPECT_TRUE(created[1]["assetId"].is_null());
  EXPECT_TRUE(created[1]["assetNo"].is_null());

  // The task's own asset wins; without one the endpoint's current asset is shown.
  exec("UPDATE device_endpoints SET asset_id = 2 WHERE id IN (1, 2)");
  // After endpoints 1 and 2 are pointed at asset 2, endpoint 1's task still shows A-001, the asset
  // recorded when it was issued. Endpoint 2's task recorded none, so it shows the endpoint's
  // current A-002. Endpoint 3 shows A-002 either way.
  std::map<std::int64_t, ordered_json> assetNoByEndpoint;
  for (const auto& task : tasks("?groupId=" + std::to_string(id))) {
    assetNoByEndpoint[task["deviceEndpointId"].get<std::int64_t>()] = task["assetNo"];
  }
  EXPECT_EQ(assetNoByEndpoint,
            (std::map<std::int64_t, ordered_json>{{1, "A-001"}, {2, "A-002"}, {3, "A-002"}}));

  // `maxRetries` 0 comes back as 1; the retry test shows such a task can be retried once. The note
  // and `nextRunAt` are trimmed before storing. A second issue to the same group adds three more
  // tasks, six in total, so queued tasks are not merged.
  const auto tuned = issue(
      id,
      {{"maxRetries", 0}, {"priority", 5}, {"note", "  夜间采集 "}, {"nextRunAt", " 2026-05-01T00:00:00Z "}});
  ASSERT_EQ(tuned.size(), 3u);
  for (const auto& task : tuned) {
    EXPECT_EQ(task["maxRetries"], 1);
    EXPECT_EQ(task["priority"], 5);
    EXPECT_EQ(task["note"], "夜间采集");
    EXPECT_EQ(task["nextRunAt"], "2026-05-01T00:00:00Z");
  }
  EXPECT_EQ(count("collection_scheduler_tasks"), "6");
}

TEST_F(SchedulerRoutesTest, IssuingRefusals) {
  seedEndpoints();
  // The setup builds four groups: one deactivated by delete, one emptied by update, one whose only
  // endpoint row is then deleted from the database, and one healthy group used for the range
  // checks.
  const auto inactive = group("停用组", {1});
  ASSERT_EQ(client().del("/api/collection/device-groups/" + std::to_string(inactive)).status, 200);
  const auto empty = group("空组", {1});
  ASSERT_EQ(client()
                .put("/api/collection/device-groups/" + std::to_string(empty), R"({"deviceEndpointIds":[]})")
                .status,
            200);
  const auto orphaned = group("端点已删", {4});
  exec("DELETE FROM device_endpoints WHERE id = 4");
  const auto active = group("正常", {1});

  struct Case {
    std::string group;
    const char* body;
    long status;
    const char* message;
  };
  // An inactive, unknown or non-numeric group shares one 404 message, while the empty and orphaned
  // groups share one 400 message. The priority and maxRetries values are each one step past the
  // 32-bit signed range. They must get 400; a null message means the message text is not checked.
  const Case cases[] = {
      {std::to_string(inactive), "{}", 404, "设备分组不存在或已停用"},
      {"9999", "{}", 404, "设备分组不存在或已停用"},
      {"abc", "{}", 404, "设备分组不存在或已停用"},
      {std::to_string(empty), "{}", 400, "当前分组没有可调度设备"},
      {std::to_string(orphaned), "{}", 400, "当前分组没有可调度设备"},
      {std::to_string(active), R"({"priority":2147483648})", 400, nullptr},
      {std::to_string(active), R"({"maxRetries":-2147483649})", 400, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = client().post("/api/collection/device-groups/" + c.group + "/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << c.group << " " << c.body << " -> " << r.body;
    if (c.message) {
      EXPECT_EQ(r.json()["message"], c.message) << c.group;
    }
  }
  // None of the refused requests created a task.
  EXPECT_EQ(count("collection_scheduler_tasks"), "0");

  // The exact 32-bit bounds are accepted and returned unchanged, so the range is inclusive at both
  // ends. A `maxRetries` at the top bound is not altered by the rule that raises 0 to 1.
  const auto edge = issue(active, {{"priority", -2147483648LL}, {"maxRetries", 2147483647}});
  EXPECT_EQ(edge[0]["priority"], -2147483648LL);
  EXPECT_EQ(edge[0]["maxRetries"], 2147483647);
}

TEST_F(SchedulerRoutesTest, TaskListFiltersByGroupAndStatus) {
  seedEndpoints();
  // Group A gets two tasks with the earlier `nextRunAt`, and group B gets one later task. A
  // heartbeat then makes A's second task running, so the status filter has two values to tell
  // apart.
  const auto a = group("A", {1, 2});
  const auto b = group("B", {3});
  const auto early = issue(a, {{"nextRunAt", "2026-01-01T00:00:00Z"}});
  const auto late = issue(b, {{"nextRunAt", "2026-02-01T00:00:00Z"}});
  const auto running = early[1]["id"].get<std::int64_t>();
  ASSERT_EQ(client().post("/api/collection/tasks/" + std::to_string(running) + "/heartbeat", "{}").status,
            200);

  const auto e0 = early[0]["id"].get<std::int64_t>();
  const auto l0 = late[0]["id"].get<std::int64_t>();
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // With no filter, the expected order puts the later-issued task first, then the heartbeated task
  // ahead of its group mate. An empty `groupId` means no filter, while a non-numeric one matches
  // nothing instead of being ignored. A status value containing quote characters matches nothing
  // rather than widening the result.
  const Case cases[] = {
      {"", {l0, running, e0}},
      {"?groupId=", {l0, running, e0}},
      {"?groupId=" + std::to_string(a), {running, e0}},
      {"?status=queued", {l0, e0}},
      {"?status=running", {running}},
      {"?groupId=" + std::to_string(b) + "&status=running", {}},
      {"?groupId=" + std::to_string(a) + "&status=running", {running}},
      {"?groupId=abc", {}},
      {"?status=queued%27%20OR%20%271%27%3D%271", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(tasks(c.query)), c.ids) << c.query;
}

// Every unknown or malformed task id returns the same 404 message, on reads and on writes alike.
// "1.0" is not taken as id 1.
TEST_F(SchedulerRoutesTest, MissingTasksAnswer404) {
  seedEndpoints();
  issue(group("A", {1}));
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/collection/tasks/9999"},
      {"GET", "/api/collection/tasks/abc"},
      {"GET", "/api/collection/tasks/9999/heartbeats"},
      {"GET", "/api/collection/tasks/x1/heartbeats"},
      {"POST", "/api/collection/tasks/9999/heartbeat"},
      {"POST", "/api/collection/tasks/9999/retry"},
      {"POST", "/api/collection/tasks/1.0/retry"},
  };
  for (const auto& c : cases) {
    const auto r = client().request(c.method, c.path, "{}");
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.json()["message"], "调度任务不存在") << c.path;
  }
  // Failed heartbeat posts leave no heartbeat row behind.
  EXPECT_EQ(count("collection_scheduler_heartbeats"), "0");

  // In a fresh database the single task issued above has id 1, so this lookup succeeds where the
  // others did not.
  const auto r = client().get("/api/collection/tasks/1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["deviceKey"], "key-1");
}

TEST_F(SchedulerRoutesTest, HeartbeatsAdvanceTheTask) {
  seedEndpoints();
  const auto task = issue(group("A", {3}))[0];
  const auto base = "/api/collection/tasks/" + std::to_string(task["id"].get<std::int64_t>());

  // A heartbeat without a status moves the task to running and stamps `lastHeartbeatAt`. A given
  // status is trimmed and stored as is, and a blank one falls back to running.
  auto r = client().post(base + "/heartbeat", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["status"], "running");
  EXPECT_FALSE(r.json()["data"]["lastHeartbeatAt"].is_null());
  r = client().post(base + "/heartbeat", R"({"status":"  collecting ","message":"进度 50%"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["status"], "collecting");
  r = client().post(base + "/heartbeat", R"({"status":"   "})");
  EXPECT_EQ(r.json()["data"]["status"], "running");

  auto list = client().get(base + "/heartbeats").json()["data"];
  ASSERT_EQ(list.size(), 3u);
  // Each heartbeat row carries the task's endpoint id and device key along with its own status and
  // message. A heartbeat sent without a message stores null.
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "taskId", "deviceEndpointId", "deviceKey",
                                                       "status", "message", "createdAt"}));
  EXPECT_EQ(list[0]["status"], "running");
  EXPECT_EQ(list[1]["status"], "collecting");
  EXPECT_EQ(list[1]["message"], "进度 50%");
  EXPECT_EQ(list[1]["deviceEndpointId"], 3);
  EXPECT_EQ(list[1]["deviceKey"], "key-3");
  EXPECT_EQ(list[1]["taskId"], task["id"]);
  EXPECT_EQ(list[2]["status"], "running");
  EXPECT_TRUE(list[2]["message"].is_null());

  // Only the newest 50, newest first.
  std::string rows;
  // Sixty rows with messages n0 to n59 are added straight to the table, making 63 with the three
  // sent through the API. The newest 50 run from n59 down to n10, so the three API rows and n0 to
  // n9 fall off the list.
  for (int i = 0; i < 60; ++i) {
    rows += "INSERT INTO collection_scheduler_heartbeats (task_id, status, message) VALUES (" +
            std::to_string(task["id"].get<std::int64_t>()) + ", 'running', 'n" + std::to_string(i) + "');";
  }
  exec(rows);
  list = client().get(base + "/heartbeats").json()["data"];
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["message"], "n59");
  EXPECT_EQ(list[49]["message"], "n10");
  const auto ids = idsOf(list);
  // Ascending over the reversed range means the ids strictly or equally decrease from first to
  // last, which confirms the newest-first order.
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
}

TEST_F(SchedulerRoutesTest, RetriesAreBoundedByMaxRetries) {
  seedEndpoints();
  const auto id = group("A", {1});
  const auto task = issue(id)[0];
  const auto taskId = task["id"].get<std::int64_t>();
  const auto path = "/api/collection/tasks/" + std::to_string(taskId) + "/retry";
  // `last_error` is set directly so that the test can see each retry clear it.
  exec("UPDATE collection_scheduler_tasks SET last_error = '超时'");

  // Each retry raises `retryCount` by one, sets status retrying and clears `lastError`. Round 2
  // passes a padded `nextRunAt` that is stored trimmed; the other rounds get a server-chosen time.
  for (int round = 1; round <= 3; ++round) {
    const auto r = client().post(path, round == 2 ? R"({"nextRunAt":" 2026-06-01T00:00:00Z "})" : "{}");
    ASSERT_EQ(r.status, 200) << round << " " << r.body;
    const auto data = r.json()["data"];
    EXPECT_EQ(data["status"], "retrying");
    EXPECT_EQ(data["retryCount"], round);
    EXPECT_TRUE(data["lastError"].is_null());
    if (round == 2) {
      EXPECT_EQ(data["nextRunAt"], "2026-06-01T00:00:00Z");
    } else {
      EXPECT_TRUE(std::regex_match(data["nextRunAt"].get<std::string>(), kIsoUtc)) << data["nextRunAt"];
    }
  }
  // With the default `maxRetries` of 3, a fourth retry gets 409, and `retry_count` and status stay
  // as the third retry left them.
  const auto r = client().post(path, "{}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["message"], "已达到最大重试次数");
  EXPECT_EQ(server().query("SELECT retry_count, status FROM collection_scheduler_tasks"),
            (testsupport::Rows{{"3", "retrying"}}));
  // Exactly three heartbeat rows exist, one per successful retry, each with status retrying, a
  // fixed message, and the task's device key and endpoint id. The refused fourth retry wrote none.
  EXPECT_EQ(server().query("SELECT status, message, device_key, device_endpoint_id FROM "
                           "collection_scheduler_heartbeats ORDER BY id"),
            (testsupport::Rows(3, {"retrying", "任务重新入队", "key-1", "1"})));

  // A task issued with maxRetries 0 may still be retried once.
  const auto once = issue(id, {{"maxRetries", 0}})[0]["id"].get<std::int64_t>();
  const auto oncePath = "/api/collection/tasks/" + std::to_string(once) + "/retry";
  EXPECT_EQ(client().post(oncePath, "{}").status, 200);
  EXPECT_EQ(client().post(oncePath, "{}").status, 409);
}

// Each successful change adds one audit row, in call order, and the heartbeat adds none.
// `affected_count` is the member count (2) for create, update and issue, and 1 for retry and
// deactivation.
TEST_F(SchedulerRoutesTest, ChangesAreAudited) {
  seedEndpoints();
  const auto id = group("A", {1, 2});
  ASSERT_EQ(client().put("/api/collection/device-groups/" + std::to_string(id), R"({"name":"B"})").status,
            200);
  const auto taskId = issue(id)[0]["id"].get<std::int64_t>();
  ASSERT_EQ(client().post("/api/collection/tasks/" + std::to_string(taskId) + "/heartbeat", "{}").status,
            200);
  ASSERT_EQ(client().post("/api/collection/tasks/" + std::to_string(taskId) + "/retry", "{}").status, 200);
  ASSERT_EQ(client().del("/api/collection/device-groups/" + std::to_string(id)).status, 200);
  // Refusals leave no entry.
  ASSERT_EQ(client().post("/api/collection/device-groups", R"({"name":"x"})").status, 400);

  const auto g = std::to_string(id);
  const auto t = std::to_string(taskId);
  // The issue row uses the group's id and its current name B, while the retry row uses the task id
  // and the endpoint's device key. The refused create adds no row.
  EXPECT_EQ(
      server().query(
          "SELECT domain, entity_type, entity_id, entity_name, action, detail, source, "
          "operator_name, affected_count FROM audit_operation_logs WHERE entity_type LIKE 'collection-%' "
          "ORDER BY id"),
      (testsupport::Rows{
          {"collection", "collection-device-group", g, "A", "创建设备分组", "新建设备分组并绑定设备端点",
           "manual", "admin", "2"},
          {"collection", "collection-device-group", g, "B", "更新设备分组", "更新分组定义或成员", "manual",
           "admin", "2"},
          {"collection", "collection-scheduler-task", g, "B", "下发采集调度任务",
           "按设备分组批量下发采集任务", "manual", "admin", "2"},
          {"collection", "collection-scheduler-task", t, "key-1", "重试采集调度任务", "调度任务已重新入队",
           "manual", "admin", "1"},
          {"collection", "collection-device-group", g, "B", "停用设备分组", "设备分组状态改为 inactive",
           "manual", "admin", "1"},
      }));
}

// A client with no session gets 401 on every collection route. The POST create among them made no
// group. The batches route still answers 200 with an array for the signed-in client, and with
// nothing seeded the endpoint list is an empty array.
TEST_F(SchedulerRoutesTest, EveryRouteNeedsTheAdministratorAndBatchesStillAnswer) {
  const auto anonymous = server().newClient();
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/collection/device-endpoints"},
      {"GET", "/api/collection/device-groups"},
      {"POST", "/api/collection/device-groups"},
      {"PUT", "/api/collection/device-groups/1"},
      {"DELETE", "/api/collection/device-groups/1"},
      {"POST", "/api/collection/device-groups/1/tasks"},
      {"GET", "/api/collection/tasks"},
      {"GET", "/api/collection/tasks/1"},
      {"GET", "/api/collection/tasks/1/heartbeats"},
      {"POST", "/api/collection/tasks/1/heartbeat"},
      {"POST", "/api/collection/tasks/1/retry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymous.request(c.method, c.path, "{}").status, 401) << c.method << " " << c.path;
  }
  EXPECT_EQ(count("collection_device_groups"), "0");

  const auto batches = client().get("/api/collection/batches");
  EXPECT_EQ(batches.status, 200) << batches.body;
  EXPECT_TRUE(batches.json()["data"].is_array());
  EXPECT_EQ(client().get("/api/collection/device-endpoints").json()["data"], ordered_json::array());
}

}  // namespace
