/*
 * Drives the service manager through a ServiceControl to stop, uninstall, start, install or update
 * and restart the service, writing install and start steps to a rotating log under the root. The
 * control object carries state between calls. openManager and openService must succeed before the
 * status, stop, start, remove and config calls refer to the service, so stop and restart open both
 * first. installOrUpdateService relies on create or openService to get the handle that
 * ensureServiceRunning then polls. Every wait is a loop of queryStatus calls separated by the
 * control's own sleepMs.
 */
#include "app/service_ops.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/config.h"
#include "core/paths.h"
#include "platform/fs.h"
#include "platform/time.h"

namespace app {

using platform::ServiceControl;
using platform::ServiceState;

namespace {

// Logs the state as its enum's integer value, not as a name.
std::string stateText(ServiceState state) {
  return std::to_string(static_cast<int>(state));
}

// A status query that fails counts as not stopped, and its error code is dropped, so callers keep
// waiting or report failure instead of assuming the stop took effect.
bool isStopped(ServiceControl& control) {
  int error = 0;
  auto status = control.queryStatus(error);
  return status && status->state == ServiceState::Stopped;
}

// Up to 40 checks 250 ms apart, about 10 s. It returns without a result on timeout, so the caller
// cannot tell a finished stop from one still under way.
void pollUntilStopped(ServiceControl& control) {
  for (int i = 0; i < 40; ++i) {
    if (isStopped(control)) return;
    control.sleepMs(250);
  }
}

}  // namespace

// Returns false only when the manager or the service cannot be opened, or when the stop request
// fails and the service does not report stopped. An already stopped service returns true without
// anything being sent.
bool stopService(ServiceControl& control) {
  int error = 0;
  if (!control.openManager(error) || !control.openService(error)) return false;
  if (isStopped(control)) return true;
  if (control.sendStop(error)) {
    pollUntilStopped(control);
    return true;
  }
  return isStopped(control);
}

bool uninstallService(ServiceControl& control) {
  const std::string op = "UninstallService";
  int error = 0;
  if (!control.openManager(error)) return false;
  // Any failure to open the service, whatever its error code, counts as already gone and returns
  // true without a log line.
  if (!control.openService(error)) return true;
  // Stops first when the service is not stopped. If the stop cannot be sent, removal is still
  // attempted without waiting.
  if (!isStopped(control) && control.sendStop(error)) pollUntilStopped(control);
  // A registration that stays in place is not an uninstall (without root the unit file cannot be removed).
  if (!control.remove(error)) {
    writeInstallLog("ERROR", op, "removing the service failed, GetLastError=" + std::to_string(error));
    return false;
  }
  writeInstallLog("INFO", op, "service removed; the service account and the files under the root are kept");
  return true;
}

// Checks up to maxPolls times with intervalMs between checks, then once more after the last pause,
// so it makes maxPolls + 1 queries. For example, 120 polls of 250 ms wait about 30 s. A failed
// query ends the wait with false at once.
bool waitForServiceState(ServiceControl& control, ServiceState wanted, int maxPolls, int intervalMs) {
  int error = 0;
  for (int i = 0; i < maxPolls; ++i) {
    auto status = control.queryStatus(error);
    if (!status) return false;
    if (status->state == wanted) return true;
    control.sleepMs(intervalMs);
  }
  auto status = control.queryStatus(error);
  return status && status->state == wanted;
}

// Waits out a pending stop, tries to start up to three times, and finally waits for Running. The
// service handle must already be open on the control.
bool ensureServiceRunning(ServiceControl& control) {
  const std::string op = "EnsureServiceRunning";
  int error = 0;
  auto status = control.queryStatus(error);
  if (status && status->state == ServiceState::Running) {
    writeInstallLog("INFO", op,
                    "service already running; currentState=" + stateText(status->state) +
                        ", pid=" + std::to_string(status->pid));
    return true;
  }
  // A stop in progress must finish before a start can be accepted. The wait lasts up to about 30 s
  // (120 x 250 ms).
  if (status && status->state == ServiceState::StopPending) {
    if (!waitForServiceState(control, ServiceState::Stopped, 120, 250)) {
      writeInstallLog("WARN", op,
                      "service did not stop in expected time; currentState=" + stateText(status->state));
      return false;
    }
  }
  writeInstallLog("INFO", op, "attempting to start service (up to 3 tries)");
  // Set when the loop ends early because the start was accepted, the service was already running
  // or it was already starting. When all three tries fail it stays false, and the state is checked
  // once more below.
  bool leftLoop = false;
  for (int attempt = 1; attempt <= 3 && !leftLoop; ++attempt) {
    writeInstallLog("INFO", op, "attempting StartServiceW, attempt=" + std::to_string(attempt));
    int code = 0;
    if (control.start(code)) {
      writeInstallLog("INFO", op, "StartServiceW succeeded, attempt=" + std::to_string(attempt));
      leftLoop = true;
      break;
    }
    writeInstallLog("WARN", op,
                    "StartServiceW failed, GetLastError=" + std::to_string(code) +
                        ", attempt=" + std::to_string(attempt));
    // The service was started by someone else in between. This counts as success and goes on to
    // the wait for Running.
    if (code == platform::kErrorServiceAlreadyRunning) {
      leftLoop = true;
      break;
    }
    int queryError = 0;
    auto now = control.queryStatus(queryError);
    // A start already under way also counts, even though this attempt's call failed.
    if (now && now->state == ServiceState::StartPending) {
      leftLoop = true;
      break;
    }
    // Pauses 500 ms between tries, with no pause after the third.
    if (attempt < 3) control.sleepMs(500);
  }
  // All three tries failed. Go on only if the service is nevertheless starting or running.
  if (!leftLoop) {
    int queryError = 0;
    auto now = control.queryStatus(queryError);
    if (!now) {
      writeInstallLog("ERROR", op,
                      "QueryServiceProcessStatus failed after StartServiceW attempts; GetLastError=" +
                          std::to_string(queryError));
      return false;
    }
    if (now->state != ServiceState::StartPending && now->state != ServiceState::Running) {
      writeInstallLog("ERROR", op, "service not starting; currentState=" + stateText(now->state));
      return false;
    }
  }
  // Up to 240 polls of 250 ms, about 60 s, for the service to reach Running.
  if (waitForServiceState(control, ServiceState::Running, 240, 250)) {
    int queryError = 0;
    auto now = control.queryStatus(queryError);
    if (now) {
      writeInstallLog("INFO", op,
                      "service reached RUNNING; currentState=" + stateText(now->state) +
                          ", pid=" + std::to_string(now->pid));
    } else {
      writeInstallLog("INFO", op, "service reached RUNNING; unable to query process id");
    }
    return true;
  }
  // Logged under the operation name WaitForServiceState, not under this function's op.
  writeInstallLog("ERROR", "WaitForServiceState", "timeout waiting for service to reach SERVICE_RUNNING");
  return false;
}

// Adds the folders of the database and log files to the writable list. A folder equal to the root
// or below it gets no entry, and a folder shared by both files is added once. Example: with root
// /srv/app, a database at /srv/data/db.sqlite and a log at /srv/data/app.log add only /srv/data.
platform::ServiceDefinition serviceDefinitionFor(const std::string& binaryPath) {
  platform::ServiceDefinition definition;
  definition.binaryPath = binaryPath;
  definition.root = core::installRoot();
  const core::NativeIniSettings settings = core::loadNativeIniSettings();
  for (const std::string& file : {settings.databasePath, settings.logPath}) {
    const std::string folder = platform::parentPath(file);
    // The trailing slash in the prefix test keeps a sibling such as /srv/appx from counting as
    // inside /srv/app.
    const bool inRoot = folder == definition.root || folder.rfind(definition.root + "/", 0) == 0;
    const auto& extras = definition.extraWritablePaths;
    if (!inRoot && std::find(extras.begin(), extras.end(), folder) == extras.end()) {
      definition.extraWritablePaths.push_back(folder);
    }
  }
  return definition;
}

// The steps run in a fixed order: rights, manager, definition check, account, ownership, register
// or update, then start. Each failure is logged and ends the sequence, and earlier steps such as a
// created account or changed ownership stay in place.
bool installOrUpdateService(ServiceControl& control, const platform::ServiceDefinition& definition,
                            std::string* failure) {
  const std::string op = "InstallOrUpdateService";
  // Logs under the given operation name, copies the message into failure when a pointer was
  // passed, and yields false so callers can return it directly.
  auto fail = [&](const std::string& operation, const std::string& message) {
    writeInstallLog("ERROR", operation, message);
    if (failure) *failure = message;
    return false;
  };
  // Checked first: without root nothing below can succeed, whatever the service manager says.
  if (!control.hasInstallRights()) {
    return fail(op, "installing the service needs root; run it again with sudo");
  }
  int error = 0;
  if (!control.openManager(error)) {
    return fail("OpenSCManagerW", "OpenSCManagerW failed, GetLastError=" + std::to_string(error));
  }
  writeInstallLog("INFO", op, "begin; binaryPath=" + definition.binaryPath);
  if (const std::string problem = platform::serviceDefinitionProblem(definition); !problem.empty()) {
    return fail(op, problem);
  }
  bool created = false;
  std::string problem;
  if (!control.ensureServiceUser(definition.user, created, problem)) {
    return fail("EnsureServiceUser",
                "creating the service account " + definition.user + " failed: " + problem);
  }
  writeInstallLog("INFO", "EnsureServiceUser",
                  "service account " + definition.user + (created ? " created" : " already exists"));
  // Ownership is given before the service is registered, so the first start finds the root already
  // owned by its account.
  if (!control.giveOwnership(definition, problem)) return fail("GiveOwnership", problem);
  writeInstallLog("INFO", "GiveOwnership",
                  definition.root + " and everything in it owned by " + definition.user);
  // kErrorServiceExists turns a failed create into an update: the existing service is opened and
  // its configuration rewritten. Any other create error stops the install.
  if (!control.create(definition, error)) {
    if (error != platform::kErrorServiceExists) {
      return fail("CreateOrOpenService",
                  "CreateServiceW/OpenServiceW failed, GetLastError=" + std::to_string(error));
    }
    int openError = 0;
    if (!control.openService(openError)) {
      return fail("CreateOrOpenService",
                  "CreateServiceW/OpenServiceW failed, GetLastError=" + std::to_string(openError));
    }
    int changeError = 0;
    if (!control.changeConfig(definition, changeError)) {
      return fail("ChangeServiceConfigW",
                  "ChangeServiceConfigW failed, GetLastError=" + std::to_string(changeError));
    }
    writeInstallLog("INFO", op, "ChangeServiceConfigW succeeded (service updated)");
  }
  writeInstallLog("INFO", op, "service handle obtained; verifying start");
  // A service that is already running passes this step as it is; it is not restarted here.
  if (!ensureServiceRunning(control)) {
    return fail(op, "failed to start or confirm service; EnsureServiceRunning returned false");
  }
  int queryError = 0;
  if (auto status = control.queryStatus(queryError)) {
    writeInstallLog(
        "INFO", op,
        "success; currentState=" + stateText(status->state) + ", pid=" + std::to_string(status->pid));
  } else {
    writeInstallLog("INFO", op, "success; unable to query final service status");
  }
  return true;
}

// Reopens the manager and service after an 800 ms pause and then runs the full start sequence. The
// start sequence itself waits out a stop that stopService's polls left unfinished.
bool restartService(ServiceControl& control) {
  if (!stopService(control)) return false;
  control.sleepMs(800);
  int error = 0;
  if (!control.openManager(error) || !control.openService(error)) return false;
  return ensureServiceRunning(control);
}

// Rotation happens before the append, so the new line starts a fresh file once the limit is
// passed.
void writeInstallLog(const std::string& level, const std::string& operation, const std::string& message) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path log = core::rootFile("install-service-debug.txt");
  // Rotates once the file is larger than 1048576 bytes (1 MiB). A size error leaves the file in
  // place.
  if (fs::exists(log, ec) && fs::file_size(log, ec) > 1048576 && !ec) {
    std::string stamp = platform::utcNowIso();
    // Colons are replaced because the timestamp becomes part of a file name.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    fs::path rotated = log.parent_path() / ("install-service-debug-" + stamp + ".log");
    // A numbered suffix -1, -2 and so on is added while a copy with that name exists, for example
    // after two rotations with the same timestamp.
    for (int n = 1; fs::exists(rotated, ec); ++n) {
      rotated = log.parent_path() / ("install-service-debug-" + stamp + "-" + std::to_string(n) + ".log");
    }
    fs::rename(log, rotated, ec);
    // Old copies are pruned only after a successful rename.
    if (!ec) {
      std::vector<fs::path> copies;
      for (const auto& entry : fs::directory_iterator(log.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // Rotated copies are matched by prefix and the .log suffix. The live file ends in .txt, so
        // it is never counted or removed.
        if (name.rfind("install-service-debug-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
          copies.push_back(entry.path());
        }
      }
      if (copies.size() > 10) {
        // Sorts newest first by modification time, with the name in descending order on a tie.
        // Everything after the tenth copy is removed.
        std::sort(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
          std::error_code e1, e2;
          const auto ta = fs::last_write_time(a, e1);
          const auto tb = fs::last_write_time(b, e2);
          return ta != tb ? ta > tb : a.filename().string() > b.filename().string();
        });
        for (std::size_t i = 10; i < copies.size(); ++i) fs::remove(copies[i], ec);
      }
    }
  }
  // The file is opened in append mode on each call. If it cannot be opened, the line is dropped
  // silently.
  std::ofstream out(log, std::ios::app | std::ios::binary);
  if (!out) return;
  out << platform::utcNowIso() << " " << level << " " << operation << ": " << message << "\n";
}

}  // namespace app
