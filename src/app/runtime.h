// The runtime: start-up in order (settings, log, database, status, start event, the four long-lived threads),
// the wait, and the ordered stop. Runs on the main thread; called once per process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"

namespace app {

// What later layers plug into the runtime. Each thread body receives its own copy of the settings and
// returns once the running flag clears. Unset hooks: the listener threads wait for the stop; the status
// refresh and broadcast do nothing.
struct RuntimeHooks {
  std::function<void(core::NativeIniSettings)> httpListener;
  std::function<void(core::NativeIniSettings)> trayListener;
  std::function<void(const core::NativeIniSettings&)> refreshStatus;
  std::function<std::string()> statusSummary;
  std::function<void(const std::string& summary)> broadcastStatus;
  // Background services of the features: started after the database opened, stopped (with whatever flushing
  // they need) before it closes.
  std::vector<std::function<void()>> startServices;
  std::vector<std::function<void()>> stopServices;
};

void setRuntimeHooks(RuntimeHooks hooks);

// Runs until a stop request (signal, service stop, tray request) or a fatal listener failure.
// Returns the process exit code: 0, or 1 when start-up could not create the folders it needs.
int runRuntime(bool serviceHosted);

}  // namespace app
