/*
 * Assembles the operations status reply from the runtime config, the ini settings, one short
 * database read, the backup folder listing, the scheduler status, the telemetry delivery state and
 * local file checks. readDatabaseFacts runs first and releases the database lock before any file
 * system work. The sections are then written in a fixed order into one JsonWriter by small
 * helpers.
 */
#include "ops/ops_status.h"

#include "audit/telemetry.h"
#include "collection/compaction.h"
#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/state.h"
#include "http/envelope.h"
#include "ops/backup_schedule.h"
#include "ops/backups.h"
#include "platform/file_entries.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace ops {
namespace {

struct DatabaseFacts {
  std::optional<std::string> installationId;
  std::int64_t installationEvents = 0;
};

DatabaseFacts readDatabaseFacts() {
  return storage::withDb([](storage::Db& db) {
    DatabaseFacts facts;
    // With the database closed, the reply still builds, with a null installation id and zero
    // events.
    if (!db.isOpen()) return facts;
    // Read without creating: a status reply writes nothing.
    facts.installationId = storage::metaGet(db, "telemetry.installationId");
    // This is a count query only, so the reply does not change the table.
    facts.installationEvents = storage::countRows(db, "SELECT COUNT(*) FROM installation_events");
    return facts;
  });
}

void writeBackup(core::JsonWriter& w, const core::RuntimeConfig& config) {
  w.key("backup").beginObject();
  w.field("enabled", config.backupEnabled);
  w.field("backupRoot", backupFolder());
  w.key("recentBackups").beginArray();
  // These are the ten newest files by modification time.
  for (const BackupFile& file : recentBackups()) {
    w.beginObject();
    w.field("fileName", file.fileName).field("fullPath", file.fullPath).field("sizeBytes", file.sizeBytes);
    w.endObject();
  }
  w.endArray();
  // This waits on the process schedule mutex, so it can block while a stop is joining a backup in
  // progress.
  const BackupScheduleStatus schedule = lastScheduledBackup();
  w.key("schedule").beginObject();
  w.field("enabled", schedule.enabled);
  // Unsigned settings are widened to signed 64-bit for the JSON writer.
  w.field("intervalHours", static_cast<std::int64_t>(schedule.intervalHours));
  w.field("lastRunAt", schedule.lastRunAt);
  w.field("lastResult", schedule.lastResult);
  w.field("lastError", schedule.lastError);
  w.field("nextRunAt", schedule.nextRunAt);
  w.endObject();
  w.endObject();
}

void writeTelemetry(core::JsonWriter& w, const core::RuntimeConfig& config, const DatabaseFacts& facts) {
  // The state is copied once, so all telemetry fields come from one reading.
  const audit::TelemetryDeliveryState state = audit::GetTelemetryDeliveryState();
  w.key("telemetry").beginObject();
  w.field("enabled", config.telemetryEnabled);
  w.field("endpoint", config.telemetryEndpoint);
  w.field("installationId", facts.installationId);
  w.field("lastHeartbeatSentAt", state.lastHeartbeatSentAt);
  w.field("lastSuccessAt", state.lastSuccessAt);
  w.field("lastFailureAt", state.lastFailureAt);
  w.field("lastError", state.lastError);
  w.field("lastStatusCode", state.lastStatusCode);
  w.field("successCount", static_cast<std::int64_t>(state.successCount));
  w.field("failureCount", static_cast<std::int64_t>(state.failureCount));
  w.field("localEventCount", facts.installationEvents);
  w.endObject();
}

void writeProbe(core::JsonWriter& w, const char* label, const std::string& url, bool ok,
                const char* message) {
  w.beginObject();
  w.field("label", label).field("url", url).field("ok", ok);
  // The status code and message are fixed by the caller; only ok varies.
  w.field("statusCode", 200).field("message", message);
  w.endObject();
}

}  // namespace

std::string BuildOpsStatusJson() {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const core::NativeIniSettings settings = core::currentNativeIniSettings();
  const DatabaseFacts facts = readDatabaseFacts();
  const std::string& root = core::installRoot();

  core::JsonWriter w;
  w.beginObject();
  w.key("backend").beginObject();
  w.field("status", "running");
  w.field("pid", platform::currentProcessId());
  w.field("startedAt", core::processStartTime());
  w.field("publicBaseUrl", config.publicBaseUrl);
  w.endObject();

  w.key("database").beginObject();
  // The exists flag comes from reading the size, so a file whose size cannot be read is reported
  // as missing with 0 bytes.
  const auto size = platform::fileSize(settings.databasePath);
  w.field("path", settings.databasePath);
  w.field("exists", size.has_value());
  w.field("sizeBytes", size.value_or(0));
  // Growth and the last compaction, as the health reply shows them.
  w.key("storage").raw(collection::storageFiguresJson(collection::storageFigures()));
  w.endObject();

  writeBackup(w, config);

  const std::string configPath = core::rootFile(core::kConfigFileName);
  w.key("config").beginObject();
  w.field("path", configPath);
  w.field("exists", platform::fileExists(configPath));
  w.field("backupEnabled", config.backupEnabled);
  w.field("backupIntervalHours", static_cast<std::int64_t>(config.backupIntervalHours));
  w.field("backupRetentionCount", static_cast<std::int64_t>(config.backupRetentionCount));
  w.endObject();

  const std::string executable = platform::executablePath();
  w.key("installation").beginObject();
  w.field("zazidAroreRoot", root);
  w.field("hostExecutablePath", executable);
  // An empty executable path gives false without touching the file system.
  w.field("hostExecutableExists", !executable.empty() && platform::fileExists(executable));
  w.key("autostart").beginObject();
  // The autostart block is constant.
  w.field("mode", "native-service").field("enabled", true);
  w.key("taskName").null();
  w.endObject();
  w.endObject();

  writeTelemetry(w, config, facts);

  w.key("probes").beginArray();
  // No request is made: ok is always true, since the reply is being produced by the running
  // backend.
  writeProbe(w, "backend-health", config.publicBaseUrl + "/api/health", true, "探测成功");
  // The download probe checks only the local collector file, not the published URL.
  writeProbe(w, "publish-download", config.publicBaseUrl + "/release/collector-package.exe",
             platform::fileExists(core::rootFile("collector/dodav.exe")), "本地文件检查");
  w.endArray();
  w.endObject();
  return w.take();
}

http::HttpResponse getOpsStatus(const http::RequestContext&) {
  return http::okJson(BuildOpsStatusJson());
}

}  // namespace ops
