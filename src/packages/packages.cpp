/*
 * Keeps the runtime package registry and its sync log in the database and renders their rows as
 * the JSON the routes send. An upload writes the archive file, hashes it, then inserts an inactive
 * row under one guard, and removes the file again when the row is refused. Activation switches the
 * active row in one immediate transaction and stores the replaced row's id as the rollback target.
 * Rollback is activation plus a log entry, and the catalogue sync only compares the built-in
 * catalogue with local versions and logs each entry.
 */
#include "packages/packages.h"

#include <set>

#include "audit/telemetry.h"
#include "core/checked_write.h"
#include "packages/package_store.h"
#include "platform/crypto.h"
#include "storage/schema.h"

namespace packages {
namespace {

// Refusal texts: kNotFound for an unknown id, kVersionTaken for a duplicate version, and
// kUploadFailed and kActivateFailed passed along with database failures of upload and activation.
constexpr const char* kNotFound = "runtime 包不存在";
constexpr const char* kVersionTaken = "该 runtime 版本已存在";
constexpr const char* kUploadFailed = "上传 runtime 包失败";
constexpr const char* kActivateFailed = "激活 runtime 包失败";
constexpr const char* kSchemaTooOld = "当前后端 schema 版本低于该 runtime 包要求，不能激活";

// Shared by every package query; its column order is the index order readPackage reads (0 is id,
// 18 is updated_at), and the trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr const char* kPackageColumns =
    "SELECT id, version, stored_file_name, original_file_name, size_bytes, sha256, status, rollout_channel, "
    "rollout_phase, minimum_collector_version, minimum_schema_version, compatibility_matrix_json, "
    "migration_script_json, rollback_package_id, note, components_json, activated_at, created_at, updated_at "
    "FROM runtime_packages ";

// Reads the current row of a kPackageColumns query by position, so adding or moving a column needs
// the same change in both places.
RuntimePackage readPackage(const storage::Statement& q) {
  RuntimePackage p;
  p.id = q.int64(0);
  p.version = q.text(1);
  p.storedFileName = q.text(2);
  p.originalFileName = q.text(3);
  p.sizeBytes = q.int64(4);
  p.sha256 = q.text(5);
  p.status = q.text(6);
  p.rolloutChannel = q.text(7);
  p.rolloutPhase = q.text(8);
  p.minimumCollectorVersion = q.optionalText(9);
  p.minimumSchemaVersion = q.optionalInt64(10);
  p.compatibilityMatrixJson = q.text(11);
  p.migrationScriptJson = q.text(12);
  p.rollbackPackageId = q.optionalInt64(13);
  p.note = q.optionalText(14);
  p.componentsJson = q.text(15);
  p.activatedAt = q.optionalText(16);
  p.createdAt = q.text(17);
  p.updatedAt = q.text(18);
  return p;
}

// `where`: a fixed filter of this unit, never request text.
std::vector<SyncLog> readSyncLogs(storage::Db& db, std::string_view where, int limit) {
  // The filter is pasted straight in front of ORDER BY, so a non-empty one must end with a space,
  // as the failures filter does; an empty one reads every log.
  auto q =
      db.prepare("SELECT id, remote_version, action, status, message, created_at FROM runtime_sync_logs " +
                 std::string(where) + "ORDER BY id DESC LIMIT ?");
  q.bind(1, limit);
  std::vector<SyncLog> logs;
  while (q.next()) {
    logs.push_back({q.int64(0), q.text(1), q.text(2), q.text(3), q.optionalText(4), q.text(5)});
  }
  return logs;
}

void emitSyncTelemetry(const std::string& remoteVersion, const std::string& action, const std::string& status,
                       const std::optional<std::string>& message) {
  // Only non-success statuses reach this point, so "error" and "failed" are reported as errors and
  // anything else, such as "skipped" from the catalogue sync, as a warning.
  const bool error = status == "error" || status == "failed";
  core::JsonWriter w;
  w.beginObject()
      .field("telemetryDomain", "observability")
      .field("eventType", "background-task")
      .field("serviceName", "ZazidAroreNativeCoreService")
      .field("serviceArea", "runtime-sync")
      .field("severity", error ? "error" : "warn")
      .field("outcome", error ? "error" : "warning")
      .field("message", message)
      .field("route", action)
      .key("properties")
      .beginObject();
  w.key("remoteVersion");
  if (remoteVersion.empty()) {
    w.null();
  } else {
    w.value(remoteVersion);
  }
  w.field("status", status).endObject().endObject();
  audit::EmitTelemetryEvent(w.take());
}

// The row is always inserted as 'inactive', with no activation time and no rollback target. Its
// size comes from the decoded bytes, and its components JSON from the original file name, the hash
// and that size. On failure, `error` holds the database message.
bool insertPackageRow(storage::Db& db, const NewPackage& in, const std::string& storedName,
                      const std::string& sha256Hex, std::string& error) {
  const auto size = static_cast<std::int64_t>(in.bytes.size());
  auto q = db.prepare(
      "INSERT INTO runtime_packages (version, stored_file_name, original_file_name, size_bytes, sha256, "
      "status, "
      "rollout_channel, rollout_phase, minimum_collector_version, minimum_schema_version, "
      "compatibility_matrix_json, migration_script_json, note, components_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 'inactive', ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  q.bind(1, in.version).bind(2, storedName).bind(3, in.originalFileName).bind(4, size).bind(5, sha256Hex);
  q.bind(6, in.rolloutChannel).bind(7, in.rolloutPhase).bindOptional(8, in.minimumCollectorVersion);
  q.bindOptional(9, in.minimumSchemaVersion).bind(10, in.compatibilityMatrixJson);
  q.bind(11, in.migrationScriptJson).bindOptional(12, in.note);
  q.bind(13, componentsJson(in.originalFileName, sha256Hex, size));
  return q.run(&error);
}

bool versionExists(storage::Db& db, const std::string& version) {
  auto q = db.prepare("SELECT 1 FROM runtime_packages WHERE version = ? LIMIT 1");
  q.bind(1, version);
  return q.next();
}

}  // namespace

std::optional<RuntimePackage> activePackage(storage::Db& db) {
  // If more than one row is marked active, the latest activation wins; a row without an activation
  // time is ranked by its creation time, and equal times by the higher id.
  auto q =
      db.prepare(std::string(kPackageColumns) +
                 "WHERE status = 'active' ORDER BY COALESCE(activated_at, created_at) DESC, id DESC LIMIT 1");
  if (!q.next()) return std::nullopt;
  return readPackage(q);
}

std::string activeVersion(storage::Db& db) {
  auto active = activePackage(db);
  return active ? active->version : std::string();
}

std::vector<RuntimePackage> listPackages(storage::Db& db) {
  auto q = db.prepare(std::string(kPackageColumns) +
                      "ORDER BY CASE WHEN status = 'active' THEN 0 ELSE 1 END, created_at DESC, id DESC");
  std::vector<RuntimePackage> list;
  while (q.next()) list.push_back(readPackage(q));
  return list;
}

std::optional<RuntimePackage> findPackage(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kPackageColumns) + "WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readPackage(q);
}

std::vector<SyncLog> recentSyncLogs(storage::Db& db, int limit) {
  return readSyncLogs(db, "", limit);
}

std::vector<SyncLog> recentSyncFailures(storage::Db& db, int limit) {
  return readSyncLogs(db, "WHERE status != 'success' ", limit);
}

// Always a one-element array that describes the archive itself, for example one object with kind
// "archive" and sizeBytes 1024.
std::string componentsJson(const std::string& fileName, const std::string& sha256Hex,
                           std::int64_t sizeBytes) {
  core::JsonWriter w;
  w.beginArray().beginObject();
  w.field("name", fileName).field("kind", "archive").field("sha256", sha256Hex).field("sizeBytes", sizeBytes);
  w.endObject().endArray();
  return w.take();
}

// Holds the lock only for this query, so the answer can be out of date when the caller acts on it;
// uploadPackage checks again under its own guard.
bool versionExists(const std::string& version) {
  return storage::withDb([&](storage::Db& db) { return versionExists(db, version); });
}

core::Result<std::optional<RuntimePackage>> uploadPackage(const NewPackage& input) {
  // Written before any lock is taken, under a name no other upload holds. Two concurrent uploads
  // of one version both get a file, and only the row check decides between them.
  auto stored = storeArchive(input.version, input.bytes);
  if (!stored) return stored.status();
  const std::string sha256Hex = platform::sha256Hex(input.bytes);

  std::optional<RuntimePackage> row;
  // The guard lives only inside this lambda, so the database lock is released before the file is
  // removed or the result is returned.
  const core::Status status = [&] {
    storage::DbGuard guard;
    core::Status written =
        core::checkedWrite(guard.db(), kUploadFailed, [&](storage::Db& db, const core::WriteFailure& failed) {
          // Checked again under the lock: another upload of the version may have finished meanwhile.
          if (versionExists(db, input.version)) return core::Status::refuse(409, kVersionTaken);
          std::string error;
          if (!insertPackageRow(db, input, *stored, sha256Hex, error)) return failed(error);
          return core::Status();
        });
    // Read back under the same guard so lastInsertId still names the row just inserted; row stays
    // nullopt if that read finds nothing.
    if (written.ok()) row = findPackage(guard.db(), guard.db().lastInsertId());
    return written;
  }();
  if (!status.ok()) {
    // Every refusal, including the 409 for a taken version, deletes the file stored above, so no
    // archive is kept without its row.
    removeArchive(*stored);
    return status;
  }
  return row;
}

core::Result<std::optional<RuntimePackage>> activatePackage(std::int64_t id) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  // Checked before the transaction. A package requiring schema 5 on a server at schema 4 gets 409,
  // and a package with no minimum is never refused here.
  const auto package = findPackage(db, id);
  if (!package) return core::Status::refuse(404, kNotFound);
  if (package->minimumSchemaVersion && *package->minimumSchemaVersion > storage::kSchemaVersion) {
    return core::Status::refuse(409, kSchemaTooOld);
  }
  std::string error;
  // Immediate mode takes the write lock at the start, so the previous active row read here is the
  // one that is then switched off.
  const bool committed = storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](storage::Db& tx, std::string& failure) {
        const auto previous = activePackage(tx);
        auto off = tx.prepare(
            "UPDATE runtime_packages SET status = 'inactive', updated_at = CURRENT_TIMESTAMP "
            "WHERE status = 'active'");
        if (!off.run(&failure)) return false;
        auto on = tx.prepare(
            "UPDATE runtime_packages SET status = 'active', activated_at = CURRENT_TIMESTAMP, "
            "rollback_package_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        // Stores NULL as the rollback target when no package was active before.
        on.bindOptional(1, previous ? std::optional<std::int64_t>(previous->id) : std::nullopt).bind(2, id);
        return on.run(&failure);
      },
      &error);
  if (!committed) return core::Status::databaseFailure(409, error, kActivateFailed);
  // Read again after commit so the answer carries the new status, activation time and rollback
  // target.
  return findPackage(db, id);
}

core::Result<std::optional<RuntimePackage>> rollbackToPackage(std::int64_t id) {
  auto activated = activatePackage(id);
  // Logged only once the package is active, so a refused rollback never shows up as done.
  if (activated && *activated) {
    const std::string& version = (*activated)->version;
    recordRuntimeSyncLog(version, "rollback", "success", "已回滚并激活到 " + version);
  }
  return activated;
}

void recordRuntimeSyncLog(const std::string& remoteVersion, const std::string& action,
                          const std::string& status, const std::optional<std::string>& message) {
  // The insert runs under withDb's lock; the telemetry at the end runs after withDb has returned.
  storage::withDb([&](storage::Db& db) {
    auto q = db.prepare(
        "INSERT INTO runtime_sync_logs (remote_version, action, status, message, created_at) "
        "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
    q.bind(1, remoteVersion).bind(2, action).bind(3, status).bindOptional(4, message);
    return q.run();
  });
  if (status != "success") emitSyncTelemetry(remoteVersion, action, status, message);
}

const std::vector<CatalogEntry>& remoteCatalog() {
  // Built once on first use, since local static initialisation is thread-safe, and returned by
  // reference.
  static const std::vector<CatalogEntry> catalog = {
      {"zazidarore-kernel-stable-1.0.0", "1.0.0-local", "stable",
       "本地验证基线版本，可用于当前轻量采集链路。"},
      {"zazidarore-kernel-stable-1.1.0", "1.1.0-commercial", "stable",
       "商业交付候选版本，补充旧系统兼容矩阵和显示器资产化字段。"},
  };
  return catalog;
}

SyncResult syncCatalog() {
  // Local versions are read under one lock, then each entry is logged under its own lock, so a
  // package uploaded in between is not seen by this run.
  std::set<std::string> local;
  storage::withDb([&](storage::Db& db) {
    for (const auto& p : listPackages(db)) local.insert(p.version);
  });
  SyncResult result;
  // Example: with "1.0.0-local" already uploaded, the two entries give skipped = 1 and created =
  // 1. "created" counts log entries only, and each "skipped" entry also emits a warning event.
  for (const CatalogEntry& entry : remoteCatalog()) {
    if (local.count(entry.version) > 0) {
      recordRuntimeSyncLog(entry.version, "sync", "skipped", "本地已存在同版本 runtime 包，跳过同步。");
      ++result.skipped;
    } else {
      recordRuntimeSyncLog(entry.version, "sync", "success",
                           "已同步远端版本元数据，请上传对应 ZIP 包完成激活。");
      ++result.created;
    }
  }
  return result;
}

std::string downloadUrl(const std::string& baseUrl, std::int64_t id) {
  // baseUrl is used as given, so id 7 yields baseUrl followed by
  // "/api/public/runtime/packages/7/download", and a base ending in "/" gives a double slash.
  return baseUrl + "/api/public/runtime/packages/" + std::to_string(id) + "/download";
}

std::string manifestUrl(const std::string& baseUrl) {
  return baseUrl + "/api/public/runtime/manifest";
}

void writePackageJson(core::JsonWriter& w, const RuntimePackage& p, const std::string& baseUrl) {
  w.beginObject();
  w.field("id", p.id);
  w.field("version", p.version);
  w.field("storedFileName", p.storedFileName);
  w.field("originalFileName", p.originalFileName);
  w.field("sizeBytes", p.sizeBytes);
  w.field("sha256", p.sha256);
  // Derived from isActive, so any stored status other than "active" is sent as "inactive".
  w.field("status", p.isActive() ? "active" : "inactive");
  w.field("rolloutChannel", p.rolloutChannel);
  w.field("rolloutPhase", p.rolloutPhase);
  w.field("minimumCollectorVersion", p.minimumCollectorVersion);
  w.field("minimumSchemaVersion", p.minimumSchemaVersion);
  w.key("compatibilityMatrix").rawOrString(p.compatibilityMatrixJson);
  w.key("migrationScript").rawOrString(p.migrationScriptJson);
  w.field("rollbackPackageId", p.rollbackPackageId);
  w.field("note", p.note);
  w.field("activatedAt", p.activatedAt);
  w.field("createdAt", p.createdAt);
  w.field("updatedAt", p.updatedAt);
  w.field("isActive", p.isActive());
  w.key("components").rawOrString(p.componentsJson);
  w.field("downloadUrl", downloadUrl(baseUrl, p.id));
  w.field("manifestUrl", manifestUrl(baseUrl));
  w.endObject();
}

void writeSyncLogJson(core::JsonWriter& w, const SyncLog& log) {
  w.beginObject();
  w.field("id", log.id);
  w.field("remoteVersion", log.remoteVersion);
  w.field("action", log.action);
  w.field("status", log.status);
  w.field("message", log.message);
  w.field("createdAt", log.createdAt);
  w.endObject();
}

void writeCatalogJson(core::JsonWriter& w, const std::vector<RuntimePackage>& local) {
  // Versions found locally are marked "latest" and the rest "available"; every entry carries the
  // built-in default matrix, not any uploaded package's matrix.
  std::set<std::string> versions;
  for (const auto& p : local) versions.insert(p.version);
  w.beginArray();
  for (const CatalogEntry& entry : remoteCatalog()) {
    w.beginObject();
    w.field("remoteId", entry.remoteId);
    w.field("version", entry.version);
    w.field("channel", entry.channel);
    w.field("status", versions.count(entry.version) > 0 ? "latest" : "available");
    w.field("description", entry.description);
    w.key("compatibility").raw(kDefaultCompatibilityMatrix);
    w.endObject();
  }
  w.endArray();
}

}  // namespace packages
