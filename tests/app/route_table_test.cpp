#include "app/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/router.h"

namespace {

// parsePathId accepts only ASCII digits, with leading zeros allowed, and only for a value above
// zero. "007" gives 7, but "000" is nullopt. Signs, spaces, a decimal point and empty text are
// refused. The 18-digit value passes, while 10^18 (19 digits) gives nullopt.
TEST(PathIds, OneRuleForEveryRoute) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"999999999999999999", 999999999999999999},  // 18 digits
      {"1000000000000000000", std::nullopt},       // 19 digits name no row
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(http::parsePathId(text), id) << text;
}

TEST(PathPatterns, SegmentsPlaceholdersAndRest) {
  struct Case {
    const char* pattern;
    const char* path;
    http::Match match;
    std::vector<std::int64_t> ids;
    std::string key;
    std::string rest;
  };
  using M = http::Match;
  const Case cases[] = {
      {"/api/assets", "/api/assets", M::Yes, {}, "", ""},
      {"/api/assets", "/api/assets/", M::No, {}, "", ""},
      {"/api/assets", "/api/assetsx", M::No, {}, "", ""},
      {"/api/assets/{id}", "/api/assets/12", M::Yes, {12}, "", ""},
      {"/api/assets/{id}", "/api/assets/abc", M::BadId, {0}, "", ""},
      {"/api/assets/{id}", "/api/assets/", M::No, {}, "", ""},
      {"/api/assets/{id}", "/api/assets/1/assign", M::No, {}, "", ""},
      {"/api/org/people/{id}/logs", "/api/org/people/3/logs", M::Yes, {3}, "", ""},
      {"/b/{id}/t/{key}", "/b/4/t/x9", M::Yes, {4}, "x9", ""},
      {"/r/{key}/*", "/r/tok", M::Yes, {}, "tok", ""},
      {"/r/{key}/*", "/r/tok/", M::Yes, {}, "tok", "/"},
      {"/r/{key}/*", "/r/tok/handshake", M::Yes, {}, "tok", "/handshake"},
      {"/r/{key}/*", "/r/tok/a/b", M::Yes, {}, "tok", "/a/b"},
      {"/r/{key}/*", "/r", M::No, {}, "", ""},
      {"/r/{key}/*", "/r/", M::Yes, {}, "", ""},
  };
  for (const auto& c : cases) {
    http::PathArgs args;
    const auto match = http::matchPattern(c.pattern, c.path, args);
    EXPECT_EQ(match, c.match) << c.pattern << " " << c.path;
    // Arguments are compared only for Yes and BadId.
    if (match == M::No) continue;
    EXPECT_EQ(args.ids, c.ids) << c.path;
    EXPECT_EQ(args.key, c.key) << c.path;
    EXPECT_EQ(args.rest, c.rest) << c.path;
  }
}

// Expected public: health under any method, /download and the paths below it, anything under
// /api/auth/ and /api/public/, and telemetry events and collector reports only for POST.
// "/api/publicx" and "/api/collector/public-bootstrap" show that the prefixes match whole segments
// only.
TEST(RouteTable, PublicPaths) {
  struct Case {
    const char* method;
    const char* path;
    bool open;
  };
  const Case cases[] = {
      {"GET", "/api/health", true},
      {"POST", "/api/health", true},  // no such route: 404, not 401
      {"GET", "/download", true},
      {"GET", "/download/dodav.exe", true},
      {"POST", "/api/auth/login", true},
      {"GET", "/api/auth/whatever", true},
      {"GET", "/api/public/release/abc", true},
      {"POST", "/api/public/unknown", true},
      {"POST", "/api/telemetry/events", true},
      {"GET", "/api/telemetry/events", false},
      {"POST", "/api/collector/report", true},
      {"GET", "/api/collector/report", false},
      {"GET", "/api/control-console/v1/status", false},
      {"GET", "/api/settings", false},
      {"GET", "/api/publicx", false},
      {"GET", "/api/collector/public-bootstrap", false},
      {"OPTIONS", "/api/assets", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::isPublicPath(app::routeTable(), c.method, c.path), c.open) << c.method << " " << c.path;
  }
}

// A request for a row's own pattern, with "7" for ids, "k" for keys and nothing for a rest.
http::HttpRequest requestFor(const http::Route& route) {
  std::string path(route.pattern);
  // Each loop repeats find until no placeholder is left, so patterns with several {id} or {key}
  // segments are fully filled in. The condition assigns `at` before it is used.
  for (std::size_t at; (at = path.find("{id}")) != std::string::npos;) path.replace(at, 4, "7");
  for (std::size_t at; (at = path.find("{key}")) != std::string::npos;) path.replace(at, 5, "k");
  if (path.ends_with("/*")) path.resize(path.size() - 2);
  http::HttpRequest request;
  switch (route.method) {
    // Rows that accept any method are only exercised here with GET.
    case http::Method::Any:
    case http::Method::Get:
      request.method = "GET";
      break;
    case http::Method::Post:
      request.method = "POST";
      break;
    case http::Method::Put:
      request.method = "PUT";
      break;
    case http::Method::Patch:
      request.method = "PATCH";
      break;
    case http::Method::Delete:
      request.method = "DELETE";
      break;
  }
  request.path = path;
  // Path and target are the same text, so the request has no query string.
  request.target = path;
  return request;
}

// Compares row addresses, so a request built for one row must be taken by that same row. Rows
// whose pattern contains {id} must also carry a notFound message for ids that name no record.
TEST(RouteTable, EveryRowIsReachedByItsOwnRequest) {
  const auto table = app::routeTable();
  ASSERT_FALSE(table.empty());
  for (const http::Route& route : table) {
    const http::HttpRequest request = requestFor(route);
    const http::Route* taken = http::findRoute(table, request.method, request.path);
    ASSERT_NE(taken, nullptr) << request.method << " " << request.path;
    // An earlier row answering this request would shadow the row.
    EXPECT_EQ(taken, &route) << request.method << " " << request.path << " is taken by " << taken->pattern;
    if (route.pattern.find("{id}") != std::string_view::npos) {
      EXPECT_NE(route.notFound, nullptr)
          << route.pattern << " needs the message for an id that names nothing";
    }
  }
}

// Public rows must also be reported as public by isPublicPath, which keeps the row's access flag
// and the public list in agreement. All other rows must be under /api/.
TEST(RouteTable, EveryAdminRowNeedsTheAdministratorSession) {
  for (const http::Route& route : app::routeTable()) {
    const http::HttpRequest request = requestFor(route);
    if (route.access == http::Access::Public) {
      EXPECT_TRUE(http::isPublicPath(app::routeTable(), request.method, request.path)) << request.path;
      continue;
    }
    ASSERT_TRUE(request.path.starts_with("/api/")) << request.path;
    // None of these roles is the administrator session, so each one must get 401 with exactly this
    // body, whatever the route.
    for (const auto role : {http::Role::ReadOnly, http::Role::AssetAdmin, http::Role::OrganizationAdmin}) {
      http::Principal principal;
      principal.role = role;
      const http::HttpResponse response = http::answerAs(app::routeTable(), request, principal);
      EXPECT_EQ(response.status, 401) << request.method << " " << request.path;
      EXPECT_EQ(response.body, R"({"success":false,"message":"请先登录管理员会话"})");
    }
  }
}

}  // namespace
