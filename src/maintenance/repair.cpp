/*
 * Runs the data repair tools and serves their list and run endpoints. The four plain repairs each
 * go through runStep in their own transaction, so a failing repair does not commit while the
 * others still run and commit. Storage compaction and vacuum run only when named and bypass
 * runStep. postRepairRun renders the results as a JSON array, answers 500 with that array when any
 * result failed, and writes an audit entry only when all succeeded.
 */
#include "maintenance/repair.h"

#include <chrono>
#include <functional>

#include "audit/audit_log.h"
#include "collection/compaction.h"
#include "collection/config_changes.h"
#include "collection/repairs.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "http/body.h"
#include "http/envelope.h"
#include "storage/database.h"

namespace maintenance {
namespace {

// listRepairTasks lists each task name with its description. Of these names, postRepairRun accepts
// only the last two as a "task" value.
struct RepairTask {
  const char* task;
  const char* description;
};

constexpr RepairTask kTasks[] = {
    {"field-dictionary", "重建字段字典与 field_key"},
    {"configuration-history", "重算资产快照差异与摘要"},
    {"snapshot-layers", "补齐 raw/normalized/display 快照层"},
    {"organization-logs", "回填组织操作日志"},
    // Run only when named; the plain run keeps to the four repairs above.
    {"compact-storage", "按保留天数压缩快照分层与采集报文"},
    {"vacuum", "整理数据库文件并释放空闲页（耗时较长，期间暂停写入）"},
};

// One repair inside its own transaction. The body returns the count for the detail, or -1 after a failure
// (it may name a more precise failure detail than the repair's own).
using RepairBody = std::function<std::int64_t(storage::Db&, std::string& failure, std::string& error)>;

RepairResult runStep(const char* task, const char* countLabel, const char* failureDetail,
                     const RepairBody& body) {
  // The body runs inside storage::transaction, and the lambda reports success only for a count of
  // 0 or more, so -1 leaves the transaction uncommitted. failure starts as failureDetail and the
  // body may overwrite it with a more precise one.
  std::int64_t count = -1;
  std::string failure = failureDetail;
  std::string error;
  const bool committed = storage::transaction(
      [&](storage::Db& tx, std::string& txError) {
        count = body(tx, failure, txError);
        return count >= 0;
      },
      &error);
  // Reached only after a commit, so the count here is never -1; the detail is the label followed
  // by the count.
  if (committed) return {task, true, countLabel + std::to_string(count)};
  // The reply names the repair; the log keeps what the database said.
  core::appendLog(std::string("Repair ") + task + " failed: " + (error.empty() ? failure : error));
  return {task, false, failure};
}

RepairResult repairFieldDictionary() {
  return runStep("field-dictionary", "字段字典条目数：", "重建字段字典失败",
                 [](storage::Db& tx, std::string&, std::string& error) {
                   return collection::rebuildFieldDictionary(tx, error);
                 });
}

RepairResult repairConfigurationHistory() {
  return runStep("configuration-history", "配置差异记录数：", "重算资产配置差异失败",
                 [](storage::Db& tx, std::string& failure, std::string& error) {
                   // One transaction: a recomputation that fails keeps the old history instead of none.
                   if (!collection::clearConfigurationChanges(tx, error)) {
                     failure = "清理旧差异失败";
                     return std::int64_t{-1};
                   }
                   if (!collection::recordEveryConfigurationChange(tx, error)) return std::int64_t{-1};
                   // Counted inside the same transaction, so the number covers exactly the history
                   // just recorded.
                   return storage::countRows(tx, "SELECT COUNT(*) FROM asset_configuration_changes");
                 });
}

RepairResult repairSnapshotLayers() {
  return runStep("snapshot-layers", "处理快照数：", "补齐快照层失败",
                 [](storage::Db& tx, std::string&, std::string& error) {
                   return collection::repairSnapshotLayers(tx, error);
                 });
}

RepairResult repairOrganizationLogs() {
  return runStep("organization-logs", "组织日志条数：", "回填组织日志失败",
                 [](storage::Db& tx, std::string&, std::string& error) {
                   if (!audit::backfillOrganizationLog(tx, error)) return std::int64_t{-1};
                   return storage::countRows(tx, "SELECT COUNT(*) FROM organization_operation_logs");
                 });
}

// Compaction takes the lock per batch itself: uploads keep flowing while it runs.
RepairResult compactStorage() {
  // Retention days are read from the runtime config at every run.
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const auto run = collection::compactStorage(
      {config.snapshotLayerRetentionDays, config.reportBodyRetentionDays}, std::chrono::system_clock::now());
  // Storage is measured after the compaction whether or not it succeeded.
  collection::measureStorage();
  if (run.success) return {"compact-storage", true, collection::compactionDetail(run)};
  core::appendLog("Repair compact-storage failed: " + run.error);
  return {"compact-storage", false, "压缩存储失败"};
}

RepairResult vacuum() {
  std::string error;
  if (collection::vacuumDatabase(error)) return {"vacuum", true, "数据库文件已整理"};
  core::appendLog("Repair vacuum failed: " + error);
  return {"vacuum", false, "整理数据库文件失败"};
}

std::string resultsJson(const std::vector<RepairResult>& results) {
  core::JsonWriter w;
  w.beginArray();
  for (const auto& result : results) {
    w.beginObject();
    w.field("task", result.task);
    w.field("success", result.success);
    w.field("detail", result.detail);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

}  // namespace

std::vector<RepairResult> runRepairs() {
  // A braced list evaluates its elements left to right, so the repairs run in this order, each one
  // whether or not an earlier one failed.
  return {repairFieldDictionary(), repairConfigurationHistory(), repairSnapshotLayers(),
          repairOrganizationLogs()};
}

http::HttpResponse listRepairTasks(const http::RequestContext& /*ctx*/) {
  core::JsonWriter w;
  w.beginArray();
  for (const auto& task : kTasks) {
    w.beginObject();
    w.field("task", task.task);
    w.field("description", task.description);
    w.endObject();
  }
  w.endArray();
  return http::okJson(w.take());
}

http::HttpResponse postRepairRun(const http::RequestContext& ctx) {
  // The two maintenance actions run alone when named; any other body runs the repairs, as it always did.
  auto task = http::JsonBody::parse(ctx.request.body).string("task");
  // Any other value, including the four repair names, is dropped, so those bodies fall back to the
  // full run.
  if (task != "compact-storage" && task != "vacuum") task.reset();
  std::vector<RepairResult> results;
  if (!task) {
    results = runRepairs();
  } else if (*task == "compact-storage") {
    results = {compactStorage()};
  } else {
    results = {vacuum()};
  }
  bool allSucceeded = true;
  // One failed result makes the whole run count as failed.
  for (const auto& result : results) allSucceeded = allSucceeded && result.success;
  if (!allSucceeded) {
    http::HttpResponse response;
    response.status = 500;
    // The failure envelope is built by hand so the per-task results still go out as data beside
    // the message.
    response.body = "{\"success\":false,\"data\":" + resultsJson(results) +
                    ",\"message\":" + core::jsonQuote("执行数据修复工具失败") + "}";
    return response;
  }
  audit::AuditEntry entry;
  entry.domain = "maintenance";
  entry.action = "执行数据修复工具";
  entry.entityType = "repair-run";
  // The single task's name or "all"; affectedCount is 4 for the full run and 1 for a named task.
  entry.entityName = task ? *task : "all";
  entry.affectedCount = static_cast<std::int64_t>(results.size());
  // A named task records its own result detail; the full run records a fixed summary.
  entry.detail = task ? results.front().detail : "执行字段字典、配置差异、快照层和组织日志修复";
  audit::writeAuditEntry(entry);
  return http::okJson(resultsJson(results));
}

}  // namespace maintenance
