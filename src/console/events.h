// Console events: stored in `control_console_events` (this feature owns the table) and pushed to the live
// subscribers, WebSocket clients as {"type":...,"data":...} text frames and event-stream clients as events.
// Any thread; takes the database lock for the insert only, never while pushing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

// Stores the event and sends it to every subscriber. `payloadJson` must be JSON. A failed insert is
// ignored: the live subscribers still hear it.
void PublishConsoleEvent(std::string_view eventType, std::string_view payloadJson);

// The stored events, newest first, as a JSON array of {"eventType","data"}.
std::string listEventsJson(std::int64_t limit, std::int64_t offset);

}  // namespace console
