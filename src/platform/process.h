// Processes: running a program without a shell, the current process, and notifying systemd. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (looked up in PATH) with the arguments as given, no shell. Returns the exit code, or -1 when
// the program could not be started. Standard output and error go to `output` when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

std::int64_t currentProcessId();
// "/proc/<pid>/exe"; empty when it cannot be read.
std::string processExecutablePath(std::int64_t pid);

// sd_notify over $NOTIFY_SOCKET ("READY=1", "STOPPING=1"); does nothing when systemd did not ask for it.
void systemdNotify(const std::string& state);
// True when systemd started this process as a service.
bool startedBySystemd();

}  // namespace platform
