// The system service manager as the server's service operations see it: open, query, start, stop, create,
// update and delete one service. The real one drives systemd; tests use a fake. Not thread-safe: one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class ServiceState : int { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::int64_t pid = 0;
};

// Error codes the service operations react to.
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceExists = 1073;

inline constexpr const char* kServiceName = "ZazidAroreNativeCoreService";
inline constexpr const char* kServiceDisplayName = "塔维克资产管理后端服务";

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // False when the service manager cannot be reached.
  virtual bool openManager(int& error) = 0;
  // False (kErrorServiceDoesNotExist) when the service is not installed.
  virtual bool openService(int& error) = 0;
  virtual std::optional<ServiceStatus> queryStatus(int& error) = 0;
  virtual bool sendStop(int& error) = 0;
  // kErrorServiceAlreadyRunning when it already runs.
  virtual bool start(int& error) = 0;
  // Registers an automatically started service running `binaryPath`; kErrorServiceExists when it exists.
  virtual bool create(const std::string& binaryPath, int& error) = 0;
  // Updates an existing registration: binary path, automatic start, display name.
  virtual bool changeConfig(const std::string& binaryPath, int& error) = 0;
  virtual bool remove(int& error) = 0;
  virtual void sleepMs(int milliseconds) = 0;
};

// systemd: unit file "/etc/systemd/system/<name>.service" and systemctl.
std::unique_ptr<ServiceControl> makeSystemdServiceControl();

}  // namespace platform
