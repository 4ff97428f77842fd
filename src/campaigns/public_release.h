// The public release page: the exact-name search, the personal self-service release token, the token view,
// the handshake that turns a release token into a collector access token, and the package downloads of a
// token. No administrator session; HTTP worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "campaigns/release_tokens.h"
#include "http/context.h"

namespace campaigns {

// The person's self-service token: the newest one not yet downloaded is handed out again; otherwise every
// active one is superseded and a new one issued. Checks and writes run under one lock scope, so simultaneous
// requests for one person leave one active token. A refusal is the reply to send. Call without the lock.
std::variant<ReleaseToken, http::HttpResponse> issueSelfServiceReleaseToken(
    std::int64_t organizationId, std::optional<std::int64_t> departmentId, std::int64_t personId);

// Everything under "/api/public/release/".
std::optional<http::HttpResponse> handlePublicRelease(const http::RequestContext& ctx);

}  // namespace campaigns
