// A telemetry endpoint for tests: one thread accepts on a free loopback port, records every request and
// answers with a configurable status and body, or holds the connection open without ever answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace testsupport {

// One request as parsed by the receiver thread: the request line, the headers and the raw body.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Parsing with exceptions off returns a discarded value for a body that is not JSON, instead of
  // throwing.
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  // Takes the lower-cased name; a header that was never sent gives an empty string.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A single thread accepts and serves connections one at a time. A client that never completes its
// request therefore delays the next accept for up to 5 seconds.
class TelemetryReceiver {
 public:
  explicit TelemetryReceiver(int status = 204, std::string body = "")
      : status_(status), body_(std::move(body)) {
    // The port is left at zero so the kernel picks one; `getsockname` reads back the chosen port.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, only after the socket listens and `port_` is set, because `run` uses
    // both.
    thread_ = std::thread([this] { run(); });
  }

  ~TelemetryReceiver() {
    // `run` and `serve` both check the flag at least every 50 ms, so the join waits at most about
    // that long.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    // Held connections get their only answer here, when they are closed.
    for (int fd : held_) ::close(fd);
  }

  // Copying is deleted because the thread captures `this`.
  TelemetryReceiver(const TelemetryReceiver&) = delete;
  TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/api/telemetry/events") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Applies to connections served after this call; the lock is needed because the receiver thread
  // reads these values.
  void setReply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Read requests but never answer them; their connections stay open until the receiver ends.
  void setHang(bool hang) { hang_ = hang; }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Counts every accepted connection, including ones closed without a complete header, so it can
  // exceed `requestCount()`.
  std::size_t connectionCount() const { return connections_.load(); }
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    return waitFor([&] { return requestCount() >= count; }, deadline);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // A timeout or error just goes round the loop again, which lets `stop_` be seen.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_ += 1;
      serve(fd);
    }
  }

  // Reads one request by Content-Length (bounded by a deadline so a broken client cannot stall the thread).
  void serve(int fd) {
    // Once the blank line is found, `wanted` is fixed as the header end + 4 + Content-Length. For
    // example, a header ending at 100 with Content-Length 20 gives 124 bytes.
    std::string data;
    std::size_t headerEnd = std::string::npos;
    std::size_t wanted = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) wanted = headerEnd + 4 + contentLength(data.substr(0, headerEnd));
      }
      if (headerEnd != std::string::npos && data.size() >= wanted) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      // When the peer closes or recv fails, the loop ends and a request whose header arrived is
      // still recorded with whatever body came.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // A request without a complete header is closed and never recorded.
    if (headerEnd == std::string::npos) {
      ::close(fd);
      return;
    }
    // The body is everything after the blank line, which is shorter than declared if the client
    // closed early.
    record(data.substr(0, headerEnd), data.substr(headerEnd + 4));
    // Recording happens before this check, so hung requests still count for `waitForRequests`.
    if (hang_) {
      held_.push_back(fd);
      return;
    }
    int status;
    std::string body;
    {
      std::lock_guard lock(mutex_);
      status = status_;
      body = body_;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Test\r\nConnection: close\r\n";
    // A 204 reply carries neither a Content-Length header nor a body.
    if (status != 204) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "\r\n";
    if (status != 204) reply += body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test process.
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  // Searching for a preceding CRLF matches only a whole header name, never a value that contains
  // the text. The 17 skipped characters are that CRLF plus "content-length:", and `stoul` skips
  // the spaces that follow. A missing header means no body.
  static std::size_t contentLength(const std::string& head) {
    const std::string lowered = lower(head);
    const auto at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lowered.substr(at + 17));
  }

  void record(const std::string& head, const std::string& body) {
    ReceivedRequest request;
    // For example, "POST /api/telemetry/events HTTP/1.1" gives method POST and target
    // /api/telemetry/events.
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Walks each following line: lines without a colon are skipped, leading spaces are stripped
    // from the value, and a repeated name keeps its last value.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    request.body = body;
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<int> held_;  // receiver thread only, then the destructor
  // Guards `status_`, `body_` and `requests_`; it is mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  int status_;
  std::string body_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace testsupport
