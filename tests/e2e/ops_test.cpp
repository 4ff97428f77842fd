// The operations status and the manual backup against the real server: the reply's shape, the backup
// listing, a backup taken while collectors upload, a backup that cannot be written, and the gate.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"

namespace {

using orgtest::Json;
using testsupport::HeaderList;
using testsupport::keysOf;

// Opens a backup file on its own connection: its integrity and one count.
struct BackupFile {
  // Tests the operations status route and manual backups against a signed-in server from the
  // OrgE2e fixture. OpsTest wraps the status request and the backup folder path. BackupFile opens
  // each backup on a separate read-only SQLite connection, so a copy is checked apart from the
  // server. The tests check the status reply's key lists and values, which files recentBackups
  // picks and in what order, that backups taken during concurrent uploads hold only whole uploads,
  // and that both routes refuse a client without the administrator's session. Backups are expected
  // under root/backups/database.
  explicit BackupFile(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~BackupFile() { sqlite3_close(db); }
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;
  std::string text(const std::string& sql) const {
    std::string out = "<none>";
    sqlite3_stmt* stmt = nullptr;
    if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(stmt, 0);
      out = value ? reinterpret_cast<const char*>(value) : "";
    }
    // sqlite3_finalize accepts a null statement, so this runs on every path.
    sqlite3_finalize(stmt);
    return out;
  }
  long count(const std::string& sql) const { return std::stol(text(sql)); }
  sqlite3* db = nullptr;
};

class OpsTest : public orgtest::OrgE2e {
 protected:
  // A non-200 reply is recorded as a failure, but the data field is still returned to the caller.
  Json status() {
    const auto r = client().get("/api/ops/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  std::string backupFolder() const { return server().root().file("backups/database"); }
};

TEST_F(OpsTest, StatusReportsTheInstallationItsBackupsAndItsSchedule) {
  const Json data = status();
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"backend", "database", "backup", "config", "installation",
                                                    "telemetry", "probes"}));
  const std::string root = server().root().path();
  const Json backend = data["backend"];
  EXPECT_EQ(keysOf(backend), (std::vector<std::string>{"status", "pid", "startedAt", "publicBaseUrl"}));
  EXPECT_EQ(backend["status"], "running");
  // The pid must be that of the child process the fixture started.
  EXPECT_EQ(backend["pid"], server().process().pid());
  EXPECT_TRUE(std::regex_match(backend["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const std::string base = backend["publicBaseUrl"];
  // The base URL must end with the port the process actually listens on.
  EXPECT_TRUE(base.ends_with(":" + std::to_string(server().process().webPort()))) << base;

  EXPECT_EQ(data["database"]["path"], server().process().databasePath());
  EXPECT_EQ(data["database"]["exists"], true);
  EXPECT_EQ(data["database"]["sizeBytes"], std::filesystem::file_size(server().process().databasePath()));
  // The same storage figures as the health reply (sizes may move between the two requests).
  const Json health = client().get("/api/health").json()["data"]["storage"];
  EXPECT_EQ(keysOf(data["database"]["storage"]), keysOf(health));
  EXPECT_EQ(data["database"]["storage"]["lastCompactionAt"], health["lastCompactionAt"]);

  const Json backup = data["backup"];
  EXPECT_EQ(keysOf(backup), (std::vector<std::string>{"enabled", "backupRoot", "recentBackups", "schedule"}));
  EXPECT_EQ(backup["enabled"], true);
  EXPECT_EQ(backup["backupRoot"], root + "/backups/database");
  // A fresh server has no backups yet, and the schedule has no run recorded.
  EXPECT_EQ(backup["recentBackups"], Json::array());
  const Json schedule = backup["schedule"];
  EXPECT_EQ(keysOf(schedule), (std::vector<std::string>{"enabled", "intervalHours", "lastRunAt", "lastResult",
                                                        "lastError", "nextRunAt"}));
  EXPECT_EQ(schedule["enabled"], true);
  EXPECT_EQ(schedule["intervalHours"], 6);
  EXPECT_EQ(schedule["lastRunAt"], nullptr);
  EXPECT_EQ(schedule["lastResult"], nullptr);
  EXPECT_EQ(schedule["lastError"], nullptr);
  // One interval after the start.
  std::tm started{};
  std::tm next{};
  ASSERT_NE(strptime(backend["startedAt"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &started),
            nullptr);
  ASSERT_NE(strptime(schedule["nextRunAt"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &next), nullptr);
  // timegm reads both times as UTC, as the trailing Z says; six hours is 21600 s, and the 5 s
  // margin allows the two times to be taken at slightly different moments.
  const auto gap = timegm(&next) - timegm(&started);
  EXPECT_GE(gap, 6 * 3600 - 5);
  EXPECT_LE(gap, 6 * 3600 + 5);

  EXPECT_EQ(data["config"], (Json{{"path", root + "/zazidarore.config.json"},
                                  {"exists", true},
                                  {"backupEnabled", true},
                                  {"backupIntervalHours", 6},
                                  {"backupRetentionCount", 14}}));

  const Json installation = data["installation"];
  EXPECT_EQ(installation["zazidAroreRoot"], root);
  // canonical resolves symlinks and relative parts, so the reported path must be the resolved
  // binary path.
  EXPECT_EQ(installation["hostExecutablePath"], std::filesystem::canonical(TAVIK_SERVER_BINARY).string());
  EXPECT_EQ(installation["hostExecutableExists"], true);
  EXPECT_EQ(installation["autostart"],
            (Json{{"mode", "native-service"}, {"enabled", true}, {"taskName", nullptr}}));

  const Json telemetry = data["telemetry"];
  EXPECT_EQ(keysOf(telemetry),
            (std::vector<std::string>{"enabled", "endpoint", "installationId", "lastHeartbeatSentAt",
                                      "lastSuccessAt", "lastFailureAt", "lastError", "lastStatusCode",
                                      "successCount", "failureCount", "localEventCount"}));
  // localEventCount must equal the number of rows in installation_events.
  EXPECT_EQ(telemetry["localEventCount"], std::stol(one("SELECT COUNT(*) FROM installation_events")));

  EXPECT_EQ(data["probes"], (Json::array({Json{{"label", "backend-health"},
                                               {"url", base + "/api/health"},
                                               {"ok", true},
                                               {"statusCode", 200},
                                               {"message", "探测成功"}},
                                          Json{{"label", "publish-download"},
                                               {"url", base + "/release/collector-package.exe"},
                                               {"ok", false},
                                               {"statusCode", 200},
                                               {"message", "本地文件检查"}}})));
}

TEST_F(OpsTest, ListsTheTenNewestSqliteFilesOfTheBackupFolder) {
  std::filesystem::create_directories(backupFolder());
  const auto now = std::filesystem::file_time_type::clock::now();
  // Written in an order unlike their times: file i is i hours old.
  for (const int i : {5, 0, 11, 3, 8, 1, 10, 2, 6, 9, 4, 7}) {
    const std::string path = backupFolder() + "/backup-" + std::to_string(i) + ".sqlite";
    std::ofstream(path) << std::string(static_cast<std::size_t>(i + 1), 'x');
    std::filesystem::last_write_time(path, now - std::chrono::hours(i));
  }
  // A newer text file and a directory whose name ends in .sqlite must both stay out of the
  // listing.
  std::ofstream(backupFolder() + "/newest-notes.txt") << "not a backup";
  std::filesystem::create_directory(backupFolder() + "/folder.sqlite");

  const Json recent = status()["backup"]["recentBackups"];
  // Of twelve .sqlite files, ten are listed, so the two oldest, backup-10 and backup-11, are left
  // out.
  ASSERT_EQ(recent.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "backup-" + std::to_string(i) + ".sqlite";
    // Index i must hold the file that is i hours old: newest first, with size i + 1.
    EXPECT_EQ(recent[i],
              (Json{{"fileName", name}, {"fullPath", backupFolder() + "/" + name}, {"sizeBytes", i + 1}}));
  }
}

TEST_F(OpsTest, ManualBackupIsACheckedCopyListedFirst) {
  const auto r = client().post("/api/ops/backups", "");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(r.rawHeaders.find("201 Created"), std::string::npos) << r.rawHeaders;
  const Json data = r.json()["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"fileName", "fullPath", "sizeBytes"}));
  const std::string name = data["fileName"];
  // The name must match the pattern: 8 digits, a dash, then at least 13 digits.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zazidarore-db-manual-\d{8}-\d{13,}\.sqlite)"))) << name;
  EXPECT_EQ(data["fullPath"], backupFolder() + "/" + name);
  EXPECT_EQ(data["sizeBytes"], std::filesystem::file_size(backupFolder() + "/" + name));
  struct stat info {};
  ASSERT_EQ(::stat(data["fullPath"].get<std::string>().c_str(), &info), 0);
  // The backup file must be owner-only, like the database itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  BackupFile copy(data["fullPath"]);
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
  // The copy's highest migration version must equal the live database's.
  EXPECT_EQ(copy.text("SELECT MAX(version) FROM schema_migrations"),
            one("SELECT MAX(version) FROM schema_migrations"));

  const auto second = client().post("/api/ops/backups", "");
  ASSERT_EQ(second.status, 201) << second.body;
  // Two backups taken in quick succession still get different names.
  EXPECT_NE(second.json()["data"]["fileName"], name);
  const Json recent = status()["backup"]["recentBackups"];
  ASSERT_EQ(recent.size(), 2u);
  // The newer backup is listed first.
  EXPECT_EQ(recent[0]["fileName"], second.json()["data"]["fileName"]);
}

TEST_F(OpsTest, BackupDuringConcurrentUploadsIsConsistent) {
  // 8 threads with 3 uploads each make 24 reports; (i + n) % 2 alternates the two fixtures.
  constexpr int kUploaders = 8;
  constexpr int kEach = 3;
  const std::string reports[] = {collection_test::reportFixture("desktop").dump(),
                                 collection_test::reportFixture("laptop").dump()};
  std::atomic<int> accepted{0};
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kUploaders; ++i) {
    // Each thread uses its own client, and only 201 replies are counted as accepted.
    uploaders.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        const auto r = server().newClient().post("/api/collector/report", reports[(i + n) % 2],
                                                 HeaderList{"x-shared-secret: " + sharedSecret()});
        if (r.status == 201) ++accepted;
      }
    });
  }
  // Backups while the uploads run: the first once some have landed.
  ASSERT_TRUE(testsupport::waitFor([&] { return accepted.load() >= 2; }));
  std::vector<std::string> backups;
  for (int b = 0; b < 3; ++b) {
    const auto r = client().post("/api/ops/backups", "");
    ASSERT_EQ(r.status, 201) << r.body;
    backups.push_back(r.json()["data"]["fullPath"]);
  }
  for (auto& t : uploaders) t.join();
  // By the end, all 24 uploads must have been accepted.
  EXPECT_EQ(accepted.load(), kUploaders * kEach);

  for (const auto& path : backups) {
    SCOPED_TRACE(path);
    BackupFile copy(path);
    ASSERT_NE(copy.db, nullptr);
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
    // Every upload is one transaction: a copy holds each one whole or not at all.
    const long reportsStored = copy.count("SELECT COUNT(*) FROM collector_reports");
    EXPECT_EQ(copy.count("SELECT COUNT(*) FROM collection_snapshots"), reportsStored);
    EXPECT_EQ(copy.count(
                  "SELECT COUNT(*) FROM collector_logs WHERE stage = 'upload-report' AND status = 'success'"),
              reportsStored);
    // The ratios must hold in every copy: one snapshot and one successful upload-report log per
    // report, and three snapshot layers per report.
    EXPECT_EQ(copy.count("SELECT COUNT(*) FROM collection_snapshot_layers"), 3 * reportsStored);
    EXPECT_LE(reportsStored, kUploaders * kEach);
  }
  // A backup after the last upload holds them all.
  const auto last = client().post("/api/ops/backups", "");
  ASSERT_EQ(last.status, 201) << last.body;
  BackupFile all(last.json()["data"]["fullPath"]);
  // The backup taken after every thread has joined must contain all 24 snapshots.
  EXPECT_EQ(all.count("SELECT COUNT(*) FROM collection_snapshots"), kUploaders * kEach);
}

TEST_F(OpsTest, BackupThatCannotBeWrittenAnswers500) {
  std::filesystem::create_directories(server().root().file("backups"));
  // A regular file at backups/database means the backup folder cannot be created.
  std::ofstream(backupFolder()) << "a file where the folder belongs";
  orgtest::expectRefused(client().post("/api/ops/backups", ""), 500, "创建数据库备份失败",
                         "folder is a file");
}

TEST_F(OpsTest, BothRoutesNeedTheAdministrator) {
  const auto anonymous = server().newClient();
  EXPECT_EQ(anonymous.get("/api/ops/status").status, 401);
  EXPECT_EQ(anonymous.post("/api/ops/backups", "").status, 401);
  // The refused requests must not even create the backup folder.
  EXPECT_FALSE(std::filesystem::exists(backupFolder()));
}

}  // namespace
