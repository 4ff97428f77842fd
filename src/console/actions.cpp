/*
 * Runs one console action picked by its key string and turns the handler's ActionResult into the
 * JSON body and HTTP status sent back. `run` dispatches to one handler per key, each handler
 * builds its result through `succeeded` or `failed`, `render` serialises it with a finish time,
 * and `ExecuteConsoleAction` publishes that same body as "action.finished". Several handlers also
 * publish "status.updated" after touching the runtime. The restart and stop hooks live in one
 * process-wide slot guarded by a mutex, written by `setServiceHooks` and read by `runServiceHook`.
 */
#include "console/actions.h"

#include <mutex>
#include <optional>
#include <vector>

#include "console/console_status.h"
#include "console/events.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "http/body.h"
#include "http/password.h"
#include "ops/backups.h"
#include "ops/runtime_status.h"
#include "platform/time.h"

namespace console {
namespace {

// `status` is only the HTTP status; `render` never writes it into the body.
struct ActionResult {
  int status = 200;
  bool success = true;
  const char* resultCode = "";
  const char* message = "";
  std::vector<const char*> followups;
  bool refreshRecommended = false;
  // Extra members after the common ones (export-diagnostics).
  std::optional<std::string> downloadUrl;
  std::optional<std::string> fileName;
};

ActionResult succeeded(const char* code, const char* message, std::vector<const char*> followups = {},
                       bool refreshRecommended = false) {
  ActionResult result;
  result.resultCode = code;
  result.message = message;
  result.followups = std::move(followups);
  result.refreshRecommended = refreshRecommended;
  return result;
}

// Built through `succeeded` so both share one layout, then marked failed; callers pass 200 for a
// step that was attempted and failed, and 4xx for refused input or an unreachable entry.
ActionResult failed(int status, const char* code, const char* message,
                    std::vector<const char*> followups = {}, bool refreshRecommended = false) {
  ActionResult result = succeeded(code, message, std::move(followups), refreshRecommended);
  result.status = status;
  result.success = false;
  return result;
}

std::mutex& serviceHooksMutex() {
  static std::mutex mutex;
  return mutex;
}
ServiceHooks& serviceHooks() {
  static ServiceHooks hooks;
  return hooks;
}

// Copies the chosen hook under the lock and calls the copy after releasing it, so a long restart
// never blocks `setServiceHooks` and a hook replaced meanwhile is not destroyed mid-call. An unset
// hook answers false, reported as a failed step.
bool runServiceHook(std::function<bool()> ServiceHooks::*which) {
  std::function<bool()> hook;
  {
    std::lock_guard lock(serviceHooksMutex());
    hook = serviceHooks().*which;
  }
  return hook && hook();
}

void publishStatus() {
  PublishConsoleEvent("status.updated", consoleStatusJson());
}

// "YYYYMMDD" of today, local time.
std::string localDate() {
  // Keeps the first ten characters, "YYYY-MM-DD", and drops the dashes to get "YYYYMMDD".
  std::string date = platform::localTimestamp(platform::nowSeconds()).substr(0, 10);
  std::erase(date, '-');
  return date;
}

ActionResult refreshStatus() {
  ops::RefreshRuntimeStatus(core::currentNativeIniSettings());
  publishStatus();
  return succeeded("STATUS_REFRESHED", "系统状态已刷新。", {"refresh-status"}, true);
}

ActionResult openAdmin() {
  const ops::RuntimeStatus s = ops::runtimeStatus();
  // Both are required: a listening server with no known URL gives the caller nothing to open, so
  // that case also answers 409.
  if (s.webListening && !s.adminUrl.empty()) {
    return succeeded("ADMIN_URL_READY", "管理端入口已准备好，可由调用方打开。");
  }
  return failed(409, "ADMIN_ENTRY_UNREACHABLE", "管理端入口当前不可访问。",
                {"refresh-status", "export-diagnostics"}, true);
}

// No file is written here: the action only announces where diagnostics can be downloaded, as a
// "diagnostics.ready" event and in the result's extra members, which `render` adds only when set.
ActionResult exportDiagnostics() {
  const std::string downloadUrl = "/api/control-console/v1/diagnostics";
  const std::string fileName = "zazidarore-diagnostics-" + localDate() + ".json";
  core::JsonWriter ready;
  ready.beginObject().field("downloadUrl", downloadUrl).field("fileName", fileName).endObject();
  PublishConsoleEvent("diagnostics.ready", ready.str());
  ActionResult result = succeeded("DIAGNOSTICS_READY", "诊断信息已准备好，可直接调用诊断导出接口。");
  result.downloadUrl = downloadUrl;
  result.fileName = fileName;
  return result;
}

ActionResult restartService() {
  const bool ok = runServiceHook(&ServiceHooks::restart);
  // Status is published before the outcome is checked, so subscribers see the state after the
  // attempt either way.
  publishStatus();
  if (ok) return succeeded("SERVICE_RESTARTED", "Windows 服务已重新启动。", {"refresh-status"}, true);
  return failed(200, "SERVICE_RESTART_FAILED", "Windows 服务重启失败。",
                {"refresh-status", "export-diagnostics"});
}

ActionResult stopService() {
  const bool ok = runServiceHook(&ServiceHooks::stop);
  publishStatus();
  if (ok) return succeeded("SERVICE_STOPPED", "Windows 服务已停止。", {"refresh-status"}, true);
  return failed(200, "SERVICE_STOP_FAILED", "Windows 服务停止失败。",
                {"refresh-status", "export-diagnostics"});
}

ActionResult changePort(const http::JsonBody& payload) {
  const auto port = payload.integer("webPort");
  // The value must parse, be present and lie in 1..65535; the range check also keeps the cast to
  // uint32 exact. E.g. 0 or 70000 answer 400 INVALID_PORT.
  if (!port.ok() || !*port || **port < 1 || **port > 65535) {
    return failed(400, "INVALID_PORT", "端口必须在 1 到 65535 之间。");
  }
  // Starts from the current settings so only the port changes; the running server is not touched,
  // which is why the result suggests "restart-service".
  core::NativeIniSettings settings = core::currentNativeIniSettings();
  settings.webPort = static_cast<std::uint32_t>(**port);
  std::string error;
  if (!core::saveNativeIniSettings(settings, &error)) {
    // Saying "saved" for a file that was not written would send the operator to a restart that changes
    // nothing.
    core::appendLog("Console port change could not be saved: " + error);
    return failed(200, "PORT_UPDATE_FAILED", "端口配置保存失败。", {"export-diagnostics"});
  }
  publishStatus();
  return succeeded("PORT_UPDATED", "端口配置已保存，建议执行后端重启。",
                   {"restart-service", "refresh-status"}, true);
}

ActionResult backupDatabaseAction(const http::JsonBody& payload) {
  const std::string target = payload.text("targetPath");
  if (target.empty()) return failed(400, "BACKUP_TARGET_REQUIRED", "必须提供备份目标路径。");
  if (!ops::BackupDatabaseTo(target).ok()) {
    return failed(200, "DATABASE_BACKUP_FAILED", "数据库备份失败。", {"export-diagnostics"});
  }
  return succeeded("DATABASE_BACKUP_CREATED", "数据库备份已生成。", {"refresh-status", "export-diagnostics"});
}

ActionResult restoreDatabaseAction(const http::JsonBody& payload) {
  const std::string source = payload.text("sourcePath");
  if (source.empty()) return failed(400, "RESTORE_SOURCE_REQUIRED", "必须提供恢复源路径。");
  // Published on either outcome, before the failure is reported.
  const bool ok = ops::RestoreDatabaseFrom(source).ok();
  publishStatus();
  if (!ok) return failed(200, "DATABASE_RESTORE_FAILED", "数据库恢复失败。", {"export-diagnostics"});
  return succeeded("DATABASE_RESTORED", "数据库恢复完成。", {"refresh-status"}, true);
}

// Without both values nothing is reset: an empty password would lock every administrator out.
ActionResult resetAdminAuth(const http::JsonBody& payload) {
  const std::string username = payload.text("username");
  const std::string password = payload.text("password");
  bool saved = false;
  if (!username.empty() && !password.empty()) {
    // Loads the whole runtime configuration and replaces only the administrator fields, storing
    // the password as its hash; an absent "requirePasswordChange" means true.
    core::RuntimeConfig config = core::loadRuntimeConfig();
    config.adminUsername = username;
    config.adminPassword = http::hashPassword(password);
    config.adminPasswordMustChange = payload.boolean("requirePasswordChange").value_or(true);
    saved = core::saveRuntimeConfig(config);
  }
  if (!saved) return failed(200, "ADMIN_AUTH_RESET_FAILED", "管理员认证配置重置失败。");
  return succeeded("ADMIN_AUTH_RESET", "管理员认证配置已重置。");
}

// Exact, case-sensitive comparison; the same key strings appear in the followup lists and in the
// console status, so a rename must touch all of them.
ActionResult run(std::string_view key, const http::JsonBody& payload) {
  if (key == "refresh-status") return refreshStatus();
  if (key == "open-admin") return openAdmin();
  if (key == "export-diagnostics") return exportDiagnostics();
  if (key == "restart-service") return restartService();
  if (key == "stop-service") return stopService();
  if (key == "change-port") return changePort(payload);
  if (key == "backup-database") return backupDatabaseAction(payload);
  if (key == "restore-database") return restoreDatabaseAction(payload);
  if (key == "reset-admin-auth") return resetAdminAuth(payload);
  return failed(404, "ACTION_NOT_FOUND", "当前动作未实现。");
}

std::string render(std::string_view key, const ActionResult& result) {
  core::JsonWriter w;
  w.beginObject();
  w.field("actionKey", key).field("success", result.success).field("resultCode", result.resultCode);
  w.field("message", result.message).field("finishedAt", platform::utcNowIso());
  w.key("followupActions").beginArray();
  for (const char* followup : result.followups) w.value(followup);
  w.endArray();
  w.field("refreshRecommended", result.refreshRecommended);
  if (result.downloadUrl) w.field("downloadUrl", *result.downloadUrl);
  if (result.fileName) w.field("fileName", *result.fileName);
  w.endObject();
  return w.take();
}

}  // namespace

ActionOutcome ExecuteConsoleAction(std::string_view actionKey, std::string_view payloadJson) {
  const ActionResult result = run(actionKey, http::JsonBody::parse(payloadJson));
  ActionOutcome outcome{render(actionKey, result), result.status};
  // The event carries exactly the response body, so live subscribers see the same result object as
  // the caller.
  PublishConsoleEvent("action.finished", outcome.body);
  return outcome;
}

void setServiceHooks(ServiceHooks hooks) {
  std::lock_guard lock(serviceHooksMutex());
  serviceHooks() = std::move(hooks);
}

}  // namespace console
