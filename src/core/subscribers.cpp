/*
 * Keeps lists of push sockets and runs one background thread that serves them all through a single
 * process-wide epoll set. Senders call add and broadcast, which write at once without blocking and
 * leave any unsent rest in a per-subscriber queue. watch then asks epoll for writability on that
 * socket. The push thread waits on epoll, offers each event to the registered lists until one owns
 * the subscriber id, and then calls tick on every list so keep-alives go out. Each list joins a
 * shared registry when constructed and leaves it when destroyed.
 */
#include "core/subscribers.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

// Client input read and dropped per wake-up, so one chatty client cannot hold the push thread.
constexpr std::size_t kDiscardBudget = std::size_t{64} * 1024;
// Wait timeout of the push loop, so a due keep-alive or a stop request is noticed about this late
// at most, even when no socket is ready.
constexpr int kPushWaitMs = 250;

// One epoll set for every list, created on first use and kept for the life of the process.
int pushEpoll() {
  static const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  return fd;
}

// The counter is shared by all lists, so an id names one subscriber of one list; pushLoop stops at
// the first list whose serve claims it.
std::atomic<std::uint64_t>& nextSubscriberId() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// The push thread holds this mutex for a whole pass, so a list that has left the registry is never
// served or ticked again.
struct Registry {
  std::mutex mutex;
  std::vector<SubscriberList*> lists;
};
Registry& registry() {
  static Registry instance;
  return instance;
}

struct PushThread {
  std::mutex mutex;
  std::thread thread;
  std::atomic<bool> stopping{false};
};
PushThread& pushThread() {
  static PushThread instance;
  return instance;
}

void pushLoop() {
  // Takes at most 64 ready sockets per wait; level-triggered epoll reports the rest again on the
  // next wait.
  std::vector<epoll_event> events(64);
  auto& state = pushThread();
  while (!state.stopping.load()) {
    // A failed or interrupted wait returns a negative count, which skips the event pass but still
    // runs the ticks.
    const int count = ::epoll_wait(pushEpoll(), events.data(), static_cast<int>(events.size()), kPushWaitMs);
    std::lock_guard lock(registry().mutex);
    for (int i = 0; i < count; ++i) {
      for (SubscriberList* list : registry().lists) {
        if (list->serve(events[i].data.u64, events[i].events)) break;
      }
    }
    const auto now = Clock::now();
    for (SubscriberList* list : registry().lists) list->tick(now);
  }
}

}  // namespace

SubscriberList::SubscriberList(SubscriberOptions options)
    : options_(std::move(options)), nextKeepAlive_(Clock::now() + options_.keepAliveEvery) {
  std::lock_guard lock(registry().mutex);
  registry().lists.push_back(this);
}

SubscriberList::~SubscriberList() {
  {
    // Leaving the registry first, under its mutex, waits out any push pass in progress, so the
    // push thread cannot reach this list during closeAll or after it.
    std::lock_guard lock(registry().mutex);
    auto& lists = registry().lists;
    lists.erase(std::remove(lists.begin(), lists.end(), this), lists.end());
  }
  closeAll();
}

bool SubscriberList::add(int socket, std::string_view greeting) {
  std::lock_guard lock(mutex_);
  if (subscribers_.size() >= options_.maxSubscribers) {
    ::close(socket);
    return false;
  }
  const std::uint64_t id = nextSubscriberId()++;
  Subscriber subscriber;
  subscriber.socket = socket;
  auto it = subscribers_.emplace(id, std::move(subscriber)).first;
  // If the greeting cannot be sent or queued, drop removes the entry and closes the socket.
  if (!greeting.empty() && !enqueue(it->second, greeting)) {
    drop(it);
    return false;
  }
  watch(id, it->second);
  return true;
}

void SubscriberList::broadcast(std::string_view data) {
  std::lock_guard lock(mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (enqueue(it->second, data)) {
      watch(it->first, it->second);
      ++it;
    } else {
      // drop erases the element and invalidates it, so the successor is taken first.
      auto next = std::next(it);
      drop(it);
      it = next;
    }
  }
}

void SubscriberList::closeAll() {
  std::lock_guard lock(mutex_);
  while (!subscribers_.empty()) drop(subscribers_.begin());
}

std::size_t SubscriberList::size() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

bool SubscriberList::serve(std::uint64_t id, std::uint32_t events) {
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return false;
  Subscriber& subscriber = it->second;
  // An error or hang-up means the peer is gone, and nothing is read or flushed then.
  bool alive = (events & (EPOLLERR | EPOLLHUP)) == 0;
  if (alive && options_.discardInput && (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
    char buffer[4096];
    std::size_t budget = kDiscardBudget;
    // With a 4096-byte buffer the 64 KiB budget allows 16 full reads; input left after that keeps
    // the socket readable, so the next wait reports it again.
    while (budget > 0) {
      const ssize_t n = ::recv(subscriber.socket, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        budget -= std::min(budget, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A close (0) or a reset: nobody reads what would follow.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) alive = false;
      break;
    }
  }
  if (alive && (events & EPOLLOUT) != 0) alive = flush(subscriber);
  if (alive) {
    watch(id, subscriber);
  } else {
    drop(it);
  }
  // Returns true even when the subscriber was dropped, because the id belonged to this list and no
  // other list needs to be asked.
  return true;
}

void SubscriberList::tick(Clock::time_point now) {
  if (options_.keepAlive.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (now < nextKeepAlive_) return;
    nextKeepAlive_ = now + options_.keepAliveEvery;
  }
  // The lock is released first because broadcast takes the same non-recursive mutex.
  broadcast(options_.keepAlive);
}

bool SubscriberList::flush(Subscriber& subscriber) {
  while (subscriber.sent < subscriber.pending.size()) {
    const ssize_t n = ::send(subscriber.socket, subscriber.pending.data() + subscriber.sent,
                             subscriber.pending.size() - subscriber.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A zero-byte send counts as a dead socket, just like any other error.
    if (n <= 0) return false;
    subscriber.sent += static_cast<std::size_t>(n);
  }
  // For example, with 10 bytes pending, a send of 4 followed by EAGAIN leaves the last 6 in
  // pending and sets sent back to 0.
  subscriber.pending.erase(0, subscriber.sent);
  subscriber.sent = 0;
  return true;
}

bool SubscriberList::enqueue(Subscriber& subscriber, std::string_view data) {
  if (subscriber.pending.empty()) {
    // The common case: the socket takes it all at once and nothing is copied.
    while (!data.empty()) {
      const ssize_t n = ::send(subscriber.socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  } else if (!flush(subscriber)) {
    return false;
  }
  if (data.empty()) return true;
  // With the default 1 MiB limit, 1,000,000 bytes queued plus 100,000 new passes 1,048,576, so
  // this returns false and the caller drops the subscriber.
  if (subscriber.pending.size() + data.size() > options_.queueLimit) return false;
  subscriber.pending.append(data);
  return true;
}

// Asks for writability only while something waits, so an idle socket never wakes the push thread; lists
// that read nothing leave a socket out of the set entirely then (a closed peer would report a hang-up on
// every wait).
void SubscriberList::watch(std::uint64_t id, Subscriber& subscriber) {
  std::uint32_t wanted = options_.discardInput ? (EPOLLIN | EPOLLRDHUP) : 0;
  if (!subscriber.pending.empty()) wanted |= EPOLLOUT;
  if (wanted == subscriber.watching) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = id;
  int operation = EPOLL_CTL_MOD;
  if (wanted == 0) {
    operation = EPOLL_CTL_DEL;
  } else if (subscriber.watching == 0) {
    operation = EPOLL_CTL_ADD;
  }
  // The new mask is recorded only when epoll_ctl succeeds, so a failed change is tried again on
  // the next watch.
  if (::epoll_ctl(pushEpoll(), operation, subscriber.socket, &event) == 0) subscriber.watching = wanted;
}

void SubscriberList::drop(std::unordered_map<std::uint64_t, Subscriber>::iterator it) {
  // A socket that was never added needs no removal; otherwise it is removed while the descriptor
  // still refers to it, before close.
  if (it->second.watching != 0) ::epoll_ctl(pushEpoll(), EPOLL_CTL_DEL, it->second.socket, nullptr);
  ::close(it->second.socket);
  subscribers_.erase(it);
}

SubscriberList& logSubscribers() {
  static SubscriberList list;
  return list;
}

SubscriberList& webSocketSubscribers() {
  static SubscriberList list([] {
    SubscriberOptions options;
    options.discardInput = true;
    return options;
  }());
  return list;
}

SubscriberList& eventStreamSubscribers() {
  // event-stream clients read a line starting with a colon as a comment; it is sent at the default
  // 15-second interval.
  static SubscriberList list([] {
    SubscriberOptions options;
    options.discardInput = true;
    options.keepAlive = ": keepalive\n\n";
    return options;
  }());
  return list;
}

void startPushThread() {
  auto& state = pushThread();
  std::lock_guard lock(state.mutex);
  // Calling start while the thread runs does nothing; stopping is reset so that a start after a
  // stop runs the loop again.
  if (state.thread.joinable()) return;
  state.stopping = false;
  state.thread = std::thread(pushLoop);
}

void stopPushThread() {
  auto& state = pushThread();
  std::lock_guard lock(state.mutex);
  if (!state.thread.joinable()) return;
  // The loop sees the flag only after its current wait, so join can take about kPushWaitMs plus
  // one pass.
  state.stopping = true;
  state.thread.join();
}

}  // namespace core
