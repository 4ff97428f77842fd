/*
 * Implements ServiceControl for systemd by running systemctl as a child process and writing a unit
 * file under /etc/systemd/system. It also validates and renders the service definition that goes
 * into that unit. serviceDefinitionProblem screens the paths, systemdUnitText quotes them into
 * ExecStart and ReadWritePaths, and writeUnit installs the text atomically, reloads the manager
 * and enables the unit. Manager operations report failure through the int& out-parameter using the
 * interface's codes, and fall back to kErrorGeneric when a command merely fails. Setup steps
 * report readable text through a problem string.
 */
#include "platform/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service_account.h"

namespace platform {
namespace {

// Used whenever a command exits nonzero or a file operation fails, because those cases carry no
// finer code.
constexpr int kErrorGeneric = 1;  // the manager refused without a more specific code

std::string unitPath() {
  return std::string("/etc/systemd/system/") + kServiceName + ".service";
}
std::string unitName() {
  return std::string(kServiceName) + ".service";
}

// The prefix must end at a separator: "/home" and "/home/a" are under "/home", but "/homework" is
// not.
bool under(const std::string& path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::vector<std::string> allPaths(const ServiceDefinition& definition) {
  // The order is binary, root, then the extras. serviceDefinitionProblem reports the first bad
  // path in this order.
  std::vector<std::string> paths = {definition.binaryPath, definition.root};
  paths.insert(paths.end(), definition.extraWritablePaths.begin(), definition.extraWritablePaths.end());
  return paths;
}

// A double-quoted unit value; '%' would start a specifier. The characters that cannot be carried are
// refused earlier by serviceDefinitionProblem.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    out += c;
    // Each '%' is doubled, so "/opt/50%" is written as "/opt/50%%" inside the quotes.
    if (c == '%') out += '%';
  }
  return out + "\"";
}

class SystemdServiceControl : public ServiceControl {
 public:
  bool openManager(int& error) override {
    // /run/systemd/system exists only when systemd is the running init. systemctl must also start
    // and exit with 0.
    if (!fileExists("/run/systemd/system") || runCommand({"systemctl", "--version"}) != 0) {
      error = kErrorGeneric;
      return false;
    }
    return true;
  }

  bool openService(int& error) override {
    // The service counts as existing exactly when its unit file is present.
    if (!fileExists(unitPath())) {
      error = kErrorServiceDoesNotExist;
      return false;
    }
    return true;
  }

  std::optional<ServiceStatus> queryStatus(int& error) override {
    std::string output;
    // systemctl show prints one "Key=value" line per requested property, and each line is matched
    // by its prefix.
    if (runCommand({"systemctl", "show", "-p", "ActiveState", "-p", "MainPID", unitName()}, &output) != 0) {
      error = kErrorGeneric;
      return std::nullopt;
    }
    ServiceStatus status;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("ActiveState=", 0) == 0) {
        // 12 is the length of "ActiveState=". A state not named here, such as inactive or failed,
        // maps to Stopped.
        const std::string state = line.substr(12);
        if (state == "active" || state == "reloading")
          status.state = ServiceState::Running;
        else if (state == "activating")
          status.state = ServiceState::StartPending;
        else if (state == "deactivating")
          status.state = ServiceState::StopPending;
        else
          status.state = ServiceState::Stopped;
      } else if (line.rfind("MainPID=", 0) == 0) {
        // 8 is the length of "MainPID=". A value that atoll cannot read gives 0.
        status.pid = std::atoll(line.c_str() + 8);
      }
    }
    return status;
  }

  // --no-block returns once the stop job is queued. Its progress shows later in queryStatus as
  // StopPending, then Stopped.
  bool sendStop(int& error) override { return run({"systemctl", "stop", "--no-block", unitName()}, error); }

  bool start(int& error) override {
    int ignored = 0;
    // Only a confirmed Running state refuses the start. A failed status query or a StartPending
    // state still goes on to systemctl start.
    if (auto status = queryStatus(ignored); status && status->state == ServiceState::Running) {
      error = kErrorServiceAlreadyRunning;
      return false;
    }
    return run({"systemctl", "start", "--no-block", unitName()}, error);
  }

  bool create(const ServiceDefinition& definition, int& error) override {
    // create refuses to overwrite an existing unit, while changeConfig rewrites it through the
    // same writeUnit.
    if (fileExists(unitPath())) {
      error = kErrorServiceExists;
      return false;
    }
    return writeUnit(definition, error);
  }

  bool changeConfig(const ServiceDefinition& definition, int& error) override {
    return writeUnit(definition, error);
  }

  bool remove(int& error) override {
    int ignored = 0;
    // The result of disable is ignored, so a unit that was never enabled does not block removal.
    // The unlink decides success.
    run({"systemctl", "disable", unitName()}, ignored);
    if (::unlink(unitPath().c_str()) != 0) {
      error = kErrorGeneric;
      return false;
    }
    if (!run({"systemctl", "daemon-reload"}, error)) return false;
    run({"systemctl", "reset-failed", unitName()}, ignored);  // forget a failed state of the removed unit
    return true;
  }

  bool hasInstallRights() override { return runningAsRoot(); }

  bool ensureServiceUser(const std::string& user, bool& created, std::string& problem) override {
    created = false;
    // An existing account is reused, and `created` stays false so the caller knows this call made
    // nothing.
    if (lookupAccount(user)) return true;
    if (!createSystemAccount(user, &problem)) return false;
    created = true;
    // The account is looked up again after useradd, because a zero exit code alone is not taken as
    // proof.
    if (lookupAccount(user)) return true;
    problem = "account " + user + " not found after useradd";
    return false;
  }

  bool giveOwnership(const ServiceDefinition& definition, std::string& problem) override {
    const auto account = lookupAccount(definition.user);
    if (!account) {
      problem = "no account " + definition.user;
      return false;
    }
    // Only the root tree changes owner. The binary and the extra paths keep their owners, so the
    // checks below only verify that the account can reach and use them.
    if (!changeOwnerTree(definition.root, *account, &problem)) return false;
    auto blocked = [&](const std::string& path) {
      if (auto folder = unreachableFolder(path, *account)) {
        problem = definition.user + " cannot reach " + path + " (no search permission on " + *folder +
                  "); install under a folder such as /opt, or allow others to search that folder";
        return true;
      }
      return false;
    };
    // The binary's folder chain needs search permission, and the binary itself needs the execute
    // bit in the class chosen for the account.
    if (blocked(parentPath(definition.binaryPath))) return false;
    if (!accountMay(definition.binaryPath, *account, S_IXOTH)) {
      problem = definition.user + " may not run " + definition.binaryPath;
      return false;
    }
    if (blocked(definition.root)) return false;
    for (const auto& extra : definition.extraWritablePaths) {
      if (blocked(extra)) return false;
      // Each extra path needs both the write and the search bit in the class chosen for the
      // account.
      if (!accountMay(extra, *account, S_IWOTH | S_IXOTH)) {
        problem = definition.user + " may not write " + extra +
                  " (outside the installation root, so its owner "
                  "was not changed)";
        return false;
      }
    }
    return true;
  }

  void sleepMs(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  // Any nonzero exit code, or a failure to start, collapses to kErrorGeneric.
  static bool run(const std::vector<std::string>& argv, int& error) {
    if (runCommand(argv) != 0) {
      error = kErrorGeneric;
      return false;
    }
    return true;
  }

  static bool writeUnit(const ServiceDefinition& definition, int& error) {
    if (!writeFileAtomic(unitPath(), systemdUnitText(definition))) {
      error = kErrorGeneric;
      return false;
    }
    // daemon-reload makes systemd reread the file before enable. The && skips enable when the
    // reload fails.
    return run({"systemctl", "daemon-reload"}, error) && run({"systemctl", "enable", unitName()}, error);
  }
};

}  // namespace

std::string serviceDefinitionProblem(const ServiceDefinition& definition) {
  for (const std::string& path : allPaths(definition)) {
    // Relative paths are rejected first, because every path is written into the unit as it stands.
    if (!isAbsolutePath(path)) return "not an absolute path: " + path;
    // Control characters include newline, which would end the unit line and let the rest of the
    // path read as a new directive.
    for (unsigned char c : path) {
      // systemd refuses quotes and backslashes in an executable path and keeps "$" as it stands there.
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$') {
        return "the path contains a character a unit file cannot carry (quote, backslash, $ or a control "
               "character): " +
               path;
      }
    }
    // PrivateTmp and PrivateDevices in the unit give the service its own /tmp, /var/tmp and /dev.
    // Paths under them would not be the caller's files.
    for (const char* hidden : {"/tmp", "/var/tmp", "/dev"}) {
      if (under(path, hidden)) {
        return "the service cannot use a path in " + std::string(hidden) +
               " (private to the service and cleared): " + path;
      }
    }
  }
  return {};
}

std::string systemdUnitText(const ServiceDefinition& definition) {
  const auto paths = allPaths(definition);
  // A binary, root or extra path under /home, /root or /run/user sets inHome, which leaves
  // ProtectHome out of the unit.
  const bool inHome = std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
    return under(path, "/home") || under(path, "/root") || under(path, "/run/user");
  });
  std::ostringstream out;
  // Type=notify makes systemd treat the service as started only after READY=1 arrives through
  // sd_notify. ProtectSystem=strict makes the file system read-only except for ReadWritePaths,
  // which is why root and every extra path are listed there.
  out << "[Unit]\n"
      << "Description=" << kServiceDisplayName << "\n"
      << "After=network-online.target\n"
      << "Wants=network-online.target\n\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      // The group is the account's own (created with it), so Group= is left to follow the account.
      << "User=" << definition.user << "\n"
      << "ExecStart=" << quoted(definition.binaryPath) << " --root " << quoted(definition.root) << "\n"
      << "KillSignal=SIGTERM\n"
      << "TimeoutStopSec=30\n"
      << "Restart=on-failure\n"
      << "RestartSec=5\n"
      << "NoNewPrivileges=yes\n"
      << "ProtectSystem=strict\n"
      << "ReadWritePaths=" << quoted(definition.root);
  // Each extra path is appended to the same ReadWritePaths line, separated by a space and quoted
  // like the root.
  for (const auto& extra : definition.extraWritablePaths) out << " " << quoted(extra);
  out << "\n"
      << "PrivateTmp=yes\n";
  // An installation inside a home folder would vanish behind ProtectHome.
  if (!inHome) out << "ProtectHome=yes\n";
  out << "PrivateDevices=yes\n"
      << "ProtectKernelTunables=yes\n"
      << "ProtectKernelModules=yes\n"
      << "ProtectControlGroups=yes\n"
      // Listeners and the telemetry client use IPv4/IPv6, sd_notify a unix socket, the machine address
      // lookup (getifaddrs) netlink.
      << "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
      << "RestrictSUIDSGID=yes\n"
      << "RestrictRealtime=yes\n"
      << "LockPersonality=yes\n\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  return out.str();
}

// Callers receive the systemd implementation only through the ServiceControl interface.
std::unique_ptr<ServiceControl> makeSystemdServiceControl() {
  return std::make_unique<SystemdServiceControl>();
}

}  // namespace platform
