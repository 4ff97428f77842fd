// The administrator routes of device endpoints, device groups and scheduler tasks under /api/collection/.
// Registered ahead of the batch routes; answers nothing for any other path there. Request worker threads.
#pragma once

#include <optional>

#include "http/context.h"
#include "http/message.h"

namespace collection {

// GET device-endpoints; GET, POST device-groups; PUT, DELETE device-groups/{id}; POST
// device-groups/{id}/tasks; GET tasks, tasks/{id}, tasks/{id}/heartbeats; POST tasks/{id}/heartbeat,
// tasks/{id}/retry
std::optional<http::HttpResponse> handleSchedulerRoutes(const http::RequestContext& ctx);

}  // namespace collection
