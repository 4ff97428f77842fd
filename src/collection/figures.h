// Collection's figures for the dashboard: collector uploads per day, from the collector log. The caller holds
// the lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "storage/database.h"

namespace collection {

struct UploadDay {
  std::string day;  // "YYYY-MM-DD", UTC
  std::int64_t accepted = 0;
  std::int64_t failed = 0;
};

// Every UTC day of the `days` days that end with the day of `now`, oldest first, with the uploads the log
// recorded as stored ("success") and as refused ("failed"); days without uploads count 0.
std::vector<UploadDay> uploadsPerDay(storage::Db& db, std::time_t now, int days);

}  // namespace collection
