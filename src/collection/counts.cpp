/*
 * Counts stored snapshots, and collector log rows whose status is 'error' or 'failed', one COUNT
 * query each.
 */
#include "collection/counts.h"

namespace collection {
CollectionCounts countCollection(storage::Db& db) {
  CollectionCounts counts;
  counts.snapshots = storage::countRows(db, "SELECT COUNT(*) FROM collection_snapshots");
  counts.collectorErrors =
      storage::countRows(db, "SELECT COUNT(*) FROM collector_logs WHERE status IN ('error','failed')");
  return counts;
}

}  // namespace collection
