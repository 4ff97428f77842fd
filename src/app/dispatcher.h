// Decides which handler answers a request: principal, gate and role check, the fixed refusals, the ordered
// route table, static files, then 404. Keeps no state; runs on the request's worker thread.
#pragma once

#include "http/message.h"

namespace app {

using http::HttpRequest;
using http::HttpResponse;

HttpResponse dispatch(const HttpRequest& request);

}  // namespace app
