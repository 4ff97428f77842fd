// What the status reply counts of the collection campaigns: batches, and the active ones.
// Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace campaigns {

struct CampaignCounts {
  std::int64_t batches = 0;
  std::int64_t activeBatches = 0;
};

// A count that cannot be read stays 0.
CampaignCounts countCampaigns(storage::Db& db);

}  // namespace campaigns
