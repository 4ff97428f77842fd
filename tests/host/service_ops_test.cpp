/*
 * Drives the service operations in app/service_ops against FakeServiceControl, an in-memory
 * platform::ServiceControl. Its status queries replay a scripted list of states, and its counters
 * and step list record what was called. Install must create the account, then hand over ownership,
 * then register, and stop at the first failing step. Uninstall, stop, start and restart are
 * checked through the counts of stop requests, starts and sleeps between polls. Each operation
 * appends to install-service-debug.txt under the temporary install root from SetUp; the tests
 * search that log for expected lines and check its rotation past one mebibyte.
 */
#include "app/service_ops.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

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
  // queryStatus pops the front state only while more than one is left, so {Running, StopPending}
  // reports Running once and StopPending forever after.
  std::deque<ServiceState> states{ServiceState::Running};  // the last state repeats
  bool stopAccepted = true;
  // Each start call consumes one code; once the queue is empty every start succeeds.
  std::deque<int> startErrors;  // 0 = success
  bool removeSucceeds = true;
  bool rights = true;
  bool userExists = false;
  std::string userProblem, ownershipProblem;  // non-empty: that step fails with it
  int starts = 0, stops = 0, creates = 0, updates = 0, removes = 0, sleeps = 0;
  std::vector<std::string> steps;  // account, ownership and registration steps in call order
  platform::ServiceDefinition registered;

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
    // The pid is 4242 only while Running and 0 otherwise, which the install log echoes as
    // pid=4242.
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
  bool create(const platform::ServiceDefinition& definition, int& error) override {
    ++creates;
    steps.push_back("create");
    // Creating over an installed service fails with kErrorServiceExists; install then falls back
    // to changeConfig, as InstallOverAnExistingServiceUpdatesAndStartsIt shows by counting one
    // create and one update.
    if (installed) {
      error = platform::kErrorServiceExists;
      return false;
    }
    installed = true;
    registered = definition;
    return true;
  }
  bool changeConfig(const platform::ServiceDefinition& definition, int&) override {
    ++updates;
    steps.push_back("update");
    registered = definition;
    return true;
  }
  bool remove(int& error) override {
    ++removes;
    if (!removeSucceeds) {
      error = 5;
      return false;
    }
    installed = false;
    return true;
  }
  void sleepMs(int) override { ++sleeps; }
  bool hasInstallRights() override { return rights; }
  bool ensureServiceUser(const std::string& user, bool& created, std::string& problem) override {
    steps.push_back("user " + user);
    problem = userProblem;
    // A new account counts as created only when the step succeeds and the account did not exist
    // before; this flag picks between the "created" and "already exists" log lines.
    created = userProblem.empty() && !userExists;
    return userProblem.empty();
  }
  bool giveOwnership(const platform::ServiceDefinition& definition, std::string& problem) override {
    steps.push_back("own " + definition.root + " " + definition.user);
    problem = ownershipProblem;
    return ownershipProblem.empty();
  }
};

class ServiceOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { core::setInstallRoot(dir_.path()); }
  std::string installLog() const { return testsupport::readText(dir_.file("install-service-debug.txt")); }
  testsupport::TempDir dir_;
  FakeServiceControl control;
};

TEST_F(ServiceOpsTest, UninstallSucceedsWhenTheManagerOpensEvenWithoutTheService) {
  // With no service installed, uninstall still succeeds because the manager opened, and nothing is
  // removed.
  control.installed = false;
  EXPECT_TRUE(app::uninstallService(control));
  EXPECT_EQ(control.removes, 0);

  FakeServiceControl running;
  // The service stops after one stop request and one StopPending poll, and only then is it
  // removed.
  running.states = {ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped};
  EXPECT_TRUE(app::uninstallService(running));
  EXPECT_EQ(running.stops, 1);
  EXPECT_EQ(running.removes, 1);

  FakeServiceControl unreachable;
  unreachable.managerAvailable = false;
  EXPECT_FALSE(app::uninstallService(unreachable));

  // Without root the unit file stays: that is no uninstall.
  FakeServiceControl kept;
  kept.states = {ServiceState::Stopped};
  kept.removeSucceeds = false;
  EXPECT_FALSE(app::uninstallService(kept));
  EXPECT_NE(installLog().find("ERROR UninstallService: removing the service failed"), std::string::npos);
}

TEST_F(ServiceOpsTest, StopCountsAsSuccessAfterFortyPollsOrWhenAlreadyStopped) {
  // StopPending repeats forever, yet stopService returns true after 40 sleeps between polls.
  control.states = {ServiceState::Running, ServiceState::StopPending};
  EXPECT_TRUE(app::stopService(control));
  EXPECT_EQ(control.sleeps, 40);

  FakeServiceControl stopped;
  stopped.states = {ServiceState::Stopped};
  EXPECT_TRUE(app::stopService(stopped));
  // An already stopped service gets no stop request.
  EXPECT_EQ(stopped.stops, 0);

  FakeServiceControl refused;
  refused.stopAccepted = false;
  EXPECT_FALSE(app::stopService(refused));

  FakeServiceControl missing;
  missing.installed = false;
  EXPECT_FALSE(app::stopService(missing));
}

platform::ServiceDefinition definitionAt(const std::string& root) {
  platform::ServiceDefinition definition;
  definition.binaryPath = root + "/tavikasset-native-service";
  definition.root = root;
  return definition;
}

TEST_F(ServiceOpsTest, InstallCreatesTheAccountAndHandsItTheRootBeforeRegistering) {
  control.installed = false;
  // The service is absent, so create succeeds, and the later polls walk from Stopped through
  // StartPending to Running with one start.
  control.states = {ServiceState::Stopped, ServiceState::StartPending, ServiceState::Running};
  std::string failure;
  ASSERT_TRUE(app::installOrUpdateService(control, definitionAt("/opt/tavik"), &failure)) << failure;
  EXPECT_EQ(control.steps,
            (std::vector<std::string>{"user tavikasset", "own /opt/tavik tavikasset", "create"}));
  EXPECT_EQ(control.registered.root, "/opt/tavik");
  EXPECT_EQ(control.registered.user, "tavikasset");
  EXPECT_EQ(control.starts, 1);
  const std::string log = installLog();
  EXPECT_NE(log.find("INFO EnsureServiceUser: service account tavikasset created"), std::string::npos);
  EXPECT_NE(log.find("INFO GiveOwnership: /opt/tavik and everything in it owned by tavikasset"),
            std::string::npos);

  FakeServiceControl again;
  // This fake starts installed; only the account's prior existence matters here, and it changes
  // the log line.
  again.userExists = true;
  EXPECT_TRUE(app::installOrUpdateService(again, definitionAt("/opt/tavik")));
  EXPECT_NE(installLog().find("service account tavikasset already exists"), std::string::npos);
}

TEST_F(ServiceOpsTest, InstallStopsAtTheFirstFailedPreparationWithoutRegistering) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceControl&)> arrange;
    std::string root;
    std::string logLine;
    std::vector<std::string> steps;
  };
  // Missing rights and a /tmp root are refused before any step runs, so their step lists are
  // empty. The later cases stop right after the step that failed and never reach create.
  const Case cases[] = {
      {"not root",
       [](FakeServiceControl& c) { c.rights = false; },
       "/opt/tavik",
       "ERROR InstallOrUpdateService: installing the service needs root; run it again with sudo",
       {}},
      {"root in a private temporary folder",
       [](FakeServiceControl&) {},
       "/tmp/tavik",
       "ERROR InstallOrUpdateService: the service cannot use a path in /tmp",
       {}},
      {"account creation fails",
       [](FakeServiceControl& c) { c.userProblem = "useradd exited with 9"; },
       "/opt/tavik",
       "ERROR EnsureServiceUser: creating the service account tavikasset failed: useradd exited with 9",
       {"user tavikasset"}},
      {"root out of reach",
       [](FakeServiceControl& c) { c.ownershipProblem = "tavikasset cannot reach /srv/x"; },
       "/srv/x",
       "ERROR GiveOwnership: tavikasset cannot reach /srv/x",
       {"user tavikasset", "own /srv/x tavikasset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceControl fake;
    fake.installed = false;
    c.arrange(fake);
    std::string failure;
    EXPECT_FALSE(app::installOrUpdateService(fake, definitionAt(c.root), &failure));
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(installLog().find(c.logLine), std::string::npos) << installLog();
    // The failure text returned to the caller is also written to the install log.
    EXPECT_NE(installLog().find(failure), std::string::npos);
    EXPECT_EQ(fake.steps, c.steps);
    EXPECT_EQ(fake.starts, 0);
    EXPECT_FALSE(fake.installed);
  }
}

TEST_F(ServiceOpsTest, DefinitionMakesFoldersOutsideTheRootWritable) {
  testsupport::TempDir elsewhere;
  testsupport::writeText(dir_.file("zazidarore-native.ini"),
                         "[runtime]\ndatabasePath=" + elsewhere.file("db/assets.sqlite") + "\n");
  // The root comes from the install root, not from the folder of the binary path.
  auto definition = app::serviceDefinitionFor("/opt/tavik/tavikasset-native-service");
  EXPECT_EQ(definition.root, dir_.path());
  EXPECT_EQ(definition.binaryPath, "/opt/tavik/tavikasset-native-service");
  // The database lives outside the root, so its folder (the parent of assets.sqlite, not the file
  // itself) becomes an extra writable path.
  EXPECT_EQ(definition.extraWritablePaths, std::vector<std::string>{elsewhere.file("db")});

  // The default places (and a relative path) stay under the root, which is writable anyway.
  testsupport::writeText(dir_.file("zazidarore-native.ini"), "[runtime]\nlogPath=var/app.log\n");
  definition = app::serviceDefinitionFor("/opt/tavik/tavikasset-native-service");
  EXPECT_TRUE(definition.extraWritablePaths.empty());
}

TEST_F(ServiceOpsTest, InstallOverAnExistingServiceUpdatesAndStartsIt) {
  // The fake starts installed, so create fails and changeConfig updates the service. Two Stopped
  // polls come before the start, then StartPending and Running follow.
  control.states = {ServiceState::Stopped, ServiceState::Stopped, ServiceState::StartPending,
                    ServiceState::Running};
  EXPECT_TRUE(app::installOrUpdateService(control, definitionAt("/opt/tavik")));
  EXPECT_EQ(control.creates, 1);
  EXPECT_EQ(control.updates, 1);
  EXPECT_EQ(control.starts, 1);
  const std::string log = installLog();
  EXPECT_NE(log.find("INFO InstallOrUpdateService: begin; binaryPath=/opt/tavik/tavikasset-native-service"),
            std::string::npos);
  EXPECT_NE(log.find("ChangeServiceConfigW succeeded (service updated)"), std::string::npos);
  // The log writes Running as currentState=4 together with the scripted pid.
  EXPECT_NE(log.find("service reached RUNNING; currentState=4, pid=4242"), std::string::npos);
  EXPECT_NE(log.find("success; currentState=4"), std::string::npos);
}

TEST_F(ServiceOpsTest, AlreadyRunningStartErrorCountsAsStarted) {
  control.states = {ServiceState::Stopped, ServiceState::Running};
  // The first start fails with kErrorServiceAlreadyRunning. It is logged as a failed attempt but
  // counts as started, so no second start follows.
  control.startErrors = {platform::kErrorServiceAlreadyRunning};
  EXPECT_TRUE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 1);
  EXPECT_NE(installLog().find("StartServiceW failed, GetLastError=1056, attempt=1"), std::string::npos);
}

TEST_F(ServiceOpsTest, StuckInStopPendingGivesUpWithoutStarting) {
  control.states = {ServiceState::StopPending};
  EXPECT_FALSE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 0);
  // Stuck in StopPending: 120 sleeps pass, a warning is logged and no start is tried.
  EXPECT_EQ(control.sleeps, 120);
  EXPECT_NE(installLog().find("WARN EnsureServiceRunning: service did not stop in expected time"),
            std::string::npos);
}

TEST_F(ServiceOpsTest, ThreeFailedStartsOfAStoppedServiceFail) {
  control.states = {ServiceState::Stopped};
  // Every start fails while the state stays Stopped, so three attempts are made and the error
  // reports currentState=1.
  control.startErrors = {5, 5, 5};
  EXPECT_FALSE(app::ensureServiceRunning(control));
  EXPECT_EQ(control.starts, 3);
  EXPECT_NE(installLog().find("ERROR EnsureServiceRunning: service not starting; currentState=1"),
            std::string::npos);
}

TEST_F(ServiceOpsTest, RestartStopsWaitsAndStarts) {
  // The state goes from Running to Stopped after the one stop request, and the final Running
  // follows the single start.
  control.states = {ServiceState::Running, ServiceState::Stopped, ServiceState::Stopped,
                    ServiceState::Stopped, ServiceState::Running};
  EXPECT_TRUE(app::restartService(control));
  EXPECT_EQ(control.stops, 1);
  EXPECT_EQ(control.starts, 1);
}

TEST_F(ServiceOpsTest, InstallLogRotatesPastOneMebibyteAndKeepsTenCopies) {
  namespace fs = std::filesystem;
  // Twelve old archives: the first is the oldest at 100 hours back, and each later one is an hour
  // newer.
  for (int i = 0; i < 12; ++i) {
    testsupport::writeText(
        dir_.file("install-service-debug-2020-01-01T00-00-" + std::to_string(10 + i) + "Z.log"), "old");
    fs::last_write_time(
        dir_.file("install-service-debug-2020-01-01T00-00-" + std::to_string(10 + i) + "Z.log"),
        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // One byte past 1048576, so the next write must rotate.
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
  // The 12 old archives plus the one just moved make 13; keeping 10 drops the three oldest,
  // starting with ...-10Z.
  EXPECT_EQ(copies, 10);
  EXPECT_TRUE(movedContentKept);
  EXPECT_FALSE(fs::exists(dir_.file("install-service-debug-2020-01-01T00-00-10Z.log")));
}

}  // namespace
