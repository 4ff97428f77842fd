// Limits that hold before anyone signs in, against the real binary: bodies refused from their headers alone,
// the open connections of one address, readers too slow to take their reply, and files closed to other users.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/local_address.h"
#include "support/server_process.h"
#include "support/signed_in_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HeaderList;

// Exercises limits that the server binary enforces before sign-in, using raw sockets, because the
// behaviour under test (an answer sent before the body, a connection closed with no reply, a reply
// cut off mid-send) cannot be seen through a normal HTTP client. The helpers open loopback
// sockets, write whole strings, and read until the peer closes or a timeout passes. Sockets owns
// every descriptor a test opens, so an early ASSERT return still closes them. HeadLimitsTest
// reuses a signed-in server fixture, so the same process shows both refused strangers and accepted
// uploads that carry credentials.
constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// Closes the descriptors it holds when the test ends.
struct Sockets {
  // A failed connect can leave -1 here; close(-1) only fails with EBADF.
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

// Returns a connected descriptor or -1. A positive receiveBuffer is set before connect, so the
// small receive window is in effect from the handshake onward and the server's sends stall early.
int connectLoopback(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test process;
    // on an error or a zero return the loop stops, and the next read shows what the server did.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the server closes (or resets) or `wait` passes; `ended` tells which.
std::string readUntilEnd(int fd, std::chrono::milliseconds wait, bool* ended = nullptr) {
  // The timeout is split into seconds and microseconds, e.g. 10s gives {10, 0} and 1500ms gives
  // {1, 500000}.
  const timeval tv{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // recv returns -1 on timeout, so ended stays false; 0 is an orderly close and ECONNRESET an
    // abortive one, and both count as ended.
    if (ended) *ended = n == 0 || errno == ECONNRESET;
    return out;
  }
}

std::string statusLineOf(const std::string& response) {
  // With no CRLF, find returns npos, and the whole response, possibly empty, is returned.
  return response.substr(0, response.find("\r\n"));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // 07777 can never equal a value masked with 0777, so a missing file always fails a mode check.
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 0777;
}

nlohmann::json reportWithPadding(std::size_t bytes) {
  std::ifstream in(std::string(TAVIK_TEST_FIXTURES) + "/reports/desktop.json");
  std::stringstream text;
  text << in.rdbuf();
  auto report = nlohmann::json::parse(text.str());
  // Adds `bytes` characters under padding, so the body reaches the wanted size while the fixture's
  // own fields stay as they are.
  report["padding"] = std::string(bytes, 'p');
  return report;
}

class HeadLimitsTest : public testsupport::SignedInServerTest {};

// Only the headers are sent: each answer must come while the body is still held back by the client.
TEST_F(HeadLimitsTest, BodiesAreRefusedFromTheirHeaders) {
  struct Case {
    const char* what;
    const char* requestLine;
    std::string header;
    std::size_t length;
    const char* statusLine;
  };
  // Lengths are only announced, never sent: 2 MiB on routes open to anyone, 10 MiB on routes that
  // need credentials, and 100 bytes to show that the 401 does not depend on size.
  const Case cases[] = {
      {"a 2 MiB sign-in", "POST /api/auth/login", "", 2 * kMiB, "HTTP/1.1 413 Payload Too Large"},
      {"a 2 MiB body on another public route", "POST /api/public/release/search-person", "", 2 * kMiB,
       "HTTP/1.1 413 Payload Too Large"},
      {"an admin route without a session", "POST /api/org/companies", "", 100, "HTTP/1.1 401 Unauthorized"},
      {"an admin route with a forged token", "PUT /api/settings", "authorization: Bearer abc.def\r\n",
       10 * kMiB, "HTTP/1.1 401 Unauthorized"},
      {"an upload with the wrong secret", "POST /api/collector/report", "x-shared-secret: wrong\r\n",
       10 * kMiB, "HTTP/1.1 401 Unauthorized"},
      {"a public upload without an access token", "POST /api/public/collector/report", "", 10 * kMiB,
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sockets socket;
    socket.fds.push_back(connectLoopback(server().process().webPort()));
    ASSERT_GE(socket.fds[0], 0);
    sendText(socket.fds[0], std::string(c.requestLine) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(c.length) + "\r\n\r\n");
    // The reply and the close must come within 10s even though the body never arrives; if the
    // server waited for the body, the read would time out and compare an empty status line.
    const std::string reply = readUntilEnd(socket.fds[0], 10s);
    EXPECT_EQ(statusLineOf(reply), c.statusLine) << reply;
  }
  // None of the refused uploads may have stored a report.
  EXPECT_EQ(one("SELECT COUNT(*) FROM collector_reports"), "0");
}

// The limits are for strangers: the administrator and collectors with their credentials send large bodies.
TEST_F(HeadLimitsTest, LargeBodiesStillReachAdminRoutesAndUploads) {
  // The administrator's session sends a 2 MiB note, the same size that is refused on public routes
  // above.
  const auto created = client().post(
      "/api/org/companies", nlohmann::json{{"name", "总部"}, {"note", std::string(2 * kMiB, 'n')}}.dump());
  EXPECT_EQ(created.status, 201) << created.body.substr(0, 200);
  // A fresh client without the admin session, authenticated only by the shared secret.
  const auto uploaded = server().newClient().post("/api/collector/report", reportWithPadding(2 * kMiB).dump(),
                                                  HeaderList{"x-shared-secret: " + sharedSecret()});
  EXPECT_EQ(uploaded.status, 201) << uploaded.body.substr(0, 200);
}

TEST(ConnectionLimits, SixtyFifthConnectionFromOneAddressIsClosed) {
  const auto address = testsupport::nonLoopbackIPv4();
  // Loopback connections are not counted toward the per-address limit, so the test needs another
  // local address to connect from.
  if (!address) GTEST_SKIP() << "this machine has no IPv4 address other than loopback to connect from";
  testsupport::TempDir root;
  testsupport::ServerProcess process(root.path());
  ASSERT_TRUE(process.start()) << process.output();
  const int port = process.webPort();

  Sockets held;
  // 64 connections are each held open with an unfinished header; the 65th is the one that must be
  // refused.
  for (int i = 0; i < 64; ++i) {
    const int fd = testsupport::connectFrom(*address, port);
    ASSERT_GE(fd, 0) << i;
    held.fds.push_back(fd);
    sendText(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n");  // half a request: the connection stays open
  }
  Sockets extra;
  extra.fds.push_back(testsupport::connectFrom(*address, port));
  ASSERT_GE(extra.fds[0], 0);
  sendText(extra.fds[0], "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  bool ended = false;
  // The refusal is a close with no bytes at all, not an HTTP error status.
  EXPECT_EQ(readUntilEnd(extra.fds[0], 10s, &ended), "");
  EXPECT_TRUE(ended);

  // Loopback is not counted, and the held connections are still served.
  EXPECT_EQ(testsupport::HttpClient(port).get("/api/health").status, 200);
  // The blank line completes the held request, so it must now be answered.
  sendText(held.fds[0], "\r\n");
  EXPECT_EQ(statusLineOf(readUntilEnd(held.fds[0], 10s)), "HTTP/1.1 200 OK");

  // The answered connection gave its place back.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        // Retried until the answered connection's slot has been released and a new connection from
        // the same address gets a 200.
        const int fd = testsupport::connectFrom(*address, port);
        if (fd < 0) return false;
        sendText(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = readUntilEnd(fd, 5s);
        ::close(fd);
        return statusLineOf(reply) == "HTTP/1.1 200 OK";
      },
      10s));
}

// As many stalled readers as there are workers: each is cut at the (lowered) send deadline, and the server
// answers others meanwhile.
TEST(SendDeadline, ReadersThatStopReadingAreCut) {
  // 24 MiB is far more than the 4096-byte receive buffer and the socket buffers can hold, so every
  // send to these readers stalls.
  constexpr std::size_t kFileBytes = 24 * kMiB;
  testsupport::TempDir root;
  std::filesystem::create_directories(root.file("web"));
  std::ofstream(root.file("web/index.html")) << "<html></html>";
  std::ofstream(root.file("web/big.js"), std::ios::binary) << std::string(kFileBytes, 'b');
  testsupport::ServerProcess process(root.path());
  // TAVIK_TEST_SEND_DEADLINE_MS lowers the send deadline to 1500 ms for this run only.
  ASSERT_TRUE(process.start(true, {{"TAVIK_TEST_SEND_DEADLINE_MS", "1500"}})) << process.output();
  const int port = process.webPort();

  Sockets readers;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    readers.fds.push_back(fd);
    sendText(fd, "GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto start = std::chrono::steady_clock::now();
  // The health request must succeed while all eight large replies are stalled.
  EXPECT_EQ(testsupport::HttpClient(port).get("/api/health").status, 200);

  // Nothing was read so far; what the readers find now is a cut reply.
  std::this_thread::sleep_for(2s);
  for (int fd : readers.fds) {
    bool ended = false;
    const std::string got = readUntilEnd(fd, 5s, &ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(got.size(), kFileBytes);
  }
  // The whole run must finish well within 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(process.running()) << process.output();
}

TEST(OwnerOnlyFiles, DatabaseJournalsAndLogAreOwnerOnly) {
  // With umask 022, new files would be 0644 by default, so 0600 has to come from the server
  // itself.
  const mode_t oldMask = ::umask(022);
  testsupport::TempDir root;
  testsupport::ServerProcess process(root.path());
  const std::string database = process.databasePath();
  const std::vector<std::string> files = {database, database + "-wal", database + "-shm",
                                          root.file("logs/zazidarore-native.log")};
  // The second start follows chmod 0644 on the database and the log, so it checks that existing
  // files are tightened again, not only newly created ones.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "start after the files were opened to others");
    ASSERT_TRUE(process.start()) << process.output();
    ASSERT_FALSE(testsupport::HttpClient(process.webPort()).login().empty());
    for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600u) << file;
    ASSERT_EQ(process.stop(), 0) << process.output();
    for (const auto& file : {files[0], files[3]}) ::chmod(file.c_str(), 0644);
  }
  ::umask(oldMask);
}

}  // namespace
