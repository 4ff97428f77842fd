// The administrator routes of device endpoints, device groups and scheduler tasks under /api/collection/.
// Registered ahead of the batch routes; answers nothing for any other path there. Request worker threads.
#pragma once

#include <optional>

#include "http/context.h"
#include "http/message.h"

namespace collection {

// Under "/api/collection/": GET device-endpoints; GET, POST device-groups; PUT, DELETE device-groups/{id};
// POST device-groups/{id}/tasks; GET tasks, tasks/{id}, tasks/{id}/heartbeats; POST tasks/{id}/heartbeat,
// tasks/{id}/retry.
http::HttpResponse listDeviceEndpoints(const http::RequestContext& ctx);
http::HttpResponse listDeviceGroups(const http::RequestContext& ctx);
http::HttpResponse postDeviceGroup(const http::RequestContext& ctx);
http::HttpResponse putDeviceGroup(const http::RequestContext& ctx);
http::HttpResponse deleteDeviceGroup(const http::RequestContext& ctx);
http::HttpResponse postGroupTasks(const http::RequestContext& ctx);
http::HttpResponse listSchedulerTasks(const http::RequestContext& ctx);
http::HttpResponse getSchedulerTask(const http::RequestContext& ctx);
http::HttpResponse listTaskHeartbeats(const http::RequestContext& ctx);
http::HttpResponse postTaskHeartbeat(const http::RequestContext& ctx);
http::HttpResponse postTaskRetry(const http::RequestContext& ctx);

}  // namespace collection
