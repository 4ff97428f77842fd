// The asset register's routes: "/api/assets" (list with paging and keyword, manual create, bulk delete),
// "/api/assets/status" (bulk status), "/api/assets/{id}" (detail, manual edit) and its "/assign" and
// "/exception" actions. Parses the request, calls the register's operations and renders the reply. Request
// worker threads; each takes the database lock itself.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace assets::routes {

http::HttpResponse listAssets(const http::RequestContext& ctx);
http::HttpResponse createAsset(const http::RequestContext& ctx);
http::HttpResponse deleteAssets(const http::RequestContext& ctx);
http::HttpResponse updateAssetStatus(const http::RequestContext& ctx);
http::HttpResponse getAsset(const http::RequestContext& ctx);
http::HttpResponse updateAsset(const http::RequestContext& ctx);
http::HttpResponse assignAsset(const http::RequestContext& ctx);
http::HttpResponse reportAssetException(const http::RequestContext& ctx);

}  // namespace assets::routes
