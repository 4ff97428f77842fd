/*
 * Exercises http::HttpServer end to end over loopback TCP. Client opens one connection, sends raw
 * bytes and reads until the server closes or a timeout passes. HttpServerTest starts the server on
 * a port chosen by start(0), runs run(running_) on its own thread, and records each request that
 * reaches the handler in seen_ under mutex_, so tests can check both the bytes on the wire and
 * whether the handler ran at all. Tests cover exact responses, refusals decided from the head
 * alone, read and send deadlines, handler exceptions, connection limits, the head screen and the
 * body budget, socket takeover, and stopping. HttpListenerTest runs runHttpListener against the
 * process-wide running flag, runtime state, log and installation-event store, all set up in SetUp
 * and restored in TearDown.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/state.h"
#include "storage/database.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// One client connection to the server under test; closed with the object.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connected_ is false when either the socket or the connect fails.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test run; on any error the rest of the text is left unsent.
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // A half-close: the server reads end of stream while the client can still read the answer.
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes; `closed` tells whether that happened before the timeout.
  std::string readAll(std::chrono::milliseconds timeout = 5s, bool* closed = nullptr) {
    // The timeout is split into seconds and microseconds, so 1500 ms becomes {1, 500000}.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buffer[4096];
    bool sawEnd = false;
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A timeout makes recv return -1 with another errno, which leaves sawEnd false; an orderly
      // close or a reset counts as the server ending the connection.
      sawEnd = n == 0 || errno == ECONNRESET;
      break;
    }
    if (closed) *closed = sawEnd;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int threadCount() {
  int count = 0;
  // Each thread of the process has one entry in /proc/self/task on Linux.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::string statusLineOf(const std::string& response) {
  // With no CRLF, the whole response is returned.
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  // Returns "" when the response has no complete head.
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a server on a free port in a thread of its own; stops and joins it at the end of the test.
class HttpServerTest : public ::testing::Test {
 protected:
  void startServer(http::RequestHandler handler, http::HttpServerLimits limits = {},
                   http::HeadScreen screen = {}) {
    // The handler is wrapped so each request is recorded before the test's handler sees it.
    server_ = std::make_unique<http::HttpServer>(
        [this, handler = std::move(handler)](const http::HttpRequest& request) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
          }
          return handler(request);
        },
        limits, std::move(screen));
    // An ASSERT failure here returns from this helper only, not from the test that called it.
    const auto started = server_->start(0);
    ASSERT_TRUE(started.ok()) << static_cast<int>(started.failedStep) << " " << started.error;
    port_ = server_->boundPort();
    ASSERT_NE(port_, 0);
    // run returns once running_ is cleared; returned_ is read only after the join in stopServer.
    thread_ = std::thread([this] { returned_ = server_->run(running_); });
  }
  void stopServer() {
    running_.store(false);
    // The join only runs while the thread is joinable, so TearDown after an explicit stopServer
    // does nothing more.
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stopServer(); }

  std::vector<http::HttpRequest> seen() {
    // Copied under the lock because the handler appends from the server's threads.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static http::HttpResponse text(std::string body) {
    http::HttpResponse response;
    response.contentType = "text/plain";
    response.body = std::move(body);
    return response;
  }

  std::unique_ptr<http::HttpServer> server_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  bool returned_ = false;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<http::HttpRequest> seen_;
};

TEST_F(HttpServerTest, AnswersOneRequestWithExactlyTheExpectedBytes) {
  startServer([](const http::HttpRequest& request) {
    auto response = text("got " + request.body);
    response.extraHeaders = {{"X-Trace", "7"}};
    return response;
  });
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // Arrives in pieces, with a lower-case length header.
  client.send("POST /items?id=4 HTTP/1.1\r\ncontent-length: 5\r\nX-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n");
  // The pauses split the request into separate reads: a head without its blank line, then the
  // blank line with part of the body, then the rest.
  std::this_thread::sleep_for(50ms);
  client.send("\r\nab");
  std::this_thread::sleep_for(50ms);
  client.send("cde");
  bool closed = false;
  // Content-Length 9 is the length of "got abcde"; the extra header follows the length, and
  // Connection: close comes last.
  EXPECT_EQ(client.readAll(5s, &closed),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nX-Trace: 7\r\n"
            "Connection: close\r\n\r\ngot abcde");
  EXPECT_TRUE(closed);

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/items");
  EXPECT_EQ(requests[0].queryValue("id"), "4");
  EXPECT_EQ(requests[0].body, "abcde");
  EXPECT_EQ(requests[0].peerAddress, "127.0.0.1");
  // clientAddress is the first X-Forwarded-For element, while peerAddress is the real loopback
  // peer.
  EXPECT_EQ(requests[0].clientAddress, "10.1.1.1");
  // The server's connection counter must be back to zero once the answer has been read.
  EXPECT_EQ(core::activeConnections().load(), 0);
}

TEST_F(HttpServerTest, RequestWithoutBlankLineIsAnsweredWhenThePeerStopsSending) {
  // The head never ends with a blank line; the half-close is what completes it, with an empty
  // body.
  startServer([](const http::HttpRequest& request) { return text(request.path + "|" + request.body); });
  Client client(port_);
  client.send("GET /open HTTP/1.1\r\nHost: h\r\n");
  client.closeWrite();
  const std::string response = client.readAll();
  EXPECT_EQ(statusLineOf(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(response), "/open|");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].header("host"), "h");
}

TEST_F(HttpServerTest, EmptyConnectionIsClosedWithoutAnswer) {
  startServer([](const http::HttpRequest&) { return text("never"); });
  Client client(port_);
  // A connection that sends nothing before closing gets no reply, and the handler never runs.
  client.closeWrite();
  bool closed = false;
  EXPECT_EQ(client.readAll(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(seen().empty());
}

// Each refusal must come while the client still has its connection open and sends nothing more: the server
// decides from the headers alone.
TEST_F(HttpServerTest, RefusesOversizedAndUnsupportedRequestsAtOnce) {
  http::HttpServerLimits limits;
  // The first case sends 2000 header bytes with no blank line, so the 1024-byte header limit is
  // passed before the head ends.
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 1024;
  startServer([](const http::HttpRequest&) { return text("handled"); }, limits);
  struct Case {
    const char* what;
    std::string bytes;
    const char* statusLine;
  };
  const Case cases[] = {
      {"header block over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nabc",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"malformed length", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    client.send(c.bytes);
    bool closed = false;
    // closed must be true, which shows the server ended the connection rather than the client
    // timing out.
    const std::string response = client.readAll(10s, &closed);
    EXPECT_EQ(statusLineOf(response), c.statusLine);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpServerTest, SlowClientIsCutAtTheDeadline) {
  http::HttpServerLimits limits;
  // The head is never finished, so the 1-second read timeout gives a 408 well inside the client's
  // 15 seconds.
  limits.readTimeout = 1s;
  startServer([](const http::HttpRequest&) { return text("handled"); }, limits);
  Client client(port_);
  client.send("GET /slow HTTP/1.1\r\nHost: ");
  bool closed = false;
  const std::string response = client.readAll(15s, &closed);
  EXPECT_EQ(statusLineOf(response), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpServerTest, HandlerFailuresBecomeLoggedServerErrors) {
  testsupport::TempDir dir;
  // The log goes to a temporary file here; setLogPath("") at the end undoes this for later tests.
  core::setLogPath(dir.file("server.log"));
  int call = 0;
  startServer([&call](const http::HttpRequest&) -> http::HttpResponse {
    // The first call throws a std::runtime_error, whose message appears JSON-escaped in the body;
    // the second throws an int, which gives the fixed unknown-exception message.
    if (call++ == 0) throw std::runtime_error("disk \"full\"");
    throw 42;
  });
  struct Case {
    const char* body;
    const char* logLine;
  };
  const Case cases[] = {
      {R"({"success":false,"message":"disk \"full\""})", "HTTP request failed: disk \"full\""},
      {R"({"success":false,"message":"unknown-exception"})", "HTTP request failed: unknown exception"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send("GET /boom HTTP/1.1\r\n\r\n");
    const std::string response = client.readAll();
    EXPECT_EQ(statusLineOf(response), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(response.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(response), c.body);
    EXPECT_NE(readFile(dir.file("server.log")).find(c.logLine), std::string::npos) << c.logLine;
  }
  core::setLogPath("");
  EXPECT_EQ(core::activeConnections().load(), 0);
}

TEST_F(HttpServerTest, IdleConnectionsNeitherBlockOthersNorCostThreads) {
  http::HttpServerLimits limits;
  // baseline is taken before the server starts, so later counts include only its threads and the
  // test's own thread.
  limits.workerCount = 4;
  const int baseline = threadCount();
  startServer([](const http::HttpRequest& request) { return text("ok " + request.path); }, limits);

  // start() raised the descriptor limit; each idle connection costs two descriptors in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // 64 descriptors are kept spare and the rest halved, capped at 500: a limit of 1024 gives (1024
  // - 64) / 2 = 480.
  const int idleCount = static_cast<int>(std::min<rlim_t>(500, (files.rlim_cur - 64) / 2));
  ASSERT_GE(idleCount, 100) << "descriptor limit too low for this test";
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < idleCount; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Even-numbered connections send half a request and odd ones send nothing, so both kinds of
    // idle connection are held.
    if (i % 2 == 0) idle.back()->send("GET /idle HTTP/1.1\r\n");  // half a request
  }

  Client client(port_);
  client.send("GET /busy HTTP/1.1\r\n\r\n");
  const std::string response = client.readAll(10s);
  // Answered despite hundreds of idle connections, which shows that idle ones hold no worker.
  EXPECT_EQ(bodyOf(response), "ok /busy");
  // The server's own threads: the I/O thread and the workers, never one per connection.
  EXPECT_LE(threadCount(), baseline + 1 + limits.workerCount + 1);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  http::HttpServerLimits limits;
  // Two connections are held open with half requests, so the third goes over the limit and is
  // closed with no bytes sent.
  limits.maxConnections = 2;
  startServer([](const http::HttpRequest&) { return text("ok"); }, limits);
  auto first = std::make_unique<Client>(port_);
  Client second(port_);
  first->send("GET /a HTTP/1.1\r\n");
  second.send("GET /b HTTP/1.1\r\n");

  Client third(port_);
  third.send("GET /c HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(third.readAll(5s, &closed), "");
  EXPECT_TRUE(closed);

  // A freed slot is usable again.
  first.reset();
  const bool answered = testsupport::waitFor(
      [&] {
        Client next(port_);
        next.send("GET /d HTTP/1.1\r\n\r\n");
        return bodyOf(next.readAll(2s)) == "ok";
      },
      10s);
  EXPECT_TRUE(answered);
}

// What the head screen or the body budget refuses is answered while the client has sent only its headers.
TEST_F(HttpServerTest, RefusalsFromTheHeadComeBeforeTheBodyIsSent) {
  http::HttpServerLimits limits;
  // Any declared body counts against a 4096-byte budget; the screen gets the head with an empty
  // body and the declared length, and refuses /locked with 401.
  limits.bodyBudgetBytes = 4096;
  std::mutex heads;
  std::vector<std::pair<std::string, std::size_t>> screened;  // path and declared length
  std::vector<std::string> bodiesSeenByTheScreen;
  startServer([](const http::HttpRequest& request) { return text("handled " + request.body); }, limits,
              [&](const http::HttpRequest& head, std::size_t bodyBytes) -> std::optional<http::HttpResponse> {
                std::lock_guard lock(heads);
                screened.emplace_back(head.path, bodyBytes);
                bodiesSeenByTheScreen.push_back(head.body);
                if (head.path != "/locked") return std::nullopt;
                http::HttpResponse refusal;
                refusal.status = 401;
                refusal.body = "locked";
                return refusal;
              });
  struct Case {
    const char* what;
    const char* head;
    const char* statusLine;
  };
  const Case cases[] = {
      {"the screen refuses", "POST /locked HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"the body would pass the budget", "POST /open HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    client.send(c.head);
    bool closed = false;
    const std::string response = client.readAll(5s, &closed);
    EXPECT_EQ(statusLineOf(response), c.statusLine);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(seen().empty());

  // Admitted bodies are read and handled; requests without a body never reach the screen.
  Client admitted(port_);
  // 3000 bytes fit the budget, so this body passes the screen and is read in full.
  admitted.send("POST /open HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x'));
  EXPECT_EQ(bodyOf(admitted.readAll()), "handled " + std::string(3000, 'x'));
  Client bodiless(port_);
  bodiless.send("GET /plain HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(bodiless.readAll()), "handled ");
  std::lock_guard lock(heads);
  // /plain is missing from the list because it has no body; the order matches the order the
  // requests were sent in.
  EXPECT_EQ(screened, (std::vector<std::pair<std::string, std::size_t>>{
                          {"/locked", 1000}, {"/open", 5000}, {"/open", 3000}}));
  for (const auto& body : bodiesSeenByTheScreen) EXPECT_EQ(body, "");
}

// The budget counts the bodies of requests still open, and a finished request gives its share back.
TEST_F(HttpServerTest, BodyBudgetCoversBodiesHeldAtOnce) {
  http::HttpServerLimits limits;
  // 3000 bytes held by one request plus 2000 declared by another make 5000, which is over the 4096
  // budget.
  limits.bodyBudgetBytes = 4096;
  std::atomic<int> heads{0};
  startServer([](const http::HttpRequest& request) { return text(std::to_string(request.body.size())); },
              limits,
              [&](const http::HttpRequest&, std::size_t) -> std::optional<http::HttpResponse> {
                ++heads;
                return std::nullopt;
              });
  Client holder(port_);
  // Only 3 of the 3000 declared bytes are sent, so this request's reservation stays taken.
  holder.send("POST /a HTTP/1.1\r\nContent-Length: 3000\r\n\r\nabc");
  // The I/O thread reserves right after the screen, before it reads anything else.
  ASSERT_TRUE(testsupport::waitFor([&] { return heads.load() == 1; }, 5s));

  Client refused(port_);
  refused.send("POST /b HTTP/1.1\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_EQ(statusLineOf(refused.readAll()), "HTTP/1.1 503 Service Unavailable");

  // 3 + 2997 completes the 3000-byte body; once answered, its share returns and the 2000-byte
  // request below fits.
  holder.send(std::string(2997, 'x'));
  EXPECT_EQ(bodyOf(holder.readAll()), "3000");
  Client later(port_);
  later.send("POST /c HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'y'));
  EXPECT_EQ(bodyOf(later.readAll()), "2000");
}

// A reader that keeps taking a few bytes now and then is still cut once the whole reply has taken longer
// than the deadline, and the only worker is free again.
TEST_F(HttpServerTest, SlowReaderIsCutAtTheSendDeadline) {
  http::HttpServerLimits limits;
  // A single worker means the follow-up request at the end can only be answered once the slow
  // reply has given that worker back.
  limits.sendDeadline = 1s;
  limits.workerCount = 1;
  constexpr std::size_t kReplyBytes = std::size_t{64} * 1024 * 1024;
  startServer(
      [](const http::HttpRequest& request) {
        return text(request.path == "/big" ? std::string(kReplyBytes, 'z') : "small");
      },
      limits);

  // A raw socket, so the small receive buffer and the 2-second receive timeout are set before
  // connecting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = "GET /big HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  const auto start = std::chrono::steady_clock::now();
  std::size_t received = 0;
  bool ended = false;
  char buffer[4096];
  // 4 KiB at most every 20 ms is at most about 200 KB/s, so the 64 MiB reply would take around 330
  // seconds; the server must cut the connection well inside 10.
  while (std::chrono::steady_clock::now() - start < 20s) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // A recv timeout leaves ended false, which fails the check below.
    ended = n == 0 || errno == ECONNRESET;
    break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, kReplyBytes);
  EXPECT_LT(elapsed, 10s);

  Client next(port_);
  next.send("GET /small HTTP/1.1\r\n\r\n");
  // Shows that the single worker was freed after the cut.
  EXPECT_EQ(bodyOf(next.readAll()), "small");
}

TEST_F(HttpServerTest, TakeoverReceivesTheSocketAndWritesItself) {
  startServer([](const http::HttpRequest&) {
    http::HttpResponse response;
    // With takeover set, the server hands the socket to the callback and writes no HTTP head
    // itself; the callback sends the greeting and closes the socket.
    response.takeover = [](int socket) {
      const std::string greeting = "stream-open\n";
      ::send(socket, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      ::close(socket);
    };
    return response;
  });
  Client client(port_);
  client.send("GET /stream HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(client.readAll(5s, &closed), "stream-open\n");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, StoppingClosesOpenConnectionsAndTheListener) {
  startServer([](const http::HttpRequest&) { return text("ok"); });
  Client idle(port_);
  idle.send("GET / HTTP/1.1\r\n");
  // stopServer clears running_ and joins; run must have returned, the idle connection closes with
  // no reply, and the listener no longer accepts.
  stopServer();
  EXPECT_TRUE(returned_);
  bool closed = false;
  EXPECT_EQ(idle.readAll(5s, &closed), "");
  EXPECT_TRUE(closed);
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

TEST(HttpServerStart, ReportsTheFailedStep) {
  http::HttpServer first([](const http::HttpRequest&) { return http::HttpResponse{}; });
  // first stays bound and never runs, so its port is taken when second tries it.
  ASSERT_TRUE(first.start(0).ok());
  http::HttpServer second([](const http::HttpRequest&) { return http::HttpResponse{}; });
  const auto result = second.start(first.boundPort());
  EXPECT_EQ(result.failedStep, http::StartResult::Step::Bind);
  EXPECT_EQ(result.error, EADDRINUSE);
}

// The listener thread body against the process-wide runtime state, the log and the installation events.
class HttpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Storage is opened before each test so the listener can record installation events; the
    // running flag starts set so the listener serves.
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("events.sqlite")));
    core::setLogPath(dir_.file("server.log"));
    core::runningFlag().store(true);
  }
  void TearDown() override {
    storage::close();
    core::setLogPath("");
    // The conflict test clears the flag and changes the runtime state, so both are put back here.
    core::runningFlag().store(true);
    core::setRuntimeState("running");
  }
  std::vector<std::string> events() {
    return storage::withDb([](storage::Db& db) {
      std::vector<std::string> rows;
      // The payload of every installation event, oldest first.
      auto q = db.prepare("SELECT payload_json FROM installation_events ORDER BY id");
      while (q.next()) rows.push_back(q.text(0));
      return rows;
    });
  }
  testsupport::TempDir dir_;
};

TEST_F(HttpListenerTest, PortConflictNamesTheOwnerAndStopsTheRuntime) {
  http::HttpServer occupant([](const http::HttpRequest&) { return http::HttpResponse{}; });
  ASSERT_TRUE(occupant.start(0).ok());
  // The occupant is this test process, so the event must name its own pid and its own executable
  // path.
  const std::uint16_t port = occupant.boundPort();

  core::NativeIniSettings settings;
  settings.webPort = port;
  // Called on this thread: it returns once the bind has failed, so the checks below run after it.
  http::runHttpListener(settings, [](const http::HttpRequest&) { return http::HttpResponse{}; });

  EXPECT_FALSE(core::runningFlag().load());
  EXPECT_EQ(core::runtimeState(), "http-port-conflict");
  EXPECT_NE(readFile(dir_.file("server.log")).find("Failed to bind native HTTP port " + std::to_string(port)),
            std::string::npos);
  const auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The event payload carries the type, the level and a fixed localized message, followed by the
  // port and the owner's pid and path.
  EXPECT_NE(
      rows[0].find(
          "\"type\":\"port-conflict\",\"level\":\"error\",\"message\":\"原生 HTTP 端口启动时已被占用\""),
      std::string::npos)
      << rows[0];
  EXPECT_NE(rows[0].find("\"port\":" + std::to_string(port) + ",\"ownerPid\":" + std::to_string(::getpid()) +
                         ",\"ownerProcessPath\":\"" + self + "\"}"),
            std::string::npos)
      << rows[0];
}

TEST_F(HttpListenerTest, ServesUntilTheRunningFlagClears) {
  // A free port is chosen up front, since runHttpListener binds the port given in the settings.
  const int port = testsupport::freePort();
  core::NativeIniSettings settings;
  settings.webPort = static_cast<std::uint32_t>(port);
  std::thread listener([settings] {
    http::runHttpListener(settings, [](const http::HttpRequest& request) {
      http::HttpResponse response;
      response.body = "{\"path\":\"" + request.path + "\"}";
      return response;
    });
  });
  const std::string listening = "Native HTTP server listening on port " + std::to_string(port);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return readFile(dir_.file("server.log")).find(listening) != std::string::npos; }, 10s));
  Client client(static_cast<std::uint16_t>(port));
  client.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readAll()), "{\"path\":\"/x\"}");

  // requestStop makes runHttpListener return, so the join finishes; a clean stop records no
  // events, and the port no longer accepts.
  core::requestStop();
  listener.join();
  EXPECT_TRUE(events().empty());
  Client late(static_cast<std::uint16_t>(port));
  EXPECT_FALSE(late.connected());
}

}  // namespace
