/*
 * Manages device groups, which are named sets of device endpoints, and the scheduler tasks issued
 * to their members, rendering both as JSON. Each public entry point takes its own database guard
 * and reads with prepared statements. Writes run in an immediate transaction, or through
 * checkedWrite for groups; afterwards the stored row is read back so callers get the saved JSON. A
 * task changes status through heartbeats and retries, each logged as a heartbeat row. Uploads
 * close it through completeSchedulerTask, which finds the newest open task for a device key either
 * in its own transaction or under a savepoint in the caller's transaction.
 */
#include "collection/scheduler.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/checked_write.h"
#include "core/json.h"

namespace collection {
namespace {

constexpr const char* kGroupNotFound = "设备分组不存在";
constexpr const char* kTaskNotFound = "调度任务不存在";
constexpr const char* kNoMembers = "请至少选择一个设备端点";

// ---- endpoints ----

void writeEndpoint(core::JsonWriter& w, const storage::Statement& q) {
  w.beginObject();
  w.field("id", q.int64(0));
  w.field("deviceKey", q.optionalText(1));
  w.field("hostname", q.optionalText(2));
  w.field("ipAddress", q.optionalText(3));
  w.field("assetId", q.optionalInt64(4));
  w.field("assetNo", q.optionalText(5));
  w.field("assetName", q.optionalText(6));
  w.field("lastSeenAt", q.optionalText(7));
  w.endObject();
}

// ---- groups ----

struct GroupRow {
  // Holds the columns of kGroupSelect in order; readGroup fills it positionally, so field and
  // column order must change together.
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
};

// Holds kMemberSelect's columns in order, filled positionally by readMember. Endpoint and asset
// fields are null when the joined rows are gone.
struct MemberRow {
  std::int64_t groupId = 0;
  std::int64_t deviceEndpointId = 0;
  std::optional<std::string> deviceKey;
  std::optional<std::int64_t> assetId;
  std::optional<std::string> assetNo;
  std::optional<std::string> assetName;
  std::optional<std::string> hostname;
  std::optional<std::string> ipAddress;
  std::optional<std::string> lastSeenAt;
};

// Callers append their own WHERE or ORDER BY to this statement.
constexpr const char* kGroupSelect =
    "SELECT id, name, description, status, created_at, updated_at FROM collection_device_groups";

// A member whose endpoint row is gone still shows, with its endpoint fields null.
constexpr const char* kMemberSelect =
    "SELECT m.group_id, m.device_endpoint_id, de.device_key, de.asset_id, a.asset_no, a.computer_name, "
    "de.hostname, de.ip_address, de.last_seen_at FROM collection_device_group_members m "
    "LEFT JOIN device_endpoints de ON de.id = m.device_endpoint_id LEFT JOIN assets a ON a.id = de.asset_id";

GroupRow readGroup(const storage::Statement& q) {
  return {q.int64(0), q.text(1), q.optionalText(2), q.text(3), q.text(4), q.text(5)};
}

MemberRow readMember(const storage::Statement& q) {
  return {q.int64(0),        q.int64(1),        q.optionalText(2), q.optionalInt64(3), q.optionalText(4),
          q.optionalText(5), q.optionalText(6), q.optionalText(7), q.optionalText(8)};
}

// Returns nothing when the query yields no row for the id.
std::optional<GroupRow> findGroup(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kGroupSelect) + " WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readGroup(q);
}

// memberCount is the size of the list passed in, so members whose endpoint no longer exists are
// counted too.
void writeGroup(core::JsonWriter& w, const GroupRow& group, const std::vector<MemberRow>& members) {
  w.beginObject();
  w.field("id", group.id);
  w.field("name", group.name);
  w.field("description", group.description);
  w.field("status", group.status);
  w.field("memberCount", static_cast<std::int64_t>(members.size()));
  w.key("members").beginArray();
  for (const auto& m : members) {
    w.beginObject();
    w.field("groupId", m.groupId);
    w.field("deviceEndpointId", m.deviceEndpointId);
    w.field("deviceKey", m.deviceKey);
    w.field("assetId", m.assetId);
    w.field("assetNo", m.assetNo);
    w.field("assetName", m.assetName);
    w.field("hostname", m.hostname);
    w.field("ipAddress", m.ipAddress);
    w.field("lastSeenAt", m.lastSeenAt);
    w.endObject();
  }
  w.endArray();
  w.field("createdAt", group.createdAt);
  w.field("updatedAt", group.updatedAt);
  w.endObject();
}

std::vector<MemberRow> groupMembers(storage::Db& db, std::int64_t groupId) {
  auto q = db.prepare(std::string(kMemberSelect) + " WHERE m.group_id = ? ORDER BY m.device_endpoint_id ASC");
  q.bind(1, groupId);
  std::vector<MemberRow> members;
  while (q.next()) members.push_back(readMember(q));
  return members;
}

// Inserts those of `ids` that name an existing endpoint; a repeated id is ignored. Returns how many became
// members, or nothing when a statement failed (the error receives the message).
std::optional<std::int64_t> insertMembers(storage::Db& tx, std::int64_t groupId,
                                          const std::vector<std::int64_t>& ids, std::string& error) {
  // The insert's SELECT yields no row for an unknown endpoint, and OR IGNORE skips an existing
  // pair; both add 0 to `inserted`. For example, ids {3, 9} where only 3 exists give 1.
  std::int64_t inserted = 0;
  for (std::int64_t endpointId : ids) {
    // An id that names no endpoint would make a member nobody can schedule or show.
    auto insert = tx.cached(
        "INSERT OR IGNORE INTO collection_device_group_members (group_id, device_endpoint_id, created_at, "
        "updated_at) SELECT ?, id, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM device_endpoints WHERE id = ?");
    insert.bind(1, groupId).bind(2, endpointId);
    if (!insert.run(&error)) return std::nullopt;
    inserted += tx.changes();
  }
  return inserted;
}

// When the group has disappeared, the result carries only the id, with the name, count and JSON
// left at their defaults.
StoredGroup storedGroup(storage::Db& db, std::int64_t groupId) {
  StoredGroup stored;
  stored.id = groupId;
  const auto group = findGroup(db, groupId);
  if (!group) return stored;
  const auto members = groupMembers(db, groupId);
  stored.name = group->name;
  stored.memberCount = static_cast<std::int64_t>(members.size());
  core::JsonWriter w;
  writeGroup(w, *group, members);
  stored.json = w.take();
  return stored;
}

// ---- tasks ----

// The asset shown is the task's own, else the endpoint's.
constexpr const char* kTaskSelect =
    "SELECT t.id, t.group_id, g.name, t.device_endpoint_id, t.device_key, t.asset_id, a.asset_no, "
    "de.hostname, t.status, t.priority, t.retry_count, t.max_retries, t.next_run_at, t.last_heartbeat_at, "
    "t.last_collected_at, t.offline_import_batch_id, t.last_error, t.note, t.created_at, t.updated_at "
    "FROM collection_scheduler_tasks t "
    "LEFT JOIN collection_device_groups g ON g.id = t.group_id "
    "LEFT JOIN device_endpoints de ON de.id = t.device_endpoint_id "
    "LEFT JOIN assets a ON a.id = COALESCE(t.asset_id, de.asset_id)";

// Columns follow kTaskSelect in order. deviceEndpointId is read as a plain integer, while group,
// key and asset may be null.
void writeTask(core::JsonWriter& w, const storage::Statement& q) {
  w.beginObject();
  w.field("id", q.int64(0));
  w.field("groupId", q.optionalInt64(1));
  w.field("groupName", q.optionalText(2));
  w.field("deviceEndpointId", q.int64(3));
  w.field("deviceKey", q.optionalText(4));
  w.field("assetId", q.optionalInt64(5));
  w.field("assetNo", q.optionalText(6));
  w.field("hostname", q.optionalText(7));
  w.field("status", q.text(8));
  w.field("priority", q.int64(9));
  w.field("retryCount", q.int64(10));
  w.field("maxRetries", q.int64(11));
  w.field("nextRunAt", q.optionalText(12));
  w.field("lastHeartbeatAt", q.optionalText(13));
  w.field("lastCollectedAt", q.optionalText(14));
  w.field("offlineImportBatchId", q.optionalInt64(15));
  w.field("lastError", q.optionalText(16));
  w.field("note", q.optionalText(17));
  w.field("createdAt", q.text(18));
  w.field("updatedAt", q.text(19));
  w.endObject();
}

// The fields of a task that the write paths need: its endpoint and key for the heartbeat log, and
// its retry counters for the limit check.
struct TaskRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> deviceEndpointId;
  std::optional<std::string> deviceKey;
  std::int64_t retryCount = 0;
  std::int64_t maxRetries = 0;
};

std::optional<TaskRow> findTask(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(
      "SELECT id, device_endpoint_id, device_key, retry_count, max_retries FROM collection_scheduler_tasks "
      "WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return TaskRow{q.int64(0), q.optionalInt64(1), q.optionalText(2), q.int64(3), q.int64(4)};
}

// Appends one row to the heartbeat log with the task's endpoint and key. A missing key or message
// is stored as NULL.
bool insertHeartbeat(storage::Db& tx, std::int64_t taskId, std::optional<std::int64_t> endpointId,
                     const std::optional<std::string>& deviceKey, const std::string& status,
                     const std::optional<std::string>& message, std::string& error) {
  auto insert = tx.cached(
      "INSERT INTO collection_scheduler_heartbeats (task_id, device_endpoint_id, device_key, status, "
      "message, "
      "created_at) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, taskId).bindOptional(2, endpointId);
  if (deviceKey) {
    insert.bind(3, *deviceKey);
  } else {
    insert.bindNull(3);
  }
  insert.bind(4, status).bindOptional(5, message);
  return insert.run(&error);
}

StoredTask storedTask(storage::Db& db, const TaskRow& task) {
  // The JSON is read after the write, so it shows the new status. It is "null" if the task row
  // cannot be read by then.
  return StoredTask{task.id, task.deviceKey, schedulerTaskJson(db, task.id).value_or("null")};
}

}  // namespace

// Keeps only positive integer ids, in first-seen order, with repeats removed. Non-arrays, strings,
// floats, zero, negatives and unsigned values above INT64_MAX are dropped. Example: [3, "4", -1,
// 3, 7.0, 9] gives [3, 9].
std::vector<std::int64_t> endpointIdList(const nlohmann::json& value) {
  std::vector<std::int64_t> ids;
  if (!value.is_array()) return ids;
  for (const auto& item : value) {
    std::int64_t id = 0;
    if (item.is_number_unsigned()) {
      const auto v = item.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) continue;
      id = static_cast<std::int64_t>(v);
    } else if (item.is_number_integer()) {
      id = item.get<std::int64_t>();
    } else {
      continue;
    }
    if (id <= 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  return ids;
}

std::string deviceEndpointListJson(storage::Db& db) {
  // Endpoints never seen sort last, because an empty text is the smallest in descending order.
  // Ties are broken by the newest id.
  auto q = db.prepare(
      "SELECT de.id, de.device_key, de.hostname, de.ip_address, de.asset_id, a.asset_no, a.computer_name, "
      "de.last_seen_at FROM device_endpoints de LEFT JOIN assets a ON a.id = de.asset_id "
      "ORDER BY COALESCE(de.last_seen_at, '') DESC, de.id DESC");
  core::JsonWriter w;
  w.beginArray();
  while (q.next()) writeEndpoint(w, q);
  w.endArray();
  return w.take();
}

std::string deviceGroupListJson(storage::Db& db) {
  // All memberships are loaded in one query and grouped by group id, so each group is written
  // without another query.
  std::map<std::int64_t, std::vector<MemberRow>> members;
  {
    auto q = db.prepare(std::string(kMemberSelect) + " ORDER BY m.group_id, m.device_endpoint_id ASC");
    while (q.next()) {
      auto member = readMember(q);
      members[member.groupId].push_back(std::move(member));
    }
  }
  // A shared empty list that groups without members can reference.
  static const std::vector<MemberRow> kNone;
  auto q = db.prepare(std::string(kGroupSelect) + " ORDER BY id DESC");
  core::JsonWriter w;
  w.beginArray();
  while (q.next()) {
    const GroupRow group = readGroup(q);
    const auto it = members.find(group.id);
    writeGroup(w, group, it == members.end() ? kNone : it->second);
  }
  w.endArray();
  return w.take();
}

std::optional<std::string> deviceGroupJson(storage::Db& db, std::int64_t groupId) {
  const auto group = findGroup(db, groupId);
  if (!group) return std::nullopt;
  core::JsonWriter w;
  writeGroup(w, *group, groupMembers(db, groupId));
  return w.take();
}

std::string schedulerTaskListJson(storage::Db& db, std::optional<std::int64_t> groupId,
                                  const std::optional<std::string>& status) {
  std::string sql = kTaskSelect;
  std::vector<std::string> conditions;
  if (groupId) conditions.push_back("t.group_id = ?");
  if (status) conditions.push_back("t.status = ?");
  // Conditions are appended in the same order as the binds below, and `index` tracks the next
  // placeholder. With both filters the statement ends in "WHERE t.group_id = ? AND t.status = ?"
  // with binds 1 and 2.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // Tasks with no next run time sort by their creation time.
  sql += " ORDER BY COALESCE(t.next_run_at, t.created_at) DESC, t.id DESC";
  auto q = db.prepare(sql);
  int index = 1;
  if (groupId) q.bind(index++, *groupId);
  if (status) q.bind(index++, *status);
  core::JsonWriter w;
  w.beginArray();
  while (q.next()) writeTask(w, q);
  w.endArray();
  return w.take();
}

std::optional<std::string> schedulerTaskJson(storage::Db& db, std::int64_t taskId) {
  auto q = db.prepare(std::string(kTaskSelect) + " WHERE t.id = ?");
  q.bind(1, taskId);
  if (!q.next()) return std::nullopt;
  core::JsonWriter w;
  writeTask(w, q);
  return w.take();
}

std::optional<std::string> schedulerHeartbeatListJson(storage::Db& db, std::int64_t taskId) {
  // An unknown task gives nothing, while a known task without heartbeats gives an empty array. At
  // most the 50 newest heartbeats are returned.
  if (!findTask(db, taskId)) return std::nullopt;
  auto q = db.prepare(
      "SELECT id, task_id, device_endpoint_id, device_key, status, message, created_at "
      "FROM collection_scheduler_heartbeats WHERE task_id = ? ORDER BY id DESC LIMIT 50");
  q.bind(1, taskId);
  core::JsonWriter w;
  w.beginArray();
  while (q.next()) {
    w.beginObject();
    w.field("id", q.int64(0));
    w.field("taskId", q.int64(1));
    w.field("deviceEndpointId", q.optionalInt64(2));
    w.field("deviceKey", q.optionalText(3));
    w.field("status", q.text(4));
    w.field("message", q.optionalText(5));
    w.field("createdAt", q.text(6));
    w.endObject();
  }
  w.endArray();
  return w.take();
}

core::Result<StoredGroup> createDeviceGroup(const std::string& name,
                                            const std::optional<std::string>& description,
                                            const std::vector<std::int64_t>& endpointIds) {
  // Both checks run before the database lock is taken.
  if (name.empty()) return core::Status::refuse(400, "分组名称不能为空");
  if (endpointIds.empty()) return core::Status::refuse(400, kNoMembers);

  storage::DbGuard guard;
  storage::Db& db = guard.db();
  std::int64_t groupId = 0;
  const core::Status written = core::checkedWrite(
      db, "创建设备分组失败", [&](storage::Db& tx, const core::WriteFailure& failed) -> core::Status {
        auto insert = tx.prepare(
            "INSERT INTO collection_device_groups (name, description, status, created_at, updated_at) "
            "VALUES (?, ?, 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
        insert.bind(1, name);
        if (description) {
          insert.bind(2, *description);
        } else {
          insert.bindNull(2);
        }
        if (!insert.run()) return failed(insert.error());
        // Kept for the read-back after the write, which needs the new group's id.
        groupId = tx.lastInsertId();
        std::string message;
        const auto inserted = insertMembers(tx, groupId, endpointIds, message);
        if (!inserted) return core::Status::databaseFailure(409, message, "保存分组成员失败");
        // None of the ids names an endpoint: the group is not kept.
        if (*inserted == 0) return core::Status::refuse(400, kNoMembers);
        return {};
      });
  if (!written.ok()) return written;
  // Read after checkedWrite returns, so the JSON reflects the committed group and members.
  return storedGroup(db, groupId);
}

core::Result<StoredGroup> updateDeviceGroup(std::int64_t groupId, const DeviceGroupChange& change) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  // The current row is read before the write; each field absent from `change` keeps this value.
  const auto group = findGroup(db, groupId);
  if (!group) return core::Status::refuse(404, kGroupNotFound);

  const core::Status written = core::checkedWrite(
      db, "更新设备分组失败", [&](storage::Db& tx, const core::WriteFailure& failed) -> core::Status {
        auto update = tx.prepare(
            "UPDATE collection_device_groups SET name = ?, description = ?, status = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, change.name.value_or(group->name));
        // An absent description keeps the stored one, so this path cannot set the description to
        // NULL.
        const auto description = change.description ? change.description : group->description;
        if (description) {
          update.bind(2, *description);
        } else {
          update.bindNull(2);
        }
        update.bind(3, change.status.value_or(group->status)).bind(4, groupId);
        if (!update.run()) return failed(update.error());
        // The member list is replaced only when one is given. It is then cleared and rebuilt, and
        // unlike creation, a result of zero members is accepted.
        if (!change.deviceEndpointIds) return {};
        auto clear = tx.prepare("DELETE FROM collection_device_group_members WHERE group_id = ?");
        clear.bind(1, groupId);
        if (!clear.run()) return core::Status::databaseFailure(409, clear.error(), "重置分组成员失败");
        std::string message;
        if (!insertMembers(tx, groupId, *change.deviceEndpointIds, message)) {
          return core::Status::databaseFailure(409, message, "更新分组成员失败");
        }
        return {};
      });
  if (!written.ok()) return written;
  return storedGroup(db, groupId);
}

// Only the status changes; members and tasks stay as they are. The returned group carries its id
// and name but no JSON, and the database error text is not passed on.
core::Result<StoredGroup> deactivateDeviceGroup(std::int64_t groupId) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto group = findGroup(db, groupId);
  if (!group) return core::Status::refuse(404, kGroupNotFound);
  auto update = db.prepare(
      "UPDATE collection_device_groups SET status = 'inactive', updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  update.bind(1, groupId);
  if (!update.run()) return core::Status::refuse(409, "停用设备分组失败");
  StoredGroup stored;
  stored.id = groupId;
  stored.name = group->name;
  return stored;
}

core::Result<IssuedTasks> issueSchedulerTasks(std::int64_t groupId, const TaskIssue& issue) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto group = findGroup(db, groupId);
  // An inactive group is refused with the same message as a missing one.
  if (!group || group->status != "active") return core::Status::refuse(404, "设备分组不存在或已停用");

  struct Target {
    std::int64_t endpointId;
    std::optional<std::string> deviceKey;
    std::optional<std::int64_t> assetId;
  };
  // The device key and asset id are copied into each task at issue time, so later endpoint changes
  // do not reach existing tasks.
  std::vector<Target> targets;
  {
    // Only members whose endpoint still exists can be scheduled.
    auto q = db.prepare(
        "SELECT de.id, de.device_key, de.asset_id FROM collection_device_group_members m "
        "JOIN device_endpoints de ON de.id = m.device_endpoint_id WHERE m.group_id = ? "
        "ORDER BY m.device_endpoint_id ASC");
    q.bind(1, groupId);
    while (q.next()) targets.push_back({q.int64(0), q.optionalText(1), q.optionalInt64(2)});
  }
  // Refused when no member has an existing endpoint, before any transaction starts.
  if (targets.empty()) return core::Status::refuse(400, "当前分组没有可调度设备");

  std::vector<std::int64_t> taskIds;
  std::string error;
  // One task per target, all in one immediate transaction. The first failed insert stops the loop
  // and the transaction reports failure.
  const bool stored = storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](storage::Db& tx, std::string& message) {
        for (const auto& target : targets) {
          auto insert = tx.cached(
              "INSERT INTO collection_scheduler_tasks (group_id, device_endpoint_id, device_key, asset_id, "
              "status, priority, retry_count, max_retries, next_run_at, note, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, 'queued', ?, 0, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
          insert.bind(1, groupId).bind(2, target.endpointId);
          if (target.deviceKey) {
            insert.bind(3, *target.deviceKey);
          } else {
            insert.bindNull(3);
          }
          insert.bindOptional(4, target.assetId).bind(5, issue.priority).bind(6, issue.maxRetries);
          insert.bind(7, issue.nextRunAt).bindOptional(8, issue.note);
          if (!insert.run(&message)) return false;
          taskIds.push_back(tx.lastInsertId());
        }
        return true;
      },
      &error);
  // One text whatever the database said.
  if (!stored) return core::Status::refuse(409, "创建调度任务失败");

  core::JsonWriter w;
  w.beginArray();
  for (std::int64_t id : taskIds) {
    // A task that cannot be read back is left out of the array, while the count still includes it.
    if (auto task = schedulerTaskJson(db, id)) w.raw(*task);
  }
  w.endArray();
  return IssuedTasks{groupId, group->name, static_cast<std::int64_t>(taskIds.size()), w.take()};
}

// The status is written as given; no check is made on which status may follow which.
core::Result<StoredTask> recordSchedulerHeartbeat(std::int64_t taskId, const std::string& status,
                                                  const std::optional<std::string>& message) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto task = findTask(db, taskId);
  if (!task) return core::Status::refuse(404, kTaskNotFound);
  const bool stored =
      storage::runTransaction(db, storage::TxMode::Immediate, [&](storage::Db& tx, std::string& error) {
        auto update = tx.prepare(
            "UPDATE collection_scheduler_tasks SET status = ?, last_heartbeat_at = CURRENT_TIMESTAMP, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, status).bind(2, taskId);
        // The && skips the heartbeat when the update fails, so the task row and its log entry
        // change together or not at all.
        return update.run(&error) &&
               insertHeartbeat(tx, taskId, task->deviceEndpointId, task->deviceKey, status, message, error);
      });
  if (!stored) return core::Status::refuse(409, "写入任务心跳失败");
  return storedTask(db, *task);
}

core::Result<StoredTask> retrySchedulerTask(std::int64_t taskId, const std::string& nextRunAt) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto task = findTask(db, taskId);
  if (!task) return core::Status::refuse(404, kTaskNotFound);
  // Checked against the values read before the transaction. Example: retry_count 2 and max_retries
  // 3 is allowed and becomes 3, so the next call is refused; with max_retries 0 a task is never
  // retried.
  if (task->retryCount >= task->maxRetries) return core::Status::refuse(409, "已达到最大重试次数");
  const bool stored =
      storage::runTransaction(db, storage::TxMode::Immediate, [&](storage::Db& tx, std::string& error) {
        // Each retry clears the last error and moves the task to the given run time.
        auto update = tx.prepare(
            "UPDATE collection_scheduler_tasks SET status = 'retrying', retry_count = retry_count + 1, "
            "next_run_at = ?, last_error = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, nextRunAt).bind(2, taskId);
        return update.run(&error) && insertHeartbeat(tx, taskId, task->deviceEndpointId, task->deviceKey,
                                                     "retrying", std::string("任务重新入队"), error);
      });
  if (!stored) return core::Status::refuse(409, "重试调度任务失败");
  return storedTask(db, *task);
}

namespace {

// Finds and closes the newest open task of the device; `closed` tells whether there was one.
bool closeNewestOpenTask(storage::Db& tx, const std::string& deviceKey, const std::string& status,
                         std::optional<std::int64_t> offlineImportBatchId,
                         const std::optional<std::string>& lastError, const std::string& collectedAt,
                         bool& closed, std::string& error) {
  // The tasks counted as open are queued, retrying, running and offline-pending, and the newest by
  // id is taken. With none, the function returns true and `closed` stays false.
  std::int64_t taskId = 0;
  std::optional<std::int64_t> endpointId;
  {
    auto open = tx.cached(
        "SELECT id, device_endpoint_id FROM collection_scheduler_tasks WHERE device_key = ? AND "
        "status IN ('queued','retrying','running','offline-pending') ORDER BY id DESC LIMIT 1");
    open.bind(1, deviceKey);
    // next() yields false both when there is no open task and when the query fails. failed() tells
    // them apart, so only a failure returns false.
    if (!open.next()) {
      error = open.error();
      return !open.failed();
    }
    taskId = open.int64(0);
    endpointId = open.optionalInt64(1);
  }
  {
    auto update = tx.cached(
        "UPDATE collection_scheduler_tasks SET status = ?, offline_import_batch_id = ?, last_error = ?, "
        "last_collected_at = ?, last_heartbeat_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?");
    update.bind(1, status).bindOptional(2, offlineImportBatchId).bindOptional(3, lastError);
    // collectedAt is wrapped only to use bindOptional, so it is always bound as a non-null text.
    update.bindOptional(4, std::optional<std::string>(collectedAt)).bind(5, taskId);
    if (!update.run(&error)) return false;
  }
  // The heartbeat uses the task's endpoint and the given key, and carries no message.
  if (!insertHeartbeat(tx, taskId, endpointId, deviceKey, status, std::nullopt, error)) return false;
  closed = true;
  return true;
}

}  // namespace

// Runs in its own immediate transaction. It returns true only when the transaction committed and a
// task was actually closed, so having no open task also gives false.
bool completeSchedulerTask(const std::string& deviceKey, const std::string& status,
                           std::optional<std::int64_t> offlineImportBatchId,
                           const std::optional<std::string>& lastError, const std::string& collectedAt) {
  try {
    storage::DbGuard guard;
    bool closed = false;
    const bool committed = storage::runTransaction(
        guard.db(), storage::TxMode::Immediate, [&](storage::Db& tx, std::string& error) {
          return closeNewestOpenTask(tx, deviceKey, status, offlineImportBatchId, lastError, collectedAt,
                                     closed, error);
        });
    return committed && closed;
  } catch (...) {
    // An upload never fails because of its scheduler bookkeeping.
    return false;
  }
}

// Runs inside the caller's open transaction. It returns false when the savepoint cannot be opened,
// and otherwise returns whether a task was closed.
bool completeSchedulerTask(storage::Db& db, const std::string& deviceKey, const std::string& status,
                           std::optional<std::int64_t> offlineImportBatchId,
                           const std::optional<std::string>& lastError, const std::string& collectedAt) {
  // A savepoint keeps a half-done close out of the caller's transaction.
  if (!db.exec("SAVEPOINT complete_task")) return false;
  bool closed = false;
  std::string error;
  if (closeNewestOpenTask(db, deviceKey, status, offlineImportBatchId, lastError, collectedAt, closed,
                          error)) {
    db.exec("RELEASE complete_task");
    return closed;
  }
  // Undoes this close's writes and then releases the savepoint, so the caller's transaction
  // continues without them.
  db.exec("ROLLBACK TO complete_task");
  db.exec("RELEASE complete_task");
  return false;
}

}  // namespace collection
