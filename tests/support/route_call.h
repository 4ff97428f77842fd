// Calls a route family's handler in-process, the way the dispatcher would, for tests that need no server:
// a BadRequest becomes the 400 envelope and the reply body is parsed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/context.h"
#include "http/envelope.h"

namespace testsupport {

struct RouteReply {
  bool routed = false;  // false when the handler did not take the path
  int status = 0;
  nlohmann::ordered_json json;
};

using RouteHandler = std::optional<http::HttpResponse> (*)(const http::RequestContext&);

inline RouteReply callRoute(RouteHandler handler, const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::map<std::string, std::string>& query = {},
                            const http::Principal& principal = {}) {
  http::HttpRequest request;
  request.method = method;
  request.path = path;
  request.target = path;
  request.query = query;
  request.body = body;
  const http::RequestContext ctx{request, principal};
  RouteReply reply;
  std::optional<http::HttpResponse> response;
  try {
    response = handler(ctx);
  } catch (const http::BadRequest& error) {
    response = http::failJson(400, error.what());
  }
  if (!response) return reply;
  reply.routed = true;
  reply.status = response->status;
  reply.json = nlohmann::ordered_json::parse(response->body);
  return reply;
}

}  // namespace testsupport
