// Scheduled database backups: while the configuration enables them, a background job takes an online backup
// into the backup folder every `backupIntervalHours` and keeps the newest `backupRetentionCount` scheduled
// files (manual backups are never touched). The first run comes one interval after start, or one interval
// after the newest scheduled backup already in the folder. The job waits on a clock of its own, so tests can
// drive time; stopping wakes it at once (a copy in progress finishes first). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ops {

inline constexpr const char* kScheduledKind = "scheduled";

// The time source of the job and its way of waiting.
class ScheduleClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~ScheduleClock() = default;
  virtual TimePoint now() = 0;
  // Waits until now() reaches `deadline` or `wakeUp` (checked under the clock's mutex) turns true.
  virtual void sleepUntil(TimePoint deadline, const std::function<bool()>& wakeUp) = 0;
  // Makes a sleeper check `wakeUp` again.
  virtual void notify() = 0;
};

// The wall clock.
class SystemScheduleClock : public ScheduleClock {
 public:
  TimePoint now() override;
  void sleepUntil(TimePoint deadline, const std::function<bool()>& wakeUp) override;
  void notify() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

// A clock that moves only when told to (tests).
class ManualScheduleClock : public ScheduleClock {
 public:
  explicit ManualScheduleClock(TimePoint start) : now_(start) {}
  TimePoint now() override;
  void sleepUntil(TimePoint deadline, const std::function<bool()>& wakeUp) override;
  void notify() override;
  void advance(std::chrono::system_clock::duration step);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  TimePoint now_;
};

struct BackupScheduleSettings {
  bool enabled = true;
  std::uint32_t intervalHours = 6;
  std::uint32_t retentionCount = 14;
};

// What the job last did; times are UTC "%Y-%m-%dT%H:%M:%SZ".
struct BackupScheduleStatus {
  bool enabled = false;
  std::uint32_t intervalHours = 0;
  std::optional<std::string> lastRunAt;
  std::optional<std::string> lastResult;  // "success" or "error"
  std::optional<std::string> lastError;
  std::optional<std::string> nextRunAt;  // null while disabled
  std::optional<std::string> lastFileName;
  std::uint64_t runs = 0;
};

class BackupScheduler {
 public:
  using SettingsSource = std::function<BackupScheduleSettings()>;
  BackupScheduler(ScheduleClock& clock, std::string folder, SettingsSource settings);
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  void start();
  // Wakes the job and joins it.
  void stop();
  BackupScheduleStatus status() const;

 private:
  void run();
  // Takes one backup and applies the retention; records the result.
  void runOnce(const BackupScheduleSettings& settings);
  void publish(const BackupScheduleSettings& settings, std::optional<ScheduleClock::TimePoint> next);

  ScheduleClock& clock_;
  std::string folder_;
  SettingsSource settings_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // When the last scheduled backup was taken or tried; the next is due one interval later.
  ScheduleClock::TimePoint anchor_;
  mutable std::mutex statusMutex_;
  BackupScheduleStatus status_;
};

// The scheduled backups kept by retention: the newest `keep` of the scheduled files in `folder`; the others
// are removed. Returns how many were removed.
std::size_t pruneScheduledBackups(const std::string& folder, std::size_t keep);

// The process-wide job of the runtime, on the wall clock, the installation's backup folder and the
// configuration file.
void startBackupSchedule();
void stopBackupSchedule();
// Its last result (enabled false and nothing run while it is not started).
BackupScheduleStatus lastScheduledBackup();

}  // namespace ops
