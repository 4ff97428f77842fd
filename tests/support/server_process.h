// Starts the real server binary on a temporary root with free ports, and stops it. For end-to-end tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

// Polls `condition` until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs the server binary to completion with the given arguments and environment additions.
ProcessResult runServer(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        std::chrono::seconds deadline = std::chrono::seconds(60));

class ServerProcess {
 public:
  // Writes the INI file (free web and tray ports unless given) under `root` before the start.
  explicit ServerProcess(std::string root, std::optional<int> webPort = std::nullopt);
  ~ServerProcess();

  // Starts "--console --root <root>" (without "--console" when `console` is false) and returns once the
  // server accepts connections on its web port, or, when `waitForPort` is false, once the process runs.
  bool start(bool waitForPort = true, const std::map<std::string, std::string>& env = {},
             bool console = true);
  // Caps the server's open descriptors (soft and hard limit, so the server cannot raise it) from the next
  // start on.
  void setDescriptorLimit(int limit) { descriptorLimit_ = limit; }
  // SIGINT, then waits for the exit; returns the exit code (-1 when it had to be killed).
  int stop(int signal = 2);
  bool running() const;
  int pid() const { return pid_; }
  int webPort() const { return webPort_; }
  int trayPort() const { return trayPort_; }
  const std::string& root() const { return root_; }
  std::string output() const;
  std::string databasePath() const { return root_ + "/data/zazidarore-native.sqlite"; }

 private:
  std::string root_;
  int webPort_;
  int trayPort_;
  int pid_ = -1;
  std::optional<int> descriptorLimit_;
  mutable std::optional<int> exitCode_;
  std::string outputPath_;
};

}  // namespace testsupport
