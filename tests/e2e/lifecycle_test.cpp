// The server process from the outside: console and service runs, stop signals, recovery modes and the
// refused direct launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/db_reader.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::queryRows;
using testsupport::readText;

// Drives the server binary as a child process and checks what it leaves behind: the config and ini
// files, the log, the exit codes, and rows of the installation_events table read straight from
// SQLite. installationEvents parses each row's payload_json in ascending id order, so a test can
// check both which lifecycle events happened and their sequence. hasEvent re-reads the table on
// every call, so it sees rows written since the previous call and can serve as the waitFor
// predicate. Each test works in its own TempDir, so runs never share files.
std::vector<nlohmann::json> installationEvents(const std::string& dbPath) {
  std::vector<nlohmann::json> events;
  for (const auto& row : queryRows(dbPath, "SELECT payload_json FROM installation_events ORDER BY id")) {
    // row[0] is the only selected column; a payload that is not valid JSON makes parse throw,
    // failing the test instead of silently dropping the row.
    events.push_back(nlohmann::json::parse(row[0]));
  }
  return events;
}

bool hasEvent(const std::string& dbPath, const std::string& type) {
  for (const auto& e : installationEvents(dbPath)) {
    // Returns on the first matching event; the table is read in full again on each hasEvent call.
    if (e["type"] == type) return true;
  }
  return false;
}

TEST(Lifecycle, ConsoleRunCreatesItsFilesAndStopsInOrderOnSignal) {
  // Both signals run the same scenario with a fresh root and a fresh process, so files or a live
  // server from one run cannot affect the other; SCOPED_TRACE tags any failure with the signal
  // number.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    testsupport::TempDir root;
    testsupport::ServerProcess server(root.path());
    ASSERT_TRUE(server.start(false));
    const std::string db = server.databasePath();
    // The file checks below assume start-up is far enough along for the standalone-start event to
    // be stored; on timeout the captured server output is printed.
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEvent(db, "standalone-start"); })) << server.output();

    EXPECT_TRUE(std::filesystem::exists(root.file("zazidarore.config.json")));
    const std::string ini = readText(root.file("zazidarore-native.ini"));
    // The ini must carry the port the process really listens on and the log path under this root,
    // e.g. root/logs/zazidarore-native.log.
    EXPECT_NE(ini.find("webPort=" + std::to_string(server.webPort())), std::string::npos);
    EXPECT_NE(ini.find("logPath=" + root.file("logs/zazidarore-native.log")), std::string::npos);
    EXPECT_NE(
        readText(root.file("logs/zazidarore-native.log")).find("Initializing ZazidArore native runtime"),
        std::string::npos);

    // The result of stop is compared as an exit code: 0 is expected for both SIGINT and SIGTERM.
    EXPECT_EQ(server.stop(signal), 0);
    const auto events = installationEvents(db);
    // Exactly two events, so the console run records no service-stop-requested between start and
    // stop.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "standalone-start");
    EXPECT_EQ(events[0]["message"], "独立前台调试已启动");
    EXPECT_EQ(events[0]["serviceHosted"], false);
    EXPECT_EQ(events[1]["type"], "runtime-stop");
    EXPECT_EQ(events[1]["message"], "后端运行时已退出");
    EXPECT_EQ(events[1]["shutdownReason"], "standalone-running");
  }
}

TEST(Lifecycle, StartedBySystemdItRunsAsTheServiceAndStopsOnSigterm) {
  testsupport::TempDir root;
  testsupport::ServerProcess server(root.path());
  const std::string db = server.databasePath();
  // INVOCATION_ID, which systemd sets for the processes it starts, is placed in the child's
  // environment; this test expects service events where the console test got standalone ones.
  ASSERT_TRUE(server.start(false, {{"INVOCATION_ID", "test-invocation"}}, false));
  ASSERT_TRUE(testsupport::waitFor([&] { return hasEvent(db, "service-start"); })) << server.output();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::vector<std::string> types;
  for (const auto& e : installationEvents(db)) types.push_back(e["type"]);
  // The service path adds service-stop-requested between start and the final runtime-stop, and
  // that name becomes the stop event's shutdownReason.
  EXPECT_EQ(types, (std::vector<std::string>{"service-start", "service-stop-requested", "runtime-stop"}));
  EXPECT_EQ(installationEvents(db).back()["serviceHosted"], true);
  EXPECT_EQ(installationEvents(db).back()["shutdownReason"], "service-stop-requested");
}

TEST(Lifecycle, ADirectLaunchWithoutConsoleIsRefused) {
  testsupport::TempDir root;
  // Neither --console nor the service environment is given, so the binary must refuse to run.
  const auto result = testsupport::runServer({"--root", root.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("请不要直接启动 tavikasset-native-service.exe。"), std::string::npos);
  EXPECT_NE(readText(root.file("logs/zazidarore-native.log"))
                .find("Blocked direct launch of tavikasset-native-service.exe without --console."),
            std::string::npos);
  // The refusal comes before any database is created, although the log has already been written.
  EXPECT_FALSE(std::filesystem::exists(root.file("data/zazidarore-native.sqlite")));
}

TEST(Lifecycle, ADatabaseFolderThatCannotBeCreatedStopsStartUp) {
  testsupport::TempDir root;
  // A regular file named blocker sits where the ini's databasePath needs a directory, so creating
  // blocker/db must fail.
  testsupport::writeText(root.file("blocker"), "file");
  testsupport::writeText(root.file("zazidarore-native.ini"), "[runtime]\ndatabasePath=blocker/db/x.sqlite\n");
  const auto result = testsupport::runServer({"--console", "--root", root.path()});
  // Exit code 1, unlike the 2 of a refused direct launch, and the output names both the failing
  // call and the path.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("create_directories"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("blocker/db"), std::string::npos);
}

TEST(Lifecycle, ADatabaseThatCannotOpenIsLoggedAndTheRuntimeGoesOn) {
  testsupport::TempDir root;
  testsupport::ServerProcess server(root.path());
  std::filesystem::create_directories(root.file("data/zazidarore-native.sqlite"));  // a folder, not a file
  ASSERT_TRUE(server.start(false));
  const std::string log = root.file("logs/zazidarore-native.log");
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return readText(log).find("Failed to initialize SQLite runtime") != std::string::npos; }));
  // Unlike an unusable database folder, a database that cannot open leaves the process running,
  // and it still stops with code 0.
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(Lifecycle, RecoveryModes) {
  testsupport::TempDir root;
  // --reset-admin-file without a path after it fails with 1 and writes no config file.
  auto missing = testsupport::runServer({"--root", root.path(), "--reset-admin-file"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(root.file("zazidarore.config.json")));

  // The requested password is empty, yet the result file below reports a 24-character password.
  testsupport::writeText(root.file("req.json"),
                         R"({"username":"ops","password":"","requirePasswordChange":false})");
  auto fromFile = testsupport::runServer({"--root", root.path(), "--reset-admin-file", root.file("req.json"),
                                          "--reset-admin-result-file", root.file("res.json")});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.output;
  const auto res = nlohmann::json::parse(readText(root.file("res.json")));
  EXPECT_EQ(res["success"], true);
  EXPECT_EQ(res["username"], "ops");
  EXPECT_EQ(res["password"].get<std::string>().size(), 24u);
  const auto config = nlohmann::json::parse(readText(root.file("zazidarore.config.json")));
  EXPECT_EQ(config["adminUsername"], "ops");
  EXPECT_EQ(config["adminPasswordMustChange"], false);
  // rfind with position 0 tests for a prefix: the stored password starts with
  // pbkdf2-sha256$100000$ and is not the plain password.
  EXPECT_EQ(config["adminPassword"].get<std::string>().rfind("pbkdf2-sha256$100000$", 0), 0u);

  // "--reset-admin-file" wins over "--reset-admin" and the console mode.
  auto both = testsupport::runServer(
      {"--console", "--reset-admin", "--root", root.path(), "--reset-admin-file", root.file("absent.json")});
  // The named file does not exist, so exit code 1 shows that the file reset ran instead of the
  // interactive reset or the console run.
  EXPECT_EQ(both.exitCode, 1);

  auto interactive = testsupport::runServer({"--root", root.path(), "--reset-admin"});
  EXPECT_EQ(interactive.exitCode, 0);
  // The interactive reset on the same root reports the username ops, set by the file reset above.
  EXPECT_NE(interactive.output.find("用户名: ops"), std::string::npos) << interactive.output;
}

TEST(Lifecycle, HelpAndVersion) {
  auto help = testsupport::runServer({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("--console"), std::string::npos);
  auto version = testsupport::runServer({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.output.find("tavikasset-native-service "), std::string::npos);
  auto badRoot = testsupport::runServer({"--console", "--root"});
  // --root with no value after it is a usage error and exits with 1.
  EXPECT_EQ(badRoot.exitCode, 1);
}

}  // namespace
