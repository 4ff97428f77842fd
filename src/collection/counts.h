// What the status reply counts of collection: stored snapshots and collector log rows in trouble.
// Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace collection {

struct CollectionCounts {
  std::int64_t snapshots = 0;
  std::int64_t collectorErrors = 0;
};

// A count that cannot be read stays 0.
CollectionCounts countCollection(storage::Db& db);

}  // namespace collection
