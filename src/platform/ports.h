// Who listens on a TCP port: used to name the culprit when our own bind fails. Reads /proc only, so any
// thread may call it; processes we may not inspect are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct PortOwner {
  std::int64_t pid = 0;
  std::string processPath;  // empty when the executable link cannot be read
};

// The first process holding a listening IPv4 or IPv6 socket on `port`; nullopt when no listener is found or
// its socket cannot be traced to a process we may inspect.
std::optional<PortOwner> findListeningPortOwner(std::uint16_t port);

}  // namespace platform
