// Departments: the tree of departments inside each company, its rules, the JSON forms (record and tree node)
// and the operations behind the department routes. Operations take the database lock themselves and write
// the organisation log and telemetry after releasing it; request worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "directory/common.h"
#include "directory/records.h"
#include "storage/database.h"

namespace directory {

// A create or update request, texts trimmed; empty texts count as absent.
struct DepartmentInput {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> parentDepartmentId;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> status;
  OperationSource source = OperationSource::Manual;
};

void writeDepartmentJson(core::JsonWriter& w, const DepartmentRecord& department);
// By organization id, then id; only that company's when one is given. The caller holds the lock.
std::string departmentListJson(storage::Db& db, std::optional<std::int64_t> organizationId);

// The checks and the insert of a new department inside the caller's transaction (the lock held); as
// insertCompany.
core::Result<DepartmentRecord> insertDepartment(storage::Db& db, const DepartmentInput& input,
                                                audit::ChangeDetail& detail);
Outcome createDepartment(const DepartmentInput& input);
Outcome updateDepartment(std::int64_t id, const DepartmentInput& input);
Outcome deleteDepartment(std::int64_t id);
// The department's organisation log, newest first.
Outcome departmentLogs(std::int64_t id);

}  // namespace directory
