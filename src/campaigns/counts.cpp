/*
 * Counts all collection batches, and those whose status is 'active', with one COUNT query each.
 */
#include "campaigns/counts.h"

namespace campaigns {
CampaignCounts countCampaigns(storage::Db& db) {
  CampaignCounts counts;
  counts.batches = storage::countRows(db, "SELECT COUNT(*) FROM collection_batches");
  counts.activeBatches =
      storage::countRows(db, "SELECT COUNT(*) FROM collection_batches WHERE status = 'active'");
  return counts;
}

}  // namespace campaigns
