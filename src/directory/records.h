// The directory's records as other features read them: companies, departments and people. Readers take the
// `Db` of a held guard, so a caller can read and then write under one lock scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace directory {

struct CompanyRecord {
  std::int64_t id = 0;
  std::string name;
  std::string code;
  std::string status;  // "active" or "inactive"
  std::optional<std::string> description;
  std::optional<std::int64_t> parentOrganizationId;
  std::string createdAt;
  std::string updatedAt;
};

struct DepartmentRecord {
  std::int64_t id = 0;
  std::int64_t organizationId = 0;
  std::optional<std::int64_t> parentDepartmentId;
  std::string name;
  std::optional<std::string> code;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
};

struct PersonRecord {
  std::int64_t id = 0;
  std::int64_t organizationId = 0;
  std::string employeeNo;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> mobile;
  std::string employmentStatus;  // "active" (employed) or "inactive" (left)
  std::optional<std::int64_t> managerPersonId;
  std::optional<std::int64_t> primaryDepartmentId;
  std::optional<std::string> primaryDepartmentName;
  std::string metadata = "{}";
  std::string createdAt;
  std::string updatedAt;
};

std::optional<CompanyRecord> findCompany(storage::Db& db, std::int64_t id);
std::vector<CompanyRecord> listCompanies(storage::Db& db);  // by id ascending
std::optional<DepartmentRecord> findDepartment(storage::Db& db, std::int64_t id);
// By organization id, then id; only that company's when one is given.
std::vector<DepartmentRecord> listDepartments(storage::Db& db, std::optional<std::int64_t> organizationId);
std::optional<PersonRecord> findPerson(storage::Db& db, std::int64_t id);

struct PeopleFilter {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;  // primary department
  bool activeOnly = false;
};
// By organization id, employee number, id (all ascending).
std::vector<PersonRecord> listPeople(storage::Db& db, const PeopleFilter& filter);

struct PeoplePaging {
  std::string keyword{};  // case-insensitive substring of name, employee number, e-mail or mobile
  std::optional<std::int64_t> limit{};
  std::int64_t offset = 0;
};
struct PeoplePage {
  std::vector<PersonRecord> rows;
  std::int64_t total = 0;  // matching people, whatever the page
};
// One page of the list, in its order.
PeoplePage pagePeople(storage::Db& db, const PeopleFilter& filter, const PeoplePaging& paging);

}  // namespace directory
