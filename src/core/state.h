// Process-wide runtime state: the running flag, the service-hosted flag, the lifecycle word, the stop signal,
// the process start time and the active connection counter. Safe from any thread (and the running flag from a
// signal handler).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace core {

std::atomic<bool>& runningFlag();
std::atomic<bool>& serviceHostedFlag();
std::atomic<int>& activeConnections();

void setRuntimeState(const std::string& text);
std::string runtimeState();

// Clears the running flag and wakes whoever waits in waitForStop.
void requestStop();
// Waits until the running flag clears or the timeout passes; true when it cleared.
bool waitForStop(std::chrono::milliseconds timeout);

// UTC start time of the runtime, recorded once.
void recordProcessStartTime();
std::string processStartTime();

}  // namespace core
