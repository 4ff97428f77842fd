/*
 * Tests the push-channel pieces: the WebSocket accept value and text-frame encoding, event-stream
 * message formatting, the principal given to push-channel requests, and core::SubscriberList,
 * which sends greetings, broadcasts and keep-alives to subscribed sockets. Every SubscriberList
 * test runs between startPushThread in SetUp and stopPushThread in TearDown, because queued
 * writes, keep-alives and close detection happen on that thread. Each test hands one end of a Unix
 * socket pair to the list and reads the other end without blocking through SocketPair::drain. Once
 * added, the list end belongs to the list: it closes it when dropping, refusing or closing all
 * subscribers.
 */
#include "http/push_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/subscribers.h"
#include "http/auth.h"
#include "http/websocket.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The same key and accept pair is reused by the upgrade test at the end of this file.
TEST(WebSocketHandshake, AcceptValueOfTheProtocolsSampleKey) {
  EXPECT_EQ(http::webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The sizes sit where the frame's length form changes: up to 125 the header is 2 bytes, from 126
// to 65535 it is 4, and above that it is 10.
TEST(WebSocketFrame, LengthFormFollowsThePayloadSize) {
  struct Case {
    std::size_t size;
    std::string header;  // the bytes before the payload
  };
  // The zero case passes an explicit length of 2, and the cases with the s suffix use std::string
  // literals, because these headers contain a zero byte that would end a plain C string.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, "\x81\x7e\x00\x7e"s},
      {65535, "\x81\x7e\xff\xff"},
      {65536, "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
      {70000, "\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70"s},
  };
  for (const Case& c : cases) {
    const std::string payload(c.size, 'x');
    const std::string frame = http::webSocketTextFrame(payload);
    // The size is asserted first so the substr checks never compare against a short frame;
    // streaming c.size names the failing case.
    ASSERT_EQ(frame.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(frame.substr(c.header.size()), payload) << c.size;
  }
}

TEST(EventStreamMessage, EveryPayloadLineBecomesADataLine) {
  // A one-line payload gives one event line, one data line and the blank line that ends the
  // message.
  EXPECT_EQ(http::eventStreamMessage("status.updated", R"({"a":1})"),
            "event: status.updated\ndata: {\"a\":1}\n\n");
  // A stored payload kept as it was sent may span lines; each line gets its own prefix so none is lost.
  EXPECT_EQ(http::eventStreamMessage("task.updated", "{\r\n \"a\": 1\n}"),
            "event: task.updated\ndata: {\ndata:  \"a\": 1\ndata: }\n\n");
}

// A token that does not verify must not raise the role on any of these paths, whether the path is
// a push channel where the parameter is read or an ordinary API path where it is ignored.
TEST(PushChannelPrincipal, TheTokenParameterCountsOnlyOnThePushChannels) {
  http::HttpRequest request;
  request.peerAddress = "10.0.0.9";
  request.query["token"] = "not-a-token";
  for (const char* path : {"/ws", "/api/control-console/v1/events/stream", "/api/settings"}) {
    request.path = path;
    EXPECT_NE(http::pushChannelPrincipal(request).role, http::Role::SuperAdmin) << path;
  }
}

// A connected pair: the list gets one end, the test reads the other.
struct SocketPair {
  // If socketpair fails, both descriptors stay -1.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      listEnd = fds[0];
      peer = fds[1];
    }
  }
  // Only the peer end is closed here; the list end belongs to the list once it has been added.
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  // Everything readable now (non-blocking); "" when nothing is; sets `closed` on end of stream.
  std::string drain(bool* closed = nullptr) const {
    std::string out;
    char buffer[65536];
    while (true) {
      // MSG_DONTWAIT makes recv return -1 at once when nothing is buffered, which ends the loop
      // instead of blocking; 0 means the list closed its end.
      const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 && closed) *closed = true;
      break;
    }
    return out;
  }
  int listEnd = -1;
  int peer = -1;
};

// Options with one or two values changed.
core::SubscriberOptions withQueueLimit(std::size_t bytes) {
  // queueLimit is the bound in bytes on what a subscriber may have pending before the list drops
  // it.
  core::SubscriberOptions options;
  options.queueLimit = bytes;
  return options;
}

class SubscriberListTest : public ::testing::Test {
 protected:
  // Delivery of queued bytes and detection of client closes depend on the push thread, so every
  // test in this fixture starts it first and stops it afterwards.
  void SetUp() override { core::startPushThread(); }
  void TearDown() override { core::stopPushThread(); }
};

TEST_F(SubscriberListTest, GreetingComesFirstThenBroadcasts) {
  core::SubscriberList list;
  SocketPair pair;
  // The greeting is sent before any broadcast; add returns true when the socket is accepted.
  ASSERT_TRUE(list.add(pair.listEnd, "hello;"));
  list.broadcast("one;");
  list.broadcast("two;");
  // Drained without waiting, so these small writes must already be on the socket when broadcast
  // returns.
  EXPECT_EQ(pair.drain(), "hello;one;two;");
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(SubscriberListTest, WhatTheSocketCannotTakeAtOnceIsWrittenLater) {
  // An 8 MiB bound is above the 2 MiB payload, so the subscriber is kept while its backlog is
  // written out.
  core::SubscriberList list(withQueueLimit(std::size_t{8} * 1024 * 1024));
  SocketPair pair;
  // A 4096-byte send buffer lets the socket take only a small part at once, which forces most of
  // the payload into the queue.
  int small = 4096;
  ::setsockopt(pair.listEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ASSERT_TRUE(list.add(pair.listEnd));
  std::string big;
  // Numbered entries make any lost or reordered part show up when got is compared with big.
  for (int i = 0; big.size() < std::size_t{2} * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  list.broadcast(big);  // returns with most of it still queued
  std::string got;
  // The test keeps reading for up to 10 seconds, freeing socket space so the push thread can write
  // the rest.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        got += pair.drain();
        return got.size() >= big.size();
      },
      10s));
  EXPECT_EQ(got, big);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(SubscriberListTest, ASubscriberThatFallsBehindIsDroppedWithoutHoldingTheOthers) {
  // With 16 KiB chunks, a 64 KiB bound is passed after a few broadcasts once the slow socket's own
  // buffer is full.
  core::SubscriberList list(withQueueLimit(std::size_t{64} * 1024));
  SocketPair slow;
  SocketPair fast;
  ASSERT_TRUE(list.add(slow.listEnd));
  ASSERT_TRUE(list.add(fast.listEnd));
  const std::string chunk(16 * 1024, 'c');
  std::size_t fastGot = 0;
  // The slow one never reads: its socket buffer fills, then its queue passes the bound.
  for (int i = 0; i < 200 && list.size() == 2; ++i) {
    list.broadcast(chunk);
    // The fast peer is drained every round, so its buffer never fills and it stays below the
    // bound.
    fastGot += fast.drain().size();
  }
  EXPECT_EQ(list.size(), 1u);
  bool closed = false;
  // Data the slow socket already buffered comes out first; the loop stops when nothing is readable
  // or end of stream is seen.
  while (!closed && !slow.drain(&closed).empty()) {
  }
  EXPECT_TRUE(closed) << "the dropped subscriber's socket is closed";
  // A broadcast after the drop still reaches the remaining subscriber.
  list.broadcast("after");
  fastGot += fast.drain().size();
  EXPECT_GT(fastGot, 0u);
}

TEST_F(SubscriberListTest, AClientThatClosesIsDroppedWithoutASend) {
  core::SubscriberOptions options;
  // With discardInput the list reads and throws away client bytes, which is how it sees the close.
  options.discardInput = true;
  core::SubscriberList list(options);
  SocketPair pair;
  ASSERT_TRUE(list.add(pair.listEnd));
  // What the client sends is read and dropped; its close ends the subscription.
  ASSERT_EQ(::send(pair.peer, "frame", 5, 0), 5);
  ::close(pair.peer);
  // Set to -1 so the SocketPair destructor does not close the descriptor a second time.
  pair.peer = -1;
  // The list shrinks with no broadcast at all, so the push thread must notice the close itself;
  // the check polls for up to 5 seconds.
  EXPECT_TRUE(testsupport::waitFor([&] { return list.size() == 0; }, 5s));
}

TEST_F(SubscriberListTest, KeepAlivesAreSentOnTheirInterval) {
  core::SubscriberOptions options;
  options.keepAlive = ": keepalive\n\n";
  // The test needs two keep-alives back to back, which with a 100 ms interval should come well
  // within 5 seconds.
  options.keepAliveEvery = 100ms;
  core::SubscriberList list(options);
  SocketPair pair;
  ASSERT_TRUE(list.add(pair.listEnd));
  std::string got;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        got += pair.drain();
        return got.find(": keepalive\n\n: keepalive\n\n") != std::string::npos;
      },
      5s))
      << got;
}

TEST_F(SubscriberListTest, AFullListRefusesAndClosesTheNewSocket) {
  core::SubscriberOptions options;
  // A bound of one subscriber makes the second add fail.
  options.maxSubscribers = 1;
  core::SubscriberList list(options);
  SocketPair first;
  SocketPair second;
  ASSERT_TRUE(list.add(first.listEnd));
  EXPECT_FALSE(list.add(second.listEnd, "greeting"));
  bool closed = false;
  // Nothing readable and end of stream together show that the refused socket was closed without
  // its greeting.
  EXPECT_EQ(second.drain(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(SubscriberListTest, CloseAllEndsEverySubscriber) {
  core::SubscriberList list;
  SocketPair a;
  SocketPair b;
  ASSERT_TRUE(list.add(a.listEnd));
  ASSERT_TRUE(list.add(b.listEnd));
  // closeAll empties the list at once; each peer then reads end of stream.
  list.closeAll();
  EXPECT_EQ(list.size(), 0u);
  for (const SocketPair* pair : {&a, &b}) {
    bool closed = false;
    pair->drain(&closed);
    EXPECT_TRUE(closed);
  }
}

// The upgrade joins the process-wide core::webSocketSubscribers() list, which is closed at the end
// so later tests do not inherit it; 70000 bytes forces the 10-byte frame header.
TEST_F(SubscriberListTest, UpgradeSendsTheHandshakeAndTheFirstFrameOfA70000ByteStatus) {
  http::HttpRequest request;
  request.path = "/ws";
  request.headers["sec-websocket-key"] = "dGhlIHNhbXBsZSBub25jZQ==";
  // A /ws path with a sec-websocket-key header is enough to count as an upgrade here; with the
  // headers cleared it is not, as the last check shows.
  ASSERT_TRUE(http::isWebSocketUpgrade(request));
  const std::string status(70000, 's');
  const http::HttpResponse response = http::upgradeWebSocket(request, status);
  // takeover is a callable; it must be set before it is called.
  ASSERT_TRUE(response.takeover);
  SocketPair pair;
  // The callback writes the 101 handshake and then the status as the first text frame to the given
  // socket.
  response.takeover(pair.listEnd);
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The expected frame comes from the same encoder checked above, so this test checks order and
  // completeness, not framing.
  const std::string expected = head + http::webSocketTextFrame(status);
  std::string got;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        got += pair.drain();
        return got.size() >= expected.size();
      },
      5s));
  EXPECT_EQ(got, expected);
  core::webSocketSubscribers().closeAll();

  request.headers.clear();
  EXPECT_FALSE(http::isWebSocketUpgrade(request));
}

}  // namespace
