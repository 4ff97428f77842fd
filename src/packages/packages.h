// Runtime packages and their sync log: the owner of the tables `runtime_packages` and `runtime_sync_logs`.
// Upload, activation (one active package at a time, the replaced one remembered for rollback), rollback, the
// sync against the built-in remote catalogue, and the JSON shapes of packages, sync logs and the catalogue.
// Other features ask through these functions and never read the tables. Functions that take a `Db` run
// under the caller's guard; the others take the database lock themselves (request worker threads) and emit
// telemetry only after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/status.h"
#include "storage/database.h"

namespace packages {

struct RuntimePackage {
  std::int64_t id = 0;
  std::string version;
  std::string storedFileName;
  std::string originalFileName;
  std::int64_t sizeBytes = 0;
  std::string sha256;
  std::string status;
  std::string rolloutChannel;
  std::string rolloutPhase;
  std::optional<std::string> minimumCollectorVersion;
  std::optional<std::int64_t> minimumSchemaVersion;
  std::string compatibilityMatrixJson;
  std::string migrationScriptJson;
  std::optional<std::int64_t> rollbackPackageId;
  std::optional<std::string> note;
  std::string componentsJson;
  std::optional<std::string> activatedAt;
  std::string createdAt;
  std::string updatedAt;

  bool isActive() const { return status == "active"; }
};

struct SyncLog {
  std::int64_t id = 0;
  std::string remoteVersion;
  std::string action;
  std::string status;
  std::optional<std::string> message;
  std::string createdAt;
};

// Under the caller's guard.
std::optional<RuntimePackage> activePackage(storage::Db& db);
// The active package's version; "" when none is active.
std::string activeVersion(storage::Db& db);
std::vector<RuntimePackage> listPackages(storage::Db& db);
std::optional<RuntimePackage> findPackage(storage::Db& db, std::int64_t id);
// The newest first.
std::vector<SyncLog> recentSyncLogs(storage::Db& db, int limit);
// The newest first, those whose status is not "success".
std::vector<SyncLog> recentSyncFailures(storage::Db& db, int limit);

// What an upload stores, already checked and decoded.
struct NewPackage {
  std::string version;
  std::string originalFileName;
  std::string bytes;
  std::optional<std::string> note;
  std::string rolloutChannel = "stable";
  std::string rolloutPhase = "general";
  std::optional<std::string> minimumCollectorVersion;
  std::optional<std::int64_t> minimumSchemaVersion;
  std::string compatibilityMatrixJson = "[]";
  std::string migrationScriptJson = "{}";
};

// "[{"name":...,"kind":"archive","sha256":...,"sizeBytes":...}]"
std::string componentsJson(const std::string& fileName, const std::string& sha256Hex, std::int64_t sizeBytes);

// Whether a package with exactly this version exists (takes the lock).
bool versionExists(const std::string& version);
// Stores the archive file and inserts the inactive row; the stored row read back (nullopt only when it cannot
// be read). 409 "该 runtime 版本已存在" when the version is taken by then, 409 with the database message (or
// "上传 runtime 包失败") when the file or the row cannot be written; the file is removed again on every
// refusal.
core::Result<std::optional<RuntimePackage>> uploadPackage(const NewPackage& input);

// Makes the package the only active one and records the one it replaced as its rollback package. 404
// "runtime 包不存在"; 409 when it requires a newer schema than this server's; 409 with the database message
// (or "激活 runtime 包失败") when the transaction fails. The package as read again after the change.
core::Result<std::optional<RuntimePackage>> activatePackage(std::int64_t id);
// Activates an older package by id and records the rollback in the sync log once it is active.
core::Result<std::optional<RuntimePackage>> rollbackToPackage(std::int64_t id);

// Inserts one sync log row; a status other than "success" also queues a telemetry event. Takes the lock.
void recordRuntimeSyncLog(const std::string& remoteVersion, const std::string& action,
                          const std::string& status, const std::optional<std::string>& message);

struct CatalogEntry {
  const char* remoteId;
  const char* version;
  const char* channel;
  const char* description;
};
// The built-in remote catalogue, in order.
const std::vector<CatalogEntry>& remoteCatalog();
inline constexpr const char* kDefaultCompatibilityMatrix =
    R"([{"osFamily":"windows7","bitness":"x86","support":"planned"},)"
    R"({"osFamily":"windows7","bitness":"x64","support":"planned"},)"
    R"({"osFamily":"windows10","bitness":"x86","support":"supported"},)"
    R"({"osFamily":"windows10","bitness":"x64","support":"supported"},)"
    R"({"osFamily":"windows11","bitness":"x64","support":"supported"}])";

struct SyncResult {
  int created = 0;
  int skipped = 0;
};
// Compares the catalogue with the local versions and logs one entry per catalogue version. Nothing is
// downloaded and no package row is created.
SyncResult syncCatalog();

// JSON shapes; `baseUrl` is the configured public base URL.
void writePackageJson(core::JsonWriter& w, const RuntimePackage& p, const std::string& baseUrl);
void writeSyncLogJson(core::JsonWriter& w, const SyncLog& log);
// The catalogue entries with their status against the local versions.
void writeCatalogJson(core::JsonWriter& w, const std::vector<RuntimePackage>& local);

std::string downloadUrl(const std::string& baseUrl, std::int64_t id);
std::string manifestUrl(const std::string& baseUrl);

}  // namespace packages
