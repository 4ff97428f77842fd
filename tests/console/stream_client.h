// A raw TCP client for the push channels: sends a request, then reads what the server pushes, piece by piece,
// with deadlines, and tells when the server closed. For tests of the WebSocket and the event stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace consoletest {

class StreamClient {
 public:
  explicit StreamClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~StreamClient() { close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  StreamClient(StreamClient&& other) noexcept
      : fd_(other.fd_),
        connected_(other.connected_),
        closed_(other.closed_),
        received_(std::move(other.received_)) {
    other.fd_ = -1;
  }

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // "GET <target> HTTP/1.1" with a Host header and the given extra header lines ("Name: value\r\n" each).
  bool get(const std::string& target, const std::string& extraHeaders = "") {
    return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
  }

  // Reads until `done(received)` holds, the server closes or the deadline passes; answers `done`.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(received_)) {
      if (closed_ || !pump(end)) return done(received_);
    }
    return true;
  }
  bool readUntilContains(const std::string& text,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return readUntil([&](const std::string& r) { return r.find(text) != std::string::npos; }, deadline);
  }
  // Reads (and keeps) everything until the server closes; false when it is still open at the deadline.
  bool waitClosed(std::chrono::milliseconds deadline) {
    readUntil([](const std::string&) { return false; }, deadline);
    return closed_;
  }
  const std::string& received() const { return received_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One wait and read; false at the deadline.
  bool pump(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed_ = true;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace consoletest
