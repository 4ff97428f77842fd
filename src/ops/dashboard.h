// The console's dashboard figures in one reply, each read by the feature that owns its table: assets by
// status and category, collected computers by operating system, collector uploads per day over the last 30
// days and the progress of every active collection batch. All are read under one lock scope, so the figures
// agree with each other. Request worker threads.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace ops {

// GET /api/dashboard/summary
http::HttpResponse getDashboardSummary(const http::RequestContext& ctx);

}  // namespace ops
