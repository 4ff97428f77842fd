#include "core/subscribers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace core {
namespace {

bool sendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void SubscriberList::add(int socket) {
  std::lock_guard lock(mutex_);
  sockets_.push_back(socket);
}

void SubscriberList::broadcast(std::string_view data) {
  std::lock_guard lock(mutex_);
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    if (sendAll(*it, data)) {
      ++it;
    } else {
      ::close(*it);
      it = sockets_.erase(it);
    }
  }
}

void SubscriberList::closeAll() {
  std::lock_guard lock(mutex_);
  for (int socket : sockets_) ::close(socket);
  sockets_.clear();
}

std::size_t SubscriberList::size() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

SubscriberList& logSubscribers() {
  static SubscriberList list;
  return list;
}

SubscriberList& webSocketSubscribers() {
  static SubscriberList list;
  return list;
}

}  // namespace core
