// Release tokens bound to a collection batch, for administrators running a campaign: list them, issue one per
// plan item that has no usable token, and revoke one. HTTP worker threads.
#pragma once

#include <optional>

#include "http/context.h"

namespace campaigns {

// "/api/collection/batches/{id}/release-tokens" (GET, POST), ".../release-tokens/{tokenId}" (PUT) and the
// reserved ".../offline-package".
std::optional<http::HttpResponse> handleBatchTokens(const http::RequestContext& ctx);

}  // namespace campaigns
