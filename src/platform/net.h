// Network facts of this machine. Thread-safe.
#pragma once

#include <string>

namespace platform {

// First IPv4 address of an interface that is up and not loopback, skipping "127.0.0.1"; "127.0.0.1" when
// none.
std::string primaryIPv4();

}  // namespace platform
