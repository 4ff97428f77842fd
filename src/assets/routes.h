// The asset route family: "/api/assets" and below (list, detail, manual create and edit, bulk delete and
// status, assignment, exception reports), after the master-data and domain-record routes that share the
// prefix. Parses the request, calls the register's operations and renders the reply. Request worker threads.
#pragma once

#include <optional>

#include "http/context.h"

namespace assets {

// nullopt for paths and methods outside the family.
std::optional<http::HttpResponse> handleAssetRoutes(const http::RequestContext& ctx);

}  // namespace assets
