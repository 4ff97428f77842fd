/*
 * Builds the runtime hooks and hands each feature its entry points, then passes the hooks to the
 * runtime. These cover the HTTP listener with its dispatch and status callbacks, the status
 * refresh and broadcast, and the start-up backfill steps. They also cover the background services,
 * the console's service actions, the directory hooks and the installation telemetry sink.
 * trayListener is left unset here.
 */
#include "app/wiring.h"

#include <chrono>
#include <memory>

#include "app/routes.h"
#include "app/runtime.h"
#include "app/service_ops.h"
#include "assets/holdings.h"
#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "campaigns/batches.h"
#include "collected/layer_derivation.h"
#include "collection/compaction.h"
#include "collection/config_changes.h"
#include "collection/ingestion.h"
#include "collection/snapshot_layers.h"
#include "console/actions.h"
#include "console/tasks.h"
#include "core/config.h"
#include "core/installation_events.h"
#include "core/subscribers.h"
#include "directory/hooks.h"
#include "http/push_streams.h"
#include "http/server.h"
#include "http/signing.h"
#include "http/websocket.h"
#include "ops/backup_schedule.h"
#include "ops/runtime_status.h"
#include "packages/package_store.h"
#include "platform/service_control.h"
#include "storage/schema.h"

namespace app {

namespace {

// Compaction reads the time through this interface; this implementation returns the system clock.
class SystemCompactionClock : public collection::CompactionClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

void wireFeatures() {
  RuntimeHooks hooks;
  // The listener reports its listening state and port conflicts to the runtime status through the
  // two callbacks.
  hooks.httpListener = [](const core::NativeIniSettings& settings) {
    http::runHttpListener(settings, app::dispatch,
                          {[](bool listening) { ops::setWebListening(listening); },
                           [](const std::string& message) { ops::recordPortConflict(message); }},
                          app::screenRequestHead);
  };
  hooks.refreshStatus = [](const core::NativeIniSettings& settings) { ops::RefreshRuntimeStatus(settings); };
  hooks.statusSummary = [] { return ops::BuildHealthJson(); };
  // One summary goes to both channels. The log subscribers get it wrapped as a status message
  // line, and WebSocket clients get the bare summary.
  hooks.broadcastStatus = [](const std::string& summary) {
    core::logSubscribers().broadcast("{\"type\":\"status\",\"payload\":" + summary + "}\n");
    http::broadcastWebSocketText(summary);
  };
  // Feature services and start-up steps register below.
  storage::setStartupStep(storage::StartupStep::FieldDictionary, collection::fillMissingFieldDictionary);
  storage::setStartupStep(storage::StartupStep::ChangeHistory, collection::fillMissingConfigurationChanges);
  storage::setStartupStep(storage::StartupStep::DisplayAssets, collection::fillMissingDisplayAssets);
  storage::setStartupStep(storage::StartupStep::OrganizationLog, audit::backfillOrganizationLog);
  // The head screen checks tokens on the I/O thread: load the signing key now, so it never waits for the
  // lock.
  hooks.startServices.push_back([] { http::serverSigningKey(); });
  hooks.startServices.push_back(audit::startTelemetrySender);
  hooks.startServices.push_back(packages::removeUnfinishedUploads);
  hooks.startServices.push_back([] {
    // The retention callback reloads the runtime configuration each time it is called, so
    // compaction uses the retention days current at that moment.
    collection::startCompactionJob(std::make_shared<SystemCompactionClock>(), [] {
      const core::RuntimeConfig config = core::loadRuntimeConfig();
      return collection::RetentionDays{config.snapshotLayerRetentionDays, config.reportBodyRetentionDays};
    });
  });
  // The telemetry sender is given 3 seconds when it is stopped.
  hooks.stopServices.push_back([] { audit::stopTelemetrySender(std::chrono::seconds(3)); });
  hooks.startServices.push_back(ops::startBackupSchedule);
  hooks.stopServices.push_back(ops::stopBackupSchedule);
  hooks.startServices.push_back(http::startPushStreams);
  hooks.startServices.push_back([] { console::startTaskThreads(); });
  // Running tasks finish first: what they publish still reaches the stream lists (closed right after).
  hooks.stopServices.push_back(console::stopTaskThreads);
  hooks.stopServices.push_back(http::stopPushStreams);
  // Each console restart or stop builds its own control through makeSystemdServiceControl and runs
  // the same operations as the command line.
  console::setServiceHooks({[] { return restartService(*platform::makeSystemdServiceControl()); },
                            [] { return stopService(*platform::makeSystemdServiceControl()); }});
  // Stop hooks are pushed in this order: telemetry, backup schedule, task threads, push streams,
  // compaction.
  hooks.stopServices.push_back(collection::stopCompactionJob);
  collected::setLayerDeriver(collection::deriveSnapshotLayers);
  directory::Hooks directoryHooks;
  directoryHooks.companyHoldings = assets::followCompany;
  directoryHooks.departmentHoldings = assets::followDepartment;
  directoryHooks.personHoldings = assets::followPerson;
  directoryHooks.syncBatches = campaigns::SyncCollectionBatchesForOrganization;
  // Three counters of directory references, one each from assets, campaigns and collection.
  directoryHooks.referenceCounters = {assets::directoryReferences, campaigns::directoryReferences,
                                      collection::directoryReferences};
  directory::setHooks(std::move(directoryHooks));
  core::setInstallationTelemetrySink([](const std::string& e) { audit::EmitTelemetryEvent(e); });
  setRuntimeHooks(std::move(hooks));
}

}  // namespace app
