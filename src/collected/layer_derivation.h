// Snapshot layers that storage compaction removed are shown re-derived from the snapshot's raw payload. The
// normaliser lives above this folder, so `app/` connects it here once at start-up, before any request; a
// deriver nobody connected derives nothing and the views show the empty layers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/database.h"

namespace collected {

// What a snapshot row keeps of its upload: enough to rebuild the layers ingestion wrote.
struct StoredSnapshot {
  std::int64_t id = 0;
  std::string rawPayload;
  std::optional<std::string> collectorVersion;
  std::optional<std::string> runtimeVersion;
  std::optional<std::string> rulesVersion;
  std::string capabilitiesJson;
  std::optional<std::string> failureReasonCode;
  std::string collectedAt;
  std::optional<std::int64_t> batchId;
  std::optional<std::int64_t> releaseTokenId;
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::optional<std::int64_t> personId;
  std::optional<std::string> manualPersonName;
};

struct DerivedLayers {
  std::string normalized;
  std::string display;
};

// Runs under the caller's lock; may read the directory for names.
using LayerDeriver = std::function<std::optional<DerivedLayers>(storage::Db&, const StoredSnapshot&)>;

void setLayerDeriver(LayerDeriver deriver);
// The connected deriver's layers, or none.
std::optional<DerivedLayers> deriveLayers(storage::Db& db, const StoredSnapshot& snapshot);

}  // namespace collected
