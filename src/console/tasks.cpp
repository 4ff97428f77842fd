/*
 * Runs console actions in the background as tasks that are stored as rows, queued in memory and
 * executed by a small pool of worker threads. createTask inserts a queued row holding the redacted
 * payload, then pushes the unredacted body onto the shared queue. Each taskLoop worker pops one
 * entry, and runTask marks the row running, executes the action, and stores succeeded or failed,
 * publishing each stored change. Nothing is picked up until startTaskThreads has run.
 * stopTaskThreads sets stopping, drops the queued entries and joins the workers.
 */
#include "console/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/actions.h"
#include "console/events.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "http/body.h"
#include "platform/time.h"
#include "storage/database.h"

namespace console {
namespace {

// The column order is what writeTask reads by index 0 to 8, so a change here must be matched
// there.
constexpr std::string_view kTaskColumns =
    "task_id, action_key, state, progress, message, payload_json, result_json, created_at, updated_at";

// What a worker needs to run a task: the action key and the payload exactly as sent, unredacted.
struct TaskRow {
  std::string actionKey;
  std::string payload;
};

// The "result" key is written only when result_json is not NULL, which is the case for a newly
// created task.
void writeTask(core::JsonWriter& w, storage::Statement& row) {
  w.beginObject();
  w.field("taskId", row.text(0)).field("actionKey", row.text(1)).field("state", row.text(2));
  w.field("progress", row.int64(3)).field("message", row.text(4));
  w.key("payload").rawOrString(row.text(5));
  if (!row.isNull(6)) w.key("result").rawOrString(row.text(6));
  w.field("createdAt", row.text(7)).field("updatedAt", row.text(8));
  w.endObject();
}

// Runs under the caller's withDb scope and answers nullopt when the database is closed or no row
// has this id.
std::optional<std::string> readTask(storage::Db& db, const std::string& taskId) {
  if (!db.isOpen()) return std::nullopt;
  auto row =
      db.prepare("SELECT " + std::string(kTaskColumns) + " FROM control_console_tasks WHERE task_id = ?");
  row.bind(1, taskId);
  if (!row.next()) return std::nullopt;
  core::JsonWriter w;
  writeTask(w, row);
  return w.take();
}

// The stored row only tells whether the task still exists: its payload has its secrets replaced, so the
// action runs with the payload as it was sent, which only the queue holds.
bool taskExists(const std::string& taskId) {
  return storage::withDb([&](storage::Db& db) {
    if (!db.isOpen()) return false;
    auto row = db.prepare("SELECT 1 FROM control_console_tasks WHERE task_id = ?");
    row.bind(1, taskId);
    return row.next();
  });
}

// Writes the new state and answers the task as stored now (nullopt when it is gone).
std::optional<std::string> updateTask(const std::string& taskId, std::string_view state, int progress,
                                      std::string_view message, const std::optional<std::string>& result) {
  // If the row was deleted, the UPDATE matches nothing and readTask answers nullopt, so callers
  // publish no event for it.
  return storage::withDb([&](storage::Db& db) -> std::optional<std::string> {
    if (!db.isOpen()) return std::nullopt;
    auto update = db.prepare(
        "UPDATE control_console_tasks SET state = ?, progress = ?, message = ?, result_json = ?, updated_at "
        "= ? "
        "WHERE task_id = ?");
    update.bind(1, state).bind(2, progress).bind(3, message).bindOptional(4, result);
    update.bind(5, platform::utcNowIso()).bind(6, taskId).run();
    return readTask(db, taskId);
  });
}

void runTask(const std::string& taskId, const TaskRow& task) {
  // A task whose row was removed before its turn is skipped silently, with no events.
  if (!taskExists(taskId)) return;
  if (auto running = updateTask(taskId, "running", 20, "任务执行中", std::nullopt)) {
    PublishConsoleEvent("task.updated", *running);
  }
  core::JsonWriter started;
  started.beginObject().field("taskId", taskId).field("actionKey", task.actionKey).endObject();
  // Published whenever the row existed at the check above, even if the running update then found
  // nothing.
  PublishConsoleEvent("action.started", started.str());

  std::optional<ActionOutcome> outcome;
  // A thrown action is logged and leaves outcome empty, so the task is stored as failed with no
  // result.
  try {
    outcome = ExecuteConsoleAction(task.actionKey, task.payload);
  } catch (const std::exception& error) {
    core::appendLog("Console task " + taskId + " failed: " + error.what());
  }
  // Only a 2xx status counts as success; for example, a 404 outcome stores "failed" but still
  // keeps its body as the result.
  const bool succeeded = outcome && outcome->status >= 200 && outcome->status < 300;
  const auto finished =
      updateTask(taskId, succeeded ? "succeeded" : "failed", 100, succeeded ? "任务执行成功" : "任务执行失败",
                 outcome ? std::optional<std::string>(outcome->body) : std::nullopt);
  if (finished) PublishConsoleEvent("task.updated", *finished);
}

// The queue, the stopping flag and the thread list are read and changed only under mutex; threads
// is empty whenever no workers run.
struct TaskThreads {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::string, TaskRow>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};
TaskThreads& taskThreads() {
  static TaskThreads instance;
  return instance;
}

// Blocks on ready, pops one entry under the lock, then runs it with the lock released so other
// workers can take entries meanwhile.
void taskLoop() {
  auto& pool = taskThreads();
  while (true) {
    std::string taskId;
    TaskRow task;
    {
      std::unique_lock lock(pool.mutex);
      pool.ready.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      // Stopping wins over a non-empty queue: entries still waiting are not run.
      if (pool.stopping) return;
      taskId = std::move(pool.queue.front().first);
      task = std::move(pool.queue.front().second);
      pool.queue.pop_front();
    }
    // Anything escaping runTask is logged and the worker goes on to the next entry instead of
    // ending.
    try {
      runTask(taskId, task);
    } catch (const std::exception& error) {
      core::appendLog("Console task " + taskId + " failed: " + error.what());
    }
  }
}

}  // namespace

// Only top-level members are redacted; nested objects are left alone. For example,
// {"password":"x","a":1} becomes {"password":<kRedacted>,"a":1}, with member order kept by
// ordered_json. Unparseable text, a non-object, or an object with none of the keys is returned
// byte for byte.
std::string storedPayload(std::string_view body) {
  // Tasks and their events are listed and pushed to every console subscriber; a password sent to
  // reset-admin-auth must not be kept or shown with them.
  static constexpr const char* kSecretKeys[] = {"password", "adminPassword", "sharedSecret"};
  // With exceptions off, a parse error gives a discarded value, which is not an object and so
  // takes the early return.
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::string(body);
  bool changed = false;
  for (const char* key : kSecretKeys) {
    auto found = parsed.find(key);
    if (found == parsed.end()) continue;
    *found = core::kRedacted;
    changed = true;
  }
  return changed ? parsed.dump() : std::string(body);
}

// The tick counts milliseconds from the steady clock's own start, not wall time. The counter is
// incremented before use, so the first id of a process ends in "-1".
std::string newTaskId() {
  static std::atomic<std::uint64_t> counter{0};
  const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  std::string date = platform::localTimestamp(platform::nowSeconds()).substr(0, 10);
  std::erase(date, '-');
  return "task-" + date + "-" + std::to_string(tick) + "-" + std::to_string(++counter);
}

core::Result<std::string> createTask(std::string_view body) {
  const std::string actionKey = http::JsonBody::parse(body).text("actionKey");
  if (actionKey.empty()) return core::Status::refuse(400, "actionKey 不能为空。");
  const std::string taskId = newTaskId();
  const std::string now = platform::utcNowIso();
  auto created = storage::withDb([&](storage::Db& db) -> std::optional<std::string> {
    if (!db.isOpen()) return std::nullopt;
    auto insert = db.prepare(
        "INSERT INTO control_console_tasks (task_id, action_key, state, progress, message, payload_json, "
        "result_json, created_at, updated_at) VALUES (?, ?, 'queued', 0, '任务已创建', ?, NULL, ?, ?)");
    // The row keeps the redacted payload, while the queue below gets the raw body that the action
    // actually needs.
    insert.bind(1, taskId).bind(2, actionKey).bind(3, storedPayload(body)).bind(4, now).bind(5, now);
    // A failed insert answers 500 and queues nothing.
    if (!insert.run()) return std::nullopt;
    return readTask(db, taskId);
  });
  if (!created) return core::Status::refuse(500, "任务创建失败。");
  {
    auto& pool = taskThreads();
    std::lock_guard lock(pool.mutex);
    // The task is queued only after its row exists, so the worker's taskExists check can find it.
    pool.queue.emplace_back(taskId, TaskRow{actionKey, std::string(body)});
  }
  // The notify happens after the lock is released, and it wakes one worker.
  taskThreads().ready.notify_one();
  return *created;
}

std::optional<std::string> taskJson(const std::string& taskId) {
  return storage::withDb([&](storage::Db& db) { return readTask(db, taskId); });
}

// A closed database yields "[]". Ordering uses the table's id column, which is not among the
// selected columns.
std::string listTasksJson(std::int64_t limit, std::int64_t offset) {
  return storage::withDb([&](storage::Db& db) {
    core::JsonWriter w;
    w.beginArray();
    if (db.isOpen()) {
      auto rows = db.prepare("SELECT " + std::string(kTaskColumns) +
                             " FROM control_console_tasks ORDER BY id DESC LIMIT ? OFFSET ?");
      rows.bind(1, limit).bind(2, offset);
      while (rows.next()) writeTask(w, rows);
    }
    w.endArray();
    return w.take();
  });
}

// A no-op while workers exist. Clearing stopping lets a pool run again after stopTaskThreads, and
// a count of 0 or less starts none.
void startTaskThreads(int count) {
  auto& pool = taskThreads();
  std::lock_guard lock(pool.mutex);
  if (!pool.threads.empty()) return;
  pool.stopping = false;
  for (int i = 0; i < count; ++i) pool.threads.emplace_back(taskLoop);
}

// The threads are swapped out under the lock and joined without it, so workers can take the lock
// to see stopping. A task already running finishes before join returns, and dropped entries keep
// their rows in the queued state.
void stopTaskThreads() {
  auto& pool = taskThreads();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    threads.swap(pool.threads);
    pool.queue.clear();
  }
  pool.ready.notify_all();
  for (auto& thread : threads) thread.join();
}

}  // namespace console
