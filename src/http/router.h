// Route rows and the dispatch over an ordered table of them: the one place that matches a request to its
// handler, parses path ids, applies the administrator gate from each row's access, and falls back to the
// static files and the 404. The table itself lives in app/. Stateless; any request worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/context.h"
#include "http/message.h"

namespace http {

enum class Method { Any, Get, Post, Put, Patch, Delete };
// Public: reachable without a session. Admin: behind the administrator gate (401 without a super
// administrator's session).
enum class Access { Public, Admin };

using Handler = HttpResponse (*)(const RequestContext& ctx);

// One route. `pattern` is a path of literal segments and placeholders: "{id}" (a row id: decimal digits that
// make a positive 64-bit number), "{key}" (any one segment) and, as the last segment only, "*" (any rest,
// also none). A path whose "{id}" segment is no valid id matches the row and is answered 404 with `notFound`.
struct Route {
  Method method;
  std::string_view pattern;
  Access access;
  Handler handler;
  const char* notFound = nullptr;  // rows with "{id}" only
};

// The id of a path segment, or nullopt: the one rule for every route.
std::optional<std::int64_t> parsePathId(std::string_view segment);

enum class Match { No, Yes, BadId };
// Whether `path` fits `pattern`; on Yes the placeholders' values are stored in `args`.
Match matchPattern(std::string_view pattern, std::string_view path, PathArgs& args);
bool methodMatches(Method method, std::string_view requestMethod);

// The first row that takes the request, if any.
const Route* findRoute(std::span<const Route> table, std::string_view method, std::string_view path);

// Paths no row takes are public when they lie under "/api/public/" or "/api/auth/", or are "/api/health".
bool isPublicPath(std::span<const Route> table, std::string_view method, std::string_view path);

// Whether the administrator gate applies to a request that `route` takes (nullptr: no row takes it): an
// "/api/" path whose row, or without one whose path, is not public.
bool behindGate(const Route* route, std::string_view method, std::string_view path);
// What the gate answers without the administrator session: 401.
HttpResponse gateRefusal();

// The whole answer to one request: principal, gate, the first matching row, static files, 404.
HttpResponse dispatchTable(std::span<const Route> table, const HttpRequest& request);
// The same for a principal already known (in-process callers); also records it for the thread.
HttpResponse answerAs(std::span<const Route> table, const HttpRequest& request, const Principal& principal);

}  // namespace http
