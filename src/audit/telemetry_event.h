// Inside the telemetry unit: the pure builder of the outgoing event and the knobs tests need on the queue.
// Not for feature code, which calls EmitTelemetryEvent. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/config.h"

namespace audit {

// What the event says about this installation and this moment.
struct TelemetryFacts {
  std::string installationId;
  std::string hostName;
  bool serviceHosted = false;
  std::string observedAt;  // "%Y-%m-%dT%H:%M:%SZ"
};

struct TelemetryEvent {
  std::string eventType;  // as sent ("ui-action" when the partial event names none)
  std::string json;
};

// The outgoing event: a fixed key order and defaults; values the partial event gives are inserted as their
// JSON. A partial event that is not a JSON object counts as empty.
TelemetryEvent buildTelemetryEvent(std::string_view partialEventJson, const core::RuntimeConfig& config,
                                   const TelemetryFacts& facts);

// The machine's host name ("" when it cannot be read).
std::string localHostName();

inline constexpr std::size_t kTelemetryQueueCapacity = 1000;
// Tests shrink the queue to see it overflow; the capacity applies to later pushes.
void setTelemetryQueueCapacity(std::size_t capacity);
std::size_t telemetryQueueSize();
// Tests start each case from an empty state and an empty queue.
void resetTelemetryForTesting();

}  // namespace audit
