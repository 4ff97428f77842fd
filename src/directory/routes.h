// The organisation directory's routes: companies, departments and people under "/api/org/" (list, create,
// update and delete of "/{id}", the log of "/{id}/logs"), and the directory snapshot served at
// "/api/org/snapshot", "/api/public/organization" and "/api/collector/public-bootstrap" (all three behind the
// administrator session). Request worker threads; each takes the database lock itself.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace directory::routes {

http::HttpResponse getSnapshot(const http::RequestContext& ctx);

http::HttpResponse listCompanies(const http::RequestContext& ctx);
http::HttpResponse createCompany(const http::RequestContext& ctx);
http::HttpResponse updateCompany(const http::RequestContext& ctx);
http::HttpResponse deleteCompany(const http::RequestContext& ctx);
http::HttpResponse companyLogs(const http::RequestContext& ctx);

http::HttpResponse listDepartments(const http::RequestContext& ctx);
http::HttpResponse createDepartment(const http::RequestContext& ctx);
http::HttpResponse updateDepartment(const http::RequestContext& ctx);
http::HttpResponse deleteDepartment(const http::RequestContext& ctx);
http::HttpResponse departmentLogs(const http::RequestContext& ctx);

http::HttpResponse listPeople(const http::RequestContext& ctx);
http::HttpResponse createPerson(const http::RequestContext& ctx);
http::HttpResponse updatePerson(const http::RequestContext& ctx);
http::HttpResponse deletePerson(const http::RequestContext& ctx);
http::HttpResponse personLogs(const http::RequestContext& ctx);

}  // namespace directory::routes
