// The runtime package routes: the administrator's list, overview, upload, activation, rollback and sync, and
// the public manifest, signed manifest and archive download. Request worker threads.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace packages {

// GET and POST "/api/runtime/packages", GET "/api/runtime/overview", POST "/api/runtime/sync"
http::HttpResponse listRuntimePackages(const http::RequestContext& ctx);
http::HttpResponse getRuntimeOverview(const http::RequestContext& ctx);
http::HttpResponse postRuntimePackage(const http::RequestContext& ctx);
http::HttpResponse postRuntimeSync(const http::RequestContext& ctx);
// POST "/api/runtime/packages/{id}/activate" and ".../rollback"
http::HttpResponse activateRuntimePackage(const http::RequestContext& ctx);
http::HttpResponse rollbackRuntimePackage(const http::RequestContext& ctx);

// Public: GET "/api/public/runtime/manifest", ".../manifest-signed", ".../packages/{id}/download"
http::HttpResponse getRuntimeManifest(const http::RequestContext& ctx);
http::HttpResponse getSignedRuntimeManifest(const http::RequestContext& ctx);
http::HttpResponse downloadRuntimePackage(const http::RequestContext& ctx);

}  // namespace packages
