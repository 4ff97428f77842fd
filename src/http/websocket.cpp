/*
 * Builds the WebSocket handshake reply and the server's text frames, then hands the socket, with
 * the handshake and first frame joined into one greeting, to the shared WebSocket subscriber list;
 * broadcasts go through the same list.
 */
#include "http/websocket.h"

#include "core/subscribers.h"
#include "platform/crypto.h"

namespace http {

std::string webSocketAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return platform::base64Encode(platform::sha1(text));
}

std::string webSocketTextFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  // 0x81 sets the final-fragment bit together with the text opcode; no mask follows because server
  // frames are unmasked.
  frame += static_cast<char>(0x81);
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(length);
  } else if (length < 65536) {
    frame += static_cast<char>(126);
    // For a 300-byte payload the header is 0x81, 126, 0x01, 0x2C: the length in two big-endian
    // bytes.
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

bool isWebSocketUpgrade(const HttpRequest& request) {
  return request.path == kWebSocketPath && request.headers.count("sec-websocket-key") > 0;
}

HttpResponse upgradeWebSocket(const HttpRequest& request, std::string_view firstText) {
  std::string greeting = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  greeting += "Sec-WebSocket-Accept: " + webSocketAccept(request.header("sec-websocket-key")) + "\r\n\r\n";
  greeting += webSocketTextFrame(firstText);
  HttpResponse response;
  response.status = 101;
  response.takeover = [greeting = std::move(greeting)](int socket) {
    core::webSocketSubscribers().add(socket, greeting);
  };
  return response;
}

void broadcastWebSocketText(std::string_view text) {
  core::webSocketSubscribers().broadcast(webSocketTextFrame(text));
}

}  // namespace http
