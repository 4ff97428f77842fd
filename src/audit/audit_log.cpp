/*
 * Writes and reads the two operation logs and backfills organisation history at start-up. Audit
 * entries go straight into audit_operation_logs. Organisation entries go into
 * organization_operation_logs and are then mirrored into the audit log as domain 'organization',
 * both inside one transaction. The backfill finds companies, departments and people without a log
 * entry, builds a creation detail for each with ChangeDetail, and writes it through the same pair
 * of inserts. The JSON readers page both logs newest first.
 */
#include "audit/audit_log.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/json.h"
#include "core/status.h"
#include "http/envelope.h"
#include "platform/text.h"
#include "platform/time.h"

namespace audit {
namespace {

// Eleven placeholders in column order; writeAuditEntry binds them 1 to 11.
constexpr const char* kInsertAudit =
    "INSERT INTO audit_operation_logs (domain, action, entity_type, entity_id, entity_name, source, "
    "operator_name, batch_id, affected_count, detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertOrganizationLog =
    "INSERT INTO organization_operation_logs (entity_type, entity_id, action, detail, operator_name, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?)";
// The mirror fixes domain to 'organization', entity_name and batch_id to NULL and affected_count
// to 1. The other values are bound from the same entry as the log row.
constexpr const char* kInsertOrganizationMirror =
    "INSERT INTO audit_operation_logs (domain, action, entity_type, entity_id, entity_name, source, "
    "operator_name, batch_id, affected_count, detail, created_at) "
    "VALUES ('organization', ?, ?, ?, NULL, ?, ?, NULL, 1, ?, ?)";

// Audit list paging: 200 rows when no limit is given, and never more than 1000.
constexpr std::int64_t kDefaultPageLimit = 200;
constexpr std::int64_t kMaxPageLimit = 1000;

std::string createdAtOrNow(const std::optional<std::string>& createdAt) {
  // An absent or empty timestamp is replaced by the current UTC time in ISO form.
  return createdAt && !createdAt->empty() ? *createdAt : platform::utcNowIso();
}

void setError(std::string* error, const std::string& message) {
  // The out-parameter is optional. An empty message is replaced by the generic database failure
  // text, so callers never receive a blank error.
  if (error) *error = message.empty() ? std::string(core::kDatabaseFailed) : message;
}

// Both inserts of an organisation log entry; the audit mirror only after the log row went in. `auditError`
// receives the mirror's failure, which does not take the log row back.
bool insertOrganizationLog(storage::Db& db, const OrganizationLogEntry& entry, const std::string& createdAt,
                           std::string& error, std::string& auditError) {
  storage::Statement log = db.cached(kInsertOrganizationLog);
  log.bind(1, entry.entityType)
      .bind(2, entry.entityId)
      .bind(3, entry.action)
      .bind(4, entry.detail)
      .bindOptional(5, entry.operatorName)
      .bind(6, createdAt);
  // If the log row fails, the function returns false at once and the mirror is not attempted.
  if (!log.run(&error)) return false;

  storage::Statement mirror = db.cached(kInsertOrganizationMirror);
  mirror.bind(1, entry.action)
      .bind(2, entry.entityType)
      .bind(3, entry.entityId)
      .bind(4, entry.source)
      .bindOptional(5, entry.operatorName)
      .bind(6, entry.detail)
      .bind(7, createdAt);
  // The mirror's result is left in auditError, and the function still returns true because the log
  // row is already in.
  mirror.run(&auditError);
  return true;
}

// ---- start-up backfill ----
// The creation entries describe a record with the same labels and display words as the directory's own
// creation entries, so backfilled history reads like the rest.

std::string statusWord(const std::string& status) {
  // Only active and inactive get display words; any other status is written unchanged.
  if (status == "active") return "启用";
  if (status == "inactive") return "停用";
  return status;
}

std::string employmentWord(const std::string& status) {
  if (status == "active") return "在职";
  if (status == "inactive") return "离职";
  return status;
}

std::string genderOf(const std::string& metadata) {
  // Parsing runs with exceptions off, so malformed metadata gives a discarded value, fails
  // is_object and yields no gender.
  const auto doc = nlohmann::json::parse(metadata, nullptr, false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("gender");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The rows without any log entry, with the texts their creation entry describes. NOT IN over the log's ids
// is planned as one list built once; a correlated NOT EXISTS would scan the whole log for every row.
constexpr const char* kCompaniesWithoutLog =
    "SELECT o.id, o.name, o.code, COALESCE(p.name, ''), o.status, o.description, o.created_at "
    "FROM organizations o LEFT JOIN organizations p ON p.id = o.parent_organization_id "
    "WHERE o.id NOT IN (SELECT entity_id FROM organization_operation_logs "
    "WHERE entity_type = 'company' AND entity_id IS NOT NULL) ORDER BY o.id";
constexpr const char* kDepartmentsWithoutLog =
    "SELECT d.id, COALESCE(o.name, ''), COALESCE(p.name, ''), d.name, d.code, d.status, d.created_at "
    "FROM departments d LEFT JOIN organizations o ON o.id = d.organization_id "
    "LEFT JOIN departments p ON p.id = d.parent_department_id "
    "WHERE d.id NOT IN (SELECT entity_id FROM organization_operation_logs "
    "WHERE entity_type = 'department' AND entity_id IS NOT NULL) ORDER BY d.id";
constexpr const char* kPeopleWithoutLog =
    "SELECT p.id, COALESCE(o.name, ''), COALESCE(d.name, ''), p.employee_no, p.name, p.metadata, p.email, "
    "p.mobile, p.employment_status, COALESCE(m.name, ''), p.created_at "
    "FROM people p LEFT JOIN organizations o ON o.id = p.organization_id "
    "LEFT JOIN departments d ON d.id = p.primary_department_id "
    "LEFT JOIN people m ON m.id = p.manager_person_id "
    "WHERE p.id NOT IN (SELECT entity_id FROM organization_operation_logs "
    "WHERE entity_type = 'person' AND entity_id IS NOT NULL) ORDER BY p.id";

struct BackfillKind {
  const char* query;
  const char* entityType;
  const char* action;
  // The creation detail of the current row, and the column holding its created_at.
  std::string (*detail)(const storage::Statement& row);
  int createdAtColumn;
};

std::string companyDetail(const storage::Statement& row) {
  ChangeDetail detail;
  // Every before value is empty, so compare adds a line only for fields that have text. A company
  // with an empty description gets no description line.
  detail.compare("公司名称", "", row.text(1));
  detail.compare("公司编码", "", row.text(2));
  detail.compare("上级公司", "", row.text(3));
  detail.compare("公司状态", "", statusWord(row.text(4)));
  detail.compare("公司说明", "", row.text(5));
  return detail.text();
}

std::string departmentDetail(const storage::Statement& row) {
  ChangeDetail detail;
  detail.compare("所属公司", "", row.text(1));
  detail.compare("上级部门", "", row.text(2));
  detail.compare("部门名称", "", row.text(3));
  detail.compare("部门编码", "", row.text(4));
  detail.compare("部门状态", "", statusWord(row.text(5)));
  return detail.text();
}

std::string personDetail(const storage::Statement& row) {
  ChangeDetail detail;
  detail.compare("所属公司", "", row.text(1));
  detail.compare("所属部门", "", row.text(2));
  detail.compare("工号", "", row.text(3));
  detail.compare("员工姓名", "", row.text(4));
  detail.compare("性别", "", genderOf(row.text(5)));
  detail.compare("邮箱", "", row.text(6));
  detail.compare("手机号", "", row.text(7));
  detail.compare("在职状态", "", employmentWord(row.text(8)));
  detail.compare("直属经理", "", row.text(9));
  // Column 5 is read twice: once for the gender inside it and once as the whole extension text.
  detail.compare("扩展信息", "", row.text(5));
  return detail.text();
}

// createdAtColumn is the index of created_at in each query. It is 6 of the seven company and
// department columns and 10 of the eleven person columns.
const BackfillKind kBackfillKinds[] = {
    {kCompaniesWithoutLog, "company", "新增公司", companyDetail, 6},
    {kDepartmentsWithoutLog, "department", "新增部门", departmentDetail, 6},
    {kPeopleWithoutLog, "person", "新增员工", personDetail, 10},
};

bool backfillKind(storage::Db& db, const BackfillKind& kind, std::string& error) {
  // Collected first: the inserts must not run while the query over the same log is still stepping.
  std::vector<OrganizationLogEntry> entries;
  storage::Statement rows = db.prepare(kind.query);
  while (rows.next()) {
    OrganizationLogEntry entry;
    entry.entityType = kind.entityType;
    entry.entityId = rows.int64(0);
    entry.action = kind.action;
    entry.detail = kind.detail(rows);
    // Backfilled entries are attributed to "system".
    entry.operatorName = "system";
    // An empty created_at is replaced by the current time when inserted.
    entry.createdAt = rows.text(kind.createdAtColumn);
    entries.push_back(std::move(entry));
  }
  if (rows.failed()) {
    error = rows.error();
    return false;
  }
  for (const auto& entry : entries) {
    std::string auditError;
    if (!insertOrganizationLog(db, entry, createdAtOrNow(entry.createdAt), error, auditError)) return false;
    // Here a mirror failure fails the whole kind, although insertOrganizationLog on its own keeps
    // the log row.
    if (!auditError.empty()) {
      error = auditError;
      return false;
    }
  }
  return true;
}

bool backfillAll(storage::Db& db, std::string& error) {
  // Kinds run in table order (companies, departments, then people), and the first failure stops
  // the rest.
  for (const auto& kind : kBackfillKinds) {
    if (!backfillKind(db, kind, error)) return false;
  }
  return true;
}

void writeAuditEntryJson(core::JsonWriter& w, const storage::Statement& row) {
  w.beginObject();
  w.field("id", row.int64(0));
  w.field("domain", row.text(1));
  w.field("action", row.text(2));
  w.field("entityType", row.text(3));
  w.field("entityId", row.optionalInt64(4));
  w.field("entityName", row.optionalText(5));
  w.field("source", row.text(6));
  w.field("operatorName", row.optionalText(7));
  w.field("batchId", row.optionalInt64(8));
  w.field("affectedCount", row.int64(9));
  w.field("detail", row.text(10));
  w.field("createdAt", row.text(11));
  w.endObject();
}

}  // namespace

bool writeAuditEntry(const AuditEntry& entry, std::string* error) {
  const std::string createdAt = createdAtOrNow(entry.createdAt);
  std::string message;
  const bool ok = storage::withDb([&](storage::Db& db) {
    storage::Statement insert = db.prepare(kInsertAudit);
    insert.bind(1, entry.domain)
        .bind(2, entry.action)
        .bind(3, entry.entityType)
        .bindOptional(4, entry.entityId)
        .bindOptional(5, entry.entityName)
        .bind(6, entry.source)
        .bindOptional(7, entry.operatorName)
        .bindOptional(8, entry.batchId)
        .bind(9, entry.affectedCount)
        .bind(10, entry.detail)
        .bind(11, createdAt);
    return insert.run(&message);
  });
  // error is filled only on failure.
  if (!ok) setError(error, message);
  return ok;
}

bool writeOrganizationLog(const OrganizationLogEntry& entry, std::string* error) {
  const std::string createdAt = createdAtOrNow(entry.createdAt);
  std::string auditError;
  std::string message;
  // One transaction: both rows cost one commit, and neither is seen without the other unless the mirror
  // itself failed.
  const bool committed = storage::transaction(
      [&](storage::Db& db, std::string& txError) {
        return insertOrganizationLog(db, entry, createdAt, txError, auditError);
      },
      &message);
  if (!committed) {
    setError(error, message);
    return false;
  }
  // The log row was committed, yet the call still reports false with the mirror's error.
  if (!auditError.empty()) {
    setError(error, auditError);
    return false;
  }
  return true;
}

std::string organizationLogJson(storage::Db& db, const std::string& entityType, std::int64_t entityId) {
  // Newest first, capped at 500 rows per entity.
  storage::Statement rows = db.prepare(
      "SELECT id, entity_type, entity_id, action, detail, operator_name, created_at FROM "
      "organization_operation_logs WHERE entity_type = ? AND entity_id = ? ORDER BY id DESC LIMIT 500");
  rows.bind(1, entityType).bind(2, entityId);
  core::JsonWriter w;
  w.beginArray();
  while (rows.next()) {
    w.beginObject();
    w.field("id", rows.int64(0));
    w.field("entityType", rows.text(1));
    w.field("entityId", rows.int64(2));
    w.field("action", rows.text(3));
    w.field("detail", rows.text(4));
    w.field("operatorName", rows.optionalText(5));
    w.field("createdAt", rows.text(6));
    w.endObject();
  }
  // A failure while stepping is thrown rather than returned as a shorter list.
  if (rows.failed()) throw std::runtime_error("organization log read failed: " + rows.error());
  w.endArray();
  return w.take();
}

std::string auditLogJson(storage::Db& db, std::int64_t limit, std::int64_t offset) {
  storage::Statement rows = db.prepare(
      "SELECT id, domain, action, entity_type, entity_id, entity_name, source, operator_name, batch_id, "
      "affected_count, detail, created_at FROM audit_operation_logs ORDER BY id DESC LIMIT ? OFFSET ?");
  rows.bind(1, limit).bind(2, offset);
  core::JsonWriter w;
  w.beginArray();
  while (rows.next()) writeAuditEntryJson(w, rows);
  if (rows.failed()) throw std::runtime_error("audit log read failed: " + rows.error());
  w.endArray();
  return w.take();
}

std::optional<std::string> currentOperator() {
  // The name comes from the current thread's request info; an empty name means no operator.
  const std::string& name = http::threadRequestInfo().principal.userName;
  if (name.empty()) return std::nullopt;
  return name;
}

void ChangeDetail::compare(const std::string& label, const std::string& before, const std::string& after) {
  // Equal values add nothing, so compare can be called for every field and only real changes
  // appear.
  if (before == after) return;
  fieldLines_.push_back(label + "：" + before + " -> " + after);
}

void ChangeDetail::addLine(const std::string& line) {
  extraLines_.push_back(line);
}

std::string ChangeDetail::text() const {
  // With no lines at all, a fixed no-change phrase is returned instead of empty text.
  if (fieldLines_.empty() && extraLines_.empty()) return "未检测到字段变化";
  std::string out;
  // Field lines always come before extra lines whatever the call order, joined with newlines. Two
  // compares and one addLine give three lines, with the addLine last.
  for (const auto* lines : {&fieldLines_, &extraLines_}) {
    for (const auto& line : *lines) {
      if (!out.empty()) out += "\n";
      out += line;
    }
  }
  return out;
}

http::HttpResponse listAuditLogs(const http::RequestContext& ctx) {
  // No limit gives 200, limit=50 gives 50 and limit=5000 gives 1000. A value pageNumber does not
  // accept also falls back to 200.
  const std::int64_t limit =
      std::min(platform::pageNumber(ctx.request.queryValue("limit").value_or("")).value_or(kDefaultPageLimit),
               kMaxPageLimit);
  const std::int64_t offset = platform::pageNumber(ctx.request.queryValue("offset").value_or("")).value_or(0);
  std::string data = storage::withDb([&](storage::Db& db) { return auditLogJson(db, limit, offset); });
  return http::okJson(std::move(data));
}

bool backfillOrganizationLog(storage::Db& db, std::string& error) {
  // A closed database fails with a fixed message before any query runs.
  if (!db.isOpen()) {
    error = "database is not open";
    return false;
  }
  // Start-up may find thousands of records without history: one transaction keeps that to one commit.
  if (db.inTransaction()) return backfillAll(db, error);
  return storage::runTransaction(db, storage::TxMode::Immediate, backfillAll, &error);
}

}  // namespace audit
