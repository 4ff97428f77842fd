// The asset side of directory changes: holdings that follow a changed company, department or person, and the
// count of assets that keep a directory entry from being deleted. Connected to the directory's hooks at
// start-up; each runs inside the directory's write transaction with the lock held.
#pragma once

#include <cstdint>

#include "directory/hooks.h"
#include "storage/database.h"

namespace assets {

// Assets held by the company itself (no department, no holder) take its name, or lose it when it stopped.
std::int64_t followCompany(storage::Db& db, const directory::CompanyHoldings& change);
// Assets of the department without a holder follow its company and name, or lose the department.
std::int64_t followDepartment(storage::Db& db, const directory::DepartmentHoldings& change);
// Assets the person holds follow the new placement; a person who left stops holding them.
std::int64_t followPerson(storage::Db& db, const directory::PersonHoldings& change);

std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id);

}  // namespace assets
