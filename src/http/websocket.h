// The WebSocket at "/ws": the opening handshake and the server's text frames. The server only writes: after
// the handshake the socket joins the WebSocket subscriber list (core/subscribers.h), which drops what the
// client sends and drops the client when it closes or falls behind. Pure functions apart from the list;
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

inline constexpr std::string_view kWebSocketPath = "/ws";

// The "Sec-WebSocket-Accept" value for a "sec-websocket-key" value: base64 of the SHA-1 of the key and the
// protocol's fixed GUID.
std::string webSocketAccept(std::string_view key);
// One final unmasked text frame: the length in 7 bits, in 16 bits after 126, or in 64 bits after 127 for
// payloads of 65536 bytes or more.
std::string webSocketTextFrame(std::string_view payload);
// Whether the request asks for the upgrade ("/ws" with a "sec-websocket-key" header); others go on through
// the route table.
bool isWebSocketUpgrade(const HttpRequest& request);
// The upgrade: a response that answers "101 Switching Protocols", adds the socket to the WebSocket
// subscribers and sends `firstText` as the first frame. The request worker is free again at once.
HttpResponse upgradeWebSocket(const HttpRequest& request, std::string_view firstText);
// One text frame to every WebSocket subscriber; never blocks.
void broadcastWebSocketText(std::string_view text);

}  // namespace http
