/*
 * Formats server-sent events and connects the event stream and the WebSocket to their shared
 * subscriber lists. openEventStream prepares the full response head and the first event in
 * advance, because the takeover path skips the normal serialiser and the subscriber list writes
 * the bytes. Later events reach every subscriber through publishToEventStreams.
 * pushChannelPrincipal lets a query-string token stand in for a header, on the two push paths
 * only. Shutdown closes the clients of both lists before the push thread stops.
 */
#include "http/push_streams.h"

#include "core/subscribers.h"
#include "http/auth.h"
#include "http/websocket.h"

namespace http {

std::string eventStreamMessage(std::string_view eventType, std::string_view payload) {
  std::string message = "event: ";
  message += eventType;
  message += "\n";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = payload.find('\n', start);
    // For the payload "a\r\nb" the lines are "a" and "b", giving "data: a\ndata: b". An empty
    // payload still yields one empty "data: " line.
    std::string_view line = payload.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    message += "data: ";
    message += line;
    message += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  message += "\n";
  return message;
}

HttpResponse openEventStream(std::string_view firstType, std::string_view firstPayload) {
  std::string greeting =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n";
  greeting += eventStreamMessage(firstType, firstPayload);
  HttpResponse response;
  response.contentType = "text/event-stream; charset=utf-8";
  response.takeover = [greeting = std::move(greeting)](int socket) {
    core::eventStreamSubscribers().add(socket, greeting);
  };
  return response;
}

void publishToEventStreams(std::string_view eventType, std::string_view payload) {
  core::eventStreamSubscribers().broadcast(eventStreamMessage(eventType, payload));
}

Principal pushChannelPrincipal(const HttpRequest& request) {
  Principal principal = resolvePrincipal(request);
  // A super-admin principal is returned unchanged and the token is never read.
  if (principal.role == Role::SuperAdmin) return principal;
  if (request.path != kEventStreamPath && request.path != kWebSocketPath) return principal;
  const auto token = request.queryValue("token");
  if (!token) return principal;
  if (auto claims = validateToken(*token)) {
    // A valid token raises whatever resolvePrincipal gave to a super-admin session carrying the
    // token's user name and expiry.
    principal.role = Role::SuperAdmin;
    principal.roleText = "super-admin";
    principal.userName = claims->userName;
    principal.expiresAt = claims->expiresAt;
  }
  return principal;
}

void startPushStreams() {
  core::startPushThread();
}

void stopPushStreams() {
  core::webSocketSubscribers().closeAll();
  core::eventStreamSubscribers().closeAll();
  core::stopPushThread();
}

}  // namespace http
