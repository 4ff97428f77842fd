// Collected data's figures for the dashboard: collected computers by operating system. The caller holds the
// lock.
#pragma once

#include <vector>

#include "storage/database.h"
#include "storage/group_counts.h"

namespace collected {

// Computers are assets collected at least once that are not monitors (no host link, not in the monitor
// category); the operating system is that of their hardware projection, null when none is known. Largest
// group first, then by name.
std::vector<storage::GroupCount> devicesByOperatingSystem(storage::Db& db);

}  // namespace collected
