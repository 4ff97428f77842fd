/*
 * Holds helpers shared by the company and department operations. Some build the change detail of a
 * log entry. Others write the log entry and open telemetry events once a write has finished, and
 * small read helpers run under the caller's lock. Nothing is kept between calls. describeChange
 * compares the two field lists by position, so both must come from the same field builder.
 */
#include "directory/common.h"

#include <charconv>
#include <stdexcept>

namespace directory {

// The source line is always written. The asset and batch lines appear only for positive counts:
// assets 3 and batches 0 give two lines.
void describeSync(audit::ChangeDetail& detail, OperationSource source, std::string_view holder,
                  std::int64_t assets, std::int64_t batches) {
  detail.addLine(std::string("变更来源：") + updateSourceText(source));
  if (assets > 0) {
    detail.addLine("联动资产占用：" + std::to_string(assets) + " 条" + std::string(holder) +
                   "占用记录已同步");
  }
  if (batches > 0) detail.addLine("联动采集批次：" + std::to_string(batches) + " 个批次范围或状态已同步");
}

// Fields are matched by index, not by label. Field i of `after` is compared with field i of
// `before`, and a missing `before` entry counts as "". On creation, every non-empty field
// therefore gives a line.
void describeChange(audit::ChangeDetail& detail, const FieldTexts& before, const FieldTexts& after) {
  bool changed = false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string& old = i < before.size() ? before[i].second : std::string();
    if (old == after[i].second) continue;
    detail.compare(after[i].first, old, after[i].second);
    changed = true;
  }
  // Reached when every text is equal, for example an update that resends the stored values.
  if (!changed) detail.addLine("未检测到字段变化");
}

void logOperation(const char* entityType, std::int64_t entityId, const std::string& action,
                  const std::string& detail, OperationSource source) {
  audit::OrganizationLogEntry entry;
  entry.entityType = entityType;
  entry.entityId = entityId;
  entry.action = action;
  entry.detail = detail;
  entry.operatorName = audit::currentOperator();
  entry.source = sourceWord(source);
  // A lost log entry never undoes the operation it describes.
  audit::writeOrganizationLog(entry);
}

// The object is left open. The caller adds its keys and calls endObject before take().
void beginTelemetryEvent(core::JsonWriter& w, const char* entityType, const char* crudAction,
                         const std::string& route) {
  w.beginObject();
  w.field("telemetryDomain", "organization");
  // For example, "company" and "create" give "company-create".
  w.field("eventType", std::string(entityType) + "-" + crudAction);
  w.field("entityType", entityType);
  w.field("crudAction", crudAction);
  w.field("route", route);
  w.field("operatorName", audit::currentOperator());
}

std::string nameOf(storage::Db& db, const char* table, std::optional<std::int64_t> id) {
  if (!id) return "";
  // The table name is pasted into the SQL text. Callers pass fixed names such as "organizations"
  // and "departments"; only the id is bound.
  auto q = db.prepare(std::string("SELECT name FROM ") + table + " WHERE id = ?");
  q.bind(1, *id);
  return q.next() ? q.text(0) : std::string();
}

// Each query is prepared and bound on its own, with `id` at parameter 1. Only the first row of
// each is read, and a query with no row adds nothing.
std::int64_t sumOfCounts(storage::Db& db, const std::vector<const char*>& queries, std::int64_t id) {
  std::int64_t sum = 0;
  for (const char* sql : queries) {
    auto q = db.prepare(sql);
    q.bind(1, id);
    if (q.next()) sum += q.int64(0);
    // A reference that cannot be counted must not pass for none.
    if (q.failed()) throw std::runtime_error("reference count failed: " + q.error());
  }
  return sum;
}

std::optional<std::int64_t> parseId(std::string_view text) {
  std::int64_t value = 0;
  // A leading digit is required, so "-5", "+5" and " 5" are refused before from_chars runs.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters reject the whole text, as in "12a". Values beyond the int64 range give an
  // error code, so overflow yields nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace directory
