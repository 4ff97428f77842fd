/*
 * Registers the features with the runtime: the HTTP listener, the status refresh and summary, the
 * start-up steps that fill missing data, the telemetry sender's start and stop, and the
 * installation telemetry sink. runRuntime reads these hooks when it starts and from its threads.
 */
#include "host/wiring.h"

#include <chrono>

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "collection/config_changes.h"
#include "collection/ingestion.h"
#include "host/installation_events.h"
#include "host/runtime.h"
#include "http/dispatcher.h"
#include "http/server.h"
#include "ops/runtime_status.h"
#include "storage/schema.h"

namespace host {

void wireFeatures() {
  RuntimeHooks hooks;
  hooks.httpListener = [](NativeIniSettings settings) {
    // The listener reports its listening state and any port conflict back to the runtime status.
    http::runHttpListener(std::move(settings), http::dispatch,
                          {[](bool listening) { ops::setWebListening(listening); },
                           [](const std::string& message) { ops::recordPortConflict(message); }});
  };
  hooks.refreshStatus = [](const NativeIniSettings& settings) { ops::RefreshRuntimeStatus(settings); };
  hooks.statusSummary = [] { return ops::BuildHealthJson(); };
  // Feature services and start-up steps register below.
  storage::setStartupStep(storage::StartupStep::FieldDictionary, collection::fillMissingFieldDictionary);
  storage::setStartupStep(storage::StartupStep::ChangeHistory, collection::fillMissingConfigurationChanges);
  storage::setStartupStep(storage::StartupStep::DisplayAssets, collection::fillMissingDisplayAssets);
  storage::setStartupStep(storage::StartupStep::OrganizationLog, audit::backfillOrganizationLog);
  hooks.startServices.push_back(audit::startTelemetrySender);
  // The telemetry sender is stopped with a three-second limit.
  hooks.stopServices.push_back([] { audit::stopTelemetrySender(std::chrono::seconds(3)); });
  setInstallationTelemetrySink([](const std::string& e) { audit::EmitTelemetryEvent(e); });
  // No tray listener or broadcastStatus is set here. The tray thread therefore only waits for
  // stop, and changed summaries are computed but not sent.
  setRuntimeHooks(std::move(hooks));
}

}  // namespace host
