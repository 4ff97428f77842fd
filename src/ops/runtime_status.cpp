#include "ops/runtime_status.h"

#include "assets/counts.h"
#include "audit/counts.h"
#include "campaigns/counts.h"
#include "collection/compaction.h"
#include "collection/counts.h"
#include "directory/counts.h"
#include "packages/counts.h"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/build_info.h"
#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "http/envelope.h"
#include "http/password.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/time.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace ops {
namespace {

// The mutex and the record are function-local statics, so they are built on first use whatever the
// static initialisation order across files is. Every reader and writer of status() locks this
// mutex first.
std::mutex& statusMutex() {
  static std::mutex m;
  return m;
}
// status() takes no lock itself; callers must already hold statusMutex().
RuntimeStatus& status() {
  static RuntimeStatus s;
  return s;
}

// Published means the collector file under the installation root is a regular file larger than
// 100000 bytes. A failed stat, a directory or a smaller file all give false.
bool collectorFilePublished() {
  struct stat info {};
  const std::string path = core::rootFile("collector/dodav.exe");
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 100000;
}

// Every field starts at zero or its default, so a closed database yields an all-zero snapshot
// rather than an error.
struct Counts {
  directory::DirectoryCounts directory;
  assets::AssetCounts assets;
  campaigns::CampaignCounts campaigns;
  collection::CollectionCounts collection;
  audit::AuditCounts audit;
  packages::PackageCounts runtimePackages;
  std::int64_t migrations = 0;
};

// All seven counts come from one withDb call. When the database is not open, the lambda returns at
// once and the defaults stay in c.
Counts readCounts() {
  Counts c;
  storage::withDb([&](storage::Db& db) {
    if (!db.isOpen()) return;
    c.directory = directory::countDirectory(db);
    c.assets = assets::countAssets(db);
    c.campaigns = campaigns::countCampaigns(db);
    c.collection = collection::countCollection(db);
    c.audit = audit::countAudit(db);
    c.runtimePackages = packages::countPackages(db);
    c.migrations = storage::migrationCount(db);
  });
  return c;
}

}  // namespace

// A missing file, unparsable text (parse runs with exceptions off and yields a discarded value), a
// non-object document or an absent key all give the literal null. Otherwise the value is dumped
// compactly with invalid UTF-8 replaced, so a string or a number passes through as ready JSON
// text.
std::string buildCreatedAtJson() {
  const auto text = platform::readFile(core::rootFile("build-metadata.json"));
  if (!text) return "null";
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("buildCreatedAt")) return "null";
  return doc["buildCreatedAt"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RefreshRuntimeStatus(const core::NativeIniSettings& settings) {
  const std::string ip = platform::primaryIPv4();
  const bool connected = storage::withDb([](storage::Db& db) { return db.isOpen(); });
  const bool published = collectorFilePublished();
  std::lock_guard lock(statusMutex());
  RuntimeStatus& s = status();
  s.serverIp = ip;
  s.webPort = settings.webPort;
  s.traySocketPort = settings.traySocketPort;
  s.databaseConnected = connected;
  s.collectorPublished = published;
  s.databasePath = settings.databasePath;
  s.logPath = settings.logPath;
  const std::string base = "http://" + ip + ":" + std::to_string(settings.webPort);
  s.adminUrl = base + "/";
  s.downloadUrl = base + "/release/collector-package.exe";
}

// Returns a copy made under the lock, so callers read a consistent record without holding the
// mutex.
RuntimeStatus runtimeStatus() {
  std::lock_guard lock(statusMutex());
  return status();
}

void setWebListening(bool listening) {
  std::lock_guard lock(statusMutex());
  status().webListening = listening;
}

// Only the latest conflict is kept: a later call overwrites both the time and the message.
void recordPortConflict(const std::string& message) {
  std::lock_guard lock(statusMutex());
  status().lastConflictAt = platform::utcNowIso();
  status().lastConflictMessage = message;
}

// Addresses, ports and flags come from the copied record, so they reflect the last refresh; only
// database writability is probed at this moment.
std::string BuildHealthJson() {
  const RuntimeStatus s = runtimeStatus();
  const Counts c = readCounts();
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const std::string base = "http://" + s.serverIp + ":" + std::to_string(s.webPort);

  core::JsonWriter w;
  w.beginObject();
  // Degraded too while the database cannot be written (full disk, read-only file, held by another program).
  w.field("status", s.webListening && s.databaseConnected && storage::databaseWritable() ? "ok" : "degraded");
  w.field("version", core::productVersion());
  w.field("templateVersion", config.templateVersion);
  w.field("buildId", core::buildId());
  // raw() is used because buildCreatedAtJson already returns JSON text, either null or the dumped
  // value.
  w.key("buildCreatedAt").raw(buildCreatedAtJson());
  w.field("webService", s.webListening);
  w.field("database", s.databaseConnected);
  w.field("collectorPublication", s.collectorPublished);
  w.field("realIp", s.serverIp);
  w.field("port", static_cast<std::int64_t>(s.webPort));
  w.field("adminUrl", s.adminUrl);
  w.field("releasePathHint", base + "/release");
  w.field("downloadUrl", s.downloadUrl);
  w.field("databasePath", s.databasePath);
  w.field("logPath", s.logPath);
  w.field("companyCount", c.directory.companies);
  w.field("departmentCount", c.directory.departments);
  w.field("personCount", c.directory.people);
  w.field("assetCount", c.assets.assets);
  w.field("activeAssetCount", c.assets.activeAssets);
  w.field("exceptionAssetCount", c.assets.exceptionAssets);
  w.field("collectionSnapshotCount", c.collection.snapshots);
  w.field("collectionBatchCount", c.campaigns.batches);
  w.field("activeCollectionBatchCount", c.campaigns.activeBatches);
  w.field("runtimePackageCount", c.runtimePackages.packages);
  w.field("activeRuntimePackageCount", c.runtimePackages.activePackages);
  w.field("assetDomainRecordCount", c.assets.domainRecords);
  w.field("activeAssetDomainRecordCount", c.assets.activeDomainRecords);
  w.field("assetDomainEventCount", c.assets.domainEvents);
  w.field("collectorErrorCount", c.collection.collectorErrors);
  w.field("runtimeSyncFailureCount", c.runtimePackages.syncFailures);
  w.field("auditLogCount", c.audit.auditLogs);
  w.field("schemaVersion", storage::kSchemaVersion);
  w.field("schemaMigrationCount", c.migrations);
  // The compaction module supplies this block as finished JSON text.
  w.key("storage").raw(collection::storageFiguresJson(collection::storageFigures()));
  // businessStatus repeats the flat counts above, grouped by area; both places read the same
  // Counts fields.
  w.key("businessStatus").beginObject();
  w.key("organizations").beginObject();
  w.field("companies", c.directory.companies)
      .field("departments", c.directory.departments)
      .field("people", c.directory.people);
  w.endObject();
  w.key("assets").beginObject();
  w.field("total", c.assets.assets)
      .field("active", c.assets.activeAssets)
      .field("exception", c.assets.exceptionAssets);
  w.endObject();
  w.key("collection").beginObject();
  w.field("batches", c.campaigns.batches)
      .field("activeBatches", c.campaigns.activeBatches)
      .field("snapshots", c.collection.snapshots);
  w.endObject();
  w.key("runtime").beginObject();
  w.field("packages", c.runtimePackages.packages).field("activePackages", c.runtimePackages.activePackages);
  w.endObject();
  w.key("assetDomains").beginObject();
  w.field("records", c.assets.domainRecords)
      .field("activeRecords", c.assets.activeDomainRecords)
      .field("events", c.assets.domainEvents);
  w.endObject();
  w.key("observability").beginObject();
  w.field("collectorErrors", c.collection.collectorErrors)
      .field("runtimeSyncFailures", c.runtimePackages.syncFailures)
      .field("auditLogs", c.audit.auditLogs);
  w.endObject();
  w.endObject();
  // The third endObject closes the root object; businessStatus and its six groups were closed just
  // before.
  w.endObject();
  // The success envelope is added by concatenation around the writer's text, so the object itself
  // holds only the data.
  return "{\"success\":true,\"data\":" + w.take() + "}";
}

namespace {
// Whether the stored administrator password is the built-in one, in either stored form. A hash costs a key
// derivation, so the answer is kept for the stored text it was computed from.
bool adminPasswordIsDefault(const std::string& stored) {
  // One cache entry is shared by all threads. The mutex stays held during verification, so
  // concurrent calls are serialised. Example: two calls with stored text H derive a key once;
  // after the password changes, the new text misses and replaces the entry.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, bool>> last;
  std::lock_guard lock(mutex);
  if (last && last->first == stored) return last->second;
  bool isDefault = false;
  try {
    isDefault = http::verifyPassword(stored, core::kDefaultAdminPassword);
  } catch (const std::runtime_error&) {
    isDefault = false;  // a damaged hash is not the built-in password
  }
  // emplace replaces the previous entry, so only the last stored text is remembered.
  last.emplace(stored, isDefault);
  return isDefault;
}
}  // namespace

// The file-existence checks run now, while ports, addresses and flags come from the last refresh.
std::string BuildSelfCheckJson() {
  const RuntimeStatus s = runtimeStatus();
  const std::string base = "http://" + s.serverIp + ":" + std::to_string(s.webPort);
  core::JsonWriter w;
  w.beginObject();
  w.field("serverIp", s.serverIp);
  w.field("listenPort", static_cast<std::int64_t>(s.webPort));
  w.field("traySocketPort", static_cast<std::int64_t>(s.traySocketPort));
  w.field("webListening", s.webListening);
  w.field("databaseConnected", s.databaseConnected);
  // An empty path gives false without asking the file system.
  w.field("databaseFileExists", !s.databasePath.empty() && platform::fileExists(s.databasePath));
  w.field("configFileExists", platform::fileExists(core::rootFile(core::kConfigFileName)));
  w.field("collectorPublished", s.collectorPublished);
  // The parent directory of the log file is checked, not the log file itself.
  w.field("logDirectoryExists", !s.logPath.empty() && platform::fileExists(platform::parentPath(s.logPath)));
  // A fixed value; the firewall is not probed.
  w.field("firewall", "installer-rule-required");
  w.field("adminUrl", s.adminUrl);
  w.field("employeeDownloadUrl", base + "/release");
  // The configuration is loaded on each call, and the cache above turns a repeated stored text
  // into a lookup.
  w.field("adminPasswordIsDefault", adminPasswordIsDefault(core::loadRuntimeConfig().adminPassword));
  w.endObject();
  return "{\"success\":true,\"data\":" + w.take() + "}";
}

namespace {
// The body already carries the envelope, so only the body is set and the other response fields
// keep their defaults.
http::HttpResponse rawReply(std::string body) {
  http::HttpResponse response;
  response.body = std::move(body);
  return response;
}
}  // namespace

http::HttpResponse getHealth(const http::RequestContext&) {
  return rawReply(BuildHealthJson());
}

http::HttpResponse getSelfCheck(const http::RequestContext&) {
  return rawReply(BuildSelfCheckJson());
}

// Same body as getHealth, but the record is refreshed from the current settings first, so a
// changed port or address shows at once.
http::HttpResponse getRuntimeUrls(const http::RequestContext&) {
  RefreshRuntimeStatus(core::currentNativeIniSettings());
  return rawReply(BuildHealthJson());
}

}  // namespace ops
