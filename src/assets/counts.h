// What the status reply counts of the asset register: assets by status, domain records and their events.
// Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace assets {

struct AssetCounts {
  std::int64_t assets = 0;
  std::int64_t activeAssets = 0;
  std::int64_t exceptionAssets = 0;
  std::int64_t domainRecords = 0;
  std::int64_t activeDomainRecords = 0;
  std::int64_t domainEvents = 0;
};

// A count that cannot be read stays 0.
AssetCounts countAssets(storage::Db& db);

}  // namespace assets
