/*
 * Keeps the assignment columns of assets in step with directory changes, and counts the assets
 * still pointing at a directory entry. Each follow function binds the new placement into one
 * UPDATE. Its WHERE picks the assets that follow that level: a company's own assets have no
 * department or holder, a department's assets have no holder, and a person's are the ones they
 * hold. A change without a name clears that level's id and name instead. All three report the rows
 * changed through one helper.
 */
#include "assets/holdings.h"

namespace assets {
namespace {

// A failed update changes nothing and counts nothing; the directory's own write decides the outcome.
std::int64_t changed(storage::Db& db, storage::Statement& update) {
  return update.run() ? db.changes() : 0;
}

}  // namespace

std::int64_t followCompany(storage::Db& db, const directory::CompanyHoldings& change) {
  auto update = db.prepare(
      "UPDATE assets SET assigned_organization_id = ?, assigned_organization_name = ? "
      "WHERE assigned_organization_id = ? AND assigned_department_id IS NULL AND assigned_person_id IS NULL");
  // A missing name means the company leaves its assets: id and name both become null. The WHERE
  // still matches on the old id bound at position 3.
  if (change.name) {
    update.bind(1, change.organizationId).bind(2, *change.name);
  } else {
    update.bindNull(1).bindNull(2);
  }
  update.bind(3, change.organizationId);
  return changed(db, update);
}

std::int64_t followDepartment(storage::Db& db, const directory::DepartmentHoldings& change) {
  auto update = db.prepare(
      "UPDATE assets SET assigned_organization_id = ?, assigned_organization_name = ?, "
      "assigned_department_id = ?, assigned_department_name = ? "
      "WHERE assigned_department_id = ? AND assigned_person_id IS NULL");
  update.bind(1, change.organizationId).bind(2, change.organizationName);
  if (change.name) {
    update.bind(3, change.departmentId).bind(4, *change.name);
  } else {
    update.bindNull(3).bindNull(4);
  }
  update.bind(5, change.departmentId);
  return changed(db, update);
}

std::int64_t followPerson(storage::Db& db, const directory::PersonHoldings& change) {
  auto update = db.prepare(
      "UPDATE assets SET assigned_organization_id = ?, assigned_organization_name = ?, "
      "assigned_department_id = ?, assigned_department_name = ?, assigned_person_id = ?, "
      "assigned_person_name = ? WHERE assigned_person_id = ?");
  update.bind(1, change.organizationId);
  if (change.organizationName) {
    update.bind(2, *change.organizationName);
  } else {
    update.bindNull(2);
  }
  update.bindOptional(3, change.departmentId);
  // A department name is stored only together with a department id, so a change with a name but no
  // id leaves the name null.
  if (change.departmentId && change.departmentName) {
    update.bind(4, *change.departmentName);
  } else {
    update.bindNull(4);
  }
  if (change.name) {
    update.bind(5, change.personId).bind(6, *change.name);
  } else {
    update.bindNull(5).bindNull(6);
  }
  update.bind(7, change.personId);
  return changed(db, update);
}

std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id) {
  // Any entity other than Company or Department is counted by the person column.
  const char* sql = entity == directory::Entity::Company
                        ? "SELECT COUNT(*) FROM assets WHERE assigned_organization_id = ?"
                    : entity == directory::Entity::Department
                        ? "SELECT COUNT(*) FROM assets WHERE assigned_department_id = ?"
                        : "SELECT COUNT(*) FROM assets WHERE assigned_person_id = ?";
  auto count = db.prepare(sql);
  count.bind(1, id);
  // When no result row comes back, the count is zero.
  return count.next() ? count.int64(0) : 0;
}

}  // namespace assets
