#include "directory/routes.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "directory/companies.h"
#include "directory/departments.h"
#include "directory/people.h"
#include "directory/snapshot.h"
#include "http/body.h"
#include "http/envelope.h"

namespace directory {
namespace {

// Text members are trimmed; an empty or missing text counts as absent.
std::optional<std::string> optionalText(const http::JsonBody& body, const char* key) {
  auto value = body.string(key);
  if (!value) return std::nullopt;
  std::string text = trimmed(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Row ids are 32-bit: a larger number is refused (400); zero and negative numbers name no row and count as
// absent, like a value of another type.
std::optional<std::int64_t> optionalId(const http::JsonBody& body, const char* key) {
  const auto value =
      body.integer(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

OperationSource sourceOf(const http::JsonBody& body) {
  return normalizeOperationSource(body.text("operationSource"));
}

CompanyInput companyInput(const http::JsonBody& body) {
  CompanyInput in;
  in.name = trimmed(body.text("name"));
  in.code = optionalText(body, "code");
  in.status = optionalText(body, "status");
  in.description = optionalText(body, "description");
  in.parentOrganizationId = optionalId(body, "parentOrganizationId");
  in.source = sourceOf(body);
  return in;
}

DepartmentInput departmentInput(const http::JsonBody& body) {
  DepartmentInput in;
  in.organizationId = optionalId(body, "organizationId");
  in.parentDepartmentId = optionalId(body, "parentDepartmentId");
  in.name = trimmed(body.text("name"));
  in.code = optionalText(body, "code");
  in.status = optionalText(body, "status");
  in.source = sourceOf(body);
  return in;
}

PersonInput personInput(const http::JsonBody& body) {
  PersonInput in;
  in.organizationId = optionalId(body, "organizationId");
  in.primaryDepartmentId = optionalId(body, "primaryDepartmentId");
  in.managerPersonId = optionalId(body, "managerPersonId");
  in.employeeNo = optionalText(body, "employeeNo");
  in.name = trimmed(body.text("name"));
  in.email = optionalText(body, "email");
  in.mobile = optionalText(body, "mobile");
  in.employmentStatus = optionalText(body, "employmentStatus");
  if (auto raw = body.raw("metadata"); raw && trimmed(*raw) != "null") in.metadata = trimmed(*raw);
  in.source = sourceOf(body);
  return in;
}

std::optional<std::int64_t> queryId(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  return value ? parseId(trimmed(*value)) : std::nullopt;
}

http::JsonBody bodyOf(const http::RequestContext& ctx) {
  return http::JsonBody::parse(ctx.request.body);
}

}  // namespace

namespace routes {

http::HttpResponse getSnapshot(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return directorySnapshotJson(db); }));
}

http::HttpResponse listCompanies(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return companyListJson(db); }));
}
http::HttpResponse createCompany(const http::RequestContext& ctx) {
  return http::render(directory::createCompany(companyInput(bodyOf(ctx))));
}
http::HttpResponse updateCompany(const http::RequestContext& ctx) {
  return http::render(directory::updateCompany(ctx.id(), companyInput(bodyOf(ctx))));
}
http::HttpResponse deleteCompany(const http::RequestContext& ctx) {
  return http::render(directory::deleteCompany(ctx.id()));
}
http::HttpResponse companyLogs(const http::RequestContext& ctx) {
  return http::render(directory::companyLogs(ctx.id()));
}

http::HttpResponse listDepartments(const http::RequestContext& ctx) {
  const auto organizationId = queryId(ctx.request, "organizationId");
  return http::okJson(
      storage::withDb([&](storage::Db& db) { return departmentListJson(db, organizationId); }));
}
http::HttpResponse createDepartment(const http::RequestContext& ctx) {
  return http::render(directory::createDepartment(departmentInput(bodyOf(ctx))));
}
http::HttpResponse updateDepartment(const http::RequestContext& ctx) {
  return http::render(directory::updateDepartment(ctx.id(), departmentInput(bodyOf(ctx))));
}
http::HttpResponse deleteDepartment(const http::RequestContext& ctx) {
  return http::render(directory::deleteDepartment(ctx.id()));
}
http::HttpResponse departmentLogs(const http::RequestContext& ctx) {
  return http::render(directory::departmentLogs(ctx.id()));
}

http::HttpResponse listPeople(const http::RequestContext& ctx) {
  PeopleFilter filter;
  filter.organizationId = queryId(ctx.request, "organizationId");
  filter.departmentId = queryId(ctx.request, "departmentId");
  return http::okJson(storage::withDb([&](storage::Db& db) { return personListJson(db, filter); }));
}
http::HttpResponse createPerson(const http::RequestContext& ctx) {
  return http::render(directory::createPerson(personInput(bodyOf(ctx))));
}
http::HttpResponse updatePerson(const http::RequestContext& ctx) {
  return http::render(directory::updatePerson(ctx.id(), personInput(bodyOf(ctx))));
}
http::HttpResponse deletePerson(const http::RequestContext& ctx) {
  return http::render(directory::deletePerson(ctx.id()));
}
http::HttpResponse personLogs(const http::RequestContext& ctx) {
  return http::render(directory::personLogs(ctx.id()));
}

}  // namespace routes
}  // namespace directory
