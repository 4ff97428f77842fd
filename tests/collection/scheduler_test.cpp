// Closing a device's open scheduler task when its report arrives, and the reading of endpoint id lists.
#include "collection/scheduler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/storage_test_support.h"

namespace {

using storage_test::exec;
using storage_test::queryInt;
using storage_test::queryTexts;

// Only JSON integers above zero are kept, in first-seen order and without repeats: [3, 1, 3, 2, 1]
// gives 3, 1, 2. Input that is not an array gives an empty list.
TEST(SchedulerEndpointIdListTest, KeepsPositiveIntegersOnceInOrder) {
  struct Case {
    const char* json;
    std::vector<std::int64_t> ids;
  };
  // Each case is parsed with nlohmann::json. 18446744073709551615 does not fit in std::int64_t and
  // is dropped, while 9223372036854775807 (the int64 maximum) is kept. Floats, numeric strings,
  // null, booleans, objects and nested arrays are all skipped.
  const Case cases[] = {
      {"[3, 1, 3, 2, 1]", {3, 1, 2}},
      {"[0, -4, 5]", {5}},
      {R"([1.5, "2", null, true, {"id": 3}, [4], 6])", {6}},
      {"[18446744073709551615, 9223372036854775807]", {9223372036854775807}},
      {"[]", {}},
      {"7", {}},
      {R"("[1,2]")", {}},
      {"null", {}},
  };
  // The raw JSON text is streamed into each failure message so a failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(collection::endpointIdList(nlohmann::json::parse(c.json)), c.ids) << c.json;
  }
}

// Each test opens its own database through StorageFixture before any task rows are written.
class SchedulerCompletionTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override { openDatabase(); }

  // A task of the device at endpoint `endpointId`; returns its id.
  std::int64_t task(std::int64_t endpointId, const std::string& deviceKey, const std::string& status) {
    // Values are pasted straight into the SQL text, so a device key or status passed here must not
    // contain a single quote.
    exec(
        "INSERT INTO collection_scheduler_tasks (group_id, device_endpoint_id, device_key, status) VALUES "
        "(1, " +
        std::to_string(endpointId) + ", '" + deviceKey + "', '" + status + "')");
    // The largest id is taken to be the row just inserted, which holds while ids only grow.
    return queryInt("SELECT MAX(id) FROM collection_scheduler_tasks");
  }
  std::string statusOf(std::int64_t id) {
    // at(0) throws if no task has this id.
    return queryTexts("SELECT status FROM collection_scheduler_tasks WHERE id = " + std::to_string(id)).at(0);
  }
  std::int64_t heartbeats() { return queryInt("SELECT COUNT(*) FROM collection_scheduler_heartbeats"); }
};

// Two open tasks for dev-a at endpoint 10 and one for dev-b. A completion for dev-a must touch
// only the higher-id open task.
TEST_F(SchedulerCompletionTest, ClosesOnlyTheNewestOpenTaskOfTheDevice) {
  const auto older = task(10, "dev-a", "queued");
  const auto newer = task(10, "dev-a", "running");
  const auto other = task(20, "dev-b", "queued");

  // The arguments are the device key, the new status, the offline import batch id, the last error
  // (non-ASCII text, checked for a round trip) and the collected-at time.
  ASSERT_TRUE(collection::completeSchedulerTask("dev-a", "completed", 42, std::string("磁盘读取超时"),
                                                "2026-03-01T08:00:00Z"));

  EXPECT_EQ(statusOf(newer), "completed");
  EXPECT_EQ(statusOf(older), "queued");
  EXPECT_EQ(statusOf(other), "queued");
  // The fields are joined with '|' into one text, and the heartbeat time is reduced to a 1/0 flag
  // so the row compares as a single string.
  const auto row = queryTexts(
      "SELECT offline_import_batch_id || '|' || last_error || '|' || last_collected_at || '|' || "
      "(last_heartbeat_at IS NOT NULL) FROM collection_scheduler_tasks WHERE id = " +
      std::to_string(newer));
  EXPECT_EQ(row.at(0), "42|磁盘读取超时|2026-03-01T08:00:00Z|1");
  // Exactly one heartbeat row is written, holding the task id, endpoint, key, new status and a
  // NULL message.
  EXPECT_EQ(queryTexts("SELECT task_id || '|' || device_endpoint_id || '|' || device_key || '|' || status || "
                       "'|' || (message IS NULL) FROM collection_scheduler_heartbeats"),
            std::vector<std::string>{std::to_string(newer) + "|10|dev-a|completed|1"});

  // The next report closes the one left open.
  ASSERT_TRUE(collection::completeSchedulerTask("dev-a", "completed", std::nullopt, std::nullopt,
                                                "2026-03-02T08:00:00Z"));
  // With the newer task closed, the older one is now the device's only open task and is the one
  // closed.
  EXPECT_EQ(statusOf(older), "completed");
  EXPECT_EQ(statusOf(other), "queued");
  EXPECT_EQ(heartbeats(), 2);
}

// queued, retrying, running and offline-pending count as open. For any other status the call
// returns false, leaves the row unchanged and adds no heartbeat.
TEST_F(SchedulerCompletionTest, EveryOpenStatusCountsAndClosedOnesDoNot) {
  struct Case {
    const char* status;
    bool open;
  };
  const Case cases[] = {
      {"queued", true},     {"retrying", true}, {"running", true},     {"offline-pending", true},
      {"completed", false}, {"failed", false},  {"collecting", false},
  };
  for (const auto& c : cases) {
    // A separate key per case keeps rows from earlier cases out of the search.
    const std::string key = std::string("dev-") + c.status;
    const auto id = task(1, key, c.status);
    const auto before = heartbeats();
    EXPECT_EQ(collection::completeSchedulerTask(key, "completed", std::nullopt, std::nullopt, "t"), c.open)
        << c.status;
    EXPECT_EQ(statusOf(id), c.open ? "completed" : c.status);
    EXPECT_EQ(heartbeats(), before + (c.open ? 1 : 0)) << c.status;
  }
}

// The newest task of the device is already closed, so the search passes it over and closes the
// older open one. The given status, "collected", is written as passed.
TEST_F(SchedulerCompletionTest, AnOpenTaskBehindANewerClosedOneIsStillFound) {
  const auto open = task(5, "dev-a", "retrying");
  const auto done = task(5, "dev-a", "completed");
  ASSERT_TRUE(collection::completeSchedulerTask("dev-a", "collected", std::nullopt, std::nullopt, "t"));
  EXPECT_EQ(statusOf(open), "collected");
  EXPECT_EQ(statusOf(done), "completed");
  EXPECT_EQ(queryTexts("SELECT task_id FROM collection_scheduler_heartbeats"),
            std::vector<std::string>{std::to_string(open)});
}

TEST_F(SchedulerCompletionTest, NothingHappensWithoutAnOpenTask) {
  // Passing a batch id changes nothing when no open task exists.
  EXPECT_FALSE(collection::completeSchedulerTask("unknown", "completed", 1, std::nullopt, "t"));
  EXPECT_EQ(heartbeats(), 0);
}

TEST_F(SchedulerCompletionTest, AbsentValuesAreStoredAsNull) {
  const auto id = task(3, "dev-a", "queued");
  // Non-null values are set first so the test shows nullopt clearing them to NULL. The empty
  // collected-at string is stored as NULL too.
  exec(
      "UPDATE collection_scheduler_tasks SET last_error = 'old', offline_import_batch_id = 9, "
      "last_collected_at = 'x'");
  ASSERT_TRUE(collection::completeSchedulerTask("dev-a", "offline-imported", std::nullopt, std::nullopt, ""));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collection_scheduler_tasks WHERE id = " + std::to_string(id) +
                     " AND status = 'offline-imported' AND last_error IS NULL AND offline_import_batch_id "
                     "IS NULL AND last_collected_at IS NULL"),
            1);
}

// Each failure path returns false instead of throwing, and the task stays queued.
TEST_F(SchedulerCompletionTest, NeverThrowsAndReportsFailure) {
  const auto id = task(3, "dev-a", "queued");
  {
    // The lock is not recursive: a caller that still holds it gets false, not an exception or a deadlock.
    storage::DbGuard held;
    EXPECT_FALSE(collection::completeSchedulerTask("dev-a", "completed", std::nullopt, std::nullopt, "t"));
  }
  EXPECT_EQ(statusOf(id), "queued");

  // A failing heartbeat insert rolls the task update back.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON collection_scheduler_heartbeats BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  // The trigger aborts the heartbeat insert, and the status stays queued, so the task update and
  // the heartbeat insert succeed or fail together.
  EXPECT_FALSE(collection::completeSchedulerTask("dev-a", "completed", std::nullopt, std::nullopt, "t"));
  EXPECT_EQ(statusOf(id), "queued");

  // With the database closed, the call also returns false.
  storage::close();
  EXPECT_FALSE(collection::completeSchedulerTask("dev-a", "completed", std::nullopt, std::nullopt, "t"));
}

}  // namespace
