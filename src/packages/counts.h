// What the status reply counts of the runtime packages: packages, the active ones, and sync log entries that
// did not succeed. Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace packages {

struct PackageCounts {
  std::int64_t packages = 0;
  std::int64_t activePackages = 0;
  std::int64_t syncFailures = 0;
};

// A count that cannot be read stays 0.
PackageCounts countPackages(storage::Db& db);

}  // namespace packages
