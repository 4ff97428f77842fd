// The public release page: the exact-name search, the personal self-service release token, the token view,
// the handshake that turns a release token into a collector access token, and the package downloads of a
// token. No administrator session; request worker threads, each taking the database lock itself.
#pragma once

#include <cstdint>
#include <optional>

#include "campaigns/release_tokens.h"
#include "core/status.h"
#include "http/context.h"

namespace campaigns {

// The person's self-service token: the newest one not yet downloaded is handed out again; otherwise every
// active one is superseded and a new one issued. Checks and writes run under one lock scope, so simultaneous
// requests for one person leave one active token. Refused with 503 when no token can be signed, 409 when the
// person cannot have one. Call without the lock.
core::Result<ReleaseToken> issueSelfServiceReleaseToken(std::int64_t organizationId,
                                                        std::optional<std::int64_t> departmentId,
                                                        std::int64_t personId);

// POST "/api/public/release/search-person", any "/api/public/release/catalog" (refused), POST
// "/api/public/release/self-service-token".
http::HttpResponse searchReleasePerson(const http::RequestContext& ctx);
http::HttpResponse refuseCatalog(const http::RequestContext& ctx);
http::HttpResponse postSelfServiceToken(const http::RequestContext& ctx);
// "/api/public/release/{token}" and below: the token view, "/handshake" and the package files.
http::HttpResponse releaseTokenRoute(const http::RequestContext& ctx);

}  // namespace campaigns
