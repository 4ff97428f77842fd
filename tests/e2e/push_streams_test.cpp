// The push channels against the real binary: the WebSocket upgrade at "/ws" and the console's event stream,
// what they carry, that they hold no request worker and that the runtime's stop ends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/stream_client.h"
#include "support/signed_in_server.h"

namespace {

using consoletest::StreamClient;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kStream = "/api/control-console/v1/events/stream";
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgradeHeaders() {
  return std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n") +
         "Sec-WebSocket-Key: " + kSampleKey + "\r\n";
}

// The text frames in `bytes` (server frames: unmasked, final); stops at an incomplete one.
std::vector<std::string> textFrames(const std::string& bytes) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0x81) break;
    std::uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
    std::size_t header = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at + header + extra > bytes.size()) break;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
      header += extra;
    }
    if (at + header + length > bytes.size()) break;
    frames.push_back(bytes.substr(at + header, length));
    at += header + length;
  }
  return frames;
}

std::string afterHead(const std::string& received) {
  const auto end = received.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received.substr(end + 4);
}

class PushStreamsTest : public testsupport::SignedInServerTest {
 protected:
  int port() { return server().process().webPort(); }
  std::string token() { return server().newClient().login(); }
  void execute(const std::string& action) {
    ASSERT_EQ(
        client().post(std::string("/api/control-console/v1/actions/") + action + ":execute", "{}").status,
        200);
  }
};

TEST_F(PushStreamsTest, WebSocketUpgradeSendsTheStatusThenTheConsoleEvents) {
  StreamClient ws(port());
  ASSERT_TRUE(ws.get("/ws?token=" + token(), upgradeHeaders()));
  ASSERT_TRUE(ws.readUntil([](const std::string& r) { return !textFrames(afterHead(r)).empty(); }))
      << ws.received();
  const std::string head = ws.received().substr(0, ws.received().find("\r\n\r\n") + 4);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  const auto status = ordered_json::parse(textFrames(afterHead(ws.received()))[0]);
  EXPECT_EQ(status, client().get("/api/health").json())
      << "the status summary, as the health route answers it";

  // Frames the client sends are read and dropped; the subscription stays.
  ASSERT_TRUE(ws.send(std::string("\x81\x85\x01\x02\x03\x04", 6) + "iglhn"));
  execute("refresh-status");
  ASSERT_TRUE(ws.readUntil([](const std::string& r) { return textFrames(afterHead(r)).size() >= 3; }))
      << ws.received();
  const auto frames = textFrames(afterHead(ws.received()));
  const auto updated = ordered_json::parse(frames[1]);
  EXPECT_EQ(updated["type"], "status.updated");
  EXPECT_EQ(updated["data"]["schemaVersion"], "control-console.v1");
  const auto finished = ordered_json::parse(frames[2]);
  EXPECT_EQ(finished["type"], "action.finished");
  EXPECT_EQ(finished["data"]["resultCode"], "STATUS_REFRESHED");
}

TEST_F(PushStreamsTest, WsWithoutAnAdministratorTokenIsRefused) {
  for (const std::string target : {"/ws", "/ws?token=forged.token"}) {
    StreamClient ws(port());
    ASSERT_TRUE(ws.get(target, upgradeHeaders()));
    ASSERT_TRUE(ws.waitClosed(10s)) << target;
    EXPECT_EQ(ws.received().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << target << ": " << ws.received();
  }
  // The header works as well as the parameter.
  StreamClient ws(port());
  ASSERT_TRUE(ws.get("/ws", upgradeHeaders() + "Authorization: Bearer " + token() + "\r\n"));
  ASSERT_TRUE(ws.readUntil([](const std::string& r) { return !textFrames(afterHead(r)).empty(); }))
      << ws.received();
}

TEST_F(PushStreamsTest, WsWithoutTheKeyIsNotUpgraded) {
  StreamClient plain(port());
  ASSERT_TRUE(plain.get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"));
  ASSERT_TRUE(plain.waitClosed(10s));
  EXPECT_EQ(plain.received().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << plain.received();
  EXPECT_EQ(afterHead(plain.received()), R"({"success":false,"error":"not-found"})");
}

TEST_F(PushStreamsTest, EventStreamSendsTheConsoleStatusThenPublishedEvents) {
  StreamClient stream(port());
  ASSERT_TRUE(stream.get(std::string(kStream) + "?token=" + token()));
  ASSERT_TRUE(stream.readUntilContains("\n\n", 10s)) << stream.received();
  ASSERT_TRUE(
      stream.readUntil([](const std::string& r) { return afterHead(r).find("\n\n") != std::string::npos; }));
  const std::string received = stream.received();
  EXPECT_EQ(received.substr(0, received.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");
  const std::string first = afterHead(received);
  ASSERT_EQ(first.rfind("event: status.updated\ndata: ", 0), 0u) << first;
  const std::string data = first.substr(28, first.find("\n\n") - 28);
  EXPECT_EQ(ordered_json::parse(data)["schemaVersion"], "control-console.v1");

  execute("export-diagnostics");
  ASSERT_TRUE(stream.readUntilContains("event: action.finished\n")) << stream.received();
  EXPECT_NE(stream.received().find("event: diagnostics.ready\ndata: {\"downloadUrl\":"), std::string::npos);

  // The header form works as well; a forged token does not.
  StreamClient withHeader(port());
  ASSERT_TRUE(withHeader.get(kStream, "Authorization: Bearer " + token() + "\r\n"));
  EXPECT_TRUE(withHeader.readUntilContains("event: status.updated\n"));
  StreamClient forged(port());
  ASSERT_TRUE(forged.get(std::string(kStream) + "?token=eyJ1IjoiYWRtaW4ifQ.c2lnbmF0dXJl"));
  ASSERT_TRUE(forged.waitClosed(10s));
  EXPECT_EQ(forged.received().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << forged.received();
}

TEST_F(PushStreamsTest, EventStreamsGetAKeepAliveComment) {
  StreamClient stream(port());
  ASSERT_TRUE(stream.get(std::string(kStream) + "?token=" + token()));
  ASSERT_TRUE(stream.readUntilContains("event: status.updated\n"));
  EXPECT_TRUE(stream.readUntilContains("\n\n: keepalive\n\n", 20s)) << stream.received();
}

TEST_F(PushStreamsTest, TwoHundredOpenStreamsLeaveTheWorkersFree) {
  const std::string target = std::string(kStream) + "?token=" + token();
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<StreamClient>(port()));
    ASSERT_TRUE(streams.back()->get(target)) << i;
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_TRUE(streams[i]->readUntilContains("event: status.updated\n")) << i;
  }
  auto fresh = server().newClient();
  EXPECT_FALSE(fresh.login().empty()) << "a login still finds a worker";
  execute("refresh-status");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_TRUE(streams[i]->readUntilContains("event: action.finished\n")) << i;
  }
  // The server closes first, so these client ports are not left waiting after the test.
  EXPECT_EQ(server().process().stop(), 0);
  for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->waitClosed(15s)) << i;
}

TEST_F(PushStreamsTest, StoppingTheRuntimeClosesEverySubscriber) {
  StreamClient ws(port());
  ASSERT_TRUE(ws.get("/ws?token=" + token(), upgradeHeaders()));
  ASSERT_TRUE(ws.readUntil([](const std::string& r) { return !textFrames(afterHead(r)).empty(); }));
  StreamClient stream(port());
  ASSERT_TRUE(stream.get(std::string(kStream) + "?token=" + token()));
  ASSERT_TRUE(stream.readUntilContains("event: status.updated\n"));

  EXPECT_EQ(server().process().stop(), 0);
  EXPECT_TRUE(ws.waitClosed(15s));
  EXPECT_TRUE(stream.waitClosed(15s));
}

}  // namespace
