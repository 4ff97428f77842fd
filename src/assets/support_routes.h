// Master data (locations, suppliers, categories, depreciation schemes) and asset domain records (accessories,
// consumables, licences, failure tickets, requests) with their action state machine. The asset route family
// tries these first. HTTP worker threads.
#pragma once

#include <optional>

#include "http/context.h"

namespace assets {

// "/api/assets/support-items" and below; nullopt for other paths.
std::optional<http::HttpResponse> handleSupportItems(const http::RequestContext& ctx);
// "/api/asset-domains" and below; nullopt for other paths.
std::optional<http::HttpResponse> handleDomainRecords(const http::RequestContext& ctx);

}  // namespace assets
