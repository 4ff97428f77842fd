// Lists of live push sockets (log/tray subscribers, WebSocket clients, event streams), each with its own
// mutex, and the one push thread that serves them all. A list owns its sockets: it closes them when it drops
// them. Sends never block the sender: what a socket does not take at once waits in that subscriber's bounded
// queue and the push thread writes it when the socket can take more; a subscriber whose queue would pass its
// bound has fallen behind and is dropped, so one slow client cannot stall the log writer, a broadcast or the
// other clients. Any thread may add and broadcast; start and stop the push thread from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core {

struct SubscriberOptions {
  // Bytes that may wait for one subscriber; more means it has fallen behind.
  std::size_t queueLimit = std::size_t{1024} * 1024;
  // Sockets beyond this many are refused (closed) by add().
  std::size_t maxSubscribers = 1024;
  // Read and drop whatever the clients send, so a client that closes is dropped at once. Off for lists whose
  // sockets are read by someone else (tray clients).
  bool discardInput = false;
  // Sent to every subscriber by the push thread each `keepAliveEvery` when not empty.
  std::string keepAlive;
  std::chrono::milliseconds keepAliveEvery{15000};
};

class SubscriberList {
 public:
  explicit SubscriberList(SubscriberOptions options = {});
  ~SubscriberList();
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // Takes the socket and queues `greeting` for it ahead of anything broadcast later. Its blocking mode is
  // left as it is (every send and read here is non-blocking on its own), so an owner thread may still read.
  // False when the list is full or the greeting cannot be sent: the socket is closed then.
  bool add(int socket, std::string_view greeting = {});
  // Queues `data` whole for every subscriber and sends what each socket takes at once; a subscriber whose
  // socket failed or whose queue would pass its bound is closed and removed.
  void broadcast(std::string_view data);
  void closeAll();
  std::size_t size() const;

  // The push thread's part: socket events of subscriber `id` (false when no subscriber of this list has
  // it), and the keep-alive when it is due.
  bool serve(std::uint64_t id, std::uint32_t events);
  void tick(std::chrono::steady_clock::time_point now);

 private:
  struct Subscriber {
    int socket = -1;
    std::string pending;
    std::size_t sent = 0;  // of `pending`
    std::uint32_t watching = 0;
  };
  // All under mutex_.
  bool flush(Subscriber& subscriber);
  bool enqueue(Subscriber& subscriber, std::string_view data);
  void watch(std::uint64_t id, Subscriber& subscriber);
  void drop(std::unordered_map<std::uint64_t, Subscriber>::iterator it);

  const SubscriberOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Subscriber> subscribers_;
  std::chrono::steady_clock::time_point nextKeepAlive_;
};

// Tray connections: log lines and status messages.
SubscriberList& logSubscribers();
// Sockets upgraded to WebSocket: status documents and console events.
SubscriberList& webSocketSubscribers();
// Event-stream clients: console events and a keep-alive comment every 15 seconds.
SubscriberList& eventStreamSubscribers();

// The push thread: writes queued data when sockets can take it, reads and drops client input where a list
// asks for it and sends the keep-alives. Without it sends still happen at once; queued rest waits for the
// next broadcast. Runtime start and stop (main thread).
void startPushThread();
void stopPushThread();

}  // namespace core
