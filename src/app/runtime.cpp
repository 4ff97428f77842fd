/*
 * Runs the server until a stop is requested. runRuntime blocks SIGINT and SIGTERM, loads the
 * settings, removes interrupted writes, and opens the database. It then starts the services and
 * threads supplied through RuntimeHooks and waits on the shared running flag. A signal thread
 * turns either signal into core::requestStop, and a watcher thread refreshes the status and
 * broadcasts the summary every three seconds. The worker threads read the hooks without a lock, so
 * setRuntimeHooks must be called before runRuntime.
 */
#include "app/runtime.h"

#include <signal.h>

#include <iostream>
#include <thread>

#include "core/installation_events.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/subscribers.h"
#include "platform/process.h"
#include "storage/database.h"

namespace app {
namespace {

RuntimeHooks& hooks() {
  static RuntimeHooks instance;
  return instance;
}

void waitUntilStopped() {
  while (core::runningFlag().load()) core::waitForStop(std::chrono::seconds(1));
}

// Broadcasts only when the summary text changes: summaries A, A, B over three ticks send A and
// then B. Without a statusSummary hook, refreshStatus is still called on each tick.
void configurationWatcher(const core::NativeIniSettings& settings) {
  std::string last;
  while (core::runningFlag().load()) {
    if (core::waitForStop(std::chrono::seconds(3))) break;
    if (hooks().refreshStatus) hooks().refreshStatus(settings);
    if (!hooks().statusSummary) continue;
    const std::string summary = hooks().statusSummary();
    if (summary != last) {
      last = summary;
      if (hooks().broadcastStatus) hooks().broadcastStatus(summary);
    }
  }
}

// Signals are taken by one thread with sigwait, so the handlers may log and write the database safely.
// Console: Ctrl-C and SIGTERM stop the runtime. Service: SIGTERM is the stop control.
void signalWatcher(sigset_t signals, bool serviceHosted) {
  const timespec step{1, 0};
  while (core::runningFlag().load()) {
    const int signal = sigtimedwait(&signals, nullptr, &step);
    // A negative result is the one-second timeout or an interruption; the loop then re-checks the
    // running flag, so this thread ends within about a second of a stop.
    if (signal < 0) continue;
    if (serviceHosted) {
      core::setRuntimeState("service-stop-requested");
      core::recordInstallationEvent(
          {.type = "service-stop-requested", .level = "info", .message = "收到 Windows 服务停止请求"});
      platform::systemdNotify("STOPPING=1");
    }
    core::requestStop();
  }
}

}  // namespace

void setRuntimeHooks(RuntimeHooks newHooks) {
  hooks() = std::move(newHooks);
}

int runRuntime(bool serviceHosted) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking the signals, rather than handling them, leaves them pending for sigtimedwait in
  // signalWatcher. The next line ignores SIGPIPE, so a write to a closed peer returns an error
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below
  ::signal(SIGPIPE, SIG_IGN);

  core::runningFlag().store(true);
  core::serviceHostedFlag().store(serviceHosted);
  core::setRuntimeState(serviceHosted ? "service-running" : "standalone-running");

  core::NativeIniSettings settings;
  try {
    settings = core::loadNativeIniSettings();
  } catch (const core::ConfigError& error) {
    std::cerr << "Start-up stopped: " << error.what() << std::endl;
    return 1;
  }
  core::setLogPath(settings.logPath);
  core::appendLog("Initializing ZazidArore native runtime");
  // A write cut short (power loss, kill) leaves its temporary file; it may hold secrets and nothing reads it.
  for (const std::string& folder : {core::installRoot(), core::rootFile("collector")}) {
    if (const std::size_t removed = core::removeInterruptedWrites(folder)) {
      core::appendLog("Removed " + std::to_string(removed) + " unfinished temporary file(s) in " + folder);
    }
  }
  // The first run creates the configuration file (and logs its notice) before any client can ask for it.
  core::loadRuntimeConfig();

  std::string dbError;
  // A database that fails to open is only logged; the services, listeners and threads still start.
  if (!storage::openAndPrepare(settings.databasePath, &dbError)) {
    core::appendLog("Failed to initialize SQLite runtime");
    core::appendLog("SQLite: " + dbError);
  }
  for (const auto& start : hooks().startServices) start();
  if (hooks().refreshStatus) hooks().refreshStatus(settings);
  core::recordProcessStartTime();
  if (serviceHosted) {
    core::recordInstallationEvent(
        {.type = "service-start", .level = "info", .message = "Windows 服务已启动"});
  } else {
    core::recordInstallationEvent(
        {.type = "standalone-start", .level = "info", .message = "独立前台调试已启动"});
  }

  std::thread signalThread(signalWatcher, signals, serviceHosted);
  std::thread httpThread([settings] {
    if (hooks().httpListener)
      hooks().httpListener(settings);
    else
      waitUntilStopped();
  });
  std::thread trayThread([settings] {
    if (hooks().trayListener)
      hooks().trayListener(settings);
    else
      waitUntilStopped();
  });
  std::thread watcherThread(configurationWatcher, settings);
  std::thread keepAliveThread(waitUntilStopped);

  if (serviceHosted) platform::systemdNotify("READY=1");
  waitUntilStopped();

  // On shutdown, the subscribers are closed and the services stopped before the database closes,
  // and only then are the threads joined. Each listener hook must return once the stop is
  // requested, or its join never completes.
  core::recordInstallationEvent({.type = "runtime-stop", .level = "info", .message = "后端运行时已退出"});
  core::requestStop();
  core::logSubscribers().closeAll();
  core::webSocketSubscribers().closeAll();
  core::eventStreamSubscribers().closeAll();
  for (const auto& stop : hooks().stopServices) stop();
  storage::close();

  httpThread.join();
  trayThread.join();
  watcherThread.join();
  keepAliveThread.join();
  signalThread.join();
  return 0;
}

}  // namespace app
