/*
 * Wraps the storage layer's online copy and restore with the path checks, status mapping, cleanup
 * and logging the routes need, and names and lists the files of the backup folder.
 * BackupDatabaseTo runs the protected-file check, the open check and the copy inside one withDb
 * call, then removes only files it created itself. CreateManualBackup and the scheduled job both
 * write through it, with names from backupFileName and nextBackupTick. RestoreDatabaseFrom passes
 * the signing-key meta name to the storage restore and maps its failure kind to an HTTP status.
 */
#include "ops/backups.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/envelope.h"
#include "platform/file_entries.h"
#include "platform/fs.h"
#include "storage/database.h"

namespace ops {
namespace {

// The token signing key belongs to this installation: a restored file must not bring its own.
constexpr const char* kSigningKeyMeta = "auth.tokenSigningKey";

// The name's tail is lowercased before comparing, so "A.SQLITE" matches. A name that is only
// ".sqlite" does not, because it must be longer than the extension.
bool endsWithSqlite(const std::string& name) {
  constexpr std::string_view kExtension = ".sqlite";
  if (name.size() <= kExtension.size()) return false;
  const std::string tail = name.substr(name.size() - kExtension.size());
  return std::equal(tail.begin(), tail.end(), kExtension.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The files a backup must never overwrite: the live database with its journals and the configuration.
std::vector<std::string> protectedFiles(const std::string& liveDatabase) {
  std::vector<std::string> files;
  // Both the connection's path and the configured path are protected, since the two can differ. An
  // empty one is skipped, and each is covered with its journal files.
  for (const std::string& database : {liveDatabase, core::currentNativeIniSettings().databasePath}) {
    if (database.empty()) continue;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(database + suffix);
  }
  files.push_back(core::rootFile(core::kIniFileName));
  files.push_back(core::rootFile(core::kConfigFileName));
  return files;
}

// CopyFailed, and any value not listed in the switch, falls through to 500.
core::Status restoreStatus(const storage::RestoreResult& result) {
  switch (result.failure) {
    case storage::RestoreFailure::None:
      return {};
    case storage::RestoreFailure::NotOpen:
      return core::Status::refuse(503, kDatabaseNotOpen);
    case storage::RestoreFailure::Unreadable:
      return core::Status::refuse(404, kRestoreSourceUnreadable);
    case storage::RestoreFailure::Damaged:
      return core::Status::refuse(400, kRestoreSourceDamaged);
    case storage::RestoreFailure::Foreign:
      return core::Status::refuse(400, kRestoreSourceForeign);
    case storage::RestoreFailure::Newer:
      return core::Status::refuse(409, kRestoreSourceNewer);
    case storage::RestoreFailure::CopyFailed:
      break;
  }
  return core::Status::refuse(500, kRestoreFailed);
}

}  // namespace

core::Status BackupDatabaseTo(const std::string& targetPath) {
  if (targetPath.empty()) return core::Status::refuse(400, kBackupTargetRequired);
  // This is checked before the copy, so the cleanup knows whether this call created the file.
  const bool existed = platform::fileExists(targetPath);
  std::string error;
  // The whole copy runs under the lock, so no other thread writes on the connection meanwhile.
  core::Status status = storage::withDb([&](storage::Db& db) -> core::Status {
    // The protected check comes before the open check, so a protected target is refused with 400
    // even while the database is closed.
    for (const std::string& file : protectedFiles(storage::liveDatabasePath(db))) {
      if (platform::sameFile(targetPath, file)) return core::Status::refuse(400, kBackupTargetProtected);
    }
    if (!db.isOpen()) return core::Status::refuse(503, kDatabaseNotOpen);
    if (storage::backupInto(db, targetPath, &error)) return {};
    return core::Status::refuse(500, kBackupFailed);
  });
  // A 400 skips cleanup and logging: the target may be a live or configuration file.
  if (status.ok() || status.code() == 400) return status;
  // A file this backup created is only a fragment; one that was there before is left to its owner.
  if (!existed) {
    // Only the main file and its journal are removed.
    for (const char* suffix : {"", "-journal"}) platform::removeFile(targetPath + suffix);
  }
  core::appendLog("Database backup to " + targetPath +
                  " failed: " + (error.empty() ? status.message() : error));
  return status;
}

core::Status RestoreDatabaseFrom(const std::string& sourcePath) {
  if (sourcePath.empty()) return core::Status::refuse(400, kRestoreSourceRequired);
  const storage::RestoreResult result = storage::withDb(
      [&](storage::Db& db) { return storage::restoreDatabase(db, sourcePath, {kSigningKeyMeta}); });
  // Both outcomes are logged. Only the status returned to the caller is mapped.
  if (result.ok()) {
    core::appendLog("Database restored from " + sourcePath);
  } else {
    core::appendLog("Database restore from " + sourcePath + " refused: " + result.error);
  }
  return restoreStatus(result);
}

std::string backupFolder() {
  return core::rootFile("backups/database");
}

std::string backupFileName(const std::string& kind, std::time_t localDateOf, std::int64_t tick) {
  std::tm parts{};
  // The date is the local calendar date, while the tick is epoch milliseconds.
  localtime_r(&localDateOf, &parts);
  char date[32];
  // This always gives eight digits, which scheduledTick requires before the dash.
  std::snprintf(date, sizeof(date), "%04d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return "zazidarore-db-" + kind + "-" + date + "-" + std::to_string(tick) + ".sqlite";
}

std::int64_t nextBackupTick(std::int64_t nowMillis) {
  static std::atomic<std::int64_t> last{0};
  std::int64_t previous = last.load();
  std::int64_t next = 0;
  // If last is 1000, nowMillis 1000 returns 1001 and nowMillis 2000 returns 2000. When another
  // thread wins the race, compare_exchange_weak reloads previous and the maximum is taken again.
  do {
    next = std::max(nowMillis, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

core::Outcome CreateManualBackup() {
  const std::string folder = backupFolder();
  std::string error;
  // The folder error is logged here because BackupDatabaseTo is never reached.
  if (!platform::createDirectories(folder, &error)) {
    core::appendLog("Cannot create the backup folder " + folder + ": " + error);
    return core::Status::refuse(500, kManualBackupFailed);
  }
  const auto now = std::chrono::system_clock::now();
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string name =
      backupFileName("manual", std::chrono::system_clock::to_time_t(now), nextBackupTick(millis));
  const std::string path = folder + "/" + name;
  // BackupDatabaseTo has already logged and cleaned up; the caller gets only the generic message.
  if (!BackupDatabaseTo(path).ok()) return core::Status::refuse(500, kManualBackupFailed);
  core::JsonWriter w;
  w.beginObject();
  w.field("fileName", name);
  w.field("fullPath", path);
  // The size is reported as 0 when it cannot be read.
  w.field("sizeBytes", platform::fileSize(path).value_or(0));
  w.endObject();
  return core::Outcome::created(w.take());
}

std::vector<BackupFile> recentBackups(std::size_t limit) {
  std::vector<platform::FileEntry> files = platform::listRegularFiles(backupFolder());
  // This keeps every ".sqlite" file, manual and scheduled alike, with the extension compared
  // case-insensitively.
  std::erase_if(files, [](const platform::FileEntry& f) { return !endsWithSqlite(f.name); });
  std::sort(files.begin(), files.end(), [](const platform::FileEntry& a, const platform::FileEntry& b) {
    // Equal modification times fall back to name order, which keeps the listing stable.
    return a.modifiedNanos != b.modifiedNanos ? a.modifiedNanos > b.modifiedNanos : a.name > b.name;
  });
  std::vector<BackupFile> recent;
  for (const auto& f : files) {
    // A limit of 0 gives an empty list.
    if (recent.size() == limit) break;
    recent.push_back({f.name, f.path, f.sizeBytes});
  }
  return recent;
}

http::HttpResponse postBackup(const http::RequestContext&) {
  return http::render(CreateManualBackup());
}

}  // namespace ops
