// Console tasks: an action run in the background and tracked in `control_console_tasks` (this feature owns
// the table), queued → running → succeeded | failed, each change stored and published as "task.updated".
// Tasks run on a small fixed set of task threads that the runtime starts and stops; creating one never waits
// for them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace console {

// A task id: "task-" + local date YYYYMMDD + "-" + millisecond tick + "-" + a process-wide counter, so two
// made within one millisecond still differ.
std::string newTaskId();
// The payload as a task row keeps it: a JSON object's secret members (password, adminPassword,
// sharedSecret) replaced by the redaction mark, anything else as sent.
std::string storedPayload(std::string_view body);

// Stores a queued task for the body's `actionKey` (the body is kept as its payload) and hands it to the task
// threads. Answers the task object. Refused 400 when `actionKey` is missing or empty, 500 when the task
// cannot be stored.
core::Result<std::string> createTask(std::string_view body);
// The task object, or nullopt when no task has that id.
std::optional<std::string> taskJson(const std::string& taskId);
// The tasks, newest first, as a JSON array.
std::string listTasksJson(std::int64_t limit, std::int64_t offset);

// Runtime start and stop (main thread). Stopping lets running tasks finish; queued ones stay queued.
void startTaskThreads(int count = 2);
void stopTaskThreads();

}  // namespace console
