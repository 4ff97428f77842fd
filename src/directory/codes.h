// The directory's shared code namespace: company codes, department codes and employee numbers may not repeat
// anywhere. Generation of new codes and the conflict check. Every function takes the `Db` of a held guard, so
// the caller runs the check and its write in one lock scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory/rules.h"
#include "storage/database.h"

namespace directory {

// Whether the value is a company code, a department code or an employee number anywhere.
bool codeTaken(storage::Db& db, const std::string& value);

// The refusal when `value` is used by another entity than `self` (an entity of kind `entity` with that id):
// "编码“…”已被公司「…」占用" (or 部门, 员工). Companies are looked at first, then departments, then people.
// An empty value is never in conflict.
std::optional<std::string> codeConflict(storage::Db& db, const std::string& value, Entity entity,
                                        std::optional<std::int64_t> self);

// A company code under the given parent (top level when absent).
std::string generateCompanyCode(storage::Db& db, std::optional<std::int64_t> parentOrganizationId);
// A department code in the company, under the given parent department (top level when absent).
std::string generateDepartmentCode(storage::Db& db, std::int64_t organizationId,
                                   std::optional<std::int64_t> parentDepartmentId);
// An employee number counted among the company's own numbers.
std::string generateEmployeeNo(storage::Db& db, std::int64_t organizationId);

}  // namespace directory
