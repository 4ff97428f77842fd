// The route table of the server: one row per route in answering order, and the dispatch over it that the HTTP
// listener calls for every request. Stateless; request worker threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "http/message.h"
#include "http/router.h"

namespace app {

std::span<const http::Route> routeTable();

// The answer to one request (see http::dispatchTable).
http::HttpResponse dispatch(const http::HttpRequest& request);
// The answer to a request from its headers alone, before its body is read (the listener's head screen):
// 401 for an admin route without the administrator session or an upload without valid credentials, 413
// for a body over 1 MiB on any other public route; nullopt lets the body be read. Never waits on the
// database lock once the signing key is known.
std::optional<http::HttpResponse> screenRequestHead(const http::HttpRequest& head, std::size_t bodyBytes);

}  // namespace app
