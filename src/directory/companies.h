// Companies: the tree of companies, its rules (hierarchy, activation, deletion), their JSON form and the
// operations behind the company routes. Operations take the database lock themselves and write the
// organisation log and telemetry after releasing it; request worker threads.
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
struct CompanyInput {
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::int64_t> parentOrganizationId;
  OperationSource source = OperationSource::Manual;
};

void writeCompanyJson(core::JsonWriter& w, const CompanyRecord& company);
// Every company by id ascending. The caller holds the lock.
std::string companyListJson(storage::Db& db);

// The checks and the insert of a new company inside the caller's transaction (the lock held), for writers
// that create several entries in one transaction. `detail` receives the lines of its creation log entry; no
// log entry or telemetry is written.
core::Result<CompanyRecord> insertCompany(storage::Db& db, const CompanyInput& input,
                                          audit::ChangeDetail& detail);
Outcome createCompany(const CompanyInput& input);
Outcome updateCompany(std::int64_t id, const CompanyInput& input);
Outcome deleteCompany(std::int64_t id);
// The company's organisation log, newest first.
Outcome companyLogs(std::int64_t id);

}  // namespace directory
