/*
 * Counts failed sign-ins per address in fixed windows that start at the first failure and do not
 * slide. Five failures within 15 minutes of that first one refuse the address until the window's
 * start plus 15 minutes. Every method takes the one mutex. Ended windows are removed lazily,
 * either when their address is looked up or when the table is full.
 */
#include "http/login_throttle.h"

#include <algorithm>

namespace http {

bool LoginThrottle::refused(const std::string& address, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(address);
  if (it == windows_.end()) return false;
  // An ended window is dropped here, so the next failure starts a fresh count.
  if (nowMs - it->second.startMs >= kWindowMs) {
    windows_.erase(it);
    return false;
  }
  return it->second.failures >= kLimit;
}

void LoginThrottle::recordFailure(const std::string& address, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(address);
  if (it != windows_.end() && nowMs - it->second.startMs >= kWindowMs) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxAddresses) prune(nowMs);
    // A new window starts at this failure's time with no failures; the increment below makes it
    // one.
    it = windows_.emplace(address, Window{nowMs, 0}).first;
  }
  ++it->second.failures;
}

void LoginThrottle::recordSuccess(const std::string& address) {
  std::lock_guard lock(mutex_);
  windows_.erase(address);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

// Drops ended windows; when every window is still running, the oldest go, so a flood of addresses costs the
// flooder its own counts rather than memory.
void LoginThrottle::prune(std::int64_t nowMs) {
  std::erase_if(windows_, [&](const auto& entry) { return nowMs - entry.second.startMs >= kWindowMs; });
  // The loop stops one below the cap, so the insertion that triggered pruning fits.
  while (windows_.size() >= kMaxAddresses) {
    windows_.erase(std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
      return a.second.startMs < b.second.startMs;
    }));
  }
}

LoginThrottle& loginThrottle() {
  static LoginThrottle table;
  return table;
}

}  // namespace http
