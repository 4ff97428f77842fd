// The organisation directory's route family: companies, departments and people under "/api/org/", and the
// directory snapshot under "/api/org/snapshot", "/api/public/organization" and
// "/api/collector/public-bootstrap". Request worker threads.
#pragma once

#include <optional>

#include "http/context.h"
#include "http/message.h"

namespace directory {

// nullopt for a path or method this family does not answer, so the dispatcher goes on.
std::optional<http::HttpResponse> handleRoutes(const http::RequestContext& ctx);

}  // namespace directory
