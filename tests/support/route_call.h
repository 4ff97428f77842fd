// Answers a request in-process through the server's route table, the way the listener would but without a
// socket or a session token, for tests that need no server: the reply body is parsed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "http/context.h"
#include "http/router.h"

namespace testsupport {

struct RouteReply {
  int status = 0;
  nlohmann::ordered_json json;
};

inline http::Principal superAdministrator() {
  http::Principal principal;
  principal.role = http::Role::SuperAdmin;
  principal.roleText = "super-admin";
  principal.userName = "admin";
  return principal;
}

inline RouteReply callRoute(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::map<std::string, std::string>& query = {},
                            const http::Principal& principal = superAdministrator()) {
  http::HttpRequest request;
  request.method = method;
  request.path = path;
  request.target = path;
  request.query = query;
  request.body = body;
  const http::HttpResponse response = http::answerAs(app::routeTable(), request, principal);
  RouteReply reply;
  reply.status = response.status;
  reply.json = nlohmann::ordered_json::parse(response.body);
  return reply;
}

// Whether the row that takes the request has a pattern under `prefix` (a family's own rows).
inline bool takenByRowsUnder(std::string_view prefix, const std::string& method, const std::string& path) {
  const http::Route* route = http::findRoute(app::routeTable(), method, path);
  return route != nullptr && route->pattern.starts_with(prefix);
}

}  // namespace testsupport
