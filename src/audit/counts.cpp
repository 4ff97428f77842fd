#include "audit/counts.h"

namespace audit {
AuditCounts countAudit(storage::Db& db) {
  AuditCounts counts;
  counts.auditLogs = storage::countRows(db, "SELECT COUNT(*) FROM audit_operation_logs");
  return counts;
}

}  // namespace audit
