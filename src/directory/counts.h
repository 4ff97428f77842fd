// What the status reply counts of the directory: companies, departments and people.
// Read-only; the caller holds the database lock (request worker threads).
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace directory {

struct DirectoryCounts {
  std::int64_t companies = 0;
  std::int64_t departments = 0;
  std::int64_t people = 0;
};

// A count that cannot be read stays 0.
DirectoryCounts countDirectory(storage::Db& db);

}  // namespace directory
