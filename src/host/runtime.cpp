/*
 * Runs the process from start to stop. It blocks SIGINT and SIGTERM, loads settings, opens the
 * database and starts the registered services. It then runs the signal, HTTP, tray, status and
 * keep-alive threads until the running flag is cleared. Behaviour comes from the RuntimeHooks set
 * beforehand, and an empty hook leaves its thread only waiting for stop. Shutdown records the
 * stop, closes subscribers, stops the services and the database, then joins every thread.
 */
#include "host/runtime.h"

#include <signal.h>

#include <iostream>
#include <thread>

#include "host/installation_events.h"
#include "host/log.h"
#include "host/state.h"
#include "host/subscribers.h"
#include "platform/process.h"
#include "storage/database.h"

namespace host {
namespace {

// A function-local static, built on first use; the threads started by runRuntime read it without a
// lock.
RuntimeHooks& hooks() {
  static RuntimeHooks instance;
  return instance;
}

void waitUntilStopped() {
  while (runningFlag().load()) waitForStop(std::chrono::seconds(1));
}

// Every 3 seconds it refreshes the status and broadcasts the summary only when its text differs
// from the last one sent, so an unchanged summary goes out once.
void configurationWatcher(NativeIniSettings settings) {
  std::string last;
  while (runningFlag().load()) {
    if (waitForStop(std::chrono::seconds(3))) break;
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
  while (runningFlag().load()) {
    // Waits at most one second at a time, so a cleared running flag is noticed even when no signal
    // arrives; a timeout returns below zero and the loop continues.
    const int signal = sigtimedwait(&signals, nullptr, &step);
    if (signal < 0) continue;
    if (serviceHosted) {
      setRuntimeState("service-stop-requested");
      recordInstallationEvent({"service-stop-requested", "info", "收到 Windows 服务停止请求"});
      platform::systemdNotify("STOPPING=1");
    }
    requestStop();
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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below
  ::signal(SIGPIPE, SIG_IGN);

  // The flag is set before any thread starts, since every loop here runs only while it is true.
  runningFlag().store(true);
  serviceHostedFlag().store(serviceHosted);
  setRuntimeState(serviceHosted ? "service-running" : "standalone-running");

  NativeIniSettings settings;
  try {
    settings = loadNativeIniSettings();
  } catch (const ConfigError& error) {
    std::cerr << "Start-up stopped: " << error.what() << std::endl;
    return 1;
  }
  setLogPath(settings.logPath);
  appendLog("Initializing ZazidArore native runtime");
  // The first run creates the configuration file (and logs its notice) before any client can ask for it.
  loadRuntimeConfig();

  std::string dbError;
  // A failed database open is logged but does not stop start-up.
  if (!storage::openAndPrepare(settings.databasePath, &dbError)) {
    appendLog("Failed to initialize SQLite runtime");
    appendLog("SQLite: " + dbError);
  }
  for (const auto& start : hooks().startServices) start();
  if (hooks().refreshStatus) hooks().refreshStatus(settings);
  recordProcessStartTime();
  if (serviceHosted) {
    recordInstallationEvent({"service-start", "info", "Windows 服务已启动"});
  } else {
    recordInstallationEvent({"standalone-start", "info", "独立前台调试已启动"});
  }

  // The signals are already blocked here and the mask is inherited by each thread, so only
  // sigtimedwait in this thread receives them.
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

  recordInstallationEvent({"runtime-stop", "info", "后端运行时已退出"});
  requestStop();
  logSubscribers().closeAll();
  webSocketSubscribers().closeAll();
  for (const auto& stop : hooks().stopServices) stop();
  storage::close();

  // Each join waits for its loop to see the cleared flag; the waiting loops poll in steps of one
  // or three seconds.
  httpThread.join();
  trayThread.join();
  watcherThread.join();
  keepAliveThread.join();
  signalThread.join();
  return 0;
}

}  // namespace host
