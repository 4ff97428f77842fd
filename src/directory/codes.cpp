/*
 * Builds and checks the one code space shared by company codes, department codes and employee
 * numbers. Each generator reads the codes of the new entry's siblings and picks a prefix: the
 * parent's code, or none. It hands both to nextSequenceCode with a callback that asks codeTaken
 * whether a candidate is already used in any of the three tables. codeConflict names which entity
 * holds a value and skips the entity being edited. Nothing is kept between calls; every function
 * works only on the `Db` it is given.
 */
#include "directory/codes.h"

#include <vector>

namespace directory {
namespace {

// Reads the first column of every remaining row as text. A query with no rows gives an empty
// vector.
std::vector<std::string> column(storage::Statement& q) {
  std::vector<std::string> values;
  while (q.next()) values.push_back(q.text(0));
  return values;
}

// The code of a company by id, or "" when no row matches. Used as the prefix for the company's
// children.
std::string companyCode(storage::Db& db, std::int64_t id) {
  auto q = db.prepare("SELECT code FROM organizations WHERE id = ?");
  q.bind(1, id);
  return q.next() ? q.text(0) : std::string();
}

// The callback captures `db` by reference, so it is valid only for the length of this call. Each
// candidate that nextSequenceCode checks costs one codeTaken query.
std::string generate(storage::Db& db, const std::string& prefix, std::size_t width,
                     const std::vector<std::string>& candidates) {
  return nextSequenceCode(prefix, width, candidates,
                          [&](const std::string& value) { return codeTaken(db, value); });
}

}  // namespace

bool codeTaken(storage::Db& db, const std::string& value) {
  // One compound query covers all three tables. ?1 is bound once and reused in each branch, and
  // LIMIT 1 stops at the first hit, so the answer is only whether any row exists.
  auto q = db.prepare(
      "SELECT 1 FROM organizations WHERE code = ?1 UNION ALL SELECT 1 FROM departments WHERE code = ?1 "
      "UNION ALL SELECT 1 FROM people WHERE employee_no = ?1 LIMIT 1");
  q.bind(1, value);
  return q.next();
}

std::optional<std::string> codeConflict(storage::Db& db, const std::string& value, Entity entity,
                                        std::optional<std::int64_t> self) {
  // Entries without a code therefore never collide with each other.
  if (value.empty()) return std::nullopt;
  struct Owner {
    Entity entity;
    const char* sql;
    const char* word;
  };
  // The array order is the check order. The first match that is not `self` decides which entity
  // and name appear in the message.
  static const Owner kOwners[] = {
      {Entity::Company, "SELECT id, name FROM organizations WHERE code = ?", "公司"},
      {Entity::Department, "SELECT id, name FROM departments WHERE code = ?", "部门"},
      {Entity::Person, "SELECT id, name FROM people WHERE employee_no = ?", "员工"},
  };
  for (const Owner& owner : kOwners) {
    auto q = db.prepare(owner.sql);
    q.bind(1, value);
    while (q.next()) {
      // Only the entity itself is skipped, meaning the same kind and the same id. The same id in
      // another table still conflicts, and without `self` every match counts.
      if (owner.entity == entity && self && q.int64(0) == *self) continue;
      return "编码“" + value + "”已被" + owner.word + "「" + q.text(1) + "」占用";
    }
  }
  return std::nullopt;
}

std::string generateCompanyCode(storage::Db& db, std::optional<std::int64_t> parentOrganizationId) {
  // Top-level companies: the siblings are all root companies and the prefix is empty.
  if (!parentOrganizationId) {
    auto q = db.prepare("SELECT code FROM organizations WHERE parent_organization_id IS NULL");
    return generate(db, "", kCodeWidth, column(q));
  }
  auto q = db.prepare("SELECT code FROM organizations WHERE parent_organization_id = ?");
  q.bind(1, *parentOrganizationId);
  // Sub-company: the siblings are the parent's direct children and the prefix is the parent's
  // code. The prefix is "" when the parent row is missing.
  return generate(db, companyCode(db, *parentOrganizationId), kCodeWidth, column(q));
}

std::string generateDepartmentCode(storage::Db& db, std::int64_t organizationId,
                                   std::optional<std::int64_t> parentDepartmentId) {
  if (!parentDepartmentId) {
    // COALESCE turns NULL codes into "", so column() never reads a null. Top-level departments
    // take the company code as prefix.
    auto q = db.prepare(
        "SELECT COALESCE(code, '') FROM departments WHERE organization_id = ? AND parent_department_id IS "
        "NULL");
    q.bind(1, organizationId);
    return generate(db, companyCode(db, organizationId), kCodeWidth, column(q));
  }
  auto q = db.prepare(
      "SELECT COALESCE(code, '') FROM departments WHERE organization_id = ? AND parent_department_id = ?");
  q.bind(1, organizationId).bind(2, *parentDepartmentId);
  const auto candidates = column(q);
  auto parent = db.prepare("SELECT COALESCE(code, '') FROM departments WHERE id = ?");
  parent.bind(1, *parentDepartmentId);
  // A child department takes its parent department's code as prefix. Only a missing parent row
  // falls back to the company code; a parent whose code is NULL gives an empty prefix.
  const std::string prefix = parent.next() ? parent.text(0) : companyCode(db, organizationId);
  return generate(db, prefix, kCodeWidth, candidates);
}

// The candidates are only this company's numbers, with no prefix. codeTaken still checks each
// value against all three tables.
std::string generateEmployeeNo(storage::Db& db, std::int64_t organizationId) {
  auto q = db.prepare("SELECT employee_no FROM people WHERE organization_id = ?");
  q.bind(1, organizationId);
  return generate(db, "", kEmployeeNoWidth, column(q));
}

}  // namespace directory
