/*
 * Builds the dashboard summary JSON inside a single withDb call, asking each feature module for
 * its figures on the same connection. writeGroups turns group/count pairs into objects whose group
 * key is chosen per array. Upload days and active batches are written inline because they carry
 * several counts each.
 */
#include "ops/dashboard.h"

#include <string>
#include <vector>

#include "assets/figures.h"
#include "campaigns/batches.h"
#include "collected/figures.h"
#include "collection/figures.h"
#include "core/json.h"
#include "http/envelope.h"
#include "platform/time.h"
#include "storage/group_counts.h"

namespace ops {
namespace {

// The number of days passed, with the current time, to uploadsPerDay.
constexpr int kUploadDays = 30;

void writeGroups(core::JsonWriter& w, const char* key, const char* groupKey,
                 const std::vector<storage::GroupCount>& groups) {
  w.key(key).beginArray();
  // A group "X" with count 3 under key "status" is written as {"status":"X","count":3}.
  for (const auto& g : groups) w.beginObject().field(groupKey, g.group).field("count", g.count).endObject();
  w.endArray();
}

}  // namespace

http::HttpResponse getDashboardSummary(const http::RequestContext&) {
  // The current time is read once, before the lock is taken.
  const std::time_t now = platform::nowSeconds();
  std::string data = storage::withDb([&](storage::Db& db) {
    core::JsonWriter w;
    w.beginObject();
    writeGroups(w, "assetsByStatus", "status", assets::assetsByStatus(db));
    writeGroups(w, "assetsByCategory", "categoryName", assets::assetsByCategory(db));
    writeGroups(w, "devicesByOperatingSystem", "operatingSystem", collected::devicesByOperatingSystem(db));
    w.key("uploadsPerDay").beginArray();
    for (const auto& day : collection::uploadsPerDay(db, now, kUploadDays)) {
      // "count" holds the accepted uploads; failed uploads go in their own field.
      w.beginObject().field("day", day.day).field("count", day.accepted).field("failedCount", day.failed);
      w.endObject();
    }
    w.endArray();
    w.key("activeBatches").beginArray();
    for (const auto& batch : campaigns::activeBatchProgress(db)) {
      w.beginObject();
      w.field("id", batch.id);
      w.field("batchName", batch.batchName);
      w.field("batchCode", batch.batchCode);
      w.field("organizationName", batch.organizationName);
      w.field("plannedCount", batch.counts.planned);
      w.field("collectedCount", batch.counts.collected);
      w.field("pendingCount", batch.counts.pending);
      w.field("abnormalCount", batch.counts.abnormal);
      w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
  });
  // The JSON is finished inside the lock, and the response is built after the lock is released.
  return http::okJson(data);
}

}  // namespace ops
