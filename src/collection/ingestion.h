// Collector report ingestion: one upload becomes, in one transaction, the device endpoint, the asset with its
// assignment, a snapshot with its three layers, the field rows, hardware projection and components, the
// configuration change against the previous snapshot, and the display assets, monitor assets and
// connections of the host. Matching is by device key only. A report the server cannot store is refused with
// a 400 status and the text the uploader is told; the caller then rolls back. Functions taking a `Db` run
// under the caller's lock (and transaction, for writers); `ingestCollectorReport` takes the lock itself.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collection/normalizer.h"
#include "core/status.h"
#include "directory/rules.h"
#include "storage/database.h"

namespace collection {

struct Binding {
  std::optional<std::int64_t> organizationId;
  std::optional<std::string> organizationName;
  std::optional<std::int64_t> departmentId;
  std::optional<std::string> departmentName;
  std::optional<std::int64_t> personId;
  std::optional<std::string> personName;
  std::optional<std::string> employeeNo;
  std::optional<std::string> manualPersonName;
  std::optional<std::int64_t> batchId;
  std::optional<std::int64_t> releaseTokenId;
  std::optional<std::int64_t> planItemId;
};

// Where the assignment of an upload comes from.
struct BindingSource {
  // Public uploads: the release token of the verified access token, and nothing the upload itself names.
  std::optional<std::string> releaseTokenOnly;
};

// Resolves the assignment the upload carries. Reads only; refused (400) with the binding texts
// ("发布令牌不存在", "绑定员工不存在", ...). The caller holds the lock.
core::Result<Binding> resolveBinding(storage::Db& db, const CollectorReportRecord& report,
                                     const BindingSource& source = {});

// An upload that moved an asset that had a holder to another one.
struct HolderMove {
  std::string assetName;
  std::string from;
  std::string to;
};

struct IngestResult {
  std::int64_t assetId = 0;
  std::int64_t snapshotId = 0;
  std::string deviceKey;
  std::optional<HolderMove> holderMove;
};

// Checks the minimum content, resolves the binding and writes everything, inside the caller's transaction.
// Refused (400) with the uploader's text or the database's message; the caller rolls back.
core::Result<IngestResult> ingestReport(storage::Db& db, const CollectorReportRecord& report,
                                        const BindingSource& source = {});

// Ties a device key to an existing asset before the device's first report, so that the report updates that
// asset instead of creating one (devices entered in the register ahead of collection). Inside the caller's
// transaction. Refused (409) when the key already has an endpoint.
core::Status registerDeviceEndpoint(storage::Db& db, const std::string& deviceKey, std::int64_t assetId);

// The whole ingestion of one upload body under the lock in its own transaction, rolled back when refused.
// The caller must not hold the lock.
core::Result<IngestResult> ingestCollectorReport(std::string_view body, const EnvelopeDefaults& defaults);

// Start-up: gives every stored result row its field key and every field key its dictionary entry, for rows
// added since the last check.
bool fillMissingFieldDictionary(storage::Db& db, std::string& error);

// Start-up: creates the monitor asset of every display row that has none and links unlinked monitors to the
// host that reports them, for display rows added since the last check.
bool fillMissingDisplayAssets(storage::Db& db, std::string& error);

// Snapshots bound to the directory entry (its delete guard). The caller holds the lock.
std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id);

}  // namespace collection
