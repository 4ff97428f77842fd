// The collector's HTTP entry: report uploads from managed collectors (shared secret) and from the public
// self-service flow (collector access token), and the collector log. Every function takes the database lock
// itself: call it without holding a guard. Request worker threads.
#pragma once

#include <optional>
#include <string>

#include "http/context.h"
#include "storage/database.h"

namespace collection {

// POST /api/collector/report: an upload authenticated by the shared secret. 201 with the stored ids; 401 for
// a wrong secret; 400 with the reason when the report cannot be stored (its report row and a "failed" log
// row are kept); 503 while the database cannot be written (nothing is kept; the collector tries again).
http::HttpResponse postCollectorReport(const http::RequestContext& ctx);
// POST /api/public/collector/report: an upload bound by the collector access token, which it consumes. As
// above, and 410 once the token's release token is used up or lapsed.
http::HttpResponse postPublicCollectorReport(const http::RequestContext& ctx);
// The checks of the two upload routes that need only the headers, so an upload without valid credentials is
// refused before its body is read: the shared secret, and the collector access token's signature and
// lifetime. nullopt when they pass; the handlers repeat them and check the rest. Any thread; no lock.
std::optional<http::HttpResponse> sharedSecretRefusal(const http::HttpRequest& request);
std::optional<http::HttpResponse> accessTokenRefusal(const http::HttpRequest& request);

// GET /api/collector/logs: the newest 300 log rows.
http::HttpResponse listCollectorLogs(const http::RequestContext& ctx);
// POST /api/collector/logs: appends the posted row (see writeCollectorLog).
http::HttpResponse postCollectorLog(const http::RequestContext& ctx);

// Appends a collector log row and, for the trouble statuses "warn", "error" and "failed", queues a
// "collector-error" telemetry event. Takes the lock itself.
void writeCollectorLog(const std::string& stage, const std::string& status, const std::string& message,
                       const std::string& payloadJson);

}  // namespace collection
