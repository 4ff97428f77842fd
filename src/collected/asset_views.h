// What collection knows about assets, rendered as the JSON members the asset replies place: field dictionary,
// hardware projection, device endpoints, snapshots, change history, components, displays, result rows and the
// abnormal flags. Also the two writers hand-entered assets use, and the monitor category every reader and
// writer of monitor assets shares. Readers and writers take the `Db` of a held guard (the writers run inside
// the asset's own transaction); any thread that holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace collected {

// The category of the monitor assets ingestion creates for the displays a host reports; readers tell
// monitors from computers by it.
inline constexpr std::string_view kMonitorCategory = "显示器";

// JSON texts, each ready to be inserted as a member value.
struct AssetCollectedMembers {
  std::string abnormalFlags = "[]";
  std::string fieldDictionary = "[]";
  std::string hardwareProjection = "null";
  std::string deviceEndpoints = "[]";
  std::string latestSnapshot = "null";
  std::string snapshots = "[]";             // detail form only
  std::string configurationChanges = "[]";  // detail form only
  std::string hardwareComponents = "[]";
  std::string displayAssets = "[]";
  std::string resultRows = "[]";
  // The manual person name of the latest snapshot (the assignment's "manualPersonName").
  std::optional<std::string> manualPersonName;
};

// The members of every given asset, read with a bounded number of queries whatever the number of assets.
// `detail` adds the snapshot list and the change history. Assets without collected data get the defaults.
std::map<std::int64_t, AssetCollectedMembers> loadCollectedMembers(storage::Db& db,
                                                                   const std::vector<std::int64_t>& assetIds,
                                                                   bool detail);

// Only the abnormal flags and the latest snapshot's manual person name of every given asset (the other
// members keep their defaults): for lists that show no collected data. Two queries whatever the number of
// assets.
std::map<std::int64_t, AssetCollectedMembers> loadAbnormalMembers(storage::Db& db,
                                                                  const std::vector<std::int64_t>& assetIds);

// The labels of a snapshot: "planned-collected" when it belongs to a batch, else "unplanned-collected";
// "release-token", "batch-assignment" or "direct-device" by what bound the upload.
std::string_view planStatusOf(std::optional<std::int64_t> batchId);
std::string_view collectionSourceOf(std::optional<std::int64_t> releaseTokenId,
                                    std::optional<std::int64_t> batchId);

struct HardwareProjectionInput {
  std::string operatingSystem{};
  std::string cpu{};
  std::string memory{};
  std::string disk{};
  std::string network{};
  std::string rawSummary{};
};
// Replaces the asset's projection. False with the database's message on failure.
bool replaceHardwareProjection(storage::Db& db, std::int64_t assetId, const HardwareProjectionInput& input,
                               std::string& error);

struct ResultRowInput {
  std::optional<std::string> fieldKey{};
  std::string fieldGroup{};
  std::string fieldName{};
  std::optional<std::string> fieldValue{};
  std::optional<std::string> source{};
  std::optional<std::string> fieldSource{};
  std::optional<std::string> fieldStatus{};
  std::optional<std::string> failureReasonCode{};
  std::optional<std::string> kernelVersion{};
  std::optional<std::string> collectedAt{};
};
// Replaces the asset's result rows (and upserts their dictionary entries). False with the message on failure.
bool replaceResultRows(storage::Db& db, std::int64_t assetId, const std::vector<ResultRowInput>& rows,
                       std::string& error);

}  // namespace collected
