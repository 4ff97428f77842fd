/*
 * Turns each administrator request under the collection routes into a call on the scheduler
 * functions. Each exported handler takes the body or path id from the context and passes it to a
 * private worker. The worker trims and defaults the inputs, calls the writer (which takes the
 * database lock itself), and turns a refusal into its status reply. It writes an audit entry only
 * after the change succeeded. Readers run inside storage::withDb, so their JSON is built under the
 * lock. Heartbeats write no audit entry.
 */
#include "collection/scheduler_routes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.h"
#include "collection/scheduler.h"
#include "http/body.h"
#include "http/envelope.h"
#include "http/router.h"
#include "platform/text.h"
#include "platform/time.h"

namespace collection {
namespace {

// Shared by the single-task and heartbeat readers for their 404 reply.
constexpr const char* kTaskNotFound = "调度任务不存在";

// Gives nothing both for an absent value and for one that is empty after trimming, so a blank
// field counts as not given; for example "  " becomes nullopt and " a " becomes "a".
std::optional<std::string> trimmedOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = platform::trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

// Records a manual change in the collection domain under the current operator; entityName may be
// absent (a task's device key), and affected is the number of rows the change touched.
void writeAudit(const std::string& entityType, const std::string& action, std::int64_t entityId,
                std::optional<std::string> entityName, std::int64_t affected, const std::string& detail) {
  audit::AuditEntry entry;
  entry.domain = "collection";
  entry.action = action;
  entry.entityType = entityType;
  entry.entityId = entityId;
  entry.entityName = std::move(entityName);
  entry.source = "manual";
  entry.operatorName = audit::currentOperator();
  entry.affectedCount = affected;
  entry.detail = detail;
  // A lost audit entry never undoes the change it describes.
  audit::writeAuditEntry(entry);
}

// Nothing when the key is missing or not an array, which for an update keeps the stored members;
// any array, even one whose entries are all ignored, gives a list that counts as given, so an
// empty list replaces every member with none.
std::optional<std::vector<std::int64_t>> requestedEndpoints(const http::JsonBody& body) {
  const auto& doc = body.json();
  const auto it = doc.find("deviceEndpointIds");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  return endpointIdList(*it);
}

http::HttpResponse createGroup(const http::JsonBody& body) {
  // The name is trimmed but not checked here: createDeviceGroup refuses an empty name, and a
  // missing endpoint list becomes an empty one, which it refuses with 400.
  auto outcome = createDeviceGroup(platform::trimmed(body.text("name")), body.string("description"),
                                   requestedEndpoints(body).value_or(std::vector<std::int64_t>{}));
  if (!outcome) return http::refuse(outcome.status());
  const auto& group = *outcome;
  writeAudit("collection-device-group", "创建设备分组", group.id, group.name, group.memberCount,
             "新建设备分组并绑定设备端点");
  return http::createdJson(group.json);
}

http::HttpResponse updateGroup(std::int64_t id, const http::JsonBody& body) {
  DeviceGroupChange change;
  // A blank name or status becomes absent and keeps the stored value, while the description is
  // passed as given, so an empty description can overwrite the stored one.
  change.name = trimmedOrNone(body.string("name"));
  change.description = body.string("description");
  change.status = trimmedOrNone(body.string("status"));
  change.deviceEndpointIds = requestedEndpoints(body);
  auto outcome = updateDeviceGroup(id, change);
  if (!outcome) return http::refuse(outcome.status());
  const auto& group = *outcome;
  writeAudit("collection-device-group", "更新设备分组", group.id, group.name, group.memberCount,
             "更新分组定义或成员");
  return http::okJson(group.json);
}

http::HttpResponse deleteGroup(std::int64_t id) {
  auto outcome = deactivateDeviceGroup(id);
  if (!outcome) return http::refuse(outcome.status());
  const auto& group = *outcome;
  // Counts one affected row, the group itself, since its members and tasks stay.
  writeAudit("collection-device-group", "停用设备分组", group.id, group.name, 1, "设备分组状态改为 inactive");
  // The reply carries only a deleted count, not the group JSON.
  return http::okJson("{\"deleted\":1}");
}

http::HttpResponse issueTasks(std::int64_t groupId, const http::JsonBody& body) {
  TaskIssue issue;
  // A blank or missing nextRunAt means now, as a UTC ISO time.
  issue.nextRunAt = trimmedOrNone(body.string("nextRunAt")).value_or(platform::utcNowIso());
  issue.note = trimmedOrNone(body.string("note"));
  // A given value that the body cannot read as an integer within the 32-bit range refuses the
  // whole request before any task is issued; an absent value gives an empty inner optional.
  const auto priority = body.integer("priority", INT32_MIN, INT32_MAX);
  if (!priority) return http::refuse(priority.status());
  issue.priority = priority->value_or(0);
  const auto maxRetries = body.integer("maxRetries", INT32_MIN, INT32_MAX);
  if (!maxRetries) return http::refuse(maxRetries.status());
  // Every task gets at least one try: 0 or -5 become 1, and an absent value becomes 3.
  issue.maxRetries = std::max<std::int64_t>(1, maxRetries->value_or(3));
  auto outcome = issueSchedulerTasks(groupId, issue);
  if (!outcome) return http::refuse(outcome.status());
  const auto& issued = *outcome;
  // The audit entity is the group, with the number of tasks created as the affected count.
  writeAudit("collection-scheduler-task", "下发采集调度任务", issued.groupId, issued.groupName, issued.count,
             "按设备分组批量下发采集任务");
  return http::createdJson(issued.json);
}

http::HttpResponse listTasks(const http::HttpRequest& request) {
  std::optional<std::int64_t> groupId;
  // A blank groupId is treated as no filter.
  if (const auto text = trimmedOrNone(request.queryValue("groupId"))) {
    groupId = http::parsePathId(*text);
    // A group filter that names no possible group matches no task.
    if (!groupId) return http::okJson("[]");
  }
  // A blank status means tasks of every status.
  const auto status = trimmedOrNone(request.queryValue("status"));
  return http::okJson(
      storage::withDb([&](storage::Db& db) { return schedulerTaskListJson(db, groupId, status); }));
}

http::HttpResponse heartbeat(std::int64_t taskId, const http::JsonBody& body) {
  // A heartbeat without a status reports "running", which the writer stores on the task.
  const std::string status = trimmedOrNone(body.string("status")).value_or("running");
  auto outcome = recordSchedulerHeartbeat(taskId, status, body.string("message"));
  if (!outcome) return http::refuse(outcome.status());
  return http::okJson(outcome->json);
}

http::HttpResponse retry(std::int64_t taskId, const http::JsonBody& body) {
  // As with issuing, a blank retry time means now.
  const std::string nextRunAt = trimmedOrNone(body.string("nextRunAt")).value_or(platform::utcNowIso());
  auto outcome = retrySchedulerTask(taskId, nextRunAt);
  if (!outcome) return http::refuse(outcome.status());
  const auto& task = *outcome;
  // The task's device key names the audit entry and may be absent.
  writeAudit("collection-scheduler-task", "重试采集调度任务", task.id, task.deviceKey, 1,
             "调度任务已重新入队");
  return http::okJson(task.json);
}

}  // namespace

http::HttpResponse listDeviceEndpoints(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return deviceEndpointListJson(db); }));
}

http::HttpResponse listDeviceGroups(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return deviceGroupListJson(db); }));
}

http::HttpResponse postDeviceGroup(const http::RequestContext& ctx) {
  return createGroup(http::JsonBody::parse(ctx.request.body));
}

http::HttpResponse putDeviceGroup(const http::RequestContext& ctx) {
  // ctx.id() is the {id} path segment of the route.
  return updateGroup(ctx.id(), http::JsonBody::parse(ctx.request.body));
}

http::HttpResponse deleteDeviceGroup(const http::RequestContext& ctx) {
  return deleteGroup(ctx.id());
}

http::HttpResponse postGroupTasks(const http::RequestContext& ctx) {
  return issueTasks(ctx.id(), http::JsonBody::parse(ctx.request.body));
}

http::HttpResponse listSchedulerTasks(const http::RequestContext& ctx) {
  return listTasks(ctx.request);
}

http::HttpResponse getSchedulerTask(const http::RequestContext& ctx) {
  // A task that does not exist gives 404 with the shared message.
  auto task = storage::withDb([&](storage::Db& db) { return schedulerTaskJson(db, ctx.id()); });
  return task ? http::okJson(std::move(*task)) : http::failJson(404, kTaskNotFound);
}

http::HttpResponse listTaskHeartbeats(const http::RequestContext& ctx) {
  // An existing task with no heartbeats gives an empty list; only a missing task gives 404.
  auto list = storage::withDb([&](storage::Db& db) { return schedulerHeartbeatListJson(db, ctx.id()); });
  return list ? http::okJson(std::move(*list)) : http::failJson(404, kTaskNotFound);
}

http::HttpResponse postTaskHeartbeat(const http::RequestContext& ctx) {
  return heartbeat(ctx.id(), http::JsonBody::parse(ctx.request.body));
}

http::HttpResponse postTaskRetry(const http::RequestContext& ctx) {
  return retry(ctx.id(), http::JsonBody::parse(ctx.request.body));
}

}  // namespace collection
