// Database backup and restore: the online copy of the live database into a file, the restore of a checked
// file over it, the manual backup into the installation's backup folder and its route, and the listing of
// that folder. Each copy holds the database lock for its whole length, so no write of another thread runs
// on the connection meanwhile. Any thread that does not hold the database lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/status.h"
#include "http/context.h"
#include "http/message.h"

namespace ops {

inline constexpr const char* kBackupTargetRequired = "必须提供备份目标路径。";
inline constexpr const char* kBackupTargetProtected = "备份目标不能是正在使用的数据库或配置文件";
inline constexpr const char* kBackupFailed = "数据库备份失败。";
inline constexpr const char* kManualBackupFailed = "创建数据库备份失败";
inline constexpr const char* kRestoreSourceRequired = "必须提供恢复源路径。";
inline constexpr const char* kRestoreSourceUnreadable = "恢复源文件不存在或无法打开";
inline constexpr const char* kRestoreSourceDamaged = "恢复源不是有效的数据库文件或未通过完整性检查";
inline constexpr const char* kRestoreSourceForeign = "恢复源不是本系统的数据库";
inline constexpr const char* kRestoreSourceNewer = "恢复源的数据库版本高于当前程序";
inline constexpr const char* kRestoreFailed = "数据库恢复失败。";
inline constexpr const char* kDatabaseNotOpen = "数据库未打开";

// Online copy of the live database into `targetPath` (created owner-only, integrity-checked). Refuses (400)
// an empty path, the live database with its journal files and the two configuration files; a copy that
// fails (500; 503 while the database is not open) removes the file it created.
core::Status BackupDatabaseTo(const std::string& targetPath);

// Replaces the live data with a database file of this system, keeping the live token signing key. Refusals:
// 400 empty path, 404 source missing or unreadable, 400 damaged or foreign, 409 newer schema; 500 when the
// copy failed, 503 while the database is not open. On every refusal and failure the live data is unchanged.
core::Status RestoreDatabaseFrom(const std::string& sourcePath);

// "<installation root>/backups/database".
std::string backupFolder();

// "zazidarore-db-<kind>-" + local date YYYYMMDD + "-" + tick + ".sqlite".
std::string backupFileName(const std::string& kind, std::time_t localDateOf, std::int64_t tick);
// Milliseconds since the epoch at `nowMillis`, raised where needed so that no two calls in this process
// return the same value: two backups within one millisecond still get different names.
std::int64_t nextBackupTick(std::int64_t nowMillis);

// Creates the backup folder and takes a manual backup into it: 201 {"fileName","fullPath","sizeBytes"}, or
// 500 "创建数据库备份失败".
core::Outcome CreateManualBackup();

struct BackupFile {
  std::string fileName;
  std::string fullPath;
  std::int64_t sizeBytes = 0;
};
// The ".sqlite" files of the backup folder, newest last write first, at most `limit`.
std::vector<BackupFile> recentBackups(std::size_t limit = 10);

// POST /api/ops/backups
http::HttpResponse postBackup(const http::RequestContext& ctx);

}  // namespace ops
