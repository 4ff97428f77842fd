// Failed administrator sign-ins counted per client address: after kLimit failures within one window the
// address is refused until that window ends; a success clears its count. Ended windows are dropped and the
// table has a hard cap, so it cannot grow without bound. Any thread; one mutex of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace http {

class LoginThrottle {
 public:
  static constexpr int kLimit = 5;
  static constexpr std::int64_t kWindowMs = std::int64_t{15} * 60 * 1000;
  static constexpr std::size_t kMaxAddresses = 10000;

  // `nowMs`: a monotonic clock.
  bool refused(const std::string& address, std::int64_t nowMs);
  void recordFailure(const std::string& address, std::int64_t nowMs);
  void recordSuccess(const std::string& address);
  std::size_t size() const;

 private:
  struct Window {
    std::int64_t startMs = 0;
    int failures = 0;
  };
  void prune(std::int64_t nowMs);

  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

// The process-wide table of the sign-in route.
LoginThrottle& loginThrottle();

}  // namespace http
