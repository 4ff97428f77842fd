// How the features above the directory follow its changes without the directory knowing them: the asset
// holdings that move with a company, department or person, the collection batches of a company, and the rows
// of other features that keep an entry from being deleted. `app/` connects them once at start-up, before any
// request; they are called on request workers inside the directory's write transaction, with the lock held.
// A hook nobody connected does nothing (counts 0).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory/rules.h"
#include "storage/database.h"

namespace directory {

// Where the holdings of a changed entry now belong. `name` is absent when the entry stopped being active, so
// the holdings keep their company (and department) but lose the entry itself.
struct CompanyHoldings {
  std::int64_t organizationId = 0;
  std::optional<std::string> name;
};
struct DepartmentHoldings {
  std::int64_t departmentId = 0;
  std::int64_t organizationId = 0;
  std::string organizationName;
  std::optional<std::string> name;
};
struct PersonHoldings {
  std::int64_t personId = 0;
  std::int64_t organizationId = 0;
  std::optional<std::string> organizationName;
  std::optional<std::int64_t> departmentId;
  std::optional<std::string> departmentName;
  std::optional<std::string> name;
};

struct Hooks {
  // Each returns how many holdings changed.
  std::function<std::int64_t(storage::Db&, const CompanyHoldings&)> companyHoldings;
  std::function<std::int64_t(storage::Db&, const DepartmentHoldings&)> departmentHoldings;
  std::function<std::int64_t(storage::Db&, const PersonHoldings&)> personHoldings;
  // Brings a company's collection batches in line with the directory; returns how many changed.
  std::function<int(storage::Db&, std::int64_t organizationId)> syncBatches;
  // Rows of one feature that refer to the entry; an entry with any is not deleted.
  std::vector<std::function<std::int64_t(storage::Db&, Entity, std::int64_t id)>> referenceCounters;
};

void setHooks(Hooks hooks);

std::int64_t followCompany(storage::Db& db, const CompanyHoldings& change);
std::int64_t followDepartment(storage::Db& db, const DepartmentHoldings& change);
std::int64_t followPerson(storage::Db& db, const PersonHoldings& change);
int syncBatches(storage::Db& db, std::int64_t organizationId);
// The sum over every connected counter.
std::int64_t referencesElsewhere(storage::Db& db, Entity entity, std::int64_t id);

}  // namespace directory
