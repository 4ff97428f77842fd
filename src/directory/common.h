// What the directory's operations share: their outcome, the field texts compared for the log detail, and the
// steps that follow a successful write (log entry, telemetry). Request worker threads; functions taking a
// `Db` run under the caller's guard, `logOperation` takes the lock itself once that guard has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit_log.h"
#include "core/json.h"
#include "core/status.h"
#include "directory/rules.h"
#include "storage/database.h"

namespace directory {

using core::Outcome;

// A record described as (label, shown text) pairs, in the order the log detail lists them.
using FieldTexts = std::vector<std::pair<std::string, std::string>>;

// One "label：old -> new" line per field whose text changed; when none changed, the line "未检测到字段变化"
// comes first so that further lines do not hide it. `before` empty stands for a record that did not exist.
void describeChange(audit::ChangeDetail& detail, const FieldTexts& before, const FieldTexts& after);

// The closing lines of an update's log detail: where the change came from, then how many asset holdings of
// the `holder` ("直属公司", "直属部门", "员工") and how many batches were brought in line (lines only for
// counts > 0).
void describeSync(audit::ChangeDetail& detail, OperationSource source, std::string_view holder,
                  std::int64_t assets, std::int64_t batches);

// The log entry of a successful operation, written after its lock scope ended.
void logOperation(const char* entityType, std::int64_t entityId, const std::string& action,
                  const std::string& detail, OperationSource source);

// Opens a telemetry event of the directory with "telemetryDomain", "eventType" (entity type + "-" + action),
// "entityType", "crudAction", "route" and "operatorName"; the caller adds its own keys, closes the object and
// hands it to audit::EmitTelemetryEvent after its lock scope ended.
void beginTelemetryEvent(core::JsonWriter& w, const char* entityType, const char* crudAction,
                         const std::string& route);

// The name of the row with that id in the table, or "" (log detail texts).
std::string nameOf(storage::Db& db, const char* table, std::optional<std::int64_t> id);

// The sum of single-value count queries, each binding `id` to its one parameter.
std::int64_t sumOfCounts(storage::Db& db, const std::vector<const char*>& queries, std::int64_t id);

// Parses a decimal id of a query filter ("0" filters to nothing); nullopt when it is not one.
std::optional<std::int64_t> parseId(std::string_view text);

}  // namespace directory
