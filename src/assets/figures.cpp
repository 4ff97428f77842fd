/*
 * Grouped counts of the assets table, each list ordered by count descending with ties broken by
 * name ascending.
 */
#include "assets/figures.h"

namespace assets {

// A NULL status forms one group of its own.
std::vector<storage::GroupCount> assetsByStatus(storage::Db& db) {
  return storage::groupCounts(
      db, "SELECT status, COUNT(*) AS n FROM assets GROUP BY status ORDER BY n DESC, status ASC");
}

// NULL and whitespace-only names share one NULL group.
std::vector<storage::GroupCount> assetsByCategory(storage::Db& db) {
  // A blank category is no category.
  return storage::groupCounts(db,
                              "SELECT NULLIF(TRIM(category_name), '') AS category, COUNT(*) AS n FROM assets "
                              "GROUP BY category ORDER BY n DESC, category ASC");
}

}  // namespace assets
