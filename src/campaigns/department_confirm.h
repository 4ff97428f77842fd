// The public department confirmation: a person who manages departments finds himself by name, opens the
// workspace of his departments and records, per employee, whether the employee has a device. No
// administrator session; request worker threads, each taking the database lock itself (the workspace
// builder runs under the caller's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "campaigns/public_search.h"
#include "core/status.h"
#include "http/context.h"
#include "storage/database.h"

namespace campaigns {

// "有设备", "无设备" or "".
std::string deviceStateLabel(std::string_view state);

// The workspace of a valid confirmation selection: scope, people with their latest confirmation, counts and
// the newest confirmations. Nullopt when the company or the person is gone or inactive, or no scope is left.
// The caller holds the lock.
std::optional<std::string> buildDepartmentConfirmWorkspace(storage::Db& db, const SelectionClaims& claims);

// Records one confirmation after checking flow, state, note, people and scope; success when stored, else the
// refusal (400). Takes the lock; call without it.
core::Status confirmDepartmentPerson(const SelectionClaims& claims, std::int64_t personId,
                                     const std::string& deviceState, const std::string& note);

// POST "/api/public/department-confirm/" + "search-person", "workspace", "confirm", "batch-confirm".
http::HttpResponse searchConfirmPerson(const http::RequestContext& ctx);
http::HttpResponse postConfirmWorkspace(const http::RequestContext& ctx);
http::HttpResponse postConfirm(const http::RequestContext& ctx);
http::HttpResponse postBatchConfirm(const http::RequestContext& ctx);

}  // namespace campaigns
