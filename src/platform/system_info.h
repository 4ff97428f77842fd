// The machine and the running process as the status blocks report them: operating system, architecture,
// privilege, memory, disk space, parent process and start time. Reads /etc/os-release, uname, sysinfo,
// /proc and statvfs; any thread. The parsers are exposed so tests can feed them fixed texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "<PRETTY_NAME> (kernel <release>)" from /etc/os-release and uname; "Linux" when neither can be read.
std::string operatingSystemDescription();
// "x86", "x64" or "arm64" from uname's machine; "unknown" for anything else.
std::string machineArchitecture();
// Maps a uname machine text ("x86_64", "aarch64", "i686", ...) to the names above.
std::string architectureName(std::string_view machine);
// The PRETTY_NAME (or NAME) value of an os-release text, quotes removed; empty when absent.
std::string osReleasePrettyName(std::string_view osRelease);

// True when the effective user is root.
bool runningElevated();

struct MemoryInfo {
  std::int64_t totalBytes = 0;
  std::int64_t availableBytes = 0;
};
// Total from sysinfo, available from /proc/meminfo's MemAvailable (free memory when the line is missing).
MemoryInfo memoryInfo();
// The MemAvailable value of a /proc/meminfo text in bytes; nullopt when absent.
std::optional<std::int64_t> memAvailableBytes(std::string_view meminfo);

struct DiskSpace {
  std::int64_t totalBytes = 0;
  std::int64_t freeBytes = 0;  // available to unprivileged users
};
// Space of the file system holding `path`; zeros when it cannot be read.
DiskSpace diskSpace(const std::string& path);

std::int64_t parentProcessId();
// When the current process started (UTC seconds), from its start tick in /proc/self/stat and the boot time
// in /proc/stat; nullopt when either cannot be read.
std::optional<std::time_t> processStartSeconds();
// The start tick (field 22) of a /proc/<pid>/stat text; the command name may hold spaces and parentheses.
std::optional<std::int64_t> statStartTicks(std::string_view stat);

}  // namespace platform
