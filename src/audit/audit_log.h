// The audit trail (system-wide, by domain) and the organisation operation log (per company, department and
// person, mirrored into the audit trail). Writers take the database lock themselves: call them after the
// operation's own lock scope ended. A failed write returns false and never undoes the operation it describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/context.h"
#include "storage/database.h"

namespace audit {

struct AuditEntry {
  std::string domain;
  std::string action;  // a Chinese label such as "批量删除资产"
  std::string entityType;
  std::optional<std::int64_t> entityId;
  std::optional<std::string> entityName;
  std::string source = "manual";
  std::optional<std::string> operatorName;  // absent or empty: NULL
  std::optional<std::int64_t> batchId;
  std::int64_t affectedCount = 1;
  std::string detail;
  std::optional<std::string> createdAt;  // absent or empty: now (UTC, "%Y-%m-%dT%H:%M:%SZ")
};

bool writeAuditEntry(const AuditEntry& entry, std::string* error = nullptr);

struct OrganizationLogEntry {
  std::string entityType{};  // "company", "department" or "person"
  std::int64_t entityId = 0;
  std::string action{};
  std::string detail{};
  std::optional<std::string> operatorName{};
  std::optional<std::string> createdAt{};
  std::string source = "manual";
};

// Inserts the organisation log row and, when that worked, its audit mirror (domain "organization"), both
// under one lock scope.
bool writeOrganizationLog(const OrganizationLogEntry& entry, std::string* error = nullptr);

// The entity's organisation log, newest first, at most 500, as a JSON array. The caller holds the lock.
std::string organizationLogJson(storage::Db& db, const std::string& entityType, std::int64_t entityId);

// The operator of the request on this thread (its user name), absent when it has none.
std::optional<std::string> currentOperator();

// Builds an organisation log detail: one "label：old -> new" line per field whose text changed, then any
// further lines; "未检测到字段变化" when no field changed and no line was added.
class ChangeDetail {
 public:
  void compare(const std::string& label, const std::string& before, const std::string& after);
  void addLine(const std::string& line);
  std::string text() const;

 private:
  std::vector<std::string> fieldLines_;
  std::vector<std::string> extraLines_;
};

// One page of the audit trail, newest first, as a JSON array (the route and the diagnostics bundle). The
// caller holds the lock.
std::string auditLogJson(storage::Db& db, std::int64_t limit, std::int64_t offset);

// GET /api/audit/logs?limit=&offset=
http::HttpResponse listAuditLogs(const http::RequestContext& ctx);

// Start-up step: one creation entry for every company, department and person without any log entry yet.
bool backfillOrganizationLog(storage::Db& db, std::string& error);

}  // namespace audit
