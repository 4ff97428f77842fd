/*
 * Matches requests against a route table and decides who may reach them. matchPattern walks the
 * pattern and the path one "/" segment at a time, treating "{id}", "{key}" and a final "*"
 * specially and recording their values in PathArgs. answerAs takes the first route whose method
 * and pattern fit, applies the login gate, then calls the handler, serves a static file or returns
 * the not-found body.
 */
#include "http/router.h"

#include "http/auth.h"
#include "http/envelope.h"
#include "http/static_files.h"

namespace http {
namespace {

// The next segment of `path` (up to "/" or the end), moving `path` past it and its slash.
std::string_view nextSegment(std::string_view& path, bool& more) {
  const auto slash = path.find('/');
  const std::string_view segment = path.substr(0, slash);
  more = slash != std::string_view::npos;
  // For "a/b" this returns "a", leaves "b" and sets more. For "b" it leaves an empty path and
  // clears more.
  path = more ? path.substr(slash + 1) : std::string_view();
  return segment;
}

}  // namespace

std::optional<std::int64_t> parsePathId(std::string_view segment) {
  // 18 digits always fit in 64 bits; longer ids name no row.
  if (segment.empty() || segment.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Segments made only of zeros, such as "0" or "000", are rejected.
  if (value < 1) return std::nullopt;
  return value;
}

Match matchPattern(std::string_view pattern, std::string_view path, PathArgs& args) {
  if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return Match::No;
  pattern.remove_prefix(1);
  path.remove_prefix(1);
  bool badId = false;
  bool patternMore = true;
  bool pathMore = true;
  while (patternMore) {
    const std::string_view want = nextSegment(pattern, patternMore);
    if (want == "*" && !patternMore) {
      if (pathMore) args.rest = "/" + std::string(path);
      return badId ? Match::BadId : Match::Yes;
    }
    if (!pathMore) return Match::No;
    const std::string_view have = nextSegment(path, pathMore);
    if (want == "{id}") {
      if (have.empty()) return Match::No;
      const auto id = parsePathId(have);
      // A malformed id does not stop matching, so the route can still claim the path and answer
      // 404. The value 0 holds the id's place.
      if (!id) badId = true;
      args.ids.push_back(id.value_or(0));
    } else if (want == "{key}") {
      args.key = std::string(have);
    } else if (want != have) {
      return Match::No;
    }
  }
  // Leftover path segments, including the empty one after a trailing "/", mean no match.
  if (pathMore) return Match::No;
  return badId ? Match::BadId : Match::Yes;
}

bool methodMatches(Method method, std::string_view requestMethod) {
  switch (method) {
    case Method::Any:
      return true;
    case Method::Get:
      return requestMethod == "GET";
    case Method::Post:
      return requestMethod == "POST";
    case Method::Put:
      return requestMethod == "PUT";
    case Method::Patch:
      return requestMethod == "PATCH";
    case Method::Delete:
      return requestMethod == "DELETE";
  }
  return false;
}

const Route* findRoute(std::span<const Route> table, std::string_view method, std::string_view path) {
  for (const Route& route : table) {
    PathArgs ignored;
    if (methodMatches(route.method, method) && matchPattern(route.pattern, path, ignored) != Match::No)
      return &route;
  }
  return nullptr;
}

bool isPublicPath(std::span<const Route> table, std::string_view method, std::string_view path) {
  if (const Route* route = findRoute(table, method, path)) return route->access == Access::Public;
  // Paths without a route fall back to fixed public prefixes.
  return path == "/api/health" || path.starts_with("/api/auth/") || path.starts_with("/api/public/");
}

bool behindGate(const Route* route, std::string_view method, std::string_view path) {
  const bool open = route ? route->access == Access::Public : isPublicPath({}, method, path);
  return path.starts_with("/api/") && !open;
}

HttpResponse gateRefusal() {
  return failJson(401, "请先登录管理员会话");
}

HttpResponse dispatchTable(std::span<const Route> table, const HttpRequest& request) {
  return answerAs(table, request, resolvePrincipal(request));
}

HttpResponse answerAs(std::span<const Route> table, const HttpRequest& request, const Principal& principal) {
  RequestContext ctx{request, principal};
  // This is set before matching, so the handler and anything it calls see this request's principal
  // and client address.
  setThreadRequestInfo({ctx.principal, request.clientAddress});
  const std::string& path = request.path;

  const Route* route = nullptr;
  Match match = Match::No;
  for (const Route& candidate : table) {
    if (!methodMatches(candidate.method, request.method)) continue;
    PathArgs args;
    match = matchPattern(candidate.pattern, path, args);
    if (match == Match::No) continue;
    route = &candidate;
    ctx.path = std::move(args);
    break;
  }

  // The gate runs before the BadId check, so a client that is not signed in gets 401 rather than
  // 404 on a gated route.
  if (behindGate(route, request.method, path) && ctx.principal.role != Role::SuperAdmin) return gateRefusal();
  if (route) {
    if (match == Match::BadId) return failJson(404, route->notFound ? route->notFound : "");
    return route->handler(ctx);
  }
  // Static files are tried only when no route matched and the gate let the path through.
  if (auto file = serveStaticFile(request)) return std::move(*file);
  return notFoundJson();
}

}  // namespace http
