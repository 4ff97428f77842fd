// The published collector and the personal packages built from it: publication status and build, release
// readiness, the per-token configuration text and the package download. HTTP worker threads.
#pragma once

#include <optional>
#include <string>

#include "campaigns/release_tokens.h"
#include "http/context.h"

namespace campaigns {

// The published collector executable under the root, and whether it counts as present (a regular file larger
// than 100000 bytes).
std::string publishedCollectorPath();
bool collectorPublished();

// "/collector-config.json" and "/collector-package.exe" of an active release token (already checked by the
// caller); nullopt for another suffix.
std::optional<http::HttpResponse> serveReleaseTokenFile(const ReleaseToken& token, const std::string& suffix);

// GET "/api/settings/release-readiness", GET "/api/collector/publication", POST
// "/api/collector/publication/build".
http::HttpResponse getReleaseReadiness(const http::RequestContext& ctx);
http::HttpResponse getPublication(const http::RequestContext& ctx);
http::HttpResponse buildPublication(const http::RequestContext& ctx);
// The shared download paths are closed: collectors are handed out only through the personal release flow.
http::HttpResponse refuseSharedDownload(const http::RequestContext& ctx);
http::HttpResponse refuseSharedConfig(const http::RequestContext& ctx);

}  // namespace campaigns
