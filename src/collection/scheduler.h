// Device groups and collection scheduler tasks: named sets of known device endpoints, the tasks issued for
// their members, task heartbeats and retries, and the closing of a device's open task when its next report
// arrives. The writers and `completeSchedulerTask` take the database lock themselves (call them without
// holding it); the JSON readers run under the caller's lock. Any request worker thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "storage/database.h"

namespace collection {

// The endpoint ids of a request list: positive integers in first-seen order without duplicates; entries of
// any other kind are ignored. A value that is not an array gives none.
std::vector<std::int64_t> endpointIdList(const nlohmann::json& value);

// ---- readers (the caller holds the lock) ----

// Every endpoint, most recently seen first.
std::string deviceEndpointListJson(storage::Db& db);
// Every group, newest first, each with its members.
std::string deviceGroupListJson(storage::Db& db);
std::optional<std::string> deviceGroupJson(storage::Db& db, std::int64_t groupId);
// Tasks by next run time, newest first; each filter applies when given.
std::string schedulerTaskListJson(storage::Db& db, std::optional<std::int64_t> groupId,
                                  const std::optional<std::string>& status);
std::optional<std::string> schedulerTaskJson(storage::Db& db, std::int64_t taskId);
// The task's newest 50 heartbeats, newest first; none when the task does not exist.
std::optional<std::string> schedulerHeartbeatListJson(storage::Db& db, std::int64_t taskId);

// ---- writers (each takes the lock; the reply JSON is read back under the same lock) ----

struct StoredGroup {
  std::int64_t id = 0;
  std::string name;
  std::int64_t memberCount = 0;
  std::string json;
};

// Inserts an active group with those of `endpointIds` that name an existing endpoint. Refuses an empty name,
// and a list that keeps no existing endpoint, with 400; a failed write with 409.
core::Result<StoredGroup> createDeviceGroup(const std::string& name,
                                            const std::optional<std::string>& description,
                                            const std::vector<std::int64_t>& endpointIds);

// What an update gives; an absent member keeps the stored value.
struct DeviceGroupChange {
  std::optional<std::string> name;  // trimmed, not empty
  std::optional<std::string> description;
  std::optional<std::string> status;  // trimmed, not empty
  // Replaces every member (existing endpoints only) when given.
  std::optional<std::vector<std::int64_t>> deviceEndpointIds;
};
core::Result<StoredGroup> updateDeviceGroup(std::int64_t groupId, const DeviceGroupChange& change);

// Sets the group "inactive"; members and tasks stay.
core::Result<StoredGroup> deactivateDeviceGroup(std::int64_t groupId);

struct TaskIssue {
  std::string nextRunAt;  // not empty
  std::optional<std::string> note;
  std::int64_t priority = 0;
  std::int64_t maxRetries = 3;
};
struct IssuedTasks {
  std::int64_t groupId = 0;
  std::string groupName;
  std::int64_t count = 0;
  std::string json;  // the created tasks
};
// One queued task per member of an active group whose endpoint exists.
core::Result<IssuedTasks> issueSchedulerTasks(std::int64_t groupId, const TaskIssue& issue);

struct StoredTask {
  std::int64_t id = 0;
  std::optional<std::string> deviceKey;
  std::string json;
};
// Sets the task's status and heartbeat time and appends the heartbeat row.
core::Result<StoredTask> recordSchedulerHeartbeat(std::int64_t taskId, const std::string& status,
                                                  const std::optional<std::string>& message);
// Re-queues the task ("retrying") unless its retries are used up (409).
core::Result<StoredTask> retrySchedulerTask(std::int64_t taskId, const std::string& nextRunAt);

// Closes the newest open task ("queued", "retrying", "running", "offline-pending") of the device: sets the
// status, batch id, error, last collected time and heartbeat time and writes a heartbeat row with the new
// status, in one transaction. Takes the database lock itself (call without holding it); never throws; true
// when a task was closed, false when none was open or the write failed. An empty `collectedAt` or error is
// stored as NULL.
bool completeSchedulerTask(const std::string& deviceKey, const std::string& status,
                           std::optional<std::int64_t> offlineImportBatchId,
                           const std::optional<std::string>& lastError, const std::string& collectedAt);
// The same inside the caller's transaction (the caller holds the lock); a failed close leaves nothing of
// itself behind and does not disturb the transaction.
bool completeSchedulerTask(storage::Db& db, const std::string& deviceKey, const std::string& status,
                           std::optional<std::int64_t> offlineImportBatchId,
                           const std::optional<std::string>& lastError, const std::string& collectedAt);

}  // namespace collection
