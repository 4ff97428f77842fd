/*
 * Answers one HTTP request. It resolves the caller's principal and records it for the thread. It
 * refuses /api/ paths that are not public when the principal's roleCode is not 3, refuses anything
 * the role check rejects, and blocks a few collector download paths on GET. It then walks kRoutes
 * in order, where a handler that returns no response passes the request on to the next matching
 * route. It falls back to static files and finally to a JSON 404.
 */
#include "app/dispatcher.h"

#include <optional>
#include <string_view>

#include "assets/routes.h"
#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "campaigns/batch_tokens.h"
#include "campaigns/batches.h"
#include "campaigns/collector_package.h"
#include "campaigns/department_confirm.h"
#include "campaigns/public_release.h"
#include "collection/collector_routes.h"
#include "collection/scheduler_routes.h"
#include "core/json.h"
#include "directory/routes.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/envelope.h"
#include "http/static_files.h"
#include "ops/runtime_status.h"
#include "settings/routes.h"

namespace app {
using namespace http;  // NOLINT transitional
namespace {

using Handler = std::optional<HttpResponse> (*)(const RequestContext&);
// Exact compares the whole path; Prefix compares only its start.
enum class Match { Exact, Prefix };

struct Route {
  const char* method;  // nullptr: any method; the handler decides
  Match match;
  const char* path;
  Handler handler;
};

// In order; the first handler that answers wins. Families that arrive later take their slot here.
const Route kRoutes[] = {
    {"GET", Match::Exact, "/api/health", ops::handleHealth},
    {"POST", Match::Exact, "/api/auth/login", handleLogin},
    {"GET", Match::Exact, "/api/auth/session", handleSession},
    {"POST", Match::Exact, "/api/telemetry/events", audit::handleTelemetryEvents},
    // GET /api/diagnostics/export
    {"GET", Match::Exact, "/api/audit/logs", audit::handleAuditLogs},
    // GET /api/repair/tasks, POST /api/repair/run
    {"GET", Match::Exact, "/api/deploy/self-check", ops::handleSelfCheck},
    // prefix /api/control-console/v1/
    {"GET", Match::Exact, "/api/runtime/urls", ops::handleRuntimeUrls},
    {nullptr, Match::Exact, "/api/settings", settings::handleSettings},
    {"GET", Match::Exact, "/api/settings/release-readiness", campaigns::handlePublicationRoutes},
    {"GET", Match::Exact, "/api/collector/publication", campaigns::handlePublicationRoutes},
    {"POST", Match::Exact, "/api/collector/publication/build", campaigns::handlePublicationRoutes},
    // settings demo data, ops status and backups, runtime manifest
    {"POST", Match::Exact, "/api/collector/report", collection::handleCollectorRoutes},
    {"POST", Match::Exact, "/api/public/collector/report", collection::handleCollectorRoutes},
    {nullptr, Match::Exact, "/api/collector/logs", collection::handleCollectorRoutes},
    {nullptr, Match::Prefix, "/api/assets", assets::handleAssetRoutes},
    {nullptr, Match::Prefix, "/api/asset-domains", assets::handleAssetRoutes},
    // GET /api/export/assets.xlsx
    {nullptr, Match::Prefix, "/api/org/", directory::handleRoutes},
    {"GET", Match::Exact, "/api/public/organization", directory::handleRoutes},
    {"GET", Match::Exact, "/api/collector/public-bootstrap", directory::handleRoutes},
    {nullptr, Match::Prefix, "/api/collection/", collection::handleSchedulerRoutes},
    {nullptr, Match::Prefix, "/api/collection/", campaigns::handleBatches},
    // prefix /api/runtime/,
    // /api/public/runtime/packages/
    {nullptr, Match::Prefix, "/api/public/release/", campaigns::handlePublicRelease},
    {nullptr, Match::Prefix, "/api/public/department-confirm/", campaigns::handleDepartmentConfirm},
    {nullptr, Match::Prefix, "/api/collection/batches/", campaigns::handleBatchTokens},
};

// substr clamps to the text, so a path shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A null method matches every method; a prefix route such as "/api/assets" also takes
// "/api/assets/5".
bool matches(const Route& route, const HttpRequest& request) {
  if (route.method != nullptr && request.method != route.method) return false;
  return route.match == Match::Exact ? request.path == route.path : startsWith(request.path, route.path);
}

// The body is sent verbatim, so the caller must already have built it as JSON.
HttpResponse refusal(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

}  // namespace

// The principal is resolved and stored for the thread before any gate or handler runs.
HttpResponse dispatch(const HttpRequest& request) {
  RequestContext ctx{request, resolvePrincipal(request)};
  setThreadRequestInfo({ctx.principal, request.clientAddress});
  const std::string& path = request.path;

  // "/ws" upgrades are taken over by the event channel before the gate.

  if (startsWith(path, "/api/") && !isPublicRoute(request.method, path) && ctx.principal.roleCode != 3) {
    return failJson(401, "请先登录管理员会话");
  }
  // The role check applies to every path, /api/ or not.
  if (!roleAllows(ctx.principal, request.method, path)) {
    return refusal(403, "{\"success\":false,\"message\":\"当前角色无权执行该操作\",\"role\":" +
                            core::jsonQuote(ctx.principal.roleText) + "}");
  }
  // These paths are refused before routing and static files, so nothing at them is ever served to
  // a GET.
  if (request.method == "GET") {
    if (path == "/release/collector-package.exe" || path == "/download" || path == "/download/dodav.exe") {
      return failJson(403, "请先完成姓名匹配并领取专属采集包");
    }
    if (path == "/release/collector-config.json" || path == "/api/public/collector-config.json") {
      return failJson(403, "公开配置已关闭，请先完成姓名匹配并下载专属采集包");
    }
  }

  // Several routes share the "/api/collection/" prefix: scheduler routes are tried first, then
  // batches, then batch tokens, each reached only if the earlier ones gave no response. A
  // BadRequest from any handler becomes a 400 carrying its message.
  try {
    for (const Route& route : kRoutes) {
      if (!matches(route, request)) continue;
      if (auto response = route.handler(ctx)) return std::move(*response);
    }
  } catch (const BadRequest& error) {
    return failJson(400, error.what());
  }
  // Static files are tried only when no route answered, including /api/ paths that no handler
  // took.
  if (auto file = serveStaticFile(request)) return std::move(*file);
  return notFoundJson();
}

}  // namespace app
