#include "app/service_ops.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using platform::ServiceState;

// An in-memory service manager: a script of states that successive queries walk through, and counters.
class FakeServiceControl : public platform::ServiceControl {
 public:
  bool managerAvailable = true;
  bool installed = true;
  std::deque<ServiceState> states{ServiceState::Running};  // the last state repeats
  bool stopAccepted = true;
  std::deque<int> startErrors;  // 0 = success
  int starts = 0, stops = 0, creates = 0, updates = 0, removes = 0, sleeps = 0;

  bool openManager(int& error) override {
    if (!managerAvailable) error = 5;
    return managerAvailable;
  }
  bool openService(int& error) override {
    if (!installed) error = platform::kErrorServiceDoesNotExist;
    return installed;
  }
  std::optional<platform::ServiceStatus> queryStatus(int& error) override {
    if (!installed) {
      error = platform::kErrorServiceDoesNotExist;
      return std::nullopt;
    }
    const ServiceState state = states.front();
    if (states.size() > 1) states.pop_front();
    return platform::ServiceStatus{state, state == ServiceState::Running ? 4242 : 0};
  }
  bool sendStop(int& error) override {
    ++stops;
    if (!stopAccepted) error = 1052;
    return stopAccepted;
  }
  bool start(int& error) override {
    ++starts;
    const int code = startErrors.empty() ? 0 : startErrors.front();
    if (!startErrors.empty()) startErrors.pop_front();
    error = code;
    return code == 0;
  }
  bool create(const std::string&, int& error) override {
    ++creates;
    if (installed) {
      error = platform::kErrorServiceExists;
      return false;
    }
    installed = true;
    return true;
  }
  bool changeConfig(const std::string&, int&) override {
    ++updates;
    return true;
  }
  bool remove(int&) override {
    ++removes;
    installed = false;
    return true;
  }
  void sleepMs(int) override { ++sleeps; }
};

class ServiceOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { core::setInstallRoot(dir_.path()); }
  std::string installLog() const { return testsupport::readText(dir_.file("install-service-debug.txt")); }
  testsupport::TempDir dir_;
  FakeServiceControl control;
};

TEST_F(ServiceOpsTest, UninstallSucceedsWhenTheManagerOpensEvenWithoutTheService) {
  control.installed = false;
  EXPECT_TRUE(app::uninstallService(control));
  EXPECT_EQ(control.removes, 0);

  FakeServiceControl running;
  running.states = {ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped};
  EXPECT_TRUE(app::uninstallService(running));
  EXPECT_EQ(running.stops, 1);
  EXPECT_EQ(running.removes, 1);

  FakeServiceControl unreachable;
  unreachable.managerAvailable = false;
  EXPECT_FALSE(app::uninstallService(unreachable));
}

TEST_F(ServiceOpsTest, StopCountsAsSuccessAfterFortyPollsOrWhenAlreadyStopped) {
  control.states = {ServiceState::Running, ServiceState::StopPending};
  EXPECT_TRUE(app::stopService(control));
  EXPECT_EQ(control.sleeps, 40);

  FakeServiceControl stopped;
  stopped.states = {ServiceState::Stopped};
  EXPECT_TRUE(app::stopService(stopped));
  EXPECT_EQ(stopped.stops, 0);

  FakeServiceControl refused;
  refused.stopAccepted = false;
  EXPECT_FALSE(app::stopService(refused));

  FakeServiceControl missing;
  missing.installed = false;
  EXPECT_FALSE(app::stopService(missing));
}

TEST_F(ServiceOpsTest, InstallOverAnExistingServiceUpdatesAndStartsIt) {
  control.states = {ServiceState::Stopped, ServiceState::Stopped, ServiceState::StartPending,
                    ServiceState::Running};
  EXPECT_TRUE(app::installOrUpdateService(control, "/opt/tavik/tavikasset-native-service"));
  EXPECT_EQ(control.creates, 1);
  EXPECT_EQ(control.updates, 1);
  EXPECT_EQ(control.starts, 1);
  const std::string log = installLog();
  EXPECT_NE(log.find("INFO InstallOrUpdateService: begin; binaryPath=/opt/tavik/tavikasset-native-service"),
            std::string::npos);
  EXPECT_NE(log.find("ChangeServiceConfigW succeeded (service updated)"), std::string::npos);
  EXPECT_NE(log.find("service reached RUNNING; currentState=4, pid=4242"), std::string::npos);
  EXPECT_NE(log.find("success; currentState=4"), std::string::npos);
}

TEST_F(ServiceOpsTest, AlreadyRunningStartErrorCountsAsStarted) {
  control.states = {ServiceState::Stopped, ServiceState::Running};
  control.startErrors = {platform::kErrorServiceAlreadyRunning};
  EXPECT_TRUE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 1);
  EXPECT_NE(installLog().find("StartServiceW failed, GetLastError=1056, attempt=1"), std::string::npos);
}

TEST_F(ServiceOpsTest, StuckInStopPendingGivesUpWithoutStarting) {
  control.states = {ServiceState::StopPending};
  EXPECT_FALSE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 0);
  EXPECT_EQ(control.sleeps, 120);
  EXPECT_NE(installLog().find("WARN EnsureServiceRunning: service did not stop in expected time"),
            std::string::npos);
}

TEST_F(ServiceOpsTest, ThreeFailedStartsOfAStoppedServiceFail) {
  control.states = {ServiceState::Stopped};
  control.startErrors = {5, 5, 5};
  EXPECT_FALSE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 3);
  EXPECT_NE(installLog().find("ERROR EnsureServiceRunning: service not starting; currentState=1"),
            std::string::npos);
}

TEST_F(ServiceOpsTest, RestartStopsWaitsAndStarts) {
  control.states = {ServiceState::Running, ServiceState::Stopped, ServiceState::Stopped,
                    ServiceState::Stopped, ServiceState::Running};
  EXPECT_TRUE(app::restartService(control));
  EXPECT_EQ(control.stops, 1);
  EXPECT_EQ(control.starts, 1);
}

TEST_F(ServiceOpsTest, InstallLogRotatesPastOneMebibyteAndKeepsTenCopies) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 12; ++i) {
    testsupport::writeText(
        dir_.file("install-service-debug-2020-01-01T00-00-" + std::to_string(10 + i) + "Z.log"), "old");
    fs::last_write_time(
        dir_.file("install-service-debug-2020-01-01T00-00-" + std::to_string(10 + i) + "Z.log"),
        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  testsupport::writeText(dir_.file("install-service-debug.txt"), std::string(1048577, 'x'));
  app::writeInstallLog("INFO", "Op", "fresh line");
  EXPECT_EQ(installLog().find('x'), std::string::npos);
  EXPECT_NE(installLog().find(" INFO Op: fresh line\n"), std::string::npos);
  int copies = 0;
  bool movedContentKept = false;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("install-service-debug-", 0) != 0) continue;
    ++copies;
    if (fs::file_size(entry.path()) == 1048577) movedContentKept = true;
  }
  EXPECT_EQ(copies, 10);
  EXPECT_TRUE(movedContentKept);
  EXPECT_FALSE(fs::exists(dir_.file("install-service-debug-2020-01-01T00-00-10Z.log")));
}

}  // namespace
