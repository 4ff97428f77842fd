// Release tokens bound to a collection batch, for administrators running a campaign: list them, issue one per
// plan item that has no usable token, and revoke one. HTTP worker threads.
#pragma once

#include <optional>

#include "http/context.h"

namespace campaigns {

// GET, POST "/api/collection/batches/{id}/release-tokens"; PUT ".../release-tokens/{tokenId}" (the token id
// arrives as the row's key); any ".../offline-package" (reserved, not found).
http::HttpResponse listBatchTokens(const http::RequestContext& ctx);
http::HttpResponse issueBatchTokens(const http::RequestContext& ctx);
http::HttpResponse revokeBatchToken(const http::RequestContext& ctx);
http::HttpResponse refuseOfflinePackage(const http::RequestContext& ctx);

}  // namespace campaigns
