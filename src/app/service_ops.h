// Service operations of the command line and the operator channels: install or update and start, stop,
// restart, uninstall. Each step of install and restart is written to the install log under the root, because
// installers run without a console. One caller at a time (main thread, a console task or the tray thread).
#pragma once

#include <string>

#include "platform/service_control.h"

namespace app {

// Stop: true when stopped, when the stop was sent (even if it did not finish within 40 polls of 250 ms), or
// when the stop could not be sent but the service reports stopped.
bool stopService(platform::ServiceControl& control);
// Stops (polling as above) and deletes the service; the account and the files under the root stay. True
// when the manager could be opened and the service is gone afterwards, whether or not it existed.
bool uninstallService(platform::ServiceControl& control);

bool waitForServiceState(platform::ServiceControl& control, platform::ServiceState wanted, int maxPolls,
                         int intervalMs);
bool ensureServiceRunning(platform::ServiceControl& control);
// The service for this binary and the current root: the root and any folder the INI settings place the
// database or the log in outside it are writable. Reads (and completes) the INI file.
platform::ServiceDefinition serviceDefinitionFor(const std::string& binaryPath);
// Needs root. Creates the service account when missing and gives it the root before registering the service;
// `failure` receives the cause of a false result (also in the install log).
bool installOrUpdateService(platform::ServiceControl& control, const platform::ServiceDefinition& definition,
                            std::string* failure = nullptr);
// Stop, 800 ms pause, open again and make sure it runs.
bool restartService(platform::ServiceControl& control);

// Appends "timestamp level operation: message" to "install-service-debug.txt" under the root, rotating it
// past 1 MiB and keeping the 10 newest rotated copies. File errors are ignored.
void writeInstallLog(const std::string& level, const std::string& operation, const std::string& message);

}  // namespace app
