/*
 * Reads companies, departments and people from the database into records. Each entity has one
 * SELECT prefix and one reader that maps columns by position, so the prefix and the reader must
 * change together. The find and list functions append WHERE and ORDER BY to the prefix. People
 * lists are filtered, searched and paged through PeopleWhere, which builds the conditions and
 * binds their values in matching order. pagePeople also counts all matches whenever a page is cut.
 */
#include "directory/records.h"

#include "platform/text.h"

namespace directory {
namespace {

constexpr const char* kCompanySelect =
    "SELECT id, name, code, status, description, parent_organization_id, created_at, updated_at "
    "FROM organizations";

constexpr const char* kDepartmentSelect =
    "SELECT id, organization_id, parent_department_id, name, code, status, created_at, updated_at "
    "FROM departments";

// The LEFT JOIN keeps people without a department row, leaving the department name null.
constexpr const char* kPersonSelect =
    "SELECT p.id, p.organization_id, p.employee_no, p.name, p.email, p.mobile, p.employment_status, "
    "p.manager_person_id, p.primary_department_id, d.name, p.metadata, p.created_at, p.updated_at "
    "FROM people p LEFT JOIN departments d ON d.id = p.primary_department_id";

CompanyRecord readCompany(const storage::Statement& q) {
  CompanyRecord r;
  r.id = q.int64(0);
  r.name = q.text(1);
  r.code = q.text(2);
  r.status = q.text(3);
  r.description = q.optionalText(4);
  r.parentOrganizationId = q.optionalInt64(5);
  r.createdAt = q.text(6);
  r.updatedAt = q.text(7);
  return r;
}

DepartmentRecord readDepartment(const storage::Statement& q) {
  DepartmentRecord r;
  r.id = q.int64(0);
  r.organizationId = q.int64(1);
  r.parentDepartmentId = q.optionalInt64(2);
  r.name = q.text(3);
  r.code = q.optionalText(4);
  r.status = q.text(5);
  r.createdAt = q.text(6);
  r.updatedAt = q.text(7);
  return r;
}

PersonRecord readPerson(const storage::Statement& q) {
  PersonRecord r;
  r.id = q.int64(0);
  r.organizationId = q.int64(1);
  r.employeeNo = q.text(2);
  r.name = q.text(3);
  r.email = q.optionalText(4);
  r.mobile = q.optionalText(5);
  r.employmentStatus = q.text(6);
  r.managerPersonId = q.optionalInt64(7);
  r.primaryDepartmentId = q.optionalInt64(8);
  r.primaryDepartmentName = q.optionalText(9);
  // Null metadata is read as "{}", so the JSON output and the gender lookup always get text.
  r.metadata = q.isNull(10) ? "{}" : q.text(10);
  r.createdAt = q.text(11);
  r.updatedAt = q.text(12);
  return r;
}

}  // namespace

std::optional<CompanyRecord> findCompany(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kCompanySelect) + " WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readCompany(q);
}

std::vector<CompanyRecord> listCompanies(storage::Db& db) {
  std::vector<CompanyRecord> rows;
  auto q = db.prepare(std::string(kCompanySelect) + " ORDER BY id ASC");
  while (q.next()) rows.push_back(readCompany(q));
  return rows;
}

std::optional<DepartmentRecord> findDepartment(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kDepartmentSelect) + " WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readDepartment(q);
}

std::vector<DepartmentRecord> listDepartments(storage::Db& db, std::optional<std::int64_t> organizationId) {
  std::vector<DepartmentRecord> rows;
  std::string sql = kDepartmentSelect;
  if (organizationId) sql += " WHERE organization_id = ?";
  sql += " ORDER BY organization_id ASC, id ASC";
  auto q = db.prepare(sql);
  if (organizationId) q.bind(1, *organizationId);
  while (q.next()) rows.push_back(readDepartment(q));
  return rows;
}

std::optional<PersonRecord> findPerson(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kPersonSelect) + " WHERE p.id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readPerson(q);
}

namespace {

// The conditions of a people list, with numbered parameters from ?1; every value is bound.
struct PeopleWhere {
  // Held by reference, so a PeopleWhere must not outlive the filter it was built from.
  const PeopleFilter& filter;
  std::string keyword;  // trimmed; empty: none

  // Numbers the placeholders in the order organization, department, keyword. activeOnly adds a
  // literal condition with no parameter. The keyword uses one numbered parameter four times, so it
  // is bound once. For example, organization plus keyword gives "p.organization_id = ?1" and
  // "lower(?2)".
  std::string sql() const {
    std::string where;
    int number = 0;
    const auto add = [&](const std::string& condition) {
      where += where.empty() ? " WHERE " : " AND ";
      where += condition;
    };
    const auto next = [&] { return "?" + std::to_string(++number); };
    if (filter.organizationId) add("p.organization_id = " + next());
    if (filter.departmentId) add("p.primary_department_id = " + next());
    if (filter.activeOnly) add("p.employment_status = 'active'");
    // instr() instead of LIKE: "%" and "_" are matched as typed; lower() folds ASCII on both sides.
    if (!keyword.empty()) {
      const std::string k = "lower(" + next() + ")";
      add("(instr(lower(p.name), " + k + ") > 0 OR instr(lower(p.employee_no), " + k +
          ") > 0 OR instr(lower(COALESCE(p.email, '')), " + k +
          ") > 0 OR instr(lower(COALESCE(p.mobile, '')), " + k + ") > 0)");
    }
    return where;
  }
  // Binds in the order of `sql`; returns the next free number.
  int bind(storage::Statement& q) const {
    // Must skip exactly the conditions that sql skips; otherwise values land on the wrong
    // placeholders. For example, organization plus keyword binds 1 and 2 and returns 3.
    int index = 1;
    if (filter.organizationId) q.bind(index++, *filter.organizationId);
    if (filter.departmentId) q.bind(index++, *filter.departmentId);
    if (!keyword.empty()) q.bind(index++, keyword);
    return index;
  }
};

// Within each company, people sort by employee number, and the id breaks ties so pages do not
// overlap.
constexpr const char* kPeopleOrder = " ORDER BY p.organization_id ASC, p.employee_no ASC, p.id ASC";

}  // namespace

std::vector<PersonRecord> listPeople(storage::Db& db, const PeopleFilter& filter) {
  return pagePeople(db, filter, {}).rows;
}

PeoplePage pagePeople(storage::Db& db, const PeopleFilter& filter, const PeoplePaging& paging) {
  const PeopleWhere where{filter, platform::trimmed(paging.keyword)};
  PeoplePage page;
  // In SQLite a bare ? takes the number after the largest one already used. LIMIT and OFFSET
  // therefore follow the filter parameters, which matches the index returned by bind.
  auto q = db.prepare(std::string(kPersonSelect) + where.sql() + kPeopleOrder + " LIMIT ? OFFSET ?");
  const int next = where.bind(q);
  // An absent limit binds -1, which SQLite treats as no limit.
  q.bind(next, paging.limit.value_or(-1)).bind(next + 1, paging.offset);
  while (q.next()) page.rows.push_back(readPerson(q));
  // Without a limit or offset, the rows read are all the matches, so the COUNT query is skipped.
  if (!paging.limit && paging.offset == 0) {
    page.total = static_cast<std::int64_t>(page.rows.size());
    return page;
  }
  // Reuses the same conditions and bindings without LIMIT; the alias p is needed because the
  // conditions refer to it.
  auto count = db.prepare("SELECT COUNT(*) FROM people p" + where.sql());
  where.bind(count);
  if (count.next()) page.total = count.int64(0);
  return page;
}

}  // namespace directory
