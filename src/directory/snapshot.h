// The directory snapshot served to the web front end and the public pages: the active companies, departments
// (also nested as a tree) and people, with a version text that changes whenever any of them does. Readers
// only; the database lock is the caller's.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "directory/records.h"
#include "storage/database.h"

namespace directory {

// Nests the listed departments by parent: roots are those without parent, children keep list order, and a
// department whose parent is not listed is left out (with its subtree). Pure; any thread.
void writeDepartmentTree(core::JsonWriter& w, const std::vector<DepartmentRecord>& listed);

// {"companies":[…],"departments":[…],"departmentTree":[…],"people":[…],"version":"org-…","updatedAt":"…"}.
// The caller holds the lock.
std::string directorySnapshotJson(storage::Db& db);

}  // namespace directory
