#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/json.h"
#include "core/subscribers.h"
#include "platform/time.h"

namespace core {
namespace {

// The log names people, addresses and paths: owner-only.
constexpr mode_t kOwnerOnly = 0600;

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::string& pathStorage() {
  static std::string path;
  return path;
}

}  // namespace

void setLogPath(std::string path) {
  std::lock_guard lock(logMutex());
  // A log left readable by an earlier version is closed to others as well.
  if (!path.empty()) ::chmod(path.c_str(), kOwnerOnly);
  pathStorage() = std::move(path);
}

std::string logPath() {
  std::lock_guard lock(logMutex());
  return pathStorage();
}

void appendLog(std::string_view message) {
  std::lock_guard lock(logMutex());
  const std::string& path = pathStorage();
  if (!path.empty()) {
    std::string line = "[" + platform::localTimestamp(platform::nowSeconds()) + "] ";
    line += message;
    line += "\r\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kOwnerOnly);
    if (fd >= 0) {
      // One write per line, so lines of other processes appending to the file never interleave.
      [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::string push = "{\"type\":\"log\",\"message\":\"" + core::jsonEscape(message) + "\"}\n";
  logSubscribers().broadcast(push);
}

}  // namespace core
