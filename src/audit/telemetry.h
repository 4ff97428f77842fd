// Telemetry: operational events reported to a remote endpoint. `EmitTelemetryEvent` only builds and queues
// the event (no request ever waits on the network); one background sender delivers the queue. The queue is
// bounded: when full, the oldest event is dropped and counted as a failure. Nothing is built or sent while
// the configuration has no endpoint. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/context.h"

namespace audit {

struct TelemetryDeliveryState {
  std::uint64_t successCount = 0;
  std::uint64_t failureCount = 0;
  std::optional<std::string> lastSuccessAt;
  std::optional<std::string> lastFailureAt;
  std::optional<std::string> lastHeartbeatSentAt;
  std::optional<std::int64_t> lastStatusCode;
  std::optional<std::string> lastError;
};

struct TelemetrySendResult {
  bool ok = false;
  long httpStatus = 0;
  std::string responseText;
  std::string errorText;
};

// `partialEventJson`: a JSON object naming what happened ("eventType", "telemetryDomain", "properties", ...).
void EmitTelemetryEvent(const std::string& partialEventJson);
TelemetryDeliveryState GetTelemetryDeliveryState();
TelemetrySendResult SendTelemetryPayload(const std::string& endpointUrl, const std::string& bodyJson);

// The background sender: started by the runtime; the stop delivers what is queued within the deadline.
void startTelemetrySender();
void stopTelemetrySender(std::chrono::milliseconds flushDeadline);

// POST /api/telemetry/events
http::HttpResponse postTelemetryEvent(const http::RequestContext& ctx);

}  // namespace audit
