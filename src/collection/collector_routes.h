// The collector's HTTP entry: report uploads from managed collectors (shared secret) and from the public
// self-service flow (collector access token), and the collector log. Request worker threads.
#pragma once

#include <optional>
#include <string>

#include "http/context.h"
#include "storage/database.h"

namespace collection {

// POST /api/collector/report, POST /api/public/collector/report, GET and POST /api/collector/logs;
// nullopt for anything else.
std::optional<http::HttpResponse> handleCollectorRoutes(const http::RequestContext& ctx);

// Appends a collector log row and, for the trouble statuses "warn", "error" and "failed", queues a
// "collector-error" telemetry event. Takes the lock itself.
void writeCollectorLog(const std::string& stage, const std::string& status, const std::string& message,
                       const std::string& payloadJson);

}  // namespace collection
