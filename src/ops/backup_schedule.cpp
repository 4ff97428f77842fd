/*
 * Runs scheduled database backups on a background thread that takes all its time from an injected
 * ScheduleClock, and prunes old scheduled files by the tick in their names. start() sets the
 * anchor from the newest scheduled file, publishes the first due time and launches run(). run()
 * re-reads the settings on every pass and sleeps until the anchor plus one interval, but never
 * longer than the recheck period. runOnce() moves the anchor, writes through BackupDatabaseTo,
 * prunes on success and records the outcome under statusMutex_, which status() copies out. The
 * process-wide job sits behind one mutex that serialises start, stop and status reads.
 */
#include "ops/backup_schedule.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "ops/backups.h"
#include "platform/file_entries.h"
#include "platform/fs.h"
#include "platform/time.h"

namespace ops {
namespace {

// This must match what backupFileName builds for kScheduledKind; otherwise retention and the
// restart anchor would not find the job's own files.
constexpr std::string_view kScheduledPrefix = "zazidarore-db-scheduled-";
constexpr std::string_view kExtension = ".sqlite";
// A changed setting (disabled, another interval) is seen within this long.
constexpr auto kSettingsRecheck = std::chrono::minutes(1);

std::int64_t toMillis(ScheduleClock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string isoOf(ScheduleClock::TimePoint t) {
  return platform::utcIso(std::chrono::system_clock::to_time_t(t));
}

// The tick of a scheduled backup's file name ("zazidarore-db-scheduled-YYYYMMDD-<tick>.sqlite").
std::optional<std::int64_t> scheduledTick(std::string_view name) {
  if (!name.starts_with(kScheduledPrefix) || !name.ends_with(kExtension)) return std::nullopt;
  name.remove_prefix(kScheduledPrefix.size());
  name.remove_suffix(kExtension.size());
  // Once the prefix and extension are cut, the middle must be eight digits, a dash and at least
  // one more character that parses fully as a number. For example, "12345678-42" gives tick 42,
  // while "12345678-" and "12345678-42x" are rejected, so manual backups and stray files never
  // take part in retention.
  if (name.size() < 10 || name[8] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  const std::string_view digits = name.substr(9);
  std::int64_t tick = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tick);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return tick;
}

struct ScheduledFile {
  std::int64_t tick;
  std::string path;
};

std::vector<ScheduledFile> scheduledFiles(const std::string& folder) {
  std::vector<ScheduledFile> files;
  for (const auto& entry : platform::listRegularFiles(folder)) {
    if (auto tick = scheduledTick(entry.name)) files.push_back({*tick, entry.path});
  }
  // Newest tick first: pruneScheduledBackups keeps the leading `keep` entries, and start() anchors
  // on the front one.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.tick > b.tick; });
  return files;
}

}  // namespace

// ---- clocks ----

ScheduleClock::TimePoint SystemScheduleClock::now() {
  return std::chrono::system_clock::now();
}

void SystemScheduleClock::sleepUntil(TimePoint deadline, const std::function<bool()>& wakeUp) {
  std::unique_lock lock(mutex_);
  // The predicate form returns at the deadline or when wakeUp is true, and it re-checks after
  // spurious wakeups.
  wake_.wait_until(lock, deadline, wakeUp);
}

void SystemScheduleClock::notify() {
  { std::lock_guard lock(mutex_); }  // a sleeper between its check and its wait still sees the change
  wake_.notify_all();
}

ScheduleClock::TimePoint ManualScheduleClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualScheduleClock::sleepUntil(TimePoint deadline, const std::function<bool()>& wakeUp) {
  std::unique_lock lock(mutex_);
  // There is no timeout, so only advance() or notify() can end this wait; a test that never
  // advances the clock relies on stop() to release the job.
  wake_.wait(lock, [&] { return now_ >= deadline || wakeUp(); });
}

void ManualScheduleClock::notify() {
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void ManualScheduleClock::advance(std::chrono::system_clock::duration step) {
  {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  // Sleepers are notified after the lock is released, and each re-checks `now_ >= deadline`
  // itself.
  wake_.notify_all();
}

// ---- retention ----

std::size_t pruneScheduledBackups(const std::string& folder, std::size_t keep) {
  const std::vector<ScheduledFile> files = scheduledFiles(folder);
  std::size_t removed = 0;
  // With 16 files and keep 14, indices 14 and 15 are removed. When keep is at least the file
  // count, nothing is removed, and keep 0 removes every scheduled file.
  for (std::size_t i = keep; i < files.size(); ++i) {
    // If the backup itself cannot be removed, its side files stay and it is not counted.
    if (!platform::removeFile(files[i].path)) continue;
    // Side files a reader of the copy may have left behind.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) platform::removeFile(files[i].path + suffix);
    ++removed;
  }
  return removed;
}

// ---- the job ----

BackupScheduler::BackupScheduler(ScheduleClock& clock, std::string folder, SettingsSource settings)
    : clock_(clock), folder_(std::move(folder)), settings_(std::move(settings)) {}

BackupScheduler::~BackupScheduler() {
  stop();
}

void BackupScheduler::start() {
  // A second start() while the thread runs does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  // After a restart the schedule goes on from the newest scheduled backup instead of starting over.
  const auto files = scheduledFiles(folder_);
  // The tick is read back as milliseconds since the epoch. Because nextBackupTick may raise a tick
  // a little above its anchor, the restored anchor can be a few milliseconds late.
  anchor_ =
      files.empty() ? clock_.now() : ScheduleClock::TimePoint(std::chrono::milliseconds(files.front().tick));
  const BackupScheduleSettings settings = settings_();
  // This is published before the thread starts, so status() shows the next run at once (null when
  // disabled).
  publish(settings, anchor_ + std::chrono::hours(settings.intervalHours));
  thread_ = std::thread([this] { run(); });
}

void BackupScheduler::stop() {
  // The flag is set before notify() so that the sleeper's predicate sees it. The joinable check
  // makes repeated calls, or a call without start(), harmless, which the destructor relies on.
  stopping_ = true;
  clock_.notify();
  if (thread_.joinable()) thread_.join();
}

BackupScheduleStatus BackupScheduler::status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

void BackupScheduler::publish(const BackupScheduleSettings& settings,
                              std::optional<ScheduleClock::TimePoint> next) {
  // An interval of 0 counts as off even when enabled is true.
  const bool on = settings.enabled && settings.intervalHours > 0;
  std::lock_guard lock(statusMutex_);
  status_.enabled = on;
  status_.intervalHours = settings.intervalHours;
  status_.nextRunAt = on && next ? std::optional(isoOf(*next)) : std::nullopt;
}

void BackupScheduler::run() {
  const auto stopRequested = [this] { return stopping_.load(); };
  while (!stopping_) {
    const BackupScheduleSettings settings = settings_();
    const auto now = clock_.now();
    if (!settings.enabled || settings.intervalHours == 0) {
      publish(settings, std::nullopt);
      // While disabled, the job only rechecks the settings once per recheck period.
      clock_.sleepUntil(now + kSettingsRecheck, stopRequested);
      continue;
    }
    // This is recomputed on every pass, so a changed interval applies to the same anchor. For
    // example, with anchor T, lowering the interval from 6 to 2 hours at T+3h runs the backup at
    // once.
    const auto due = anchor_ + std::chrono::hours(settings.intervalHours);
    publish(settings, due);
    if (now < due) {
      // With due at T+6h and now at T+2h, the job sleeps until T+2h plus one minute, then re-reads
      // the settings.
      clock_.sleepUntil(std::min(due, now + kSettingsRecheck), stopRequested);
      continue;
    }
    runOnce(settings);
  }
}

void BackupScheduler::runOnce(const BackupScheduleSettings& settings) {
  // The anchor moves before the attempt, so a failed backup also waits a full interval instead of
  // retrying on every pass.
  anchor_ = clock_.now();
  std::string error;
  std::string name;
  if (!platform::createDirectories(folder_, &error)) {
    error = "无法创建备份目录: " + error;
  } else {
    // The file name takes the local date from the anchor and a tick that no other backup in this
    // process gets, which keeps names unique.
    name = backupFileName(kScheduledKind, std::chrono::system_clock::to_time_t(anchor_),
                          nextBackupTick(toMillis(anchor_)));
    const core::Status result = BackupDatabaseTo(folder_ + "/" + name);
    if (!result.ok()) error = result.message();
  }
  // Retention runs only after a successful copy; a retention count of 0 keeps every file.
  if (error.empty() && settings.retentionCount > 0) pruneScheduledBackups(folder_, settings.retentionCount);
  core::appendLog(error.empty() ? "Scheduled database backup written: " + name
                                : "Scheduled database backup failed: " + error);
  // The runs counter includes failures, and a failure clears lastFileName.
  std::lock_guard lock(statusMutex_);
  status_.lastRunAt = isoOf(anchor_);
  status_.lastResult = error.empty() ? "success" : "error";
  status_.lastError = error.empty() ? std::nullopt : std::optional(error);
  status_.lastFileName = error.empty() ? std::optional(name) : std::nullopt;
  ++status_.runs;
}

// ---- the process-wide job ----

namespace {

struct ProcessSchedule {
  std::mutex mutex;
  SystemScheduleClock clock;
  std::unique_ptr<BackupScheduler> job;
};

ProcessSchedule& processSchedule() {
  // A function-local static, built on first use.
  static ProcessSchedule instance;
  return instance;
}

BackupScheduleSettings configuredSettings() {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  return {config.backupEnabled, config.backupIntervalHours, config.backupRetentionCount};
}

}  // namespace

void startBackupSchedule() {
  ProcessSchedule& p = processSchedule();
  std::lock_guard lock(p.mutex);
  if (p.job) return;
  // configuredSettings is passed as a function, so the configuration is reloaded on every loop
  // pass; this is how setting changes are picked up.
  p.job = std::make_unique<BackupScheduler>(p.clock, backupFolder(), configuredSettings);
  p.job->start();
}

void stopBackupSchedule() {
  ProcessSchedule& p = processSchedule();
  std::lock_guard lock(p.mutex);
  if (!p.job) return;
  // The join happens while p.mutex is held, so lastScheduledBackup callers wait until any copy in
  // progress has finished.
  p.job->stop();
  p.job.reset();
}

BackupScheduleStatus lastScheduledBackup() {
  ProcessSchedule& p = processSchedule();
  std::lock_guard lock(p.mutex);
  // When the job is not started, this returns the default status: disabled, nothing run.
  return p.job ? p.job->status() : BackupScheduleStatus{};
}

}  // namespace ops
