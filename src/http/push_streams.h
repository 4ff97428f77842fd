// The push channels of the web port: the console's event stream and the WebSocket, as one unit for the
// runtime (start and stop) and for the gate (the token a browser can send). Event-stream clients join their
// subscriber list (core/subscribers.h) after the response head and a first event; the push thread then sends
// what is published and a keep-alive comment every 15 seconds. No stream holds a request worker. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"
#include "http/message.h"

namespace http {

inline constexpr std::string_view kEventStreamPath = "/api/control-console/v1/events/stream";

// "event: <type>\n", the payload as "data: " lines (one per line of it, so a payload with line breaks still
// arrives whole), then an empty line.
std::string eventStreamMessage(std::string_view eventType, std::string_view payload);
// The stream: a response that writes the event-stream head and `firstType` with `firstPayload`, then adds
// the socket to the event-stream subscribers.
HttpResponse openEventStream(std::string_view firstType, std::string_view firstPayload);
// One event to every event-stream subscriber; never blocks.
void publishToEventStreams(std::string_view eventType, std::string_view payload);

// Browsers cannot send an authorization header on an EventSource or a WebSocket: on those two paths a valid
// administrator token in the `token` query parameter counts as the session. Elsewhere, and without a valid
// one, the principal is the one resolvePrincipal gives.
Principal pushChannelPrincipal(const HttpRequest& request);

// Runtime start: the push thread. Runtime stop: every WebSocket and event-stream client is closed, then
// the push thread ends.
void startPushStreams();
void stopPushStreams();

}  // namespace http
