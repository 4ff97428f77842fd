/*
 * Counts collected non-monitor assets per operating system for the dashboard, using one grouped
 * query over assets and their hardware projections.
 */
#include "collected/figures.h"

#include <string>

#include "collected/asset_views.h"

namespace collected {

std::vector<storage::GroupCount> devicesByOperatingSystem(storage::Db& db) {
  std::string sql =
      "SELECT NULLIF(TRIM(hp.operating_system), '') AS os, COUNT(*) AS n FROM assets a "
      "LEFT JOIN hardware_projections hp ON hp.asset_id = a.id WHERE a.collection_count > 0 "
      "AND a.linked_host_asset_id IS NULL AND COALESCE(a.category_name, '') <> '";
  // The category name is spliced into the SQL text, so it must contain no single quote.
  sql += kMonitorCategory;
  sql += "' GROUP BY os ORDER BY n DESC, os ASC";
  return storage::groupCounts(db, sql);
}

}  // namespace collected
