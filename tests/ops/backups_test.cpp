// Backup and restore against a real database file: what a restore accepts and refuses, that every refusal
// leaves the live data as it was, what a backup refuses as its target, and how backup files are named.
#include "ops/backups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/config.h"
#include "core/paths.h"
#include "storage/schema.h"
#include "storage/storage_test_support.h"
#include "support/files.h"

namespace {

using storage_test::exec;
using storage_test::execOnFile;
using storage_test::queryTexts;
using storage_test::writeFile;

// This is the runtime-meta key for the signing key. SetUp stores 'live-key' under it, and the
// restore tests check whether that value survives.
constexpr const char* kSigningKey = "auth.tokenSigningKey";

// Reads the file through its own read-only connection, apart from the live one, and returns the
// first column of each row as text. A NULL column becomes "", and a failed open or prepare gives
// an empty vector.
std::vector<std::string> fileTexts(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// True only when the file opens read-only and storage::integrityOk accepts it. The handle is
// closed in both cases.
bool fileIntegrityOk(const std::string& path) {
  sqlite3* handle = nullptr;
  const bool ok = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                  storage::integrityOk(handle);
  sqlite3_close(handle);
  return ok;
}

// Each test starts with a database under a temporary install root, holding two events, 'a' and
// 'b', and the live signing key.
class BackupRestoreTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    // The install root is set before the database opens, so rootFile and the backup folder resolve
    // inside the temporary directory.
    core::setInstallRoot(dir_.path());
    openDatabase();
    exec(
        "INSERT INTO installation_events (payload_json, created_at) VALUES ('{\"type\":\"a\"}', 'x'), "
        "('{\"type\":\"b\"}', 'x'); INSERT OR REPLACE INTO zazidarore_runtime_meta (key, value) VALUES ('" +
        std::string(kSigningKey) + "', 'live-key')");
  }

  // Results come in id order, so comparisons check order as well as content.
  static std::vector<std::string> events() {
    return queryTexts("SELECT payload_json FROM installation_events ORDER BY id");
  }
  static std::vector<std::string> signingKey() {
    return queryTexts("SELECT value FROM zazidarore_runtime_meta WHERE key = '" + std::string(kSigningKey) +
                      "'");
  }
  // A backup of the live database as it is now.
  std::string backupNow(const std::string& name) {
    // A failed backup is reported as a test failure, but the path is still returned.
    const std::string path = dir_.file(name);
    const core::Status status = ops::BackupDatabaseTo(path);
    EXPECT_TRUE(status.ok()) << status.message();
    return path;
  }
  // No staging file or other leftover next to the live database.
  std::set<std::string> filesBesideDatabase() const {
    std::set<std::string> names;
    // Only names starting with "test.sqlite" are kept, so backup files in the same directory are
    // ignored while staging or journal files of the live database would show.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("test.sqlite", 0) == 0) names.insert(name);
    }
    return names;
  }
};

TEST_F(BackupRestoreTest, RestoreReplacesTheDataUpgradesTheCopyAndKeepsTheLiveSigningKey) {
  const std::string backup = backupNow("backup.sqlite");
  // The backup comes from an older release: an earlier version record, an index it did not have yet, and a
  // signing key of its own.
  execOnFile(backup,
             "UPDATE schema_migrations SET version = 2025010101; DROP INDEX lookup_device_endpoints_asset; "
             "UPDATE zazidarore_runtime_meta SET value = 'backup-key' WHERE key = 'auth.tokenSigningKey'");
  // The live data changes after the backup: 'a' is removed and 'c' is added. The restore must
  // bring back exactly 'a' and 'b'.
  exec(
      "DELETE FROM installation_events WHERE payload_json LIKE '%\"a\"%'; INSERT INTO installation_events "
      "(payload_json, created_at) VALUES ('{\"type\":\"c\"}', 'x')");

  const core::Status status = ops::RestoreDatabaseFrom(backup);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"type":"a"})", R"({"type":"b"})"}));
  // The live key survives even though the backup carries 'backup-key'.
  EXPECT_EQ(signingKey(), std::vector<std::string>{"live-key"});
  // The index dropped from the backup exists after the restore, so the restored copy was brought
  // up to the current schema.
  EXPECT_EQ(queryTexts("SELECT name FROM sqlite_master WHERE name = 'lookup_device_endpoints_asset'").size(),
            1u);
  // Both the old version row and kSchemaVersion are present, so the upgrade adds a row rather than
  // rewriting the old one.
  EXPECT_EQ(queryTexts("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"2025010101", std::to_string(storage::kSchemaVersion)}));
  storage::DbGuard guard;
  EXPECT_TRUE(storage::integrityOk(guard->handle()));
  // Only the database and its WAL and shared-memory files remain, so no staging copy is left
  // behind.
  EXPECT_EQ(filesBesideDatabase(),
            (std::set<std::string>{"test.sqlite", "test.sqlite-shm", "test.sqlite-wal"}));
}

// The live key is deleted before the restore, and afterwards there is no key at all, so the
// backup's key is never adopted.
TEST_F(BackupRestoreTest, RestoreWithoutALiveSigningKeyDropsTheBackupsKey) {
  const std::string backup = backupNow("backup.sqlite");
  exec("DELETE FROM zazidarore_runtime_meta WHERE key = 'auth.tokenSigningKey'");
  ASSERT_TRUE(ops::RestoreDatabaseFrom(backup).ok());
  EXPECT_TRUE(signingKey().empty());
}

// 2000 payloads of 500 characters make the backup large enough that halving it cuts into its data.
TEST_F(BackupRestoreTest, RefusedRestoresLeaveTheLiveDataAsItWas) {
  // A good backup of a bigger database, to cut in half.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO "
      "installation_events (payload_json, created_at) SELECT printf('%0500d', i), 'x' FROM n");
  const std::string good = backupNow("good.sqlite");
  // The live data is cut back to two rows, so a restore that slipped through would change the
  // event list.
  exec("DELETE FROM installation_events WHERE id > 2");
  const auto liveEvents = events();

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // nullptr: the file does not exist
    int code;
    const char* message;
  };
  // Each case gives an expected code: a missing file gives 404, garbage or a truncated file gives
  // 400 damaged, an unknown schema or missing version rows give 400 foreign, and a newer version
  // gives 409.
  const Case cases[] = {
      {"missing.sqlite", nullptr, 404, ops::kRestoreSourceUnreadable},
      {"text.sqlite", [](const std::string& p) { writeFile(p, "not a database\n" + std::string(8192, 'q')); },
       400, ops::kRestoreSourceDamaged},
      {"truncated.sqlite",
       [&](const std::string& p) {
         std::filesystem::copy_file(good, p);
         // The copy keeps exactly half of the good backup's bytes.
         std::filesystem::resize_file(p, std::filesystem::file_size(good) / 2);
       },
       400, ops::kRestoreSourceDamaged},
      {"foreign.sqlite", [](const std::string& p) { execOnFile(p, "CREATE TABLE notes (t TEXT)"); }, 400,
       ops::kRestoreSourceForeign},
      {"no-version-row.sqlite",
       [&](const std::string& p) {
         std::filesystem::copy_file(good, p);
         execOnFile(p, "DELETE FROM schema_migrations");
       },
       400, ops::kRestoreSourceForeign},
      {"newer.sqlite",
       [&](const std::string& p) {
         std::filesystem::copy_file(good, p);
         // The added version is one above the current schema version.
         execOnFile(p, "INSERT INTO schema_migrations (version, name) VALUES (" +
                           std::to_string(storage::kSchemaVersion + 1) + ", 'next')");
       },
       409, ops::kRestoreSourceNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_.file(c.name);
    if (c.make) c.make(source);
    const core::Status status = ops::RestoreDatabaseFrom(source);
    // Each refusal must leave the events, the signing key and the files beside the database
    // exactly as they were.
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(events(), liveEvents);
    EXPECT_EQ(signingKey(), std::vector<std::string>{"live-key"});
    EXPECT_EQ(filesBesideDatabase(),
              (std::set<std::string>{"test.sqlite", "test.sqlite-shm", "test.sqlite-wal"}));
  }
  // An empty path has its own code, 400 with kRestoreSourceRequired, distinct from the 404 for a
  // missing file.
  const core::Status empty = ops::RestoreDatabaseFrom("");
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.message(), ops::kRestoreSourceRequired);

  storage::DbGuard guard;
  EXPECT_TRUE(storage::integrityOk(guard->handle()));
}

TEST_F(BackupRestoreTest, BackupRefusesTheLiveDatabaseAndTheConfiguration) {
  writeFile(core::rootFile(core::kIniFileName), "[runtime]\nwebPort=3018\n");
  writeFile(core::rootFile(core::kConfigFileName), "{\"backupEnabled\": true}\n");
  std::filesystem::create_directory(dir_.file("elsewhere"));
  std::filesystem::create_symlink(dbPath(), dir_.file("elsewhere/alias.sqlite"));
  // The live file is spelled several ways: directly, through "..", through a symlink, and as its
  // WAL and journal siblings. Both configuration files are included too.
  const std::string targets[] = {
      dbPath(),
      dir_.file("./elsewhere/../test.sqlite"),
      dir_.file("elsewhere/alias.sqlite"),
      dbPath() + "-wal",
      dbPath() + "-journal",
      core::rootFile(core::kIniFileName),
      core::rootFile(core::kConfigFileName),
  };
  for (const auto& target : targets) {
    const core::Status status = ops::BackupDatabaseTo(target);
    EXPECT_EQ(status.code(), 400) << target;
    EXPECT_EQ(status.message(), ops::kBackupTargetProtected) << target;
  }
  // A refused backup must not create a journal file beside the live database.
  EXPECT_FALSE(std::filesystem::exists(dbPath() + "-journal"));
  // The configuration file keeps its exact bytes.
  EXPECT_EQ(testsupport::readText(core::rootFile(core::kConfigFileName)), "{\"backupEnabled\": true}\n");
  EXPECT_EQ(events().size(), 2u);
  storage::DbGuard guard;
  EXPECT_TRUE(storage::integrityOk(guard->handle()));
}

TEST_F(BackupRestoreTest, BackupIsACheckedOwnerOnlyCopy) {
  const std::string backup = backupNow("copy.sqlite");
  EXPECT_TRUE(fileIntegrityOk(backup));
  EXPECT_EQ(fileTexts(backup, "SELECT COUNT(*) FROM installation_events"), std::vector<std::string>{"2"});
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  // Only the permission bits are compared: the owner may read and write, and no one else has
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A target in a missing folder fails with 500 kBackupFailed, while an empty target is refused
  // with 400.
  const core::Status missingFolder = ops::BackupDatabaseTo(dir_.file("no/such/folder/b.sqlite"));
  EXPECT_EQ(missingFolder.code(), 500);
  EXPECT_EQ(missingFolder.message(), ops::kBackupFailed);
  const core::Status empty = ops::BackupDatabaseTo("");
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.message(), ops::kBackupTargetRequired);
}

TEST_F(BackupRestoreTest, FailedBackupRemovesTheFileItCreatedButNotOneThatWasThere) {
  // Enough data that the copy outgrows a small file size limit.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO "
      "installation_events (payload_json, created_at) SELECT printf('%0500d', i), 'x' FROM n");
  const std::string fresh = dir_.file("fresh.sqlite");
  const std::string existing = dir_.file("existing.bin");
  writeFile(existing, "someone else's file");

  // The file-size limit is saved, then lowered to 64 KiB. SIGXFSZ is ignored so that writes past
  // the limit fail with an error instead of ending the process. Both are restored before any
  // result is checked.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const core::Status freshStatus = ops::BackupDatabaseTo(fresh);
  const core::Status existingStatus = ops::BackupDatabaseTo(existing);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(freshStatus.code(), 500);
  EXPECT_EQ(freshStatus.message(), ops::kBackupFailed);
  // The file this backup created, and its journal, are removed after the failure.
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(fresh + "-journal"));
  EXPECT_EQ(existingStatus.code(), 500);
  // A file that existed before the failed backup is kept.
  EXPECT_TRUE(std::filesystem::exists(existing));
}

TEST(BackupNames, CarryTheLocalDateAndATickThatNeverRepeats) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 2 is March and the date part reads 20260307.
  parts.tm_mon = 2;
  parts.tm_mday = 7;
  parts.tm_hour = 12;
  // -1 lets mktime decide on daylight saving time for this local date.
  parts.tm_isdst = -1;
  const std::time_t noon = std::mktime(&parts);  // local time, as the name uses
  EXPECT_EQ(ops::backupFileName("manual", noon, 1741348800123),
            "zazidarore-db-manual-20260307-1741348800123.sqlite");
  EXPECT_EQ(ops::backupFileName("scheduled", noon, 5), "zazidarore-db-scheduled-20260307-5.sqlite");

  // Two calls in one millisecond, and a clock that steps back: every tick is new and increasing.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The same `now` twice gives first and then first+1. A clock 1000 ms earlier still gives
  // second+1, so ticks only grow.
  const std::int64_t first = ops::nextBackupTick(now);
  const std::int64_t second = ops::nextBackupTick(now);
  const std::int64_t third = ops::nextBackupTick(now - 1000);
  EXPECT_GE(first, now);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, second + 1);
}

TEST_F(BackupRestoreTest, TwoManualBackupsInARowGetTwoFilesInTheBackupFolder) {
  // Two calls in quick succession must still produce different file names, and each tick keeps
  // them apart.
  const core::Outcome first = ops::CreateManualBackup();
  const core::Outcome second = ops::CreateManualBackup();
  ASSERT_EQ(first.code(), 201) << first.message();
  ASSERT_EQ(second.code(), 201) << second.message();
  const auto a = nlohmann::json::parse(first.data());
  const auto b = nlohmann::json::parse(second.data());
  EXPECT_NE(a["fileName"], b["fileName"]);
  const std::regex name(R"(zazidarore-db-manual-\d{8}-\d+\.sqlite)");
  for (const auto& data : {a, b}) {
    EXPECT_TRUE(std::regex_match(data["fileName"].get<std::string>(), name)) << data;
    // The full path lies in backups/database under the install root, and sizeBytes matches the
    // file on disk.
    EXPECT_EQ(data["fullPath"], dir_.file("backups/database/" + data["fileName"].get<std::string>()));
    EXPECT_EQ(data["sizeBytes"], std::filesystem::file_size(data["fullPath"].get<std::string>()));
  }
  // Exactly the two new files are listed as recent backups.
  EXPECT_EQ(ops::recentBackups().size(), 2u);
}

}  // namespace
