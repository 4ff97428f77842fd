/*
 * Holds the single installed Hooks set and forwards each directory change to the matching
 * callback. An empty callback gives 0, so a feature nobody connected changes nothing. setHooks
 * replaces the whole set at once, and referencesElsewhere adds up every connected reference
 * counter.
 */
#include "directory/hooks.h"

namespace directory {
namespace {

// Written once before the listener starts, read-only afterwards.
Hooks& installed() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

void setHooks(Hooks hooks) {
  installed() = std::move(hooks);
}

std::int64_t followCompany(storage::Db& db, const CompanyHoldings& change) {
  return installed().companyHoldings ? installed().companyHoldings(db, change) : 0;
}

std::int64_t followDepartment(storage::Db& db, const DepartmentHoldings& change) {
  return installed().departmentHoldings ? installed().departmentHoldings(db, change) : 0;
}

std::int64_t followPerson(storage::Db& db, const PersonHoldings& change) {
  return installed().personHoldings ? installed().personHoldings(db, change) : 0;
}

int syncBatches(storage::Db& db, std::int64_t organizationId) {
  return installed().syncBatches ? installed().syncBatches(db, organizationId) : 0;
}

std::int64_t referencesElsewhere(storage::Db& db, Entity entity, std::int64_t id) {
  std::int64_t total = 0;
  // With no counters connected the sum stays 0, so the reference check never blocks a deletion.
  for (const auto& count : installed().referenceCounters) total += count(db, entity, id);
  return total;
}

}  // namespace directory
