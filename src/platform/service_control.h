// The system service manager as the server's service operations see it: open, query, start, stop, create,
// update and delete one service, and prepare the account it runs as. The real one drives systemd; tests use
// a fake. Not thread-safe: one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// The system account the service runs as; created on install when missing.
inline constexpr const char* kServiceUser = "tavikasset";

// What the service runs and what it may write.
struct ServiceDefinition {
  std::string binaryPath;  // absolute
  std::string root;        // absolute installation root, passed as "--root"
  std::string user = kServiceUser;
  // Folders outside the root that the server writes (a database or log placed elsewhere by the INI file).
  std::vector<std::string> extraWritablePaths;
};

// Why the unit could not run this definition (empty when it can): relative paths, characters the unit
// syntax cannot carry in an executable path, and paths in the temporary folders, which the service does not
// see (PrivateTmp) and which are cleared.
std::string serviceDefinitionProblem(const ServiceDefinition& definition);
// The systemd unit text for a definition without a problem.
std::string systemdUnitText(const ServiceDefinition& definition);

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
  // Registers an automatically started service; kErrorServiceExists when it exists.
  virtual bool create(const ServiceDefinition& definition, int& error) = 0;
  // Updates an existing registration: what it runs, automatic start, display name.
  virtual bool changeConfig(const ServiceDefinition& definition, int& error) = 0;
  // Disables and deletes the registration; the account and the files stay.
  virtual bool remove(int& error) = 0;
  virtual void sleepMs(int milliseconds) = 0;

  // Installing needs the rights to register services and create accounts (root).
  virtual bool hasInstallRights() = 0;
  // Creates the system account `user` (no login, no home) when missing; `created` says whether it did.
  virtual bool ensureServiceUser(const std::string& user, bool& created, std::string& problem) = 0;
  // Gives the account the root and everything in it, and checks it can reach the binary and every
  // writable path. Modes are kept (secret files stay owner-only).
  virtual bool giveOwnership(const ServiceDefinition& definition, std::string& problem) = 0;
};

// systemd: unit file "/etc/systemd/system/<name>.service" and systemctl.
std::unique_ptr<ServiceControl> makeSystemdServiceControl();

}  // namespace platform
