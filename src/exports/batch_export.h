// The state of one collection batch as a CSV download: a summary record (planned, collected, not collected,
// abnormal) and one detail record per planned person in the asked scope ("all", "pending" or "abnormal").
// Who counts as collected or abnormal is the campaigns' plan progress. The summary needs the counts of the
// whole batch before the details, so the text is built at once; it grows with the batch's plan, not with the
// register. Reads under the lock.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"
#include "http/message.h"

namespace exports {

// The scope asked for: "all", "pending" or "abnormal" after trimming, anything else "pending".
std::string normalizedScope(std::string_view requested);

// GET /api/collection/batches/{id}/export.xlsx?scope=
http::HttpResponse exportBatch(const http::RequestContext& ctx);

}  // namespace exports
