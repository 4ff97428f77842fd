#include "platform/service_control.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr int kErrorGeneric = 1;  // the manager refused without a more specific code

std::string unitPath() {
  return std::string("/etc/systemd/system/") + kServiceName + ".service";
}
std::string unitName() {
  return std::string(kServiceName) + ".service";
}

std::string unitText(const std::string& binaryPath) {
  std::string exec = binaryPath;
  if (exec.size() < 2 || exec.front() != '"') exec = "\"" + exec + "\"";
  std::ostringstream out;
  out << "[Unit]\n"
      << "Description=" << kServiceDisplayName << "\n"
      << "After=network-online.target\n"
      << "Wants=network-online.target\n\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      << "ExecStart=" << exec << "\n"
      << "KillSignal=SIGTERM\n"
      << "TimeoutStopSec=30\n"
      << "Restart=on-failure\n\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  return out.str();
}

class SystemdServiceControl : public ServiceControl {
 public:
  bool openManager(int& error) override {
    if (!fileExists("/run/systemd/system") || runCommand({"systemctl", "--version"}) != 0) {
      error = kErrorGeneric;
      return false;
    }
    return true;
  }

  bool openService(int& error) override {
    if (!fileExists(unitPath())) {
      error = kErrorServiceDoesNotExist;
      return false;
    }
    return true;
  }

  std::optional<ServiceStatus> queryStatus(int& error) override {
    std::string output;
    if (runCommand({"systemctl", "show", "-p", "ActiveState", "-p", "MainPID", unitName()}, &output) != 0) {
      error = kErrorGeneric;
      return std::nullopt;
    }
    ServiceStatus status;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("ActiveState=", 0) == 0) {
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
        status.pid = std::atoll(line.c_str() + 8);
      }
    }
    return status;
  }

  bool sendStop(int& error) override { return run({"systemctl", "stop", "--no-block", unitName()}, error); }

  bool start(int& error) override {
    int ignored = 0;
    if (auto status = queryStatus(ignored); status && status->state == ServiceState::Running) {
      error = kErrorServiceAlreadyRunning;
      return false;
    }
    return run({"systemctl", "start", "--no-block", unitName()}, error);
  }

  bool create(const std::string& binaryPath, int& error) override {
    if (fileExists(unitPath())) {
      error = kErrorServiceExists;
      return false;
    }
    return writeUnit(binaryPath, error);
  }

  bool changeConfig(const std::string& binaryPath, int& error) override {
    return writeUnit(binaryPath, error);
  }

  bool remove(int& error) override {
    int ignored = 0;
    run({"systemctl", "disable", unitName()}, ignored);
    if (::unlink(unitPath().c_str()) != 0) {
      error = kErrorGeneric;
      return false;
    }
    return run({"systemctl", "daemon-reload"}, error);
  }

  void sleepMs(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  static bool run(const std::vector<std::string>& argv, int& error) {
    if (runCommand(argv) != 0) {
      error = kErrorGeneric;
      return false;
    }
    return true;
  }

  static bool writeUnit(const std::string& binaryPath, int& error) {
    if (!writeFileAtomic(unitPath(), unitText(binaryPath))) {
      error = kErrorGeneric;
      return false;
    }
    return run({"systemctl", "daemon-reload"}, error) && run({"systemctl", "enable", unitName()}, error);
  }
};

}  // namespace

std::unique_ptr<ServiceControl> makeSystemdServiceControl() {
  return std::make_unique<SystemdServiceControl>();
}

}  // namespace platform
