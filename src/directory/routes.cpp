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

http::HttpResponse render(Outcome outcome) {
  if (outcome.status == 201) return http::createdJson(std::move(outcome.dataJson));
  if (outcome.ok()) return http::okJson(std::move(outcome.dataJson), outcome.status);
  return http::failJson(outcome.status, outcome.message);
}

// One collection of the directory: its list and create on the collection path, update and delete on
// "/{id}", and the log on "/{id}/logs".
struct Family {
  std::string_view base;
  const char* notFound;
  std::string (*list)(const http::HttpRequest& request);
  Outcome (*create)(const http::JsonBody& body);
  Outcome (*update)(std::int64_t id, const http::JsonBody& body);
  Outcome (*remove)(std::int64_t id);
  Outcome (*logs)(std::int64_t id);
};

const Family kFamilies[] = {
    {
        "/api/org/companies",
        "公司不存在",
        [](const http::HttpRequest&) {
          return storage::withDb([](storage::Db& db) { return companyListJson(db); });
        },
        [](const http::JsonBody& body) { return createCompany(companyInput(body)); },
        [](std::int64_t id, const http::JsonBody& body) { return updateCompany(id, companyInput(body)); },
        deleteCompany,
        companyLogs,
    },
    {
        "/api/org/departments",
        "部门不存在",
        [](const http::HttpRequest& request) {
          const auto organizationId = queryId(request, "organizationId");
          return storage::withDb([&](storage::Db& db) { return departmentListJson(db, organizationId); });
        },
        [](const http::JsonBody& body) { return createDepartment(departmentInput(body)); },
        [](std::int64_t id, const http::JsonBody& body) {
          return updateDepartment(id, departmentInput(body));
        },
        deleteDepartment,
        departmentLogs,
    },
    {
        "/api/org/people",
        "员工不存在",
        [](const http::HttpRequest& request) {
          PeopleFilter filter;
          filter.organizationId = queryId(request, "organizationId");
          filter.departmentId = queryId(request, "departmentId");
          return storage::withDb([&](storage::Db& db) { return personListJson(db, filter); });
        },
        [](const http::JsonBody& body) { return createPerson(personInput(body)); },
        [](std::int64_t id, const http::JsonBody& body) { return updatePerson(id, personInput(body)); },
        deletePerson,
        personLogs,
    },
};

std::optional<http::HttpResponse> handleFamily(const Family& family, const http::HttpRequest& request) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  if (path == family.base) {
    if (method == "GET") return http::okJson(family.list(request));
    if (method == "POST") return render(family.create(http::JsonBody::parse(request.body)));
    return std::nullopt;
  }
  std::string_view rest = path.substr(family.base.size() + 1);
  constexpr std::string_view kLogs = "/logs";
  const bool logs = rest.size() >= kLogs.size() && rest.substr(rest.size() - kLogs.size()) == kLogs;
  if (logs) rest.remove_suffix(kLogs.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  if (logs ? method != "GET" : method != "PUT" && method != "DELETE") return std::nullopt;

  // An id segment that is not a decimal number names no row.
  const auto id = parseId(rest);
  if (!id) return http::failJson(404, family.notFound);
  if (logs) return render(family.logs(*id));
  if (method == "DELETE") return render(family.remove(*id));
  return render(family.update(*id, http::JsonBody::parse(request.body)));
}

}  // namespace

std::optional<http::HttpResponse> handleRoutes(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  const std::string& path = request.path;
  if (path == "/api/org/snapshot" || path == "/api/public/organization" ||
      path == "/api/collector/public-bootstrap") {
    if (request.method != "GET") return std::nullopt;
    return http::okJson(storage::withDb([](storage::Db& db) { return directorySnapshotJson(db); }));
  }
  for (const Family& family : kFamilies) {
    if (path == family.base ||
        (path.size() > family.base.size() + 1 && path.compare(0, family.base.size(), family.base) == 0 &&
         path[family.base.size()] == '/')) {
      return handleFamily(family, request);
    }
  }
  return std::nullopt;
}

}  // namespace directory
