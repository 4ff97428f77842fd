// The scheduled backup job on a clock the test moves: when backups appear, the retention of scheduled
// files next to manual ones, the schedule after a restart, disabling, and a failing target.
#include "ops/backup_schedule.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "ops/backups.h"
#include "platform/time.h"
#include "storage/storage_test_support.h"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using TimePoint = ops::ScheduleClock::TimePoint;

std::string iso(TimePoint t) {
  return platform::utcIso(std::chrono::system_clock::to_time_t(t));
}

class BackupScheduleTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    openDatabase();
    storage_test::exec("INSERT INTO installation_events (payload_json, created_at) VALUES ('{}', 'x')");
  }

  void setSettings(bool enabled, std::uint32_t intervalHours, std::uint32_t retention) {
    std::lock_guard lock(mutex_);
    settings_ = {enabled, intervalHours, retention};
  }
  ops::BackupScheduler::SettingsSource source() {
    return [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
  }
  std::string folder() const { return ops::backupFolder(); }

  // Moves the clock and waits until the job has finished `runs` backups in all.
  void advanceAndWait(ops::ManualScheduleClock& clock, ops::BackupScheduler& job,
                      std::chrono::system_clock::duration step, std::uint64_t runs) {
    clock.advance(step);
    ASSERT_TRUE(waitUntil([&] { return job.status().runs >= runs; })) << "run " << runs << " did not come";
  }

  static bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  // Names of the scheduled and the manual files in the backup folder, sorted.
  std::vector<std::string> files(const std::string& kind) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      if (name.find("-" + kind + "-") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool integrityOk(const std::string& path) {
    sqlite3* handle = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    storage::integrityOk(handle);
    sqlite3_close(handle);
    return ok;
  }

  // Backup ticks only grow within a process, so each test starts its clock a year after the one before.
  static TimePoint nextStart() {
    static TimePoint start = TimePoint(std::chrono::seconds(1893456000));  // 2030-01-01T00:00:00Z
    start += hours(24 * 365);
    return start;
  }
  const TimePoint start_ = nextStart();
  std::mutex mutex_;
  ops::BackupScheduleSettings settings_{true, 6, 3};
};

TEST_F(BackupScheduleTest, BackupsComeEveryIntervalAndOnlyTheNewestScheduledOnesAreKept) {
  ops::ManualScheduleClock clock(start_);
  ops::BackupScheduler job(clock, folder(), source());
  ASSERT_EQ(ops::CreateManualBackup().code(), 201);
  job.start();
  const auto first = job.status();
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.intervalHours, 6u);
  EXPECT_EQ(first.nextRunAt, iso(start_ + hours(6)));
  EXPECT_EQ(first.lastRunAt, std::nullopt);
  EXPECT_EQ(first.lastResult, std::nullopt);

  // Nearly one interval: nothing yet. The first backup comes at the interval, not before.
  clock.advance(hours(5) + minutes(59));
  advanceAndWait(clock, job, minutes(1), 1);
  auto status = job.status();
  EXPECT_EQ(status.lastRunAt, iso(start_ + hours(6)));
  EXPECT_EQ(status.lastResult, "success");
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_EQ(status.nextRunAt, iso(start_ + hours(12)));
  ASSERT_EQ(files("scheduled").size(), 1u);
  EXPECT_TRUE(integrityOk(folder() + "/" + files("scheduled")[0]));

  std::vector<std::string> written = {*status.lastFileName};
  for (std::uint64_t run = 2; run <= 5; ++run) {
    advanceAndWait(clock, job, hours(6), run);
    written.push_back(job.status().lastFileName.value_or("?"));
  }
  job.stop();

  // Five runs, three kept: those of hours 18, 24 and 30. The manual backup stays.
  EXPECT_EQ(files("scheduled"), (std::vector<std::string>{written[2], written[3], written[4]}));
  EXPECT_EQ(files("manual").size(), 1u);
  EXPECT_EQ(job.status().lastRunAt, iso(start_ + hours(30)));
}

TEST_F(BackupScheduleTest, AfterARestartTheScheduleGoesOnFromTheNewestScheduledBackup) {
  ops::ManualScheduleClock clock(start_);
  {
    ops::BackupScheduler job(clock, folder(), source());
    job.start();
    advanceAndWait(clock, job, hours(6), 1);
  }
  // Restarted two hours after that backup: the next one is due four hours later, not six.
  clock.advance(hours(2));
  ops::BackupScheduler restarted(clock, folder(), source());
  restarted.start();
  EXPECT_EQ(restarted.status().nextRunAt, iso(start_ + hours(12)));
  advanceAndWait(clock, restarted, hours(4), 1);
  EXPECT_EQ(restarted.status().lastRunAt, iso(start_ + hours(12)));
  EXPECT_EQ(files("scheduled").size(), 2u);
}

TEST_F(BackupScheduleTest, ADisabledScheduleTakesNoBackupUntilEnabledAgain) {
  setSettings(false, 6, 3);
  ops::ManualScheduleClock clock(start_);
  ops::BackupScheduler job(clock, folder(), source());
  job.start();
  EXPECT_FALSE(job.status().enabled);
  EXPECT_EQ(job.status().nextRunAt, std::nullopt);
  clock.advance(hours(7));
  setSettings(true, 6, 3);
  // Overdue once enabled: it runs at the next look at the settings, and only then.
  advanceAndWait(clock, job, minutes(1), 1);
  EXPECT_EQ(job.status().lastRunAt, iso(start_ + hours(7) + minutes(1)));
  EXPECT_EQ(files("scheduled").size(), 1u);
}

TEST_F(BackupScheduleTest, AFailingTargetShowsAsTheLastResultAndTheNextRunStillComes) {
  // The backup folder cannot be created: a file stands where it belongs.
  std::filesystem::create_directories(dir_.file("backups"));
  std::ofstream(folder()) << "in the way";
  ops::ManualScheduleClock clock(start_);
  ops::BackupScheduler job(clock, folder(), source());
  job.start();
  advanceAndWait(clock, job, hours(6), 1);
  auto status = job.status();
  EXPECT_EQ(status.lastResult, "error");
  ASSERT_TRUE(status.lastError.has_value());
  EXPECT_EQ(status.lastError->rfind("无法创建备份目录", 0), 0u) << *status.lastError;
  EXPECT_EQ(status.nextRunAt, iso(start_ + hours(12)));

  std::filesystem::remove(folder());
  advanceAndWait(clock, job, hours(6), 2);
  status = job.status();
  EXPECT_EQ(status.lastResult, "success");
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_EQ(files("scheduled").size(), 1u);
}

TEST_F(BackupScheduleTest, ACopyThatFailsIsReportedWithItsMessage) {
  storage::close();  // the database went away under the job
  ops::ManualScheduleClock clock(start_);
  ops::BackupScheduler job(clock, folder(), source());
  job.start();
  advanceAndWait(clock, job, hours(6), 1);
  EXPECT_EQ(job.status().lastResult, "error");
  EXPECT_EQ(job.status().lastError, ops::kDatabaseNotOpen);
  EXPECT_TRUE(files("scheduled").empty());
}

TEST(BackupRetention, PrunesOnlyScheduledFilesByTheirTick) {
  storage_test::TempDir dir;
  const char* names[] = {
      "zazidarore-db-scheduled-20300101-100.sqlite", "zazidarore-db-scheduled-20300101-300.sqlite",
      "zazidarore-db-scheduled-20291231-200.sqlite", "zazidarore-db-manual-20290101-1.sqlite",
      "zazidarore-db-scheduled-2030-x.sqlite",       "notes.txt",
  };
  for (const char* name : names) std::ofstream(dir.file(name)) << "x";
  EXPECT_EQ(ops::pruneScheduledBackups(dir.path(), 2), 1u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "zazidarore-db-manual-20290101-1.sqlite",
                                            "zazidarore-db-scheduled-20291231-200.sqlite",
                                            "zazidarore-db-scheduled-2030-x.sqlite",
                                            "zazidarore-db-scheduled-20300101-300.sqlite"}));
}

}  // namespace
