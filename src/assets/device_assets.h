// The assets collector ingestion keeps: the asset of each reporting device and the monitor asset of each
// display a host reports. Ingestion decides what a report means; these functions are the only reads and
// writes of the `assets` table on its behalf. Every function takes the `Db` of a held guard and runs inside
// the caller's transaction: any thread that holds the lock. A write the database refuses comes back as a 400
// status with the database's message (the step's own text when it gave none); rolling back is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "core/status.h"
#include "storage/database.h"

namespace assets {

// Numbers handed out by earlier releases ("ZazidArore" and four digits); a report renumbers them.
bool isLegacyAssetNo(std::string_view assetNo);

// The stored asset of a device, as far as a report keeps or replaces it.
struct DeviceAsset {
  std::int64_t id = 0;
  std::optional<std::string> assetNo;
  std::optional<std::string> computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  Holder holder;
  std::string status = "active";
  std::int64_t collectionCount = 0;
};

// nullopt when no asset has the id.
core::Result<std::optional<DeviceAsset>> findDeviceAsset(storage::Db& db, std::int64_t id);

// What one report says about its device.
struct DeviceReport {
  std::optional<std::string> computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  Holder holder;  // the holder the asset has after the report
  std::string collectedAt;
};

// Creates the device's asset when `stored` is empty, else updates it: reported identity fields replace the
// stored ones and absent ones keep them, the holder is replaced, the collection is counted and the status
// kept. A missing or legacy number gets the next number of the sequence. Returns the asset id.
core::Result<std::int64_t> recordDeviceReport(storage::Db& db, const std::optional<DeviceAsset>& stored,
                                              const DeviceReport& report);

// One display as a host reports it.
struct MonitorReport {
  std::string displayKey;
  std::optional<std::string> brand;
  std::optional<std::string> model;
  std::optional<std::string> serialNumber;
  std::int64_t hostAssetId = 0;
  Holder holder;  // the host's: a monitor is held by whoever holds its host
  std::string seenAt;
};

// Creates the monitor asset of the display key, or updates the newest one with that key (its name, status
// and number stay unless the number is a legacy one), linked to the reporting host.
core::Status recordMonitor(storage::Db& db, const MonitorReport& monitor);

// Monitors linked to the host whose display key is not among `reportedKeys` lose the link; the assets stay.
core::Status releaseUnreportedMonitors(storage::Db& db, std::int64_t hostAssetId,
                                       const std::vector<std::string>& reportedKeys);

// Start-up repair of display rows with an id above `afterDisplayRowId` (older rows are known complete):
// the displays whose key has no monitor asset, each as its host reported it (one per display row, oldest
// first; hosts that no longer exist are left out).
core::Result<std::vector<MonitorReport>> displaysWithoutMonitor(storage::Db& db,
                                                                std::int64_t afterDisplayRowId);
// Monitors without a host whose display such a row still reports get that host back.
core::Status relinkMonitors(storage::Db& db, std::int64_t afterDisplayRowId);

}  // namespace assets
