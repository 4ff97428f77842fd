/*
 * Builds the JSON blocks for the machine baseline, the running process, the two ports and the
 * version document. Each function uses its own JsonWriter and returns text: the first three return
 * bare objects for embedding, and BuildVersionJson adds the success envelope. Port status reads a
 * copy of the shared runtime status, and process info counts recent starts from installation
 * events in the database.
 */
#include "ops/status_blocks.h"

#include <cstdint>

#include "core/build_info.h"
#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/state.h"
#include "ops/runtime_status.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/time.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace ops {
namespace {

// The service-hosted flag is checked first, so a service reports "service" whether or not it runs
// elevated.
std::string privilegeMode() {
  if (core::serviceHostedFlag().load()) return "service";
  return platform::runningElevated() ? "elevated-user" : "standard-user";
}

// Starts of the runtime recorded within the last day, from the installation events.
std::int64_t restartsLastDay() {
  // A closed database counts 0. created_at is compared as text with SQLite's datetime('now','-1
  // day'), and starts are matched by substring in the payload, so only the exact
  // "type":"service-start" or "type":"standalone-start" spelling with no spaces counts.
  return storage::withDb([](storage::Db& db) -> std::int64_t {
    if (!db.isOpen()) return 0;
    return storage::countRows(
        db,
        "SELECT COUNT(*) FROM installation_events WHERE created_at >= datetime('now','-1 "
        "day') AND (payload_json LIKE '%\"type\":\"service-start\"%' OR payload_json LIKE "
        "'%\"type\":\"standalone-start\"%')");
  });
}

// Ports 0 or above 65535 are not looked up and report as free. A port held by this process itself
// reports occupiedByOtherProcess false but still lists its pid and path. Example: port 8080 owned
// by pid 1234 while we are 1234 gives false and ownerPid 1234.
void writePort(core::JsonWriter& w, std::uint32_t port) {
  const std::int64_t self = platform::currentProcessId();
  const auto owner = port > 0 && port <= 65535
                         ? platform::findListeningPortOwner(static_cast<std::uint16_t>(port))
                         : std::nullopt;
  w.beginObject();
  w.field("port", static_cast<std::int64_t>(port));
  w.field("occupiedByOtherProcess", owner.has_value() && owner->pid != self);
  w.field("ownerPid", owner ? owner->pid : std::int64_t{0});
  w.field("ownerProcessPath", owner ? owner->processPath : std::string());
  w.endObject();
}

// gitHash is always written as null; the other fields come from the caller.
void writeComponent(core::JsonWriter& w, const char* name, const std::string& version,
                    const std::string& buildId, const std::optional<std::string>& buildTime) {
  w.beginObject();
  w.field("name", name);
  w.field("version", version);
  w.field("buildId", buildId);
  w.field("buildTime", buildTime);
  w.key("gitHash").null();
  w.endObject();
}

}  // namespace

// __DATE__ and __TIME__ are fixed when this file is compiled, so the value is this translation
// unit's compile time.
std::string programBuildTime() {
  return std::string(__DATE__) + " " + __TIME__;
}

std::string BuildSystemBaselineJson() {
  const platform::MemoryInfo memory = platform::memoryInfo();
  const std::string& root = core::installRoot();
  // The disk figures are for the volume that holds the installation root.
  const platform::DiskSpace disk = platform::diskSpace(root);
  core::JsonWriter w;
  w.beginObject();
  w.field("os", platform::operatingSystemDescription());
  w.field("architecture", platform::machineArchitecture());
  w.field("privilegeMode", privilegeMode());
  w.field("totalMemoryBytes", memory.totalBytes);
  w.field("availableMemoryBytes", memory.availableBytes);
  w.field("diskRoot", root);
  w.field("diskTotalBytes", disk.totalBytes);
  w.field("diskFreeBytes", disk.freeBytes);
  w.endObject();
  return w.take();
}

std::string BuildProcessInfoJson() {
  const std::int64_t parent = platform::parentProcessId();
  const auto started = platform::processStartSeconds();
  core::JsonWriter w;
  w.beginObject();
  w.field("pid", platform::currentProcessId());
  w.field("parentPid", parent);
  w.field("parentProcessPath", platform::processExecutablePath(parent));
  w.field("startedAt", started ? platform::utcIso(*started) : std::string());
  // The uptime is now minus the start time. Without a start time, startedAt is empty and uptime 0,
  // and a negative difference after the clock moves back is clamped to 0 on the next line.
  const std::int64_t uptime = started ? static_cast<std::int64_t>(platform::nowSeconds() - *started) : 0;
  w.field("uptimeSeconds", uptime < 0 ? std::int64_t{0} : uptime);
  w.field("restartCountLast24h", restartsLastDay());
  w.endObject();
  return w.take();
}

std::string BuildPortStatusJson() {
  const RuntimeStatus s = runtimeStatus();
  core::JsonWriter w;
  w.beginObject();
  w.key("webPort");
  writePort(w, s.webPort);
  w.key("traySocketPort");
  writePort(w, s.traySocketPort);
  // Both conflict fields stay unset until recordPortConflict has run.
  w.field("lastConflictAt", s.lastConflictAt);
  w.field("lastConflictMessage", s.lastConflictMessage);
  w.endObject();
  return w.take();
}

std::string BuildVersionJson() {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const std::string buildId = core::buildId();
  const std::string buildTime = programBuildTime();
  core::JsonWriter w;
  w.beginObject();
  w.field("schemaVersion", storage::kSchemaVersion);
  w.field("buildId", buildId);
  w.key("buildCreatedAt").raw(buildCreatedAtJson());
  w.field("buildTime", buildTime);
  w.key("gitHash").null();
  w.key("components").beginArray();
  // The three service, tray and frontend components all report the template version and the
  // program build time. The collector reports the rules version and no build time.
  writeComponent(w, "zazidarore-native-service", config.templateVersion, buildId, buildTime);
  writeComponent(w, "zazidarore-native-tray", config.templateVersion, buildId, buildTime);
  writeComponent(w, "zazidarore-frontend", config.templateVersion, buildId, buildTime);
  writeComponent(w, "zazidarore-collector", config.collectorRulesVersion, buildId, std::nullopt);
  w.endArray();
  w.endObject();
  return "{\"success\":true,\"data\":" + w.take() + "}";
}

}  // namespace ops
