// The control console against the real binary: every route behind the session, the status documents, every
// action's result code, tasks on the task threads and the stored events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/json_shapes.h"
#include "support/server_process.h"
#include "support/signed_in_server.h"

namespace {

using nlohmann::ordered_json;
using testsupport::HttpResult;
using testsupport::keysOf;
using namespace std::chrono_literals;

// Every console route in these tests is built on this prefix.
constexpr const char* kBase = "/api/control-console/v1";

std::string path(const std::string& rest) {
  return std::string(kBase) + rest;
}

class ConsoleTest : public testsupport::SignedInServerTest {
 protected:
  // Actions are addressed as "/actions/<key>:execute"; the body defaults to an empty JSON object.
  HttpResult execute(const std::string& action, const std::string& body = "{}") {
    return client().post(path("/actions/" + action + ":execute"), body);
  }
  // Polls the task until it has finished; its last state.
  ordered_json finishedTask(const std::string& taskId) {
    ordered_json task;
    // The result of waitFor is ignored: on timeout the last state read is returned, and the
    // caller's state assertions then show it.
    testsupport::waitFor([&] {
      task = client().get(path("/tasks/" + taskId)).json()["data"]["task"];
      return task["state"] == "succeeded" || task["state"] == "failed";
    });
    return task;
  }
  // The limit is passed as a query parameter, and the types come back in the server's order,
  // newest first.
  std::vector<std::string> eventTypes(int limit = 100) {
    std::vector<std::string> types;
    const auto reply = client().get(path("/events?limit=" + std::to_string(limit))).json();
    for (const auto& event : reply["data"]["events"]) types.push_back(event["eventType"]);
    return types;
  }
  // Reads the native ini file from the server root; the tests compare it before and after to
  // detect writes from change-port.
  std::string iniText() const { return testsupport::readText(server().root().file("zazidarore-native.ini")); }
};

// An anonymous client must get the same 401 body from every route, including an unknown action, a
// forged token in the query string, and a path outside v1 that is still under the console prefix.
TEST(ConsoleGate, EveryConsolePathNeedsTheAdministratorSession) {
  testsupport::E2eServer server;
  ASSERT_TRUE(server.started());
  const auto anonymous = server.newClient();
  const std::pair<const char*, std::string> routes[] = {
      {"GET", path("/status")},
      {"GET", path("/environment")},
      {"GET", path("/about")},
      {"GET", path("/issues")},
      {"GET", path("/actions")},
      {"POST", path("/actions/refresh-status:execute")},
      {"POST", path("/actions/stop-service:execute")},
      {"POST", path("/actions/reset-admin-auth:execute")},
      {"POST", path("/actions/no-such-action:execute")},
      {"POST", path("/tasks")},
      {"GET", path("/tasks")},
      {"GET", path("/tasks/task-1")},
      {"GET", path("/events")},
      {"GET", path("/events/stream")},
      {"GET", path("/events/stream?token=forged.token")},
      {"GET", path("/diagnostics")},
      {"GET", "/api/control-console/other"},
  };
  for (const auto& [method, target] : routes) {
    // POST requests carry a body with an actionKey, so a 401 cannot come from a missing body.
    const auto r =
        anonymous.request(method, target, method == std::string("POST") ? "{\"actionKey\":\"x\"}" : "");
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.body, R"({"success":false,"message":"请先登录管理员会话"})") << target;
  }
  // Nothing ran: no task was stored and the credentials still work.
  EXPECT_EQ(server.query("SELECT COUNT(*) FROM control_console_tasks")[0][0], "0");
  EXPECT_FALSE(server.newClient().login().empty());
}

TEST_F(ConsoleTest, StatusDescribesTheComponentsIssuesAndActions) {
  const auto r = client().get(path("/status"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = r.json()["data"];
  // The keys are compared as a list, so their order is checked as well as their names.
  EXPECT_EQ(keysOf(data), (testsupport::KeyList{"summary", "recommendedPrimaryAction", "components", "issues",
                                                "environment", "actions", "generatedAt", "schemaVersion"}));
  EXPECT_EQ(keysOf(data["summary"]),
            (testsupport::KeyList{"overallState", "title", "message", "severity", "checkedAt"}));
  EXPECT_EQ(data["summary"]["overallState"], "healthy");
  EXPECT_EQ(data["summary"]["title"], "系统运行正常");
  EXPECT_EQ(data["summary"]["message"], "管理端、后端服务和数据库均已就绪。");
  EXPECT_EQ(data["summary"]["severity"], "success");
  EXPECT_EQ(data["recommendedPrimaryAction"], "open-admin");
  EXPECT_EQ(data["schemaVersion"], "control-console.v1");
  // generatedAt must be UTC to the second, with a trailing Z and no fractional part.
  EXPECT_TRUE(std::regex_match(data["generatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // A fresh root has published no collector: that component is degraded and its issue listed.
  struct Expected {
    const char* key;
    const char* state;
    const char* reason;
  };
  // Components are checked by position, so the order admin, native service, database, collector
  // entry is part of the contract.
  const Expected components[] = {{"admin-entry", "ready", "ADMIN_ENTRY_OK"},
                                 {"native-service", "ready", "NATIVE_SERVICE_OK"},
                                 {"database", "ready", "DATABASE_OK"},
                                 {"collector-entry", "degraded", "COLLECTOR_PUBLICATION_MISSING"}};
  ASSERT_EQ(data["components"].size(), std::size(components));
  for (std::size_t i = 0; i < std::size(components); ++i) {
    const auto& c = data["components"][i];
    EXPECT_EQ(keysOf(c), (testsupport::KeyList{"componentKey", "componentName", "category", "state",
                                               "severity", "reasonCode", "message", "details", "actions"}));
    EXPECT_EQ(c["componentKey"], components[i].key);
    EXPECT_EQ(c["state"], components[i].state) << components[i].key;
    EXPECT_EQ(c["reasonCode"], components[i].reason) << components[i].key;
  }
  // Index 1 is native-service and index 2 is database, so the port and database path must match
  // what the process was started with.
  EXPECT_EQ(data["components"][1]["details"]["port"], server().process().webPort());
  EXPECT_EQ(data["components"][2]["details"]["databasePath"], server().process().databasePath());
  EXPECT_EQ(data["components"][3]["severity"], "warning");
  EXPECT_EQ(data["components"][3]["message"], "采集下载入口未就绪");

  const ordered_json collectorIssue = ordered_json::parse(
      R"({"issueId":"collector-publication-missing","issueType":"distribution-unavailable","severity":"warning",)"
      R"("title":"采集入口未就绪","message":"当前采集包发布物未通过运行态检查。","impact":"公开采集下载可能不可用",)"
      R"("reasonCode":"COLLECTOR_PUBLICATION_MISSING","relatedComponents":["collector-entry"],)"
      R"("suggestedActions":["refresh-status","export-diagnostics"],"autoFixAvailable":false})");
  EXPECT_EQ(data["issues"], ordered_json::array({collectorIssue}));
  // The issues route must return the same list that is embedded in the status document.
  EXPECT_EQ(client().get(path("/issues")).json()["data"]["issues"], data["issues"]);

  // On a healthy fresh root only three actions are offered, and the actions route must match the
  // status document exactly.
  const auto actions = client().get(path("/actions")).json()["data"]["actions"];
  EXPECT_EQ(actions, data["actions"]);
  ASSERT_EQ(actions.size(), 3u);
  // Comparing the dump pins both the field order and every value of the first action.
  EXPECT_EQ(
      actions[0].dump(),
      R"({"actionKey":"refresh-status","actionName":"刷新状态","actionCategory":"control","riskLevel":"low",)"
      R"("requiresConfirmation":false,"enabled":true,"disabledReason":""})");
  EXPECT_EQ(actions[1]["actionKey"], "open-admin");
  EXPECT_EQ(actions[1]["enabled"], true);
  EXPECT_EQ(actions[2]["actionKey"], "export-diagnostics");
  EXPECT_EQ(actions[2]["riskLevel"], "medium");
}

TEST_F(ConsoleTest, EnvironmentAndAboutDescribeThisMachineAndProduct) {
  const auto env = client().get(path("/environment")).json()["data"]["environment"];
  EXPECT_EQ(keysOf(env),
            (testsupport::KeyList{"osFamily", "osVersion", "installationMode", "desktopExperience",
                                  "interactiveSession", "controlEntryMode", "serviceHosted", "webPort",
                                  "traySocketPort", "publicBaseUrl"}));
  // The test process runs standalone, which is why serviceHosted is false and the entry mode is
  // service-api.
  EXPECT_EQ(env["osFamily"], "linux");
  EXPECT_FALSE(env["osVersion"].get<std::string>().empty());
  EXPECT_EQ(env["controlEntryMode"], "service-api");
  EXPECT_EQ(env["serviceHosted"], false);
  EXPECT_EQ(env["webPort"], server().process().webPort());
  EXPECT_EQ(env["traySocketPort"], server().process().trayPort());

  const auto about = client().get(path("/about")).json()["data"];
  EXPECT_EQ(keysOf(about),
            (testsupport::KeyList{"productName", "productDescription", "version", "buildId", "buildCreatedAt",
                                  "website", "docs", "support", "contact", "copyright"}));
  EXPECT_EQ(about["productName"], "塔维克资产管理");
  EXPECT_FALSE(about["version"].get<std::string>().empty());
}

TEST_F(ConsoleTest, EveryActionAnswersItsResultCode) {
  // A file that is not a database is placed next to the backup target, so restore-database has a
  // source that must fail.
  const std::string dir = server().root().file("copies");
  std::filesystem::create_directories(dir);
  {
    std::ofstream garbage(dir + "/not-a-database.sqlite");
    garbage << "not a database";
  }
  struct Case {
    std::string action;
    std::string body;
    long status;
    bool success;
    const char* resultCode;
    const char* message;
  };
  // The cases run in order and depend on one another: the successful backup writes copy.sqlite,
  // which the later restore then reads. Missing or invalid input returns 400, while an action that
  // ran and failed returns 200 with success false; for example, a missing folder gives
  // DATABASE_BACKUP_FAILED.
  const Case cases[] = {
      {"refresh-status", "{}", 200, true, "STATUS_REFRESHED", "系统状态已刷新。"},
      {"open-admin", "{}", 200, true, "ADMIN_URL_READY", "管理端入口已准备好，可由调用方打开。"},
      {"export-diagnostics", "{}", 200, true, "DIAGNOSTICS_READY",
       "诊断信息已准备好，可直接调用诊断导出接口。"},
      // Standalone: no service manager and no installed service to act on.
      {"restart-service", "{}", 200, false, "SERVICE_RESTART_FAILED", "Windows 服务重启失败。"},
      {"stop-service", "{}", 200, false, "SERVICE_STOP_FAILED", "Windows 服务停止失败。"},
      {"change-port", R"({"webPort":70000})", 400, false, "INVALID_PORT", "端口必须在 1 到 65535 之间。"},
      {"change-port", R"({"webPort":0})", 400, false, "INVALID_PORT", "端口必须在 1 到 65535 之间。"},
      {"change-port", R"({"webPort":"8080"})", 400, false, "INVALID_PORT", "端口必须在 1 到 65535 之间。"},
      {"change-port", "{}", 400, false, "INVALID_PORT", "端口必须在 1 到 65535 之间。"},
      {"backup-database", "{}", 400, false, "BACKUP_TARGET_REQUIRED", "必须提供备份目标路径。"},
      {"backup-database", R"({"targetPath":""})", 400, false, "BACKUP_TARGET_REQUIRED",
       "必须提供备份目标路径。"},
      {"backup-database", R"({"targetPath":")" + dir + R"(/missing-folder/x.sqlite"})", 200, false,
       "DATABASE_BACKUP_FAILED", "数据库备份失败。"},
      {"backup-database", R"({"targetPath":")" + dir + R"(/copy.sqlite"})", 200, true,
       "DATABASE_BACKUP_CREATED", "数据库备份已生成。"},
      {"restore-database", "{}", 400, false, "RESTORE_SOURCE_REQUIRED", "必须提供恢复源路径。"},
      {"restore-database", R"({"sourcePath":")" + dir + R"(/not-a-database.sqlite"})", 200, false,
       "DATABASE_RESTORE_FAILED", "数据库恢复失败。"},
      {"restore-database", R"({"sourcePath":")" + dir + R"(/copy.sqlite"})", 200, true, "DATABASE_RESTORED",
       "数据库恢复完成。"},
      {"reset-admin-auth", R"({"username":"ops"})", 200, false, "ADMIN_AUTH_RESET_FAILED",
       "管理员认证配置重置失败。"},
      {"no-such-action", "{}", 404, false, "ACTION_NOT_FOUND", "当前动作未实现。"},
  };
  // Snapshot taken before the four refused port changes (70000, 0, the string "8080", and no value
  // at all) so it can be checked that none of them wrote anything.
  const std::string iniBefore = iniText();
  for (const Case& c : cases) {
    const auto r = execute(c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.action << " " << c.body << " -> " << r.body;
    const auto result = r.json();
    ASSERT_TRUE(result.is_object()) << r.body;
    // Every result begins with these seven keys in this order; some actions add more keys after
    // them, such as the download fields of export-diagnostics.
    const std::vector<std::string> common = {"actionKey",  "success",         "resultCode",        "message",
                                             "finishedAt", "followupActions", "refreshRecommended"};
    const auto keys = keysOf(result);
    ASSERT_GE(keys.size(), common.size()) << r.body;
    // Taking the first seven keys is only valid because the size check above has already passed.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7), common) << r.body;
    EXPECT_EQ(result["actionKey"], c.action);
    EXPECT_EQ(result["success"], c.success) << c.action << " " << c.body;
    EXPECT_EQ(result["resultCode"], c.resultCode) << c.action << " " << c.body;
    EXPECT_EQ(result["message"], c.message) << c.action;
    EXPECT_TRUE(result["followupActions"].is_array());
  }
  EXPECT_EQ(iniText(), iniBefore) << "a refused port change writes nothing";
  EXPECT_TRUE(std::filesystem::exists(dir + "/copy.sqlite"));

  // Run once more so its result can be compared with the event it records.
  const auto diagnostics = execute("export-diagnostics").json();
  EXPECT_EQ(diagnostics["downloadUrl"], "/api/control-console/v1/diagnostics");
  EXPECT_TRUE(std::regex_match(diagnostics["fileName"].get<std::string>(),
                               std::regex(R"(zazidarore-diagnostics-\d{8}\.json)")));

  // Every execution is recorded as "action.finished", with the result as its data.
  const auto events = client().get(path("/events?limit=1")).json()["data"]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventType"], "action.finished");
  EXPECT_EQ(events[0]["data"], diagnostics);
  EXPECT_EQ(execute("refresh-status").status, 200);
  const auto types = eventTypes(2);
  // Newest first: refresh-status publishes status.updated before its own action.finished.
  EXPECT_EQ(types, (std::vector<std::string>{"action.finished", "status.updated"}));

  // Without ":execute" the path names no action.
  EXPECT_EQ(client().post(path("/actions/refresh-status"), "{}").status, 404);
}

TEST_F(ConsoleTest, ChangePortSavesTheIniValue) {
  // 18080 is within 1 to 65535, so the change is saved and the follow-up actions suggest
  // restarting the service, then refreshing.
  const auto r = execute("change-port", R"({"webPort":18080})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["resultCode"], "PORT_UPDATED");
  EXPECT_EQ(r.json()["followupActions"], ordered_json::parse(R"(["restart-service","refresh-status"])"));
  EXPECT_NE(iniText().find("webPort=18080"), std::string::npos) << iniText();
  // The environment reports the saved value straight away.
  EXPECT_EQ(client().get(path("/environment")).json()["data"]["environment"]["webPort"], 18080);
}

// After the reset the old "admin"/"zamek" login must fail, the new one must succeed, the flag must
// follow the payload, and the stored password must not be the plain text.
TEST_F(ConsoleTest, ResetAdminAuthReplacesTheCredentials) {
  const auto r = execute("reset-admin-auth",
                         R"({"username":"ops","password":"n3w-Secret","requirePasswordChange": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["resultCode"], "ADMIN_AUTH_RESET");
  EXPECT_EQ(r.json()["message"], "管理员认证配置已重置。");
  auto fresh = server().newClient();
  EXPECT_TRUE(fresh.login("admin", "zamek").empty());
  EXPECT_FALSE(fresh.login("ops", "n3w-Secret").empty());
  const auto config =
      ordered_json::parse(testsupport::readText(server().root().file("zazidarore.config.json")));
  EXPECT_EQ(config["adminPasswordMustChange"], false);
  EXPECT_NE(config["adminPassword"], "n3w-Secret") << "stored hashed";

  // A second reset, made as the new user, leaves out requirePasswordChange, so the must-change
  // flag falls back to true.
  fresh.setToken(fresh.login("ops", "n3w-Secret"));
  EXPECT_EQ(fresh.post(path("/actions/reset-admin-auth:execute"), R"({"username":"ops","password":"again"})")
                .status,
            200);
  const auto after =
      ordered_json::parse(testsupport::readText(server().root().file("zazidarore.config.json")));
  EXPECT_EQ(after["adminPasswordMustChange"], true) << "the flag is set unless the payload turns it off";
}

TEST_F(ConsoleTest, ATaskKeepsNoPasswordYetRunsWithIt) {
  const auto created = client().post(
      path("/tasks"), R"({"actionKey":"reset-admin-auth","username":"ops","password":"n3w-Secret"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string taskId = created.json()["data"]["task"]["taskId"];
  // The stored payload hides the password even though the action still receives it.
  EXPECT_EQ(created.json()["data"]["task"]["payload"]["password"], "***redacted***");
  // The new credentials end the old session, so the task is read back as the new administrator.
  ASSERT_TRUE(testsupport::waitFor([&] { return client().get(path("/tasks/" + taskId)).status == 401; }));
  auto fresh = server().newClient();
  // A successful login with the sent password shows that the real value, not the redacted one,
  // reached the action.
  ASSERT_FALSE(fresh.login("ops", "n3w-Secret").empty()) << "the action ran with the password as sent";
  ordered_json finished;
  // The old client's session has ended, so the task is polled with the new login; the final state
  // is asserted after the wait.
  testsupport::waitFor([&] {
    finished = fresh.get(path("/tasks/" + taskId)).json()["data"]["task"];
    return finished["state"] == "succeeded" || finished["state"] == "failed";
  });
  EXPECT_EQ(finished["state"], "succeeded") << finished.dump();
  EXPECT_EQ(finished["result"]["resultCode"], "ADMIN_AUTH_RESET") << finished.dump();

  // Neither the stored task nor any stored or listed event carries it.
  for (const std::string& target : {path("/tasks"), path("/tasks/" + taskId), path("/events?limit=1000")}) {
    const auto r = fresh.get(target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("n3w-Secret"), std::string::npos) << target << ": " << r.body;
  }
  // The stored rows are checked directly too, because a response could hide a value that is still
  // kept in the database.
  EXPECT_EQ(server().query(
                "SELECT COUNT(*) FROM control_console_tasks WHERE payload_json LIKE '%n3w-Secret%'")[0][0],
            "0");
  EXPECT_EQ(server().query(
                "SELECT COUNT(*) FROM control_console_events WHERE payload_json LIKE '%n3w-Secret%'")[0][0],
            "0");
}

TEST_F(ConsoleTest, TasksRunInTheBackgroundAndEndInTheirState) {
  // A task without an actionKey is refused up front with a structured validation error, and no
  // task is queued.
  const auto missingKey = client().post(path("/tasks"), R"({"targetPath":"x"})");
  EXPECT_EQ(missingKey.status, 400);
  EXPECT_EQ(missingKey.body,
            R"({"success":false,"error":{"code":"ACTION_KEY_REQUIRED","category":"validation",)"
            R"("message":"actionKey 不能为空。","retryable":false,"suggestedActions":[]}})");

  // The response comes back as soon as the task is queued, with progress 0 and the request echoed
  // as its payload; the ID is "task-", eight digits, then two further numbers.
  const auto created = client().post(path("/tasks"), R"({"actionKey":"backup-database"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const auto task = created.json()["data"]["task"];
  EXPECT_EQ(keysOf(task), (testsupport::KeyList{"taskId", "actionKey", "state", "progress", "message",
                                                "payload", "createdAt", "updatedAt"}));
  EXPECT_EQ(task["state"], "queued");
  EXPECT_EQ(task["progress"], 0);
  EXPECT_EQ(task["message"], "任务已创建");
  EXPECT_EQ(task["payload"], ordered_json::parse(R"({"actionKey":"backup-database"})"));
  EXPECT_TRUE(std::regex_match(task["taskId"].get<std::string>(), std::regex(R"(task-\d{8}-\d+-\d+)")));

  // Without a target the action answers 400, so the task fails.
  const auto failed = finishedTask(task["taskId"]);
  // When the action itself answers 400, the task ends failed with progress 100.
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["progress"], 100);
  EXPECT_EQ(failed["message"], "任务执行失败");
  EXPECT_EQ(failed["result"]["resultCode"], "BACKUP_TARGET_REQUIRED");

  // A copy that fails is still a finished action: the task succeeds and its result says what happened.
  const auto copyFails =
      client().post(path("/tasks"), R"({"actionKey":"backup-database","targetPath":")" +
                                        server().root().file("no/such/dir/x.sqlite") + "\"}");
  ASSERT_EQ(copyFails.status, 202);
  const auto ended = finishedTask(copyFails.json()["data"]["task"]["taskId"]);
  // The action ran, so the task succeeds even though its result reports success false.
  EXPECT_EQ(ended["state"], "succeeded");
  EXPECT_EQ(ended["message"], "任务执行成功");
  EXPECT_EQ(ended["result"]["success"], false);
  EXPECT_EQ(ended["result"]["resultCode"], "DATABASE_BACKUP_FAILED");

  const auto list = client().get(path("/tasks")).json()["data"]["tasks"];
  // Only the two tasks from this test exist; paging with offset=1 skips the newest one and returns
  // the failed task.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["taskId"], ended["taskId"]) << "newest first";
  EXPECT_EQ(client().get(path("/tasks?limit=1&offset=1")).json()["data"]["tasks"][0]["taskId"],
            failed["taskId"]);

  // The run was published: running, started, finished, done. The last event is stored just after the row
  // changes, so it may arrive a moment after the task reads as finished.
  const std::vector<std::string> published = {"task.updated", "action.finished", "action.started",
                                              "task.updated"};
  std::vector<std::string> types;
  // The events for the second task may arrive late, so the test polls for up to five seconds and
  // keeps the last list read for the failure message.
  testsupport::waitFor([&] { return (types = eventTypes(4)) == published; }, 5s);
  EXPECT_EQ(types, published);

  // A well-formed ID that was never created answers 404 with a runtime error.
  const auto unknown = client().get(path("/tasks/task-00000000-1-1"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"success":false,"error":{"code":"TASK_NOT_FOUND","category":"runtime",)"
                          R"("message":"任务不存在。","retryable":false,"suggestedActions":[]}})");
}

TEST_F(ConsoleTest, EventListLimitDefaultsTo100AndIsCappedAt1000) {
  // 1100 events are inserted in one transaction, so the limits can be checked without running any
  // actions.
  std::string script = "BEGIN;";
  for (int i = 0; i < 1100; ++i)
    script +=
        "INSERT INTO control_console_events (event_type, payload_json) VALUES ('status.updated', '{\"n\":" +
        std::to_string(i) + "}');";
  script += "COMMIT;";
  exec(script);
  struct Case {
    const char* query;
    std::size_t count;
  };
  // Missing, non-numeric and negative limits fall back to 100; 5000 and a number too large for any
  // integer type are capped at 1000.
  const Case cases[] = {{"", 100},          {"?limit=abc", 100},
                        {"?limit=-5", 100}, {"?limit=5000", 1000},
                        {"?limit=3", 3},    {"?limit=99999999999999999999999", 1000}};
  for (const Case& c : cases) {
    const auto r = client().get(path(std::string("/events") + c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json()["data"]["events"].size(), c.count) << c.query;
  }
  const auto page = client().get(path("/events?limit=2&offset=1")).json()["data"]["events"];
  // The inserted values of n run from 0 to 1099 and the newest comes first, so offset=1 skips 1099
  // and the page starts at 1098.
  EXPECT_EQ(page[0]["data"]["n"], 1098) << "newest first, after the offset";
}

}  // namespace
