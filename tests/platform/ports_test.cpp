#include "platform/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

// A TCP socket bound to a free loopback port of the given family; listening only when asked.
class BoundSocket {
 public:
  BoundSocket(int family, bool listening) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(v4);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof(v6);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    if (listening && ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Ports, ListenerIsTracedToThisProcess) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    BoundSocket listener(family, true);
    if (listener.port() == 0 && family == AF_INET6) continue;  // no IPv6 loopback on this machine
    ASSERT_NE(listener.port(), 0);
    const auto owner = platform::findListeningPortOwner(listener.port());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->processPath, self);
  }
}

TEST(Ports, PortWithoutListenerHasNoOwner) {
  // Bound but not listening: the port is ours, so nothing else can listen on it during the test.
  BoundSocket reserved(AF_INET, false);
  ASSERT_NE(reserved.port(), 0);
  EXPECT_FALSE(platform::findListeningPortOwner(reserved.port()).has_value());
}

}  // namespace
