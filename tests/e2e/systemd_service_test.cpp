// The service on a real systemd: install, restart, stop and uninstall through the binary's own modes, with
// the health route answering while it runs. Opt-in (it registers a real unit and may create the service
// account): it runs only as root, under a running systemd, with TAVIK_SYSTEMD_E2E=1, and never where the
// service is already installed. Everything it created is removed afterwards; the account only if it made it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/service_account.h"
#include "platform/service_control.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Where the install mode is expected to write the unit; its presence makes whyNotHere refuse to
// run and makes TearDown remove the unit.
const std::string kUnitFile = std::string("/etc/systemd/system/") + platform::kServiceName + ".service";
const std::string kUnit = std::string(platform::kServiceName) + ".service";

// Returns why the test cannot run here, or an empty string when it may, checking in order: systemd
// as PID 1, root, the opt-in variable set to exactly "1", and no unit file already present.
std::string whyNotHere() {
  std::string init;
  // /proc/1/comm holds PID 1's command name plus a newline that getline drops, so it equals
  // "systemd" only when systemd is init.
  std::getline(std::ifstream("/proc/1/comm"), init);
  if (!fs::exists("/run/systemd/system") || init != "systemd") return "systemd is not running as PID 1";
  if (::geteuid() != 0) return "installing a service needs root";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* optIn = std::getenv("TAVIK_SYSTEMD_E2E");
  if (optIn == nullptr || std::string(optIn) != "1") {
    return "set TAVIK_SYSTEMD_E2E=1 to let it register a real service";
  }
  if (fs::exists(kUnitFile)) return kUnitFile + " exists: the service is installed here, and stays untouched";
  return {};
}

// Reads one unit property with systemctl show --value. The exit code is ignored, so a failure
// yields whatever was printed, possibly empty; trailing newlines are stripped so values compare
// exactly.
std::string systemctlValue(const std::string& property) {
  std::string output;
  platform::runCommand({"systemctl", "show", "-p", property, "--value", kUnit}, &output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The real uid of a process, from /proc.
std::optional<uid_t> processUid(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    // The Uid: line lists real, effective, saved and filesystem uids; stoul skips the leading
    // whitespace and stops at the next tab, giving the real uid. A missing process or line yields
    // nullopt, which never equals an account uid.
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// armed_ is set only as the last step of SetUp, so after a skipped or failed setup TearDown does
// nothing.
class SystemdService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = whyNotHere(); !reason.empty()) GTEST_SKIP() << reason;
    // Recorded first so that TearDown deletes the account only when the install created it.
    accountExisted_ = platform::lookupAccount(platform::kServiceUser).has_value();
    // Not under /tmp: the service has a private one.
    std::string pattern = "/var/lib/tavik-systemd-e2e-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, through data(), and creates a unique directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    binary_ = root_ + "/tavikasset-native-service";
    fs::copy_file(TAVIK_SERVER_BINARY, binary_);
    // Mode 0755: owner full access, group and others read and execute.
    fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // Only the web port is kept for health checks; the tray port is only written into the ini.
    webPort_ = testsupport::freePort();
    testsupport::writeText(root_ + "/zazidarore-native.ini",
                           "[runtime]\nwebPort=" + std::to_string(webPort_) +
                               "\ntraySocketPort=" + std::to_string(testsupport::freePort()) + "\n");
    armed_ = true;
  }

  void TearDown() override {
    if (!armed_) return;
    // Runs only when the unit file is still present, for example when the test stopped before
    // uninstalling. The order is stop, disable, delete the file, then daemon-reload so systemd
    // forgets the unit, and reset-failed to clear any failed state left behind.
    if (fs::exists(kUnitFile)) {
      platform::runCommand({"systemctl", "stop", kUnit});
      platform::runCommand({"systemctl", "disable", kUnit});
      fs::remove(kUnitFile);
      platform::runCommand({"systemctl", "daemon-reload"});
      platform::runCommand({"systemctl", "reset-failed", kUnit});
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
    if (!accountExisted_) platform::runCommand({"userdel", platform::kServiceUser});
  }

  // Runs the copied binary with one service option. A non-zero exit is recorded with its output
  // and the install debug log, and the code is still returned so callers can ASSERT on it.
  int mode(const std::string& option) {
    std::string output;
    const int code = platform::runCommand({binary_, option}, &output);
    if (code != 0) ADD_FAILURE() << option << ": " << output << testsupport::readText(installLog());
    return code;
  }
  // Polls for up to 30 seconds until health answers 200.
  bool healthAnswers() const {
    return testsupport::waitFor(
        [&] { return testsupport::HttpClient(webPort_).get("/api/health").status == 200; },
        std::chrono::seconds(30));
  }
  std::string installLog() const { return root_ + "/install-service-debug.txt"; }

  bool armed_ = false;
  bool accountExisted_ = false;
  std::string root_, binary_;
  int webPort_ = 0;
};

TEST_F(SystemdService, InstallRestartStopAndUninstallTheRealService) {
  ASSERT_EQ(mode("--install-service"), 0);
  const std::string unit = testsupport::readText(kUnitFile);
  EXPECT_NE(unit.find("User=tavikasset\n"), std::string::npos);
  EXPECT_NE(unit.find("--root \"" + root_ + "\""), std::string::npos);
  EXPECT_EQ(systemctlValue("UnitFileState"), "enabled");
  ASSERT_TRUE(healthAnswers());
  EXPECT_EQ(systemctlValue("ActiveState"), "active");

  // It runs as its account, which owns what it wrote; secrets stay owner-only.
  const auto account = platform::lookupAccount(platform::kServiceUser);
  ASSERT_TRUE(account.has_value());
  // Kept so the restart can be shown to replace the process.
  const std::string firstPid = systemctlValue("MainPID");
  EXPECT_EQ(processUid(firstPid), account->uid);
  for (const std::string& file :
       {root_ + "/data/zazidarore-native.sqlite", root_ + "/zazidarore.config.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_uid, account->uid) << file;
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  ASSERT_EQ(mode("--restart-service"), 0);
  ASSERT_TRUE(healthAnswers());
  EXPECT_NE(systemctlValue("MainPID"), firstPid);

  ASSERT_EQ(mode("--stop-service"), 0);
  EXPECT_EQ(systemctlValue("ActiveState"), "inactive");
  // Status 0 means no HTTP reply came from the port.
  EXPECT_EQ(testsupport::HttpClient(webPort_).get("/api/health").status, 0);

  ASSERT_EQ(mode("--uninstall-service"), 0);
  EXPECT_FALSE(fs::exists(kUnitFile));
  // is-enabled exits non-zero once the unit is gone.
  EXPECT_NE(platform::runCommand({"systemctl", "is-enabled", kUnit}), 0);
  // The data and the account stay.
  EXPECT_TRUE(fs::exists(root_ + "/data/zazidarore-native.sqlite"));
  EXPECT_TRUE(platform::lookupAccount(platform::kServiceUser).has_value());
  EXPECT_NE(testsupport::readText(installLog()).find("INFO UninstallService: service removed"),
            std::string::npos);
}

// Safe anywhere: without root nothing is installed. Run as root, the child drops to "nobody" first.
TEST(ServiceInstallRights, InstallWithoutRootFailsWithItsReason) {
  testsupport::TempDir root;
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    // Under root the directory goes to nobody, so the child, after dropping privileges, can still
    // create output.txt and the debug log there.
    ASSERT_EQ(::chown(root.path().c_str(), nobody, nobody), 0);
  }
  const std::string outputPath = root.file("output.txt");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgroups and setgid need root, so they come before setuid; exit code 126 marks a failed
    // drop.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(126);
    }
    // stdout and stderr go to the file. O_CLOEXEC closes the original descriptor at exec while the
    // dup2 copies stay open; exit code 125 marks a failed redirect.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(125);
    ::execl(TAVIK_SERVER_BINARY, TAVIK_SERVER_BINARY, "--install-service", "--root", root.path().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit codes 125 to 127 from the child, or death by a signal, fail here or at the exit-code
  // check below, with the output shown.
  ASSERT_TRUE(WIFEXITED(status));
  const std::string output = testsupport::readText(outputPath);
  // 1 is the binary's own exit code when the install fails.
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(
      output.find("Installing the service failed: installing the service needs root; run it again with sudo"),
      std::string::npos)
      << output;
  EXPECT_NE(testsupport::readText(root.file("install-service-debug.txt"))
                .find("ERROR InstallOrUpdateService: installing the service needs root"),
            std::string::npos);
}

}  // namespace
