#include "core/log.h"

#include <cstdio>
#include <mutex>

#include "core/json.h"
#include "core/subscribers.h"
#include "platform/time.h"

namespace core {
namespace {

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
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  }
  std::string push = "{\"type\":\"log\",\"message\":\"" + core::jsonEscape(message) + "\"}\n";
  logSubscribers().broadcast(push);
}

}  // namespace core
