/*
 * Stores lifecycle events as JSON rows and forwards warnings, errors and the failure types to a
 * telemetry callback. The callback lives in a function-local static behind its own mutex.
 * recordInstallationEvent copies it under that lock and calls the copy after releasing it, so a
 * slow sink never holds up setInstallationTelemetrySink.
 */
#include "core/installation_events.h"

#include <unistd.h>

#include <mutex>

#include "core/json.h"
#include "core/state.h"
#include "storage/database.h"

namespace core {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
TelemetrySink& sinkStorage() {
  static TelemetrySink sink;
  return sink;
}

}  // namespace

std::string renderInstallationEventPayload(const InstallationEvent& event) {
  core::JsonWriter w;
  w.beginObject();
  w.field("type", event.type);
  w.field("level", event.level);
  w.field("message", event.message);
  w.field("serviceHosted", serviceHostedFlag().load());
  w.field("pid", static_cast<std::int64_t>(::getpid()));
  w.field("shutdownReason", runtimeState());
  // Optional fields appear only when set, after the fixed ones.
  if (event.detail) w.field("detail", *event.detail);
  if (event.port) w.field("port", *event.port);
  if (event.ownerPid) w.field("ownerPid", *event.ownerPid);
  if (event.ownerProcessPath) w.field("ownerProcessPath", *event.ownerProcessPath);
  w.endObject();
  return w.take();
}

void recordInstallationEvent(const InstallationEvent& event) {
  const std::string payload = renderInstallationEventPayload(event);
  const bool stored = storage::withDb([&](storage::Db& db) {
    if (!db.isOpen()) return false;
    auto insert = db.prepare(
        "INSERT INTO installation_events (payload_json, created_at) VALUES (?, CURRENT_TIMESTAMP)");
    insert.bind(1, payload);
    return insert.run();
  });
  // Telemetry only follows a stored row: with the database closed or the insert failing, nothing
  // is forwarded.
  if (!stored) return;

  const bool failure = event.type == "port-conflict" || event.type == "startup-failed";
  // "port-conflict" and "startup-failed" go out even at level "info" and are reported with outcome
  // "error". A "warn" event of another type gets outcome "warning".
  if (event.level != "warn" && event.level != "error" && !failure) return;
  TelemetrySink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkStorage();
  }
  if (!sink) return;
  const std::string outcome = event.level == "error" || failure ? "error" : "warning";
  core::JsonWriter w;
  w.beginObject();
  w.field("telemetryDomain", "observability");
  w.field("eventType", "service-error");
  w.field("serviceName", "ZazidAroreNativeCoreService");
  w.field("serviceArea", "runtime");
  w.field("severity", event.level.empty() ? std::string("info") : event.level);
  w.field("outcome", outcome);
  w.field("message", event.message);
  w.field("route", event.type);
  // The stored payload is embedded unchanged, so telemetry carries the same fields as the row.
  w.key("properties").raw(payload);
  w.endObject();
  sink(w.str());
}

void setInstallationTelemetrySink(TelemetrySink sink) {
  std::lock_guard lock(sinkMutex());
  sinkStorage() = std::move(sink);
}

}  // namespace core
