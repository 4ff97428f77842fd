/*
 * Implements a one-request-per-connection HTTP server split between one I/O thread and a fixed
 * pool of workers. The I/O thread runs an epoll loop that accepts sockets, feeds each non-blocking
 * connection into a RequestReader, screens the header block once, and then either refuses the
 * request (a short reply followed by a drain) or hands the finished request text to a queue.
 * Workers take jobs from that queue, parse them, call the handler, write the response within a
 * deadline, and then close the socket or pass it to a takeover callback. The threads share three
 * limits: openSockets, bodyBytes and the per-address map guarded by its mutex. Each connection or
 * job records what it holds in `counted` and `reserved`, and whichever side finishes with it gives
 * those back through release(). start() must come before run(), and run() blocks until the running
 * flag clears.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/installation_events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "http/context.h"
#include "http/request_parser.h"
#include "platform/ports.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// After a refusal the rest of what the client sends is read and dropped for a moment before the close, so
// the refusal is not lost to a reset caused by unread data.
constexpr auto kDrainTime = std::chrono::seconds(2);
// The drain also stops once more than this many bytes have been dropped, so a client that keeps
// sending cannot hold the socket for the whole drain time.
constexpr std::size_t kDrainBytes = std::size_t{4} * 1024 * 1024;
// Bytes read from one connection per wake-up, so one fast upload cannot hold up the others.
constexpr std::size_t kReadBudget = std::size_t{1024} * 1024;
// This is the longest single epoll wait, so a cleared running flag is noticed within about a
// second even when there is no traffic and no pending deadline.
constexpr auto kStopCheck = std::chrono::seconds(1);

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

// Lifts the soft open-file limit up to the hard limit. Errors are ignored and leave the old limit
// in place.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Closes with a reset, so a reader that was cut leaves nothing queued in the kernel.
void abortSocket(int fd) {
  // Turning linger on with a zero timeout makes close() drop any unsent data and send a reset
  // instead of a normal close.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  closeSocket(fd);
}

// Returns the numeric IPv4 or IPv6 text of the peer, or an empty string for any other address
// family. This text is the key of perAddress and the input to isLoopbackAddress.
std::string peerText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
  }
  return text;
}

// Writes head and body completely on a non-blocking socket; partial writes continue where they stopped.
// False on error or when the deadline passes first.
bool sendAll(int fd, const std::string& head, const std::string& body, Clock::time_point deadline) {
  // Each call gathers whatever is left of the head and the body into at most two iovecs, so both
  // usually leave in one sendmsg call.
  std::size_t headSent = 0;
  std::size_t bodySent = 0;
  while (headSent < head.size() || bodySent < body.size()) {
    iovec parts[2];
    int count = 0;
    if (headSent < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + headSent), head.size() - headSent};
    }
    if (bodySent < body.size()) {
      parts[count++] = {const_cast<char*>(body.data() + bodySent), body.size() - bodySent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Rounding up means 0.4 ms left becomes a 1 ms wait, not 0 and a false timeout. The poll
      // wait is the time left, capped at one second, and the deadline is checked again after each
      // wake-up.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd waiting{fd, POLLOUT, 0};
      // A poll error other than EINTR ends the send. A poll timeout simply loops back to check the
      // deadline again.
      if (::poll(&waiting, 1, static_cast<int>(std::min<decltype(left)>(left, 1000))) < 0 && errno != EINTR)
        return false;
      continue;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    // Bytes sent are charged to the head first. Example: with a 100-byte head, headSent 0 and n =
    // 300, fromHead is 100 and bodySent grows by 200.
    const std::size_t fromHead = std::min(sent, head.size() - headSent);
    headSent += fromHead;
    bodySent += sent - fromHead;
  }
  return true;
}

// Sends the head, then every piece the producer gives as one chunk, then the last chunk. False on a send
// error, the deadline or a producer that failed (logged).
bool sendChunked(int fd, const std::string& head, const std::function<bool(std::string&)>& produce,
                 Clock::time_point deadline) {
  // The producer fills `piece` and returns false after its last piece. Empty pieces are skipped
  // because a zero-size chunk would end the body early.
  if (!sendAll(fd, head, {}, deadline)) return false;
  std::string piece;
  bool more = true;
  while (more) {
    piece.clear();
    try {
      more = produce(piece);
    } catch (const std::exception& error) {
      core::appendLog(std::string("HTTP reply failed while streaming: ") + error.what());
      return false;
    }
    if (piece.empty()) continue;
    char size[24];
    // The chunk size is written in hex, so a 4096-byte piece is preceded by "1000\r\n".
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    piece += "\r\n";
    if (!sendAll(fd, size, piece, deadline)) return false;
  }
  return sendAll(fd, "0\r\n\r\n", {}, deadline);
}

// Builds a 500 response with a JSON body of success false and the message quoted through
// jsonQuote.
HttpResponse failureResponse(std::string_view message) {
  HttpResponse response;
  response.status = 500;
  response.body = "{\"success\":false,\"message\":" + core::jsonQuote(message) + "}";
  return response;
}

// Carries a complete request from the I/O thread to a worker. It takes over the connection's body
// reservation and address count, so the worker that finishes it releases them.
struct Job {
  int fd = -1;
  std::string text;
  std::string peer;
  std::size_t reserved = 0;  // of the body budget
  bool counted = false;      // in the per-address count
};

}  // namespace

struct HttpServer::Impl {
  enum class Phase { Reading, Draining };
  // Per-socket state owned by the I/O thread, keyed by fd in `connections`. `id` tells a reused fd
  // number apart from an earlier connection, so stale deadlines for that fd are ignored.
  struct Connection {
    std::uint64_t id = 0;
    Phase phase = Phase::Reading;
    RequestReader reader;
    std::string peer;
    std::size_t drained = 0;
    bool counted = false;   // in the per-address count
    bool screened = false;  // the head was looked at
    std::size_t reserved = 0;
  };
  // Deadlines are the accept (or refusal) time plus a fixed span, so each queue is already in order.
  struct Deadline {
    Clock::time_point at;
    int fd;
    std::uint64_t id;
  };

  RequestHandler handler;
  HeadScreen screen;
  HttpServerLimits limits;
  int listenFd = -1;
  std::uint16_t port = 0;

  // I/O thread only.
  int epollFd = -1;
  int spareFd = -1;  // given up to accept-and-close when descriptors run out
  std::unordered_map<int, Connection> connections;
  std::deque<Deadline> readDeadlines;
  std::deque<Deadline> drainDeadlines;
  std::uint64_t nextId = 1;

  // Sockets owned by the server: being read, queued or being answered.
  std::atomic<int> openSockets{0};
  // Declared body bytes of the requests being read, queued or handled.
  std::atomic<std::size_t> bodyBytes{0};
  // Open sockets per client address (not loopback); workers release theirs.
  std::mutex addressMutex;
  // An entry is erased when its count drops to zero, so the map holds only addresses that still
  // have open sockets.
  std::unordered_map<std::string, int> perAddress;

  // False when the address has its share of connections already; else counts one more.
  bool admitAddress(const std::string& peer) {
    std::lock_guard lock(addressMutex);
    int& count = perAddress[peer];
    if (count >= limits.maxConnectionsPerAddress) return false;
    ++count;
    return true;
  }
  void releaseAddress(const std::string& peer) {
    std::lock_guard lock(addressMutex);
    auto it = perAddress.find(peer);
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  }
  // Lock-free reservation. On failure compare_exchange_weak reloads `used` and the loop checks
  // again. The test is written as used > budget − bytes so that used + bytes can never overflow.
  // Example: with a 256 MiB budget, 200 MiB used and a 60 MiB request, 200 > 196, so the request
  // is refused.
  bool reserveBody(std::size_t bytes) {
    std::size_t used = bodyBytes.load();
    do {
      if (bytes > limits.bodyBudgetBytes || used > limits.bodyBudgetBytes - bytes) return false;
    } while (!bodyBytes.compare_exchange_weak(used, used + bytes));
    return true;
  }
  // Gives back what a connection or job held: its body reservation and its place in the address count.
  void release(const std::string& peer, bool& counted, std::size_t& reserved) {
    // Both fields are cleared afterwards, so a second call gives nothing back twice.
    if (counted) releaseAddress(peer);
    counted = false;
    bodyBytes -= reserved;
    reserved = 0;
  }

  std::mutex queueMutex;
  std::condition_variable queueReady;
  std::deque<Job> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  // The socket leaves epoll before it is closed. Deadlines still queued for this fd are left in
  // place and are later skipped by the id check.
  void closeConnection(int fd) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (auto it = connections.find(fd); it != connections.end()) {
      release(it->second.peer, it->second.counted, it->second.reserved);
      connections.erase(it);
    }
    closeSocket(fd);
    --openSockets;
  }

  // The listening socket is non-blocking and level-triggered. The loop accepts until accept4
  // fails, which ends the loop with EAGAIN or another error. Sockets rejected by the limits are
  // closed without a reply and are never counted in openSockets.
  void acceptAll() {
    while (true) {
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      const int fd =
          ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
          // Out of descriptors: take the waiting connection off the backlog so the loop does not spin.
          closeSocket(spareFd);
          // Freeing the spare descriptor lets this accept succeed. The connection is closed at
          // once without a reply, and then the spare is reopened.
          closeSocket(::accept(listenFd, nullptr, nullptr));
          spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
      }
      // openSockets also counts sockets held by workers, so this limit covers queued and
      // in-progress requests as well.
      if (openSockets.load() >= limits.maxConnections) {
        closeSocket(fd);
        continue;
      }
      std::string peer = peerText(address);
      const bool counted = !isLoopbackAddress(peer);
      if (counted && !admitAddress(peer)) {
        closeSocket(fd);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (counted) releaseAddress(peer);
        closeSocket(fd);
        continue;
      }
      // The reader enforces the header and body size limits while the request is being fed in.
      Connection connection{nextId++, Phase::Reading,
                            RequestReader({limits.maxHeaderBytes, limits.maxBodyBytes}), std::move(peer)};
      connection.counted = counted;
      // Every read deadline is the accept time plus the same timeout, so pushing to the back keeps
      // the earliest deadline at the front.
      readDeadlines.push_back({Clock::now() + limits.readTimeout, fd, connection.id});
      connections.insert_or_assign(fd, std::move(connection));
      ++openSockets;
    }
  }

  // Answers a refusal without blocking (it fits the empty send buffer), then drains until the client closes.
  void refuse(int fd, Connection& connection, int status) {
    refuse(fd, connection, transportErrorResponse(status));
  }
  // The reply is sent once with MSG_DONTWAIT and its result is ignored. SHUT_WR then sends a FIN
  // after the reply while reading stays open for the drain. Replacing the reader frees any
  // buffered text. The body reservation is returned now, but the address count is kept until
  // closeConnection. The socket stays in epoll so readFrom keeps draining it.
  void refuse(int fd, Connection& connection, const HttpResponse& response) {
    const std::string text = serializeResponse(response);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    connection.phase = Phase::Draining;
    connection.reader = RequestReader();
    bodyBytes -= connection.reserved;
    connection.reserved = 0;
    drainDeadlines.push_back({Clock::now() + kDrainTime, fd, connection.id});
  }

  // The socket leaves epoll and the map before it is queued, so the I/O thread never touches this
  // fd again. openSockets is unchanged because the socket is still owned by the server.
  void handOver(int fd, Connection& connection) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    Job job{fd, connection.reader.takeText(), std::move(connection.peer), connection.reserved,
            connection.counted};
    connections.erase(fd);
    {
      std::lock_guard lock(queueMutex);
      queue.push_back(std::move(job));
    }
    queueReady.notify_one();
  }

  // Reads in 16 KiB steps until the 1 MiB budget is spent or recv would block. Level-triggered
  // epoll wakes the loop again for anything left. When n is 0 the peer has closed, and finish()
  // lets the reader decide whether what arrived is a whole request, nothing at all, or a refusal.
  void readFrom(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    Connection& connection = it->second;
    char buffer[16 * 1024];
    std::size_t budget = kReadBudget;
    while (budget > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(fd);  // reset: nobody to answer
        return;
      }
      if (connection.phase == Phase::Draining) {
        connection.drained += static_cast<std::size_t>(n);
        // Drained bytes are not charged to the read budget. Reading continues until recv would
        // block, the peer closes, or the byte cap is passed.
        if (n == 0 || connection.drained > kDrainBytes) return closeConnection(fd);
        continue;
      }
      budget -= std::min(budget, static_cast<std::size_t>(n));
      const auto status =
          n == 0 ? connection.reader.finish() : connection.reader.feed({buffer, static_cast<std::size_t>(n)});
      // The head is screened once, on the first read that completes the header block, and before
      // `status` is acted on. So a request whose whole body arrived in that same read is still
      // screened, and is refused before handOver.
      if (!connection.screened && connection.reader.headersComplete()) {
        connection.screened = true;
        if (auto refusal = screenHead(connection)) return refuse(fd, connection, *refusal);
      }
      switch (status) {
        case RequestReader::Status::Incomplete:
          continue;
        case RequestReader::Status::Complete:
          return handOver(fd, connection);
        case RequestReader::Status::Refused:
          return refuse(fd, connection, connection.reader.refusal());
        case RequestReader::Status::Empty:
          return closeConnection(fd);
      }
    }
  }

  // The decisions made from the headers alone, before the body is read: the screen's, then the budget.
  std::optional<HttpResponse> screenHead(Connection& connection) {
    const std::size_t length = connection.reader.contentLength();
    if (length == 0) return std::nullopt;
    if (screen) {
      std::optional<HttpResponse> refusal;
      try {
        refusal = screen(parseRequest(connection.reader.headerBlock(), connection.peer), length);
      } catch (const std::exception& error) {
        core::appendLog(std::string("HTTP request failed: ") + error.what());
        refusal = failureResponse(error.what());
      }
      if (refusal) return refusal;
    }
    if (!reserveBody(length)) return transportErrorResponse(503);
    connection.reserved = length;
    return std::nullopt;
  }

  // Each queue is drained from the front while its deadlines have passed. An entry whose fd is
  // gone or belongs to a newer connection (the id differs) is dropped. A read deadline for a
  // connection that is already draining does nothing. A 408 refusal switches the connection to
  // draining with its own drain deadline.
  void expireDeadlines(Clock::time_point now) {
    while (!readDeadlines.empty() && readDeadlines.front().at <= now) {
      const Deadline deadline = readDeadlines.front();
      readDeadlines.pop_front();
      auto it = connections.find(deadline.fd);
      if (it != connections.end() && it->second.id == deadline.id && it->second.phase == Phase::Reading) {
        refuse(deadline.fd, it->second, 408);
      }
    }
    while (!drainDeadlines.empty() && drainDeadlines.front().at <= now) {
      const Deadline deadline = drainDeadlines.front();
      drainDeadlines.pop_front();
      auto it = connections.find(deadline.fd);
      if (it != connections.end() && it->second.id == deadline.id) closeConnection(deadline.fd);
    }
  }

  // Example: a deadline 250.3 ms away gives a 251 ms wait. A deadline already past gives 0, so
  // epoll returns at once and the deadline is handled.
  int waitMilliseconds(Clock::time_point now) const {
    auto wait = std::chrono::duration_cast<Clock::duration>(kStopCheck);
    if (!readDeadlines.empty()) wait = std::min(wait, readDeadlines.front().at - now);
    if (!drainDeadlines.empty()) wait = std::min(wait, drainDeadlines.front().at - now);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  }

  void workerLoop() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(queueMutex);
        // `stopping` is checked before the queue, so jobs still waiting at stop time are left for
        // stopWorkers to close.
        queueReady.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      serve(std::move(job));
    }
  }

  // Counted as active from the parse until the response is written (or the socket handed on), so a client
  // that has seen the end of its response never finds itself still counted.
  void serve(Job job) {
    ++core::activeConnections();
    HttpResponse response;
    try {
      const HttpRequest request = parseRequest(job.text, job.peer);
      std::string().swap(job.text);
      response = handler(request);
    } catch (const std::exception& error) {
      core::appendLog(std::string("HTTP request failed: ") + error.what());
      response = failureResponse(error.what());
    } catch (...) {
      core::appendLog("HTTP request failed: unknown exception");
      response = failureResponse("unknown-exception");
    }
    std::string().swap(job.text);
    // The body budget covers only request bodies, so it is returned before the response is
    // written.
    bodyBytes -= job.reserved;
    job.reserved = 0;

    if (response.takeover) {
      // The stream owns the socket from here on; it is no longer one of ours. It only hands the socket on
      // (to a subscriber list served by the push thread), so the worker is free again at once.
      release(job.peer, job.counted, job.reserved);
      --openSockets;
      --core::activeConnections();
      try {
        response.takeover(job.fd);
      } catch (const std::exception& error) {
        core::appendLog(std::string("HTTP stream failed: ") + error.what());
      } catch (...) {
        core::appendLog("HTTP stream failed: unknown exception");
      }
      return;
    }

    // One deadline covers the whole response, including every chunk of a streamed body.
    const auto deadline = Clock::now() + limits.sendDeadline;
    const bool sent =
        response.bodyChunks
            ? sendChunked(job.fd, serializeResponseHead(response), response.bodyChunks, deadline)
            : sendAll(job.fd, serializeResponseHead(response), response.body, deadline);
    --core::activeConnections();
    // After a complete send, SHUT_WR followed by close ends the connection normally. After a
    // failed or late send, the socket is reset.
    if (sent) {
      ::shutdown(job.fd, SHUT_WR);
      closeSocket(job.fd);
    } else {
      abortSocket(job.fd);
    }
    release(job.peer, job.counted, job.reserved);
    --openSockets;
  }

  // Workers are joined before the queue is touched without the lock. Jobs still queued are closed
  // unanswered, and their counts are given back.
  void stopWorkers() {
    {
      std::lock_guard lock(queueMutex);
      stopping = true;
    }
    queueReady.notify_all();
    for (auto& worker : workers) worker.join();
    workers.clear();
    // Requests still waiting when the server stops are not answered.
    for (auto& job : queue) {
      closeSocket(job.fd);
      release(job.peer, job.counted, job.reserved);
      --openSockets;
    }
    queue.clear();
  }

  // Frees everything the I/O thread owns, including connections still being read or drained.
  // Sockets already handed to workers are not among them.
  void closeEverything() {
    for (auto& [fd, connection] : connections) {
      closeSocket(fd);
      release(connection.peer, connection.counted, connection.reserved);
      --openSockets;
    }
    connections.clear();
    readDeadlines.clear();
    drainDeadlines.clear();
    closeSocket(epollFd);
    epollFd = -1;
    closeSocket(spareFd);
    spareFd = -1;
    closeSocket(listenFd);
    listenFd = -1;
  }
};

HttpServer::HttpServer(RequestHandler handler, HttpServerLimits limits, HeadScreen screen)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->screen = std::move(screen);
  impl_->limits = limits;
  // A worker count below one is raised to one, so queued requests always have a worker to take
  // them.
  if (impl_->limits.workerCount < 1) impl_->limits.workerCount = 1;
}

HttpServer::~HttpServer() {
  closeSocket(impl_->listenFd);
}

// Binds IPv4 on every interface. SO_REUSEADDR lets a restart bind while old connections sit in
// TIME_WAIT. getsockname reports the port the kernel chose when `port` is 0. Any earlier listening
// socket is replaced.
StartResult HttpServer::start(std::uint16_t port) {
  raiseDescriptorLimit();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {StartResult::Step::Socket, errno};
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    closeSocket(fd);
    return {StartResult::Step::Bind, error};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    closeSocket(fd);
    return {StartResult::Step::Listen, error};
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  closeSocket(impl_->listenFd);
  impl_->listenFd = fd;
  impl_->port = ntohs(address.sin_port);
  return {};
}

std::uint16_t HttpServer::boundPort() const {
  return impl_->port;
}

// Requires a successful start(). Every setup failure closes the listening socket as well, so a
// later run() returns false. The workers capture `s` by reference, which is why they are joined
// before this function returns.
bool HttpServer::run(const std::atomic<bool>& running) {
  Impl& s = *impl_;
  if (s.listenFd < 0) return false;
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.fd = s.listenFd;
  if (s.epollFd < 0 || ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &listenEvent) != 0) {
    s.closeEverything();
    return false;
  }
  s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.stopping = false;
  try {
    // Creating a thread can throw std::system_error. In that case the workers already started are
    // stopped and joined before returning.
    for (int i = 0; i < s.limits.workerCount; ++i) s.workers.emplace_back([&s] { s.workerLoop(); });
  } catch (const std::system_error&) {
    s.stopWorkers();
    s.closeEverything();
    return false;
  }

  std::vector<epoll_event> events(256);
  while (running.load()) {
    const int count = ::epoll_wait(s.epollFd, events.data(), static_cast<int>(events.size()),
                                   s.waitMilliseconds(Clock::now()));
    for (int i = 0; i < count; ++i) {
      // Events are told apart by fd: the listening socket means accept, and anything else is a
      // connection to read.
      if (events[i].data.fd == s.listenFd) {
        s.acceptAll();
      } else {
        s.readFrom(events[i].data.fd);
      }
    }
    // Deadlines are checked after every wake-up, whether it came from events or from the timeout.
    s.expireDeadlines(Clock::now());
  }

  // Connections still being read are closed first. Workers then finish the jobs they hold, and the
  // jobs left in the queue are dropped.
  s.closeEverything();
  s.stopWorkers();
  return true;
}

void runHttpListener(const core::NativeIniSettings& settings, RequestHandler handler,
                     const ListenerEvents& events, HeadScreen screen) {
  const std::int64_t port = settings.webPort;
  const std::string portText = std::to_string(port);
  HttpServerLimits limits;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is never changed while the server runs
  if (const char* deadline = std::getenv("TAVIK_TEST_SEND_DEADLINE_MS")) {
    // Only a positive number replaces the send deadline. A value that is not a number parses as 0
    // and is ignored.
    const long ms = std::strtol(deadline, nullptr, 10);
    if (ms > 0) limits.sendDeadline = std::chrono::milliseconds(ms);
  }
  HttpServer server(std::move(handler), limits, std::move(screen));
  // A port outside the TCP range cannot be bound; it is reported like any other bind failure.
  const StartResult started = port > 65535 ? StartResult{StartResult::Step::Bind, EINVAL}
                                           : server.start(static_cast<std::uint16_t>(port));
  switch (started.failedStep) {
    case StartResult::Step::None:
      break;
    case StartResult::Step::Socket:
      core::setRuntimeState("http-socket-create-failed");
      core::appendLog("Failed to create native HTTP listener socket");
      core::recordInstallationEvent({.type = "startup-failed",
                                     .level = "error",
                                     .message = "创建原生 HTTP 监听套接字失败",
                                     .port = port});
      core::requestStop();
      return;
    case StartResult::Step::Bind: {
      std::optional<platform::PortOwner> owner;
      // The owner lookup runs only for a port that fits the TCP range. When it finds nothing, the
      // event is recorded without owner details.
      if (port <= 65535) owner = platform::findListeningPortOwner(static_cast<std::uint16_t>(port));
      core::setRuntimeState("http-port-conflict");
      core::appendLog("Failed to bind native HTTP port " + portText);
      core::InstallationEvent event{
          .type = "port-conflict", .level = "error", .message = "原生 HTTP 端口启动时已被占用", .port = port};
      if (owner) {
        event.ownerPid = owner->pid;
        if (!owner->processPath.empty()) event.ownerProcessPath = owner->processPath;
      }
      core::recordInstallationEvent(event);
      if (events.portConflict) events.portConflict("原生 HTTP 端口启动时已被占用");
      core::requestStop();
      return;
    }
    case StartResult::Step::Listen:
      core::setRuntimeState("http-listen-failed");
      core::appendLog("Failed to listen on native HTTP port " + portText);
      core::recordInstallationEvent(
          {.type = "startup-failed", .level = "error", .message = "原生 HTTP 端口监听失败", .port = port});
      core::requestStop();
      return;
  }
  core::appendLog("Native HTTP server listening on port " + portText);
  if (events.listeningChanged) events.listeningChanged(true);
  // run() returns false only when the event loop or the workers could not be set up. A normal stop
  // returns true and requests nothing further.
  if (!server.run(core::runningFlag())) {
    core::appendLog("Native HTTP server could not start its event loop");
    core::requestStop();
  }
  if (events.listeningChanged) events.listeningChanged(false);
}

}  // namespace http
