// The route table of the server: one row per route in answering order, and the dispatch over it that the HTTP
// listener calls for every request. Stateless; request worker threads.
#pragma once

#include <span>

#include "http/message.h"
#include "http/router.h"

namespace app {

std::span<const http::Route> routeTable();

// The answer to one request (see http::dispatchTable).
http::HttpResponse dispatch(const http::HttpRequest& request);

}  // namespace app
