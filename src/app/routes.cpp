/*
 * Holds the server's ordered route table and the two entry points that read it: dispatch, which
 * answers a full request, and screenRequestHead, which judges a request from its head before the
 * body is read. Both search the same static kRoutes array, so one row decides both the head screen
 * and the full answer. dispatch handles WebSocket upgrades itself and admits only a SuperAdmin
 * principal; every other request goes to http::answerAs with the table. screenRequestHead applies
 * http::behindGate, then the per-upload credential checks matched by handler, then the 1 MiB body
 * limit. The table and the upload list are constant, so the code keeps no mutable state.
 */
#include "app/routes.h"

#include "assets/routes.h"
#include "assets/support_routes.h"
#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "campaigns/batch_tokens.h"
#include "campaigns/batches.h"
#include "campaigns/collector_package.h"
#include "campaigns/department_confirm.h"
#include "campaigns/public_release.h"
#include "collection/collector_routes.h"
#include "collection/scheduler_routes.h"
#include "console/routes.h"
#include "diagnostics/diagnostics.h"
#include "directory/routes.h"
#include "exports/asset_export.h"
#include "exports/batch_export.h"
#include "http/auth.h"
#include "http/push_streams.h"
#include "http/request_parser.h"
#include "http/websocket.h"
#include "maintenance/demo_data.h"
#include "maintenance/repair.h"
#include "ops/backups.h"
#include "ops/dashboard.h"
#include "ops/ops_status.h"
#include "ops/runtime_status.h"
#include "packages/routes.h"
#include "settings/routes.h"

namespace app {
namespace {

using http::Access;
using http::Method;

// Shared texts, each reused as the fifth field of several rows whose paths carry {id}. The
// device-group tasks row writes its own text inline instead.
constexpr const char* kAssetNotFound = "资产不存在";
constexpr const char* kSupportItemNotFound = "主数据不存在";
constexpr const char* kDomainRecordNotFound = "资产扩展记录不存在";
constexpr const char* kCompanyNotFound = "公司不存在";
constexpr const char* kDepartmentNotFound = "部门不存在";
constexpr const char* kPersonNotFound = "员工不存在";
constexpr const char* kGroupNotFound = "设备分组不存在";
constexpr const char* kTaskNotFound = "调度任务不存在";
constexpr const char* kBatchNotFound = "采集批次不存在";
constexpr const char* kRuntimePackageNotFound = "runtime 包不存在";

// Public routes take small forms; only the collector uploads carry large bodies.
constexpr std::size_t kPublicBodyLimit = std::size_t{1024} * 1024;

// In answering order: the first row whose method and path fit answers. "/ws" upgrades are answered before
// the table (a "/ws" request without the upgrade key goes through it and ends in the 404).
const http::Route kRoutes[] = {
    // Shared downloads are closed; collectors go out only through the personal release flow.
    {Method::Get, "/release/collector-package.exe", Access::Public, campaigns::refuseSharedDownload},
    {Method::Get, "/download", Access::Public, campaigns::refuseSharedDownload},
    {Method::Get, "/download/dodav.exe", Access::Public, campaigns::refuseSharedDownload},
    {Method::Get, "/release/collector-config.json", Access::Public, campaigns::refuseSharedConfig},
    {Method::Get, "/api/public/collector-config.json", Access::Public, campaigns::refuseSharedConfig},

    {Method::Get, "/api/health", Access::Public, ops::getHealth},
    {Method::Post, "/api/auth/login", Access::Public, http::postLogin},
    {Method::Get, "/api/auth/session", Access::Public, http::getSession},
    {Method::Post, "/api/telemetry/events", Access::Public, audit::postTelemetryEvent},
    {Method::Get, "/api/audit/logs", Access::Admin, audit::listAuditLogs},
    {Method::Get, "/api/repair/tasks", Access::Admin, maintenance::listRepairTasks},
    {Method::Post, "/api/repair/run", Access::Admin, maintenance::postRepairRun},
    {Method::Get, "/api/deploy/self-check", Access::Admin, ops::getSelfCheck},

    {Method::Get, "/api/control-console/v1/status", Access::Admin, console::getStatus},
    {Method::Get, "/api/control-console/v1/environment", Access::Admin, console::getEnvironment},
    {Method::Get, "/api/control-console/v1/about", Access::Admin, console::getAbout},
    {Method::Get, "/api/control-console/v1/issues", Access::Admin, console::getIssues},
    {Method::Get, "/api/control-console/v1/actions", Access::Admin, console::getActions},
    {Method::Post, "/api/control-console/v1/actions/{key}", Access::Admin, console::executeAction},
    {Method::Post, "/api/control-console/v1/tasks", Access::Admin, console::postTask},
    {Method::Get, "/api/control-console/v1/tasks", Access::Admin, console::listTasks},
    {Method::Get, "/api/control-console/v1/tasks/{key}", Access::Admin, console::getTask},
    {Method::Get, "/api/control-console/v1/events", Access::Admin, console::listEvents},
    {Method::Get, "/api/control-console/v1/events/stream", Access::Admin, console::openEvents},
    {Method::Get, "/api/control-console/v1/diagnostics/summary", Access::Admin, diagnostics::getSummary},
    {Method::Get, "/api/control-console/v1/diagnostics", Access::Admin, diagnostics::getDiagnostics},
    {Method::Get, "/api/control-console/v1/diagnostics/bundle", Access::Admin, diagnostics::getBundle},
    {Method::Get, "/api/control-console/v1/diagnostics/report", Access::Admin, diagnostics::getReport},
    {Method::Post, "/api/control-console/v1/diagnostics:export", Access::Admin,
     diagnostics::exportDiagnostics},
    {Method::Get, "/api/diagnostics/export", Access::Admin, diagnostics::exportDiagnostics},

    {Method::Get, "/api/runtime/urls", Access::Admin, ops::getRuntimeUrls},
    {Method::Get, "/api/ops/status", Access::Admin, ops::getOpsStatus},
    {Method::Post, "/api/ops/backups", Access::Admin, ops::postBackup},
    {Method::Get, "/api/dashboard/summary", Access::Admin, ops::getDashboardSummary},
    {Method::Get, "/api/settings", Access::Admin, settings::getSettings},
    {Method::Put, "/api/settings", Access::Admin, settings::putSettings},
    {Method::Get, "/api/settings/demo-data", Access::Admin, maintenance::getDemoData},
    {Method::Post, "/api/settings/demo-data/load", Access::Admin, maintenance::postDemoDataLoad},
    {Method::Post, "/api/settings/demo-data/clear", Access::Admin, maintenance::postDemoDataClear},
    {Method::Post, "/api/settings/demo-data/clear-all", Access::Admin, maintenance::postDemoDataClearAll},
    {Method::Get, "/api/settings/release-readiness", Access::Admin, campaigns::getReleaseReadiness},
    {Method::Get, "/api/collector/publication", Access::Admin, campaigns::getPublication},
    {Method::Post, "/api/collector/publication/build", Access::Admin, campaigns::buildPublication},
    {Method::Get, "/api/public/runtime/manifest", Access::Public, packages::getRuntimeManifest},
    {Method::Get, "/api/public/runtime/manifest-signed", Access::Public, packages::getSignedRuntimeManifest},

    {Method::Post, "/api/collector/report", Access::Public, collection::postCollectorReport},
    {Method::Post, "/api/public/collector/report", Access::Public, collection::postPublicCollectorReport},
    {Method::Get, "/api/collector/logs", Access::Admin, collection::listCollectorLogs},
    {Method::Post, "/api/collector/logs", Access::Admin, collection::postCollectorLog},

    {Method::Get, "/api/assets/support-items", Access::Admin, assets::routes::listSupportItems},
    {Method::Post, "/api/assets/support-items", Access::Admin, assets::routes::createSupportItem},
    {Method::Put, "/api/assets/support-items/{id}", Access::Admin, assets::routes::updateSupportItem,
     kSupportItemNotFound},
    {Method::Delete, "/api/assets/support-items/{id}", Access::Admin, assets::routes::deleteSupportItem,
     kSupportItemNotFound},
    {Method::Get, "/api/asset-domains", Access::Admin, assets::routes::listDomainRecords},
    {Method::Post, "/api/asset-domains", Access::Admin, assets::routes::createDomainRecord},
    {Method::Put, "/api/asset-domains/{id}", Access::Admin, assets::routes::updateDomainRecord,
     kDomainRecordNotFound},
    {Method::Delete, "/api/asset-domains/{id}", Access::Admin, assets::routes::deleteDomainRecord,
     kDomainRecordNotFound},
    {Method::Get, "/api/asset-domains/{id}/events", Access::Admin, assets::routes::listDomainEvents,
     kDomainRecordNotFound},
    {Method::Post, "/api/asset-domains/{id}/actions", Access::Admin, assets::routes::applyDomainAction,
     kDomainRecordNotFound},
    {Method::Get, "/api/assets", Access::Admin, assets::routes::listAssets},
    {Method::Post, "/api/assets", Access::Admin, assets::routes::createAsset},
    {Method::Delete, "/api/assets", Access::Admin, assets::routes::deleteAssets},
    {Method::Patch, "/api/assets/status", Access::Admin, assets::routes::updateAssetStatus},
    {Method::Get, "/api/assets/{id}", Access::Admin, assets::routes::getAsset, kAssetNotFound},
    {Method::Put, "/api/assets/{id}", Access::Admin, assets::routes::updateAsset, kAssetNotFound},
    {Method::Post, "/api/assets/{id}/assign", Access::Admin, assets::routes::assignAsset, kAssetNotFound},
    {Method::Post, "/api/assets/{id}/exception", Access::Admin, assets::routes::reportAssetException,
     kAssetNotFound},
    {Method::Get, "/api/export/assets.xlsx", Access::Admin, exports::exportAssets},

    {Method::Get, "/api/org/snapshot", Access::Admin, directory::routes::getSnapshot},
    {Method::Get, "/api/public/organization", Access::Admin, directory::routes::getSnapshot},
    {Method::Get, "/api/collector/public-bootstrap", Access::Admin, directory::routes::getSnapshot},
    {Method::Get, "/api/org/companies", Access::Admin, directory::routes::listCompanies},
    {Method::Post, "/api/org/companies", Access::Admin, directory::routes::createCompany},
    {Method::Put, "/api/org/companies/{id}", Access::Admin, directory::routes::updateCompany,
     kCompanyNotFound},
    {Method::Delete, "/api/org/companies/{id}", Access::Admin, directory::routes::deleteCompany,
     kCompanyNotFound},
    {Method::Get, "/api/org/companies/{id}/logs", Access::Admin, directory::routes::companyLogs,
     kCompanyNotFound},
    {Method::Get, "/api/org/departments", Access::Admin, directory::routes::listDepartments},
    {Method::Post, "/api/org/departments", Access::Admin, directory::routes::createDepartment},
    {Method::Put, "/api/org/departments/{id}", Access::Admin, directory::routes::updateDepartment,
     kDepartmentNotFound},
    {Method::Delete, "/api/org/departments/{id}", Access::Admin, directory::routes::deleteDepartment,
     kDepartmentNotFound},
    {Method::Get, "/api/org/departments/{id}/logs", Access::Admin, directory::routes::departmentLogs,
     kDepartmentNotFound},
    {Method::Get, "/api/org/people", Access::Admin, directory::routes::listPeople},
    {Method::Post, "/api/org/people", Access::Admin, directory::routes::createPerson},
    {Method::Put, "/api/org/people/{id}", Access::Admin, directory::routes::updatePerson, kPersonNotFound},
    {Method::Delete, "/api/org/people/{id}", Access::Admin, directory::routes::deletePerson, kPersonNotFound},
    {Method::Get, "/api/org/people/{id}/logs", Access::Admin, directory::routes::personLogs, kPersonNotFound},

    {Method::Get, "/api/collection/device-endpoints", Access::Admin, collection::listDeviceEndpoints},
    {Method::Get, "/api/collection/device-groups", Access::Admin, collection::listDeviceGroups},
    {Method::Post, "/api/collection/device-groups", Access::Admin, collection::postDeviceGroup},
    {Method::Put, "/api/collection/device-groups/{id}", Access::Admin, collection::putDeviceGroup,
     kGroupNotFound},
    {Method::Delete, "/api/collection/device-groups/{id}", Access::Admin, collection::deleteDeviceGroup,
     kGroupNotFound},
    {Method::Post, "/api/collection/device-groups/{id}/tasks", Access::Admin, collection::postGroupTasks,
     "设备分组不存在或已停用"},
    {Method::Get, "/api/collection/tasks", Access::Admin, collection::listSchedulerTasks},
    {Method::Get, "/api/collection/tasks/{id}", Access::Admin, collection::getSchedulerTask, kTaskNotFound},
    {Method::Get, "/api/collection/tasks/{id}/heartbeats", Access::Admin, collection::listTaskHeartbeats,
     kTaskNotFound},
    {Method::Post, "/api/collection/tasks/{id}/heartbeat", Access::Admin, collection::postTaskHeartbeat,
     kTaskNotFound},
    {Method::Post, "/api/collection/tasks/{id}/retry", Access::Admin, collection::postTaskRetry,
     kTaskNotFound},
    {Method::Get, "/api/collection/batches", Access::Admin, campaigns::listBatches},
    {Method::Get, "/api/collection/batches/{id}/export.xlsx", Access::Admin, exports::exportBatch,
     kBatchNotFound},
    {Method::Post, "/api/collection/batches", Access::Admin, campaigns::postBatch},

    {Method::Get, "/api/runtime/packages", Access::Admin, packages::listRuntimePackages},
    {Method::Get, "/api/runtime/overview", Access::Admin, packages::getRuntimeOverview},
    {Method::Post, "/api/runtime/packages", Access::Admin, packages::postRuntimePackage},
    {Method::Post, "/api/runtime/packages/{id}/activate", Access::Admin, packages::activateRuntimePackage,
     kRuntimePackageNotFound},
    {Method::Post, "/api/runtime/packages/{id}/rollback", Access::Admin, packages::rollbackRuntimePackage,
     kRuntimePackageNotFound},
    {Method::Post, "/api/runtime/sync", Access::Admin, packages::postRuntimeSync},
    {Method::Get, "/api/public/runtime/packages/{id}/download", Access::Public,
     packages::downloadRuntimePackage, kRuntimePackageNotFound},

    {Method::Post, "/api/public/release/search-person", Access::Public, campaigns::searchReleasePerson},
    {Method::Any, "/api/public/release/catalog", Access::Public, campaigns::refuseCatalog},
    {Method::Post, "/api/public/release/self-service-token", Access::Public, campaigns::postSelfServiceToken},
    {Method::Any, "/api/public/release/{key}/*", Access::Public, campaigns::releaseTokenRoute},
    {Method::Post, "/api/public/department-confirm/search-person", Access::Public,
     campaigns::searchConfirmPerson},
    {Method::Post, "/api/public/department-confirm/workspace", Access::Public,
     campaigns::postConfirmWorkspace},
    {Method::Post, "/api/public/department-confirm/confirm", Access::Public, campaigns::postConfirm},
    {Method::Post, "/api/public/department-confirm/batch-confirm", Access::Public,
     campaigns::postBatchConfirm},
    {Method::Any, "/api/collection/batches/{key}/offline-package", Access::Admin,
     campaigns::refuseOfflinePackage},
    {Method::Get, "/api/collection/batches/{id}/release-tokens", Access::Admin, campaigns::listBatchTokens,
     kBatchNotFound},
    {Method::Post, "/api/collection/batches/{id}/release-tokens", Access::Admin, campaigns::issueBatchTokens,
     kBatchNotFound},
    {Method::Put, "/api/collection/batches/{id}/release-tokens/{key}", Access::Admin,
     campaigns::revokeBatchToken, kBatchNotFound},
};

}  // namespace

// The span covers the whole static kRoutes array, so it stays valid for the life of the process,
// and callers see the rows in answering order. Several paths share one handler: three paths use
// directory::routes::getSnapshot, and diagnostics::exportDiagnostics serves both a POST and a GET
// path. A change to such a handler therefore reaches every path that uses it.
std::span<const http::Route> routeTable() {
  return kRoutes;
}

// Upgrades are tested before the table, so a /ws upgrade never reaches a row.
http::HttpResponse dispatch(const http::HttpRequest& request) {
  // Computed once, before the upgrade test, so that the same principal decides the upgrade check
  // and is also handed to answerAs with the table.
  const http::Principal principal = http::pushChannelPrincipal(request);
  if (http::isWebSocketUpgrade(request)) {
    // The socket also receives every console event (action results, task updates): administrators only.
    if (principal.role != http::Role::SuperAdmin) return http::gateRefusal();
    // ops::BuildHealthJson() is evaluated on each admitted upgrade and passed to upgradeWebSocket
    // together with the request.
    return http::upgradeWebSocket(request, ops::BuildHealthJson());
  }
  // Every other request, including a /ws request without the upgrade key, is answered from the
  // table in row order. The five shared-download and shared-config refusal rows come first, so
  // they answer before any later row.
  return http::answerAs(kRoutes, request, principal);
}

// The checks run in a fixed order, and the first one that decides wins: the gate, then the upload
// credential checks, then the size limit. A nullopt at any return lets the listener read the body.
std::optional<http::HttpResponse> screenRequestHead(const http::HttpRequest& head, std::size_t bodyBytes) {
  // Pairs a route handler with the check that vets its credentials from the head alone. Matching
  // by handler pointer rather than by path ties each check to whichever row uses that handler.
  struct UploadCheck {
    http::Handler handler;
    std::optional<http::HttpResponse> (*refusal)(const http::HttpRequest&);
  };
  // Both entries are collector report handlers: sharedSecretRefusal guards the
  // /api/collector/report row, and accessTokenRefusal guards the /api/public/collector/report row.
  static constexpr UploadCheck kUploads[] = {
      {collection::postCollectorReport, collection::sharedSecretRefusal},
      {collection::postPublicCollectorReport, collection::accessTokenRefusal},
  };
  // findRoute returns nullptr when no row fits the method and path. behindGate still receives that
  // nullptr together with the raw method and path.
  const http::Route* route = http::findRoute(kRoutes, head.method, head.path);
  if (http::behindGate(route, head.method, head.path)) {
    // The gate looks only at the principal from the head. An administrator's gated request returns
    // nullopt at once, so it skips both the upload checks and the body limit.
    if (http::pushChannelPrincipal(head).role != http::Role::SuperAdmin) return http::gateRefusal();
    return std::nullopt;
  }
  for (const UploadCheck& upload : kUploads) {
    // The nullptr test is needed because an unknown path leaves route empty. A matching upload
    // returns its own refusal, which may be nullopt, before the size check, so the two collector
    // report routes are not held to the 1 MiB limit here.
    if (route != nullptr && route->handler == upload.handler) return upload.refusal(head);
  }
  // The test is strictly greater than: 1,048,576 bytes passes and 1,048,577 gets 413. A path with
  // no row reaches this check unless behindGate claims it, so an oversized body to such a path is
  // refused with 413 before any 404.
  if (bodyBytes > kPublicBodyLimit) return http::transportErrorResponse(413);
  return std::nullopt;
}

}  // namespace app
