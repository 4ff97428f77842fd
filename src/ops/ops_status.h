// The operations status reply: back end, database file, backups (with the scheduled job's last result),
// configuration, installation, telemetry delivery and two local probes. Reads only; any request worker.
#pragma once

#include <string>

#include "http/context.h"
#include "http/message.h"

namespace ops {

// The reply's data object.
std::string BuildOpsStatusJson();

// GET /api/ops/status
http::HttpResponse getOpsStatus(const http::RequestContext& ctx);
// POST /api/ops/backups lives in ops/backups.h.

}  // namespace ops
