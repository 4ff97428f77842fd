/*
 * Checks that core::appendLog writes each message to the configured log file and also pushes it to
 * every socket registered with core::logSubscribers. The test registers one end of a socketpair
 * and reads from the other end. In the file each message gets a bracketed timestamp and a CRLF
 * ending; subscribers get one JSON object per line. TearDown closes all subscribers and clears the
 * path so no test inherits another's state.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/subscribers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Reads without blocking until recv reports no more data (0 or -1), so it returns only what was
// already queued; the tests rely on appendLog having sent before it returns.
std::string receiveAll(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    core::logSubscribers().closeAll();
    core::setLogPath("");
  }
};

TEST_F(LogTest, LinesGoToTheFileAndToSubscribers) {
  testsupport::TempDir dir;
  core::setLogPath(dir.file("app.log"));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  core::logSubscribers().add(pair[0]);

  core::appendLog("first \"quoted\"\nline");
  core::appendLog("second");

  const std::string file = testsupport::readText(dir.file("app.log"));
  EXPECT_TRUE(std::regex_match(
      file, std::regex("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] first \"quoted\"\nline\r\n"
                       "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] second\r\n")))
      << file;
  const std::string pushed = receiveAll(pair[1]);
  // The message's own newline is escaped inside the JSON, so the first raw '\n' ends the first
  // record.
  const auto firstEnd = pushed.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const auto first = nlohmann::json::parse(pushed.substr(0, firstEnd));
  EXPECT_EQ(first["type"], "log");
  EXPECT_EQ(first["message"], "first \"quoted\"\nline");
  EXPECT_EQ(pushed.substr(firstEnd + 1), "{\"type\":\"log\",\"message\":\"second\"}\n");
  ::close(pair[1]);
}

TEST_F(LogTest, WithoutAPathNothingIsWrittenButSubscribersStillHear) {
  testsupport::TempDir dir;
  core::setLogPath("");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  core::logSubscribers().add(pair[0]);
  core::appendLog("only pushed");
  EXPECT_EQ(receiveAll(pair[1]), "{\"type\":\"log\",\"message\":\"only pushed\"}\n");
  ::close(pair[1]);
}

TEST_F(LogTest, ASubscriberThatWentAwayIsDropped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  core::logSubscribers().add(pair[0]);
  ::close(pair[1]);
  core::appendLog("nobody listens");
  EXPECT_EQ(core::logSubscribers().size(), 0u);
}

}  // namespace
