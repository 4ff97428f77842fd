// Collection batches: one campaign per company that freezes, at creation, the active people in scope as plan
// items. The directory calls the sync after its edits; release tokens use the scope expansion. Functions that
// take a `Db` expect the caller to hold the database lock; the pure helpers run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "directory/records.h"
#include "directory/rules.h"
#include "http/context.h"
#include "storage/database.h"

namespace campaigns {

// Lenient reader of a stored JSON id list: order of first occurrence, no duplicates, pieces that are not
// integers skipped.
std::vector<std::int64_t> ParseDepartmentIdList(std::string_view text);
std::string renderDepartmentIdList(const std::vector<std::int64_t>& ids);

// "BATCH-" + local date "YYYYMMDD" + "-" + (number of batches + 1, at least three digits).
std::string GenerateBatchCode(storage::Db& db);

// The selected departments plus all their descendants among `departments` (one company's).
std::set<std::int64_t> ExpandDepartmentScopeIds(const std::vector<directory::DepartmentRecord>& departments,
                                                const std::vector<std::int64_t>& selected);

// Brings the company's batches in line with the directory: selections keep only active departments, and every
// batch of a company that is not active becomes "inactive". Returns how many batches changed. The caller
// holds the lock.
int SyncCollectionBatchesForOrganization(storage::Db& db, std::int64_t organizationId);

// Plan items, batches and release tokens that name the directory entry (its delete guard). The caller holds
// the lock.
std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id);

// GET and POST /api/collection/batches
http::HttpResponse listBatches(const http::RequestContext& ctx);
http::HttpResponse postBatch(const http::RequestContext& ctx);

}  // namespace campaigns
