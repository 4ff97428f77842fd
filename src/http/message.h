// One HTTP request as parsed from a connection and the one response a handler gives back. Plain values,
// owned by the connection's worker thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct HttpRequest {
  std::string method;  // as sent, case kept
  std::string target;
  std::string version;
  std::string path;                            // target up to "?", not decoded
  std::map<std::string, std::string> query;    // decoded; a later parameter replaces an earlier one
  std::map<std::string, std::string> headers;  // names lower-cased; a later header replaces an earlier one
  std::string body;
  std::string peerAddress;    // the socket peer
  std::string clientAddress;  // first "x-forwarded-for" element when present, else the peer (logging, audit)

  // The header's value, or "" when absent.
  const std::string& header(const std::string& lowerName) const {
    static const std::string kEmpty;
    auto it = headers.find(lowerName);
    return it == headers.end() ? kEmpty : it->second;
  }
  std::optional<std::string> queryValue(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  }
};

struct HttpResponse {
  int status = 200;
  // Set when the status line differs from the table of statusLine() (for example "201 Created", "410 Gone").
  std::string statusLineOverride;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  // Downloads: sent as Content-Disposition attachment when not empty.
  std::string fileName;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Bodies too large to hold at once (exports): when set, `body` is ignored and the reply is sent with
  // chunked transfer encoding, piece by piece. Each call appends the next piece to `out` and returns false
  // once nothing follows it. Called on the request's worker; an exception ends the reply by cutting the
  // connection.
  std::function<bool(std::string& out)> bodyChunks;
  // Long-lived streams: when set, nothing is written; the (non-blocking) socket is handed to this function on
  // the request's worker, which then owns (and closes) it. It must not wait: it hands the socket on to a
  // subscriber list (core/subscribers.h), whose push thread writes to it.
  std::function<void(int socket)> takeover;
};

// "200 OK", "400 Bad Request", ...; codes outside the table give "200 OK".
std::string statusLine(int code);

}  // namespace http
