/*
 * Turns HTTP requests on the directory routes into calls on the company, department and person
 * operations and renders their results. Each body is parsed as JSON and mapped to an input struct
 * by the helpers below, and the request is refused when an id member cannot be read. Write routes
 * then call the directory operations, which take the database lock themselves. List and snapshot
 * routes run their JSON builders inside storage::withDb. Query parameters supply the list filters
 * and the people paging, and the matching total goes back in a response header.
 */
#include "directory/routes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "directory/companies.h"
#include "directory/departments.h"
#include "directory/people.h"
#include "directory/snapshot.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/text.h"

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

OperationSource sourceOf(const http::JsonBody& body) {
  // Whatever body.text yields for a missing member is passed on, so a body without
  // "operationSource" is recorded as manual.
  return normalizeOperationSource(body.text("operationSource"));
}

core::Result<CompanyInput> companyInput(const http::JsonBody& body) {
  // Ids are read before anything else, so a body whose "parentOrganizationId" cannot be read never
  // yields a CompanyInput and the route refuses it with that status.
  const auto parentOrganizationId = body.id("parentOrganizationId");
  if (!parentOrganizationId) return parentOrganizationId.status();
  CompanyInput in;
  // Unlike the optional members, the name is only trimmed: a missing or blank name arrives as an
  // empty string, not as absent.
  in.name = trimmed(body.text("name"));
  in.code = optionalText(body, "code");
  in.status = optionalText(body, "status");
  in.description = optionalText(body, "description");
  in.parentOrganizationId = *parentOrganizationId;
  in.source = sourceOf(body);
  return in;
}

core::Result<DepartmentInput> departmentInput(const http::JsonBody& body) {
  // Ids are checked in this order, so when several are unreadable the status of the first failing
  // one is the one refused.
  const auto organizationId = body.id("organizationId");
  if (!organizationId) return organizationId.status();
  const auto parentDepartmentId = body.id("parentDepartmentId");
  if (!parentDepartmentId) return parentDepartmentId.status();
  DepartmentInput in;
  in.organizationId = *organizationId;
  in.parentDepartmentId = *parentDepartmentId;
  in.name = trimmed(body.text("name"));
  in.code = optionalText(body, "code");
  in.status = optionalText(body, "status");
  in.source = sourceOf(body);
  return in;
}

// Same shape as departmentInput, with three ids checked in turn before any member is copied.
core::Result<PersonInput> personInput(const http::JsonBody& body) {
  const auto organizationId = body.id("organizationId");
  if (!organizationId) return organizationId.status();
  const auto primaryDepartmentId = body.id("primaryDepartmentId");
  if (!primaryDepartmentId) return primaryDepartmentId.status();
  const auto managerPersonId = body.id("managerPersonId");
  if (!managerPersonId) return managerPersonId.status();
  PersonInput in;
  in.organizationId = *organizationId;
  in.primaryDepartmentId = *primaryDepartmentId;
  in.managerPersonId = *managerPersonId;
  in.employeeNo = optionalText(body, "employeeNo");
  in.name = trimmed(body.text("name"));
  in.email = optionalText(body, "email");
  in.mobile = optionalText(body, "mobile");
  in.employmentStatus = optionalText(body, "employmentStatus");
  // The raw JSON text of "metadata" is kept as given; a literal null, or no member at all, leaves
  // PersonInput's own default in place.
  if (auto raw = body.raw("metadata"); raw && trimmed(*raw) != "null") in.metadata = trimmed(*raw);
  in.source = sourceOf(body);
  return in;
}

// A missing parameter gives no filter; a present one is trimmed and its meaning is whatever
// parseId makes of it.
std::optional<std::int64_t> queryId(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  return value ? parseId(trimmed(*value)) : std::nullopt;
}

// The largest page listPeople hands out; larger requested limits are cut down to it.
constexpr std::int64_t kMaxPageLimit = 1000;

std::optional<std::int64_t> pageNumber(const http::HttpRequest& request, const char* name) {
  // A missing parameter is passed as empty text, so platform::pageNumber decides what absence
  // means.
  return platform::pageNumber(request.queryValue(name).value_or(""));
}

http::JsonBody bodyOf(const http::RequestContext& ctx) {
  return http::JsonBody::parse(ctx.request.body);
}

}  // namespace

namespace routes {

http::HttpResponse getSnapshot(const http::RequestContext&) {
  // The whole snapshot is built under one lock scope, so its lists and version text come from a
  // single consistent read.
  return http::okJson(storage::withDb([](storage::Db& db) { return directorySnapshotJson(db); }));
}

http::HttpResponse listCompanies(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return companyListJson(db); }));
}
http::HttpResponse createCompany(const http::RequestContext& ctx) {
  const auto input = companyInput(bodyOf(ctx));
  // An input whose id could not be read is refused here, before the operation (and its lock) is
  // reached.
  if (!input) return http::refuse(input.status());
  return http::render(directory::createCompany(*input));
}
http::HttpResponse updateCompany(const http::RequestContext& ctx) {
  const auto input = companyInput(bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  // The record id comes from the request context, not from the body, so a body id member cannot
  // redirect the update.
  return http::render(directory::updateCompany(ctx.id(), *input));
}
http::HttpResponse deleteCompany(const http::RequestContext& ctx) {
  return http::render(directory::deleteCompany(ctx.id()));
}
http::HttpResponse companyLogs(const http::RequestContext& ctx) {
  return http::render(directory::companyLogs(ctx.id()));
}

http::HttpResponse listDepartments(const http::RequestContext& ctx) {
  // Without a usable organizationId the list covers every company's departments.
  const auto organizationId = queryId(ctx.request, "organizationId");
  return http::okJson(
      storage::withDb([&](storage::Db& db) { return departmentListJson(db, organizationId); }));
}
http::HttpResponse createDepartment(const http::RequestContext& ctx) {
  const auto input = departmentInput(bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  return http::render(directory::createDepartment(*input));
}
http::HttpResponse updateDepartment(const http::RequestContext& ctx) {
  const auto input = departmentInput(bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  return http::render(directory::updateDepartment(ctx.id(), *input));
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
  // Paging is asked for: without a limit the whole list comes, as it always has; a page is at most 1000.
  PeoplePaging paging;
  paging.keyword = ctx.request.queryValue("keyword").value_or("");
  // For example, limit=5000 becomes a page of 1000, while a missing or unparsed limit leaves
  // paging.limit empty, so the whole list comes.
  if (const auto limit = pageNumber(ctx.request, "limit")) paging.limit = std::min(*limit, kMaxPageLimit);
  paging.offset = pageNumber(ctx.request, "offset").value_or(0);
  // Filled in by personPageJson inside the lock and read only after withDb has returned, to set
  // the header.
  std::int64_t total = 0;
  auto response = http::okJson(
      storage::withDb([&](storage::Db& db) { return personPageJson(db, filter, paging, total); }));
  // The count of all matching people, independent of limit and offset, so a client can work out
  // how many pages there are.
  response.extraHeaders.emplace_back("X-Total-Count", std::to_string(total));
  return response;
}
http::HttpResponse createPerson(const http::RequestContext& ctx) {
  const auto input = personInput(bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  return http::render(directory::createPerson(*input));
}
http::HttpResponse updatePerson(const http::RequestContext& ctx) {
  const auto input = personInput(bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  return http::render(directory::updatePerson(ctx.id(), *input));
}
http::HttpResponse deletePerson(const http::RequestContext& ctx) {
  return http::render(directory::deletePerson(ctx.id()));
}
http::HttpResponse personLogs(const http::RequestContext& ctx) {
  return http::render(directory::personLogs(ctx.id()));
}

}  // namespace routes
}  // namespace directory
