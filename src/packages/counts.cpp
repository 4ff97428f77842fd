/*
 * Runs three separate COUNT queries on the caller's connection; since SQL's != skips NULL, sync
 * logs whose status is NULL are not counted as failures.
 */
#include "packages/counts.h"

namespace packages {

PackageCounts countPackages(storage::Db& db) {
  PackageCounts counts;
  counts.packages = storage::countRows(db, "SELECT COUNT(*) FROM runtime_packages");
  counts.activePackages =
      storage::countRows(db, "SELECT COUNT(*) FROM runtime_packages WHERE status = 'active'");
  counts.syncFailures =
      storage::countRows(db, "SELECT COUNT(*) FROM runtime_sync_logs WHERE status != 'success'");
  return counts;
}

}  // namespace packages
