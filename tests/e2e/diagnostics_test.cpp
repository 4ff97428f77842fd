// The diagnostics against the real binary: the summary, the export on both routes, the bundle's twenty files,
// the report, the session gate, and secrets that never leave in any reply, even when written into the INI
// file or the application log by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/json_shapes.h"
#include "support/signed_in_server.h"

namespace {

using nlohmann::ordered_json;
using testsupport::HttpResult;
using testsupport::keysOf;

// Drives the running server over HTTP and checks the diagnostics routes: the health summary, the
// export object on its two routes, the twenty-file bundle, the plain-text report, and the refusal
// of every route without a session. DiagnosticsTest reads the server's configuration file to
// collect the shared secret and both forms of the password. It then asserts that none of them
// appears anywhere in a reply body. Several tests first write rows, log text or INI text into the
// server's database or root folder, then read the result back through the routes.
constexpr const char* kBase = "/api/control-console/v1/diagnostics";
// The password as typed. secrets() pairs it with the stored form read from the configuration, and
// no reply may contain either one.
constexpr const char* kPassword = "zamek";

// Today's local date as eight digits, year then month then day, used to build expected attachment
// names. These match only if the server also names its files by the local date rather than by UTC.
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

class DiagnosticsTest : public testsupport::SignedInServerTest {
 protected:
  // Every secret the configuration holds: the shared secret, the password as typed and as stored.
  std::vector<std::string> secrets() const {
    // The file is parsed without exceptions, so a missing or malformed file gives a discarded
    // value, which is not an object. In that case only the two known values are checked.
    std::ifstream in(server().root().file("zazidarore.config.json"));
    const auto config = nlohmann::json::parse(in, nullptr, false);
    std::vector<std::string> values = {sharedSecret(), kPassword};
    // If the file has no adminPassword, an empty string is pushed, and the ASSERT_FALSE in
    // expectNoSecret then fails. So the configuration must carry the stored password.
    if (config.is_object()) values.push_back(config.value("adminPassword", ""));
    return values;
  }
  // For each secret, looks for its first occurrence in the body. On failure it prints up to 160
  // characters starting 80 before the hit, or from the start when the hit lies within the first
  // 80, so the message shows which field leaked.
  void expectNoSecret(const HttpResult& r, const std::string& what) const {
    for (const std::string& secret : secrets()) {
      ASSERT_FALSE(secret.empty());
      const std::size_t at = r.body.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << what << " shows " << secret << " in ..."
          << r.body.substr(at == std::string::npos ? 0 : (at > 80 ? at - 80 : 0), 160);
    }
  }
};

// Uses a fresh server and a client that never signed in. All six routes, including the older
// export path and the POST ":export" form, must answer 401. The body must not contain
// "systemBaseline", an export key, so no payload rides along with the refusal.
TEST(DiagnosticsGate, EveryRouteNeedsTheAdministratorSession) {
  testsupport::E2eServer server;
  ASSERT_TRUE(server.started());
  const auto anonymous = server.newClient();
  const std::pair<const char*, std::string> routes[] = {
      {"GET", std::string(kBase) + "/summary"}, {"GET", kBase},
      {"GET", std::string(kBase) + "/bundle"},  {"GET", std::string(kBase) + "/report"},
      {"POST", std::string(kBase) + ":export"}, {"GET", "/api/diagnostics/export"},
  };
  for (const auto& [method, target] : routes) {
    const auto r = anonymous.request(method, target, "");
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.body.find("systemBaseline"), std::string::npos) << target;
  }
}

// The body is compared as an ordered document, so key order and exact wording both count.
// "healthy" depends on the listener and database being up in the signed-in fixture.
TEST_F(DiagnosticsTest, SummaryReadsHealthyWhileListenerAndDatabaseAreUp) {
  const auto r = client().get(std::string(kBase) + "/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.json(),
      ordered_json::parse(
          R"({"success":true,"data":{"summary":{"overallState":"healthy",)"
          R"("title":"系统运行正常","message":"管理端入口、后端服务和数据库已通过当前运行态检查。"}}})"));
}

TEST_F(DiagnosticsTest, ExportRoutesAnswerTheSameObjectAsAnAttachment) {
  const std::string fileName = "zazidarore-diagnostics-" + localDate() + ".json";
  // Compared in order by keysOf, so the export must emit exactly these eighteen keys in this
  // sequence.
  const testsupport::KeyList keys = {"exportedAt",      "schemaVersion",      "buildId",
                                     "systemBaseline",  "processInfo",        "exitReasons",
                                     "portConflicts",   "databaseTableStats", "versionInfo",
                                     "recentErrors",    "recentEvents",       "activeConnections",
                                     "statusSnapshot",  "selfCheck",          "collectorLogs",
                                     "runtimeSyncLogs", "auditLogs",          "offlineImportIssues"};
  // The POST ":export" form and the GET export path must return the same shape. Each gives a 200
  // attachment named by local date, a UTC timestamp to the second ending in Z, and a build id
  // repeated inside versionInfo.
  for (const HttpResult& r :
       {client().post(std::string(kBase) + ":export", ""), client().get("/api/diagnostics/export")}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"" + fileName + "\"");
    const auto data = r.json()["data"];
    EXPECT_EQ(keysOf(data), keys);
    EXPECT_EQ(data["schemaVersion"], 2026050501);
    EXPECT_TRUE(std::regex_match(data["exportedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(data["buildId"], data["versionInfo"]["buildId"]);
    EXPECT_EQ(data["statusSnapshot"]["databaseConnected"], true);
    EXPECT_EQ(data["statusSnapshot"]["webListening"], true);
    expectNoSecret(r, "export");
  }
  // The plain route wraps the same object without offering a file.
  const auto plain = client().get(kBase);
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Without the attachment header, the plain route nests the same object under data.diagnostics
  // instead of placing it directly in data.
  EXPECT_FALSE(plain.hasHeader("content-disposition"));
  EXPECT_EQ(keysOf(plain.json()["data"]["diagnostics"]), keys);
}

TEST_F(DiagnosticsTest, ExportCarriesTheRecentFailuresOfEachSource) {
  // Only the failed collector row should become a recent error, prefixed "collector: ", and the
  // info row must stay out. last_insert_rowid() ties the failed item to the batch inserted just
  // before it, so that batch appears once in offlineImportIssues.
  exec(
      "INSERT INTO collector_logs (stage, status, message) VALUES ('upload', 'failed', 'disk probe broke');"
      "INSERT INTO collector_logs (stage, status, message) VALUES ('upload', 'info', 'routine note');"
      "INSERT INTO offline_import_batches (imported_by, status, total_count, failure_count) "
      "VALUES ('admin', 'completed', 2, 1);"
      "INSERT INTO offline_import_items (batch_id, file_name, status, message) "
      "VALUES (last_insert_rowid(), 'pc-7.json', 'failed', 'bad payload');");
  const auto data = client().get("/api/diagnostics/export").json()["data"];
  const std::string errors = data["recentErrors"].dump();
  EXPECT_NE(errors.find("collector: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("disk probe broke"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("routine note"), std::string::npos) << errors;
  ASSERT_EQ(data["offlineImportIssues"].size(), 1U) << data["offlineImportIssues"].dump();
  EXPECT_EQ(data["offlineImportIssues"][0]["items"][0]["fileName"], "pc-7.json");
}

TEST_F(DiagnosticsTest, BundleListsTwentyFilesInOrderWithTheInstallLogEmptyWhenMissing) {
  // Precondition: no install log exists in the server root. The installer log entry must still be
  // listed, with empty content rather than left out.
  ASSERT_FALSE(std::filesystem::exists(server().root().file("install-service-debug.txt")));
  const auto r = client().get(std::string(kBase) + "/bundle");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = r.json()["data"];
  EXPECT_EQ(keysOf(data), (testsupport::KeyList{"manifest", "report", "files"}));
  EXPECT_EQ(keysOf(data["manifest"]),
            (testsupport::KeyList{"bundleVersion", "generatedAt", "productName", "version", "buildId",
                                  "webPort", "traySocketPort", "fileCount"}));
  EXPECT_EQ(data["manifest"]["bundleVersion"], "control-console.bundle.v1");
  EXPECT_EQ(data["manifest"]["fileCount"], 20);
  // The manifest's webPort must equal the port the test client actually connects to.
  EXPECT_EQ(data["manifest"]["webPort"], server().client().port());
  EXPECT_EQ(data["report"]["summary"], "诊断包已生成，包含系统、服务、配置、版本、日志与事件快照。");

  // The bundle's twenty paths in their required order. The indexes used below refer to this list:
  // 0 manifest, 1 report, 9 configuration JSON, 10 INI, 11 application log, 12 installer log.
  const char* const paths[] = {"manifest.json",
                               "diagnostic-report.txt",
                               "status/control-console-status.json",
                               "health/api-health-response.json",
                               "health/self-check.json",
                               "about/about.json",
                               "version/version.json",
                               "baseline/system-baseline.json",
                               "process/process-info.json",
                               "config/zazidarore.config.json",
                               "config/zazidarore-native.ini",
                               "logs/zazidarore-native.log",
                               "logs/installer-latest.log",
                               "events/recent-errors.json",
                               "events/recent-events.json",
                               "diagnostics/control-console.json",
                               "diagnostics/control-console-export.json",
                               "diagnostics/control-console-summary.json",
                               "diagnostics/control-console-issues.json",
                               "diagnostics/control-console-actions.json"};
  const auto& files = data["files"];
  ASSERT_EQ(files.size(), std::size(paths));
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(keysOf(files[i]), (testsupport::KeyList{"path", "content"}));
    EXPECT_EQ(files[i]["path"], paths[i]);
    // Every .json file holds JSON text.
    const std::string content = files[i]["content"];
    if (std::string_view(paths[i]).ends_with(".json")) {
      EXPECT_FALSE(ordered_json::parse(content, nullptr, false).is_discarded()) << paths[i];
    }
  }
  // The installer log is absent, so its entry holds an empty string.
  EXPECT_EQ(files[12]["content"], "");
  // The report file carries the same text as data.report.details.
  EXPECT_EQ(files[1]["content"], data["report"]["details"]);
  // The configuration copy keeps its keys but replaces both secret values with the literal
  // placeholder.
  const auto config = ordered_json::parse(files[9]["content"].get<std::string>());
  EXPECT_EQ(config["sharedSecret"], "***redacted***");
  EXPECT_EQ(config["adminPassword"], "***redacted***");
  EXPECT_NE(files[10]["content"].get<std::string>().find("webPort"), std::string::npos);
  // The manifest file parses to four keys, fewer than the eight listed in data.manifest.
  EXPECT_EQ(ordered_json::parse(files[0]["content"].get<std::string>()).size(), 4U);
  const std::string details = data["report"]["details"];
  // The report text uses CRLF line ends, opens with its title and generation time, has the
  // configuration section after a blank line, and ends with the last advice line.
  EXPECT_TRUE(details.starts_with("ZazidArore 诊断包\r\n生成时间: ")) << details.substr(0, 80);
  EXPECT_NE(details.find("\r\n\r\n[配置]\r\n"), std::string::npos);
  EXPECT_TRUE(details.ends_with("- 若配置被修改，请对照配置快照与版本信息。\r\n"));
  expectNoSecret(r, "bundle");
}

TEST_F(DiagnosticsTest, InstallLogTailStartsAtALineAndKeepsTheNewestLines) {
  // Builds more than 40000 bytes of numbered lines, each ending in a newline, so the server has to
  // shorten the file.
  std::string log;
  for (int i = 0; log.size() < 40000; ++i)
    log += "2026-07-09 10:00:00 INFO install: step " + std::to_string(i) + "\n";
  testsupport::writeText(server().root().file("install-service-debug.txt"), log);
  const auto files = client().get(std::string(kBase) + "/bundle").json()["data"]["files"];
  const std::string tail = files[12]["content"];
  // The tail must be at most 32768 bytes, more than 32000, a suffix of the file, and start at a
  // line boundary. Cutting at the cap lands inside a line, and dropping that partial line costs
  // less than one line of the budget.
  EXPECT_LE(tail.size(), 32768U);
  EXPECT_GT(tail.size(), 32000U);
  EXPECT_TRUE(log.ends_with(tail));
  EXPECT_TRUE(tail.starts_with("2026-07-09 10:00:00 INFO install: step ")) << tail.substr(0, 60);
}

TEST_F(DiagnosticsTest, SecretsWrittenIntoTheIniAndTheLogByHandStayRedacted) {
  // One line holding the shared secret and the password in plain text, written by hand into both
  // files below.
  const std::string line = "note shared=" + sharedSecret() + " password=" + kPassword + "\n";
  {
    std::ofstream ini(server().root().file("zazidarore-native.ini"), std::ios::app);
    ini << "; " << line;
  }
  // The test has no other way to learn the application log's location, so it takes the path from
  // the export's statusSnapshot.
  const std::string logPath =
      client().get("/api/diagnostics/export").json()["data"]["statusSnapshot"]["logPath"];
  ASSERT_FALSE(logPath.empty());
  {
    std::ofstream log(logPath, std::ios::app);
    log << "2026-07-09 10:00:00 error " << line;
  }
  // Every route must now answer 200 and still contain none of the secrets, despite the
  // hand-written copies.
  const std::pair<const char*, std::string> routes[] = {
      {"GET", std::string(kBase) + "/summary"}, {"GET", kBase},
      {"GET", std::string(kBase) + "/bundle"},  {"GET", std::string(kBase) + "/report"},
      {"POST", std::string(kBase) + ":export"}, {"GET", "/api/diagnostics/export"},
  };
  for (const auto& [method, target] : routes) {
    const auto r = client().request(method, target, "");
    ASSERT_EQ(r.status, 200) << target;
    expectNoSecret(r, target);
  }
  // The lines themselves are still there, with the values masked.
  const auto files = client().get(std::string(kBase) + "/bundle").json()["data"]["files"];
  // The INI line keeps its text with both values replaced. The log line is checked only up to the
  // masked shared secret.
  EXPECT_NE(
      files[10]["content"].get<std::string>().find("note shared=***redacted*** password=***redacted***"),
      std::string::npos);
  EXPECT_NE(files[11]["content"].get<std::string>().find("note shared=***redacted***"), std::string::npos);
}

TEST_F(DiagnosticsTest, ReportIsATextAttachmentInNineSections) {
  const auto r = client().get(std::string(kBase) + "/report");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"zazidarore-diagnostics-report-" + localDate() + ".txt\"");
  // The report opens with its title line and generation time, with CRLF line ends.
  EXPECT_TRUE(r.body.starts_with("塔维克资产管理 诊断报告\r\n生成时间: "));
  EXPECT_NE(r.body.find("【1. 概览】\r\n结论: 当前服务整体可用。\r\n详情: "), std::string::npos);
  // Each search starts at the previous hit, so a heading that is missing or out of order fails.
  // The appendix, starting "附录: about=", must come last.
  std::size_t at = 0;
  for (const char* heading :
       {"【1. 概览】", "【2. 系统与运行环境】", "【3. 应用服务与进程】", "【4. 网络与端口】",
        "【5. 配置与数据库】", "【6. 应用日志】", "【7. Windows 事件日志】", "【8. 业务数据摘要】",
        "【9. 诊断建议】", "附录: about="}) {
    const std::size_t found = r.body.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // Section 7 carries fixed text and is followed directly by section 8.
  EXPECT_NE(r.body.find("【7. Windows 事件日志】\r\n结论: 当前后端尚未接入 Windows 事件日志聚合接口。\r\n"
                        "详情: 当前报告仅标注未接入状态，后续可补充事件源聚合。\r\n【8. 业务数据摘要】"),
            std::string::npos);
  // The configuration is embedded as JSON with the redacted placeholder, and expectNoSecret then
  // confirms no raw value remains.
  EXPECT_NE(r.body.find(R"("sharedSecret":"***redacted***")"), std::string::npos);
  expectNoSecret(r, "report");
}

}  // namespace
