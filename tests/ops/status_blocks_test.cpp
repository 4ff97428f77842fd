// The status blocks read from this test process and a database file: shapes, the values a block derives
// (restarts within a day, who owns a port), and the version document.
#include "ops/status_blocks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/paths.h"
#include "ops/runtime_status.h"
#include "storage/schema.h"
#include "storage/storage_test_support.h"
#include "support/json_shapes.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::keysOf;

// A listening loopback socket on a free port, in this process.
int listenOnFreePort(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves sin_port at 0, so bind asks the kernel for any free loopback port;
  // getsockname below reads back the one it picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Any failing step returns -1 and leaves the caller's port untouched.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
    return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // sin_port is in network byte order; ntohs turns it into the host number the tests compare
  // against.
  port = ntohs(address.sin_port);
  return fd;
}

// Another process holding a listening socket until it is killed.
struct ListeningChild {
  // Stays -1 if the pipe or the fork fails, and the destructor then kills nothing.
  pid_t pid = -1;
  std::uint16_t port = 0;
  // The pipe makes the parent wait for the child: read blocks until the child has written its
  // port. By then the child already listens, so the port is taken when the constructor returns.
  ListeningChild() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    // In the child: listen, report the port (0 if listening failed), then sleep in pause until
    // SIGKILL arrives. _exit leaves without running the inherited atexit handlers or test
    // teardown.
    if (pid == 0) {
      std::uint16_t childPort = 0;
      const int fd = listenOnFreePort(childPort);
      (void)::write(ready[1], &childPort, sizeof(childPort));
      if (fd >= 0) ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    // A short or failed read, for example when the child died before writing, leaves port at 0,
    // which the test asserts against.
    if (::read(ready[0], &port, sizeof(port)) != sizeof(port)) port = 0;
    ::close(ready[0]);
  }
  ~ListeningChild() {
    // SIGKILL ends the pause, and waitpid reaps the child so no zombie outlives the test.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A copy would kill and reap the same child twice.
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
};

// Each test points the install root at the fixture's temporary folder before opening the database,
// so the blocks see that folder and its database.
class StatusBlocksTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    openDatabase();
  }
};

TEST_F(StatusBlocksTest, SystemBaselineDescribesThisMachine) {
  const Json block = Json::parse(ops::BuildSystemBaselineJson());
  // Json is ordered_json, so keysOf returns keys in document order and this checks the exact order
  // as well as the set of keys.
  EXPECT_EQ(keysOf(block), (std::vector<std::string>{"os", "architecture", "privilegeMode",
                                                     "totalMemoryBytes", "availableMemoryBytes", "diskRoot",
                                                     "diskTotalBytes", "diskFreeBytes"}));
  EXPECT_FALSE(block["os"].get<std::string>().empty());
  const std::set<std::string> architectures = {"x86", "x64", "arm64", "unknown"};
  EXPECT_TRUE(architectures.count(block["architecture"].get<std::string>())) << block["architecture"];
  // A root effective uid must be reported as elevated, any other uid as standard.
  EXPECT_EQ(block["privilegeMode"], ::geteuid() == 0 ? "elevated-user" : "standard-user");
  EXPECT_GT(block["totalMemoryBytes"].get<std::int64_t>(), 0);
  // Available memory and free disk are bounded only by their totals, since both change while the
  // test runs.
  EXPECT_LE(block["availableMemoryBytes"].get<std::int64_t>(), block["totalMemoryBytes"].get<std::int64_t>());
  // The disk figures are expected for the install root set in SetUp.
  EXPECT_EQ(block["diskRoot"], dir_.path());
  EXPECT_GT(block["diskTotalBytes"].get<std::int64_t>(), 0);
  EXPECT_LE(block["diskFreeBytes"].get<std::int64_t>(), block["diskTotalBytes"].get<std::int64_t>());
}

TEST_F(StatusBlocksTest, ProcessInfoCountsStartsOfTheLastDayOnly) {
  // Six events: starts at now, -1 hour and -23 hours fall within the day, while a start 25 hours
  // old, a stop and a failed start must all be left out, giving a restart count of 3.
  storage_test::exec(
      "INSERT INTO installation_events (payload_json, created_at) VALUES "
      "('{\"type\":\"standalone-start\",\"level\":\"info\"}', datetime('now','-1 hour')), "
      "('{\"type\":\"service-start\",\"level\":\"info\"}', datetime('now','-23 hours')), "
      "('{\"type\":\"standalone-start\",\"level\":\"info\"}', datetime('now')), "
      "('{\"type\":\"standalone-start\",\"level\":\"info\"}', datetime('now','-25 hours')), "
      "('{\"type\":\"runtime-stop\",\"level\":\"info\"}', datetime('now')), "
      "('{\"type\":\"service-start-failed\",\"level\":\"error\"}', datetime('now'))");
  const Json block = Json::parse(ops::BuildProcessInfoJson());
  EXPECT_EQ(keysOf(block), (std::vector<std::string>{"pid", "parentPid", "parentProcessPath", "startedAt",
                                                     "uptimeSeconds", "restartCountLast24h"}));
  EXPECT_EQ(block["pid"], ::getpid());
  EXPECT_EQ(block["parentPid"], ::getppid());
  std::error_code ec;
  // read_symlink fails for a parent this process cannot inspect; the block is then expected to
  // carry an empty path.
  const auto parentExe = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec);
  EXPECT_EQ(block["parentProcessPath"], ec ? std::string() : parentExe.string());
  // startedAt must be UTC with whole seconds and a trailing Z.
  EXPECT_TRUE(std::regex_match(block["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << block["startedAt"];
  EXPECT_GE(block["uptimeSeconds"].get<std::int64_t>(), 0);
  EXPECT_EQ(block["restartCountLast24h"], 3);
}

TEST_F(StatusBlocksTest, PortBlockNamesTheOwnerOfEachPort) {
  // The child first: it would inherit our listening socket otherwise.
  ListeningChild other;
  // A port of 0 means the child never reported a listening socket, so the rest would test nothing.
  ASSERT_GT(other.port, 0);
  std::uint16_t ownPort = 0;
  const int own = listenOnFreePort(ownPort);
  ASSERT_GE(own, 0);
  // Our own socket is given as the web port and the child's as the tray port; no database or log
  // path is needed here.
  ops::RefreshRuntimeStatus(
      {.webPort = ownPort, .traySocketPort = other.port, .databasePath = "", .logPath = ""});
  Json block = Json::parse(ops::BuildPortStatusJson());
  EXPECT_EQ(keysOf(block),
            (std::vector<std::string>{"webPort", "traySocketPort", "lastConflictAt", "lastConflictMessage"}));
  // Our own listener is attributed to this process but is not flagged as held by another process.
  EXPECT_EQ(block["webPort"],
            (Json{{"port", ownPort},
                  {"occupiedByOtherProcess", false},
                  {"ownerPid", ::getpid()},
                  {"ownerProcessPath", std::filesystem::read_symlink("/proc/self/exe").string()}}));
  EXPECT_EQ(block["traySocketPort"]["port"], other.port);
  EXPECT_EQ(block["traySocketPort"]["occupiedByOtherProcess"], true);
  // The tray port's owner is the forked child, hence occupiedByOtherProcess is true.
  EXPECT_EQ(block["traySocketPort"]["ownerPid"], other.pid);
  EXPECT_FALSE(block["traySocketPort"]["ownerProcessPath"].get<std::string>().empty());

  ::close(own);
  // With our socket closed the web port has no listener, so its owner falls back to pid 0 and an
  // empty path. The conflict recorded here must come back as lastConflictMessage with a timestamp
  // string.
  ops::recordPortConflict("端口被占用");
  block = Json::parse(ops::BuildPortStatusJson());
  EXPECT_EQ(
      block["webPort"],
      (Json{
          {"port", ownPort}, {"occupiedByOtherProcess", false}, {"ownerPid", 0}, {"ownerProcessPath", ""}}));
  EXPECT_EQ(block["lastConflictMessage"], "端口被占用");
  EXPECT_TRUE(block["lastConflictAt"].is_string());
}

TEST_F(StatusBlocksTest, VersionDocumentListsTheFourComponents) {
  // The document is wrapped as success plus data.
  const Json reply = Json::parse(ops::BuildVersionJson());
  EXPECT_EQ(reply["success"], true);
  const Json data = reply["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"schemaVersion", "buildId", "buildCreatedAt", "buildTime",
                                                    "gitHash", "components"}));
  EXPECT_EQ(data["schemaVersion"], storage::kSchemaVersion);
  // This build carries no creation time or git hash, so both are null.
  EXPECT_EQ(data["buildCreatedAt"], nullptr);
  EXPECT_EQ(data["gitHash"], nullptr);
  const std::string buildTime = data["buildTime"];
  // buildTime is a three-letter month, a day padded with a space (as in " 5"), a four-digit year
  // and hh:mm:ss.
  EXPECT_TRUE(std::regex_match(buildTime, std::regex(R"([A-Z][a-z]{2} [ 1-3]\d \d{4} \d\d:\d\d:\d\d)")))
      << buildTime;
  // The components come in a fixed order. Each shares the top-level buildId, and only the first
  // three share buildTime while the last has null.
  ASSERT_EQ(data["components"].size(), 4u);
  const char* names[] = {"zazidarore-native-service", "zazidarore-native-tray", "zazidarore-frontend",
                         "zazidarore-collector"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json c = data["components"][i];
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"name", "version", "buildId", "buildTime", "gitHash"}));
    EXPECT_EQ(c["name"], names[i]);
    EXPECT_EQ(c["buildId"], data["buildId"]);
    EXPECT_EQ(c["buildTime"], i < 3 ? Json(buildTime) : Json(nullptr));
  }
}

}  // namespace
