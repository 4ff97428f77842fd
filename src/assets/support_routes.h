// Master data (locations, suppliers, categories, depreciation schemes) and asset domain records (accessories,
// consumables, licences, failure tickets, requests) with their action state machine: their routes.
// Request worker threads; each takes the database lock itself.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace assets::routes {

// "/api/assets/support-items": GET (by "type"), POST; PUT and DELETE of "/{id}".
http::HttpResponse listSupportItems(const http::RequestContext& ctx);
http::HttpResponse createSupportItem(const http::RequestContext& ctx);
http::HttpResponse updateSupportItem(const http::RequestContext& ctx);
http::HttpResponse deleteSupportItem(const http::RequestContext& ctx);

// "/api/asset-domains": GET (by "type" and "keyword"), POST; PUT and DELETE of "/{id}", GET "/{id}/events",
// POST "/{id}/actions".
http::HttpResponse listDomainRecords(const http::RequestContext& ctx);
http::HttpResponse createDomainRecord(const http::RequestContext& ctx);
http::HttpResponse updateDomainRecord(const http::RequestContext& ctx);
http::HttpResponse deleteDomainRecord(const http::RequestContext& ctx);
http::HttpResponse listDomainEvents(const http::RequestContext& ctx);
http::HttpResponse applyDomainAction(const http::RequestContext& ctx);

}  // namespace assets::routes
