/*
 * Wraps the storage backup and restore calls for the console: each runs inside `storage::withDb`,
 * a failure is logged with the storage error and returned as a 500 refusal carrying that text, and
 * success returns the default status.
 */
#include "console/database_copy.h"

#include "core/log.h"
#include "storage/database.h"

namespace console {

core::Status backupDatabase(const std::string& targetPath) {
  std::string error;
  const bool ok =
      storage::withDb([&](storage::Db& db) { return storage::backupInto(db, targetPath, &error); });
  if (ok) return {};
  core::appendLog("Console database backup failed: " + error);
  return core::Status::refuse(500, error);
}

core::Status restoreDatabase(const std::string& sourcePath) {
  std::string error;
  const bool ok =
      storage::withDb([&](storage::Db& db) { return storage::restoreFrom(db, sourcePath, &error); });
  if (ok) return {};
  core::appendLog("Console database restore failed: " + error);
  return core::Status::refuse(500, error);
}

}  // namespace console
