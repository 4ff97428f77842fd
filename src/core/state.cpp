/*
 * Keeps process-wide state in function-local statics, each created on first use regardless of
 * static initialisation order. The lifecycle word and the start time each have their own mutex.
 * The running flag is an atomic, and waiting for a stop pairs it with a separate mutex and
 * condition variable.
 */
#include "core/state.h"

#include <condition_variable>
#include <mutex>

#include "platform/time.h"

namespace core {
namespace {

std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}
std::string& stateText() {
  // Until setRuntimeState runs, event payloads report "running" as shutdownReason.
  static std::string text = "running";
  return text;
}

std::mutex& stopMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& stopCondition() {
  static std::condition_variable cv;
  return cv;
}

std::mutex& startMutex() {
  static std::mutex m;
  return m;
}
std::string& startTime() {
  static std::string t;
  return t;
}

}  // namespace

std::atomic<bool>& runningFlag() {
  static std::atomic<bool> flag{true};
  return flag;
}

std::atomic<bool>& serviceHostedFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<int>& activeConnections() {
  static std::atomic<int> counter{0};
  return counter;
}

void setRuntimeState(const std::string& text) {
  std::lock_guard lock(stateMutex());
  stateText() = text;
}

std::string runtimeState() {
  std::lock_guard lock(stateMutex());
  return stateText();
}

void requestStop() {
  runningFlag().store(false);
  // The flag is stored before the lock is taken. A waiter that saw it set under the lock is then
  // already sleeping, and cannot miss this notification.
  std::lock_guard lock(stopMutex());
  stopCondition().notify_all();
}

bool waitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stopMutex());
  // The predicate also covers a stop requested before the wait and spurious wakeups. It returns
  // false when the timeout passes with the flag still set.
  return stopCondition().wait_for(lock, timeout, [] { return !runningFlag().load(); });
}

void recordProcessStartTime() {
  std::lock_guard lock(startMutex());
  // Only the first call records; later calls keep the original time.
  if (startTime().empty()) startTime() = platform::utcNowIso();
}

std::string processStartTime() {
  std::lock_guard lock(startMutex());
  return startTime();
}

}  // namespace core
