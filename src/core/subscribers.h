// A list of live push sockets (log/tray subscribers, WebSocket clients). Each list has its own mutex.
// Sends never block: a subscriber that cannot take a line at once is closed and dropped, so one slow client
// cannot stall the log writer or the others.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

namespace core {

class SubscriberList {
 public:
  void add(int socket);
  // Sends `data` whole to every socket; a socket whose send fails or would block is closed and removed.
  void broadcast(std::string_view data);
  void closeAll();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> sockets_;
};

SubscriberList& logSubscribers();
SubscriberList& webSocketSubscribers();

}  // namespace core
