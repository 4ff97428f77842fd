/*
 * Adapts the console's status, action, task and event functions to HTTP handlers. Reads answer 200
 * with the JSON either as it is or wrapped under one name; task creation and lookup failures use
 * the console's own error shape; an executed action keeps the status the action chose. The list
 * endpoints share the limit and offset parsing below.
 */
#include "console/routes.h"

#include <algorithm>
#include <charconv>

#include "console/actions.h"
#include "console/console_status.h"
#include "console/events.h"
#include "console/tasks.h"
#include "core/json.h"
#include "http/envelope.h"
#include "http/push_streams.h"

namespace console {
namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
constexpr std::string_view kExecuteSuffix = ":execute";

// A non-negative decimal query value; anything else is absent. Values past 64 bits read as the largest.
std::optional<std::int64_t> queryNumber(const http::HttpRequest& request, const char* name) {
  const auto text = request.queryValue(name);
  // Only plain digits pass, so "-1", "+5", "1.5" and an empty value fall back to the default; e.g.
  // "limit=abc" gives 100.
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // With digits only, overflow is the one parse error left; it saturates, so an over-long limit
  // still ends at 1000 after the clamp.
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  return value;
}

std::int64_t limitOf(const http::HttpRequest& request) {
  // The cap applies after the default, so limit=5000 gives 1000 while limit=0 passes through as 0.
  return std::min(queryNumber(request, "limit").value_or(kDefaultLimit), kMaxLimit);
}
std::int64_t offsetOf(const http::HttpRequest& request) {
  return queryNumber(request, "offset").value_or(0);
}

// {"success":true,"data":{"<name>":<json>}}
http::HttpResponse wrapped(std::string_view name, std::string_view json) {
  // Spliced as text, so `json` must already be valid JSON.
  std::string data = "{" + core::jsonQuote(name) + ":";
  data.append(json).append("}");
  return http::okJson(data);
}

// The console's own refusal shape.
http::HttpResponse consoleError(int status, std::string_view code, std::string_view category,
                                std::string_view message, bool retryable) {
  core::JsonWriter w;
  w.beginObject().field("success", false).key("error").beginObject();
  w.field("code", code).field("category", category).field("message", message).field("retryable", retryable);
  w.key("suggestedActions").beginArray().endArray();
  w.endObject().endObject();
  http::HttpResponse response;
  response.status = status;
  response.body = w.take();
  return response;
}

}  // namespace

http::HttpResponse getStatus(const http::RequestContext&) {
  return http::okJson(consoleStatusJson());
}

http::HttpResponse getEnvironment(const http::RequestContext&) {
  return wrapped("environment", environmentJson());
}

http::HttpResponse getAbout(const http::RequestContext&) {
  return http::okJson(aboutJson());
}

http::HttpResponse getIssues(const http::RequestContext&) {
  return wrapped("issues", issuesJson());
}

http::HttpResponse getActions(const http::RequestContext&) {
  return wrapped("actions", actionDescriptorsJson());
}

http::HttpResponse executeAction(const http::RequestContext& ctx) {
  const std::string& name = ctx.path.key;
  // The route key must end in ":execute" with something before it: "refresh-status:execute" runs
  // "refresh-status", while a bare ":execute" is 404.
  if (!name.ends_with(kExecuteSuffix) || name.size() == kExecuteSuffix.size()) return http::notFoundJson();
  const std::string_view actionKey = std::string_view(name).substr(0, name.size() - kExecuteSuffix.size());
  ActionOutcome outcome = ExecuteConsoleAction(actionKey, ctx.request.body);
  http::HttpResponse response;
  response.status = outcome.status;
  response.body = std::move(outcome.body);
  return response;
}

http::HttpResponse postTask(const http::RequestContext& ctx) {
  auto created = createTask(ctx.request.body);
  if (!created) {
    // A 400 from task creation is reported as a missing action key and not retryable; any other
    // refusal keeps its code and is marked retryable.
    if (created.status().code() == 400) {
      return consoleError(400, "ACTION_KEY_REQUIRED", "validation", created.status().message(), false);
    }
    return consoleError(created.status().code(), "TASK_CREATE_FAILED", "runtime", created.status().message(),
                        true);
  }
  // Creation answers 202 with the task object, since the task runs after the response.
  return http::withStatusLine(wrapped("task", *created), 202, "202 Accepted");
}

http::HttpResponse listTasks(const http::RequestContext& ctx) {
  return wrapped("tasks", listTasksJson(limitOf(ctx.request), offsetOf(ctx.request)));
}

http::HttpResponse getTask(const http::RequestContext& ctx) {
  if (auto task = taskJson(ctx.path.key)) return wrapped("task", *task);
  return consoleError(404, "TASK_NOT_FOUND", "runtime", "任务不存在。", false);
}

http::HttpResponse listEvents(const http::RequestContext& ctx) {
  return wrapped("events", listEventsJson(limitOf(ctx.request), offsetOf(ctx.request)));
}

http::HttpResponse openEvents(const http::RequestContext&) {
  return http::openEventStream("status.updated", consoleStatusJson());
}

}  // namespace console
