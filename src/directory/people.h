// People: the employees of the companies, their rules (primary department, manager, employment status,
// duplicate name, e-mail and mobile), their JSON form and the operations behind the people routes.
// Operations take the database lock themselves and write the organisation log and telemetry after releasing
// it; request worker threads.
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
struct PersonInput {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> primaryDepartmentId;
  std::optional<std::int64_t> managerPersonId;
  std::optional<std::string> employeeNo;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> mobile;
  std::optional<std::string> employmentStatus;
  std::optional<std::string> metadata;  // JSON text; absent or null: "{}" on create, the stored one on update
  OperationSource source = OperationSource::Manual;
};

void writePersonJson(core::JsonWriter& w, const PersonRecord& person);
// The caller holds the lock.
std::string personListJson(storage::Db& db, const PeopleFilter& filter);
// One page of the list and the number of matching people. The caller holds the lock.
std::string personPageJson(storage::Db& db, const PeopleFilter& filter, const PeoplePaging& paging,
                           std::int64_t& total);

// The checks and the insert of a new person inside the caller's transaction (the lock held); as
// insertCompany.
core::Result<PersonRecord> insertPerson(storage::Db& db, const PersonInput& input,
                                        audit::ChangeDetail& detail);
Outcome createPerson(const PersonInput& input);
Outcome updatePerson(std::int64_t id, const PersonInput& input);
Outcome deletePerson(std::int64_t id);
// The person's organisation log, newest first.
Outcome personLogs(std::int64_t id);

}  // namespace directory
