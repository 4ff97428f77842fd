/*
 * Fills AssetCounts from six separate COUNT(*) queries over the asset, domain record and domain
 * event tables, run one after another on the caller's Db.
 */
#include "assets/counts.h"

namespace assets {
AssetCounts countAssets(storage::Db& db) {
  AssetCounts counts;
  counts.assets = storage::countRows(db, "SELECT COUNT(*) FROM assets");
  // Active and exception assets are counted separately, so assets with any other status appear
  // only in the total.
  counts.activeAssets = storage::countRows(db, "SELECT COUNT(*) FROM assets WHERE status = 'active'");
  counts.exceptionAssets = storage::countRows(db, "SELECT COUNT(*) FROM assets WHERE status = 'exception'");
  counts.domainRecords = storage::countRows(db, "SELECT COUNT(*) FROM asset_domain_records");
  counts.activeDomainRecords =
      storage::countRows(db, "SELECT COUNT(*) FROM asset_domain_records WHERE status = 'active'");
  counts.domainEvents = storage::countRows(db, "SELECT COUNT(*) FROM asset_domain_events");
  return counts;
}

}  // namespace assets
