// The register's figures for the dashboard: assets by status and by category. The caller holds the lock.
#pragma once

#include <vector>

#include "storage/database.h"
#include "storage/group_counts.h"

namespace assets {

// Largest group first, then by name; assets without a category form one group with a null name.
std::vector<storage::GroupCount> assetsByStatus(storage::Db& db);
std::vector<storage::GroupCount> assetsByCategory(storage::Db& db);

}  // namespace assets
