// What the status reply counts of the audit trail.
// Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace audit {

struct AuditCounts {
  std::int64_t auditLogs = 0;
};

// A count that cannot be read stays 0.
AuditCounts countAudit(storage::Db& db);

}  // namespace audit
