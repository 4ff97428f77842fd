// Collection batches: one campaign per company that freezes, at creation, the active people in scope as plan
// items. The directory calls the sync after its edits; release tokens use the scope expansion. Functions that
// take a `Db` expect the caller to hold the database lock; the pure helpers run on any thread.
#pragma once

#include <cstdint>
#include <map>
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

// ---- progress of the planned people ----
// A planned person counts as collected with one or more snapshots of the batch, and as abnormal with two or
// more snapshots or two or more devices: the computers behind the batch's snapshots together with the
// collected computers the person holds (collection count above 0, no host link, not a monitor), so one
// submission from a person who also holds another computer counts two devices. One rule, written once, for
// the batch list, the batch export and the dashboard. The caller holds the lock.

struct PlannedProgress {
  std::optional<std::int64_t> personId;
  std::optional<std::string> employeeNo;
  std::optional<std::string> name;
  std::optional<std::string> companyName;
  std::optional<std::string> departmentName;
  std::int64_t submissions = 0;
  std::int64_t devices = 0;
  std::optional<std::string> lastCollectedAt;
  std::optional<std::string> assetNo;       // of the latest snapshot's asset
  std::optional<std::string> computerName;  // of the latest snapshot's asset
  bool collected = false;
  bool abnormal = false;
};
// Every plan item of the batch, in the order the batch froze them.
std::vector<PlannedProgress> planProgress(storage::Db& db, std::int64_t batchId);

struct BatchProgressCounts {
  std::int64_t planned = 0;
  std::int64_t collected = 0;
  std::int64_t pending = 0;  // planned and not collected
  std::int64_t abnormal = 0;
};
// The counts of every batch with plan items (only of `batchId` when given), from one grouped query.
std::map<std::int64_t, BatchProgressCounts> batchProgressCounts(storage::Db& db,
                                                                std::optional<std::int64_t> batchId);

struct BatchProgress {
  std::int64_t id = 0;
  std::string batchName;
  std::string batchCode;
  std::string organizationName;
  BatchProgressCounts counts;
};
// The active batches, newest first, with their counts.
std::vector<BatchProgress> activeBatchProgress(storage::Db& db);

// GET and POST /api/collection/batches
http::HttpResponse listBatches(const http::RequestContext& ctx);
http::HttpResponse postBatch(const http::RequestContext& ctx);

}  // namespace campaigns
