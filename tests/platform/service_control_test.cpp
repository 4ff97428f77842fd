/*
 * Tests the Linux service pieces: the systemd unit text built from a service definition, the
 * checks that refuse roots and paths the unit cannot carry, systemd-analyze's verdict on that
 * text, and the account helpers that decide whether an account can reach a folder and that hand a
 * whole tree to it. definitionAt fills only the binary path and root, so each test starts from the
 * same definition and changes one field.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/service_account.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The binary always lies directly inside the root; every other field keeps its default.
platform::ServiceDefinition definitionAt(const std::string& root) {
  platform::ServiceDefinition definition;
  definition.binaryPath = root + "/tavikasset-native-service";
  definition.root = root;
  return definition;
}

// The leading newline lets the first line match too, so a line counts only when it stands whole
// between line breaks; the last line of the text needs a trailing newline to be found.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(SystemdUnit, RunsTheServerAsItsAccountInASandboxThatLeavesTheRootWritable) {
  // A root containing a space checks that ExecStart and ReadWritePaths quote each path.
  auto definition = definitionAt("/opt/tavik asset");
  definition.extraWritablePaths = {"/srv/db"};
  const std::string unit = platform::systemdUnitText(definition);
  for (const char* line : {
           "[Service]",
           "Type=notify",
           "NotifyAccess=main",
           "User=tavikasset",
           R"(ExecStart="/opt/tavik asset/tavikasset-native-service" --root "/opt/tavik asset")",
           "Restart=on-failure",
           "NoNewPrivileges=yes",
           "ProtectSystem=strict",
           R"(ReadWritePaths="/opt/tavik asset" "/srv/db")",
           "PrivateTmp=yes",
           "ProtectHome=yes",
           "PrivateDevices=yes",
           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_TRUE(hasLine(unit, line)) << line << "\n" << unit;
  }
}

TEST(SystemdUnit, KeepsHomeVisibleForAnInstallationThereAndEscapesSpecifiers) {
  // Roots under /home, /root and /run/user leave out ProtectHome entirely, while
  // ProtectSystem=strict stays.
  for (const std::string root : {"/home/ops/tavik", "/root/tavik", "/run/user/1000/tavik"}) {
    const std::string unit = platform::systemdUnitText(definitionAt(root));
    EXPECT_EQ(unit.find("ProtectHome"), std::string::npos) << root;
    EXPECT_TRUE(hasLine(unit, "ProtectSystem=strict")) << root;
  }
  // "/homework" is not a home folder.
  EXPECT_TRUE(hasLine(platform::systemdUnitText(definitionAt("/homework")), "ProtectHome=yes"));

  // Every percent sign in a path is doubled, because systemd reads % as the start of a specifier.
  const std::string unit = platform::systemdUnitText(definitionAt("/opt/100%"));
  EXPECT_TRUE(hasLine(unit, R"(ExecStart="/opt/100%%/tavikasset-native-service" --root "/opt/100%%")"));
  EXPECT_TRUE(hasLine(unit, R"(ReadWritePaths="/opt/100%%")"));
}

TEST(SystemdUnit, RefusesPathsTheUnitCannotCarryOrTheServiceCannotSee) {
  struct Case {
    std::string root;
    bool refused;
  };
  // Quotes, backslashes, dollar signs and newlines are refused, as are a relative root and roots
  // under /tmp, /var/tmp and /dev/shm. /tmpfiles only shares a prefix with /tmp and is accepted,
  // as is a non-ASCII path with a space.
  const Case cases[] = {
      {"/opt/tavik", false},      {"/srv/资产 2026", false},
      {"/opt/ta\"vik", true},     {"/opt/ta'vik", true},
      {"/opt/ta\\vik", true},     {"/opt/ta$vik", true},
      {"/opt/ta\nvik", true},     {"relative/root", true},
      {"/tmp/tavik", true},       {"/tmp", true},
      {"/var/tmp/tavik", true},   {"/dev/shm/tavik", true},
      {"/tmpfiles/tavik", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!platform::serviceDefinitionProblem(definitionAt(c.root)).empty(), c.refused) << c.root;
  }
  auto definition = definitionAt("/opt/tavik");
  definition.extraWritablePaths = {"/var/tmp/db"};
  // Extra writable paths are checked as well, and the problem text names the offending path.
  EXPECT_NE(platform::serviceDefinitionProblem(definition).find("/var/tmp/db"), std::string::npos);
}

// systemd's own parser: any complaint (an unknown key, a value it ignores, an executable it cannot find)
// fails. It needs no running systemd.
TEST(SystemdUnit, SystemdAcceptsTheGeneratedUnit) {
  std::string version;
  // runCommand returns the exit status, and any non-zero result here is taken to mean
  // systemd-analyze is absent.
  if (platform::runCommand({"systemd-analyze", "--version"}, &version) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testsupport::TempDir dir;
  // One folder has a space and a percent sign in its name, so the escaping reaches the verifier.
  for (const std::string& folder : {dir.file("in st%all"), dir.file("home/ops")}) {
    SCOPED_TRACE(folder);
    fs::create_directories(folder);
    auto definition = definitionAt(folder);
    definition.extraWritablePaths = {dir.path()};
    // The binary must exist and be executable for the verifier to accept ExecStart.
    testsupport::writeText(definition.binaryPath, "#!/bin/sh\n");
    fs::permissions(definition.binaryPath, fs::perms::owner_all);
    const std::string unitFile = dir.file(std::string(platform::kServiceName) + ".service");
    testsupport::writeText(unitFile, platform::systemdUnitText(definition));
    std::string output;
    EXPECT_EQ(platform::runCommand({"systemd-analyze", "verify", "--man=no", unitFile}, &output), 0)
        << output;
    // Empty output is required as well as exit 0, so warnings alone still fail the test.
    EXPECT_EQ(output, "");
  }
}

TEST(ServiceAccount, ReachabilityFollowsOwnerGroupAndOtherBits) {
  testsupport::TempDir dir;
  const std::string inner = dir.file("a/b");
  fs::create_directories(inner);
  // This account owns none of the temporary folders, so only their other bits apply to it until
  // the root-only part below.
  const platform::Account stranger{64123, 64123};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);  // as mkdtemp leaves it
  // With the root at 0700, the first folder the account cannot enter is the root itself.
  EXPECT_EQ(platform::unreachableFolder(inner, stranger), dir.path());
  // 0711 gives others search without read, which is enough to pass through.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0755), 0);
  EXPECT_EQ(platform::unreachableFolder(inner, stranger), std::nullopt);

  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0750), 0);
  // 0750 takes away others' execute on a, so a becomes the first blocked folder while the root
  // stays reachable.
  EXPECT_EQ(platform::unreachableFolder(inner, stranger), dir.file("a"));
  EXPECT_EQ(platform::unreachableFolder(dir.path(), stranger), std::nullopt);
  // A missing path is itself reported as the unreachable folder.
  EXPECT_EQ(platform::unreachableFolder(dir.file("missing"), stranger), dir.file("missing"));

  testsupport::writeText(dir.file("tool"), "x");
  ASSERT_EQ(::chmod(dir.file("tool").c_str(), 0754), 0);
  // 0754 grants others read but not execute, and accountMay needs every requested bit.
  EXPECT_TRUE(platform::accountMay(dir.file("tool"), stranger, S_IROTH));
  EXPECT_FALSE(platform::accountMay(dir.file("tool"), stranger, S_IROTH | S_IXOTH));

  // chown needs root, so the owner and group cases run only then.
  if (::geteuid() == 0) {
    // Owner bits for the owner, group bits for the group, even where "other" may not.
    ASSERT_EQ(::chown(dir.file("a").c_str(), 64123, 64200), 0);
    ASSERT_EQ(::chmod(dir.file("a").c_str(), 0710), 0);
    EXPECT_EQ(platform::unreachableFolder(inner, stranger), std::nullopt);
    // A member of group 64200 passes through the group execute bit of 0710, while an account that
    // is neither owner nor group member is blocked.
    EXPECT_EQ(platform::unreachableFolder(inner, platform::Account{64124, 64200}), std::nullopt);
    EXPECT_EQ(platform::unreachableFolder(inner, platform::Account{64124, 64124}), dir.file("a"));
  }
}

TEST(ServiceAccount, OwnershipChangesTheWholeTreeButNoLinkTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir outside;
  testsupport::writeText(outside.file("secret"), "s");
  testsupport::TempDir dir;
  fs::create_directories(dir.file("data/deep"));
  testsupport::writeText(dir.file("data/deep/db.sqlite"), "db");
  ASSERT_EQ(::chmod(dir.file("data/deep/db.sqlite").c_str(), 0600), 0);
  // The link points outside the tree: its own owner must change, its target's must not.
  fs::create_symlink(outside.file("secret"), dir.file("link"));

  const platform::Account account{64123, 64124};
  std::string error;
  ASSERT_TRUE(platform::changeOwnerTree(dir.path(), account, &error)) << error;
  for (const std::string& path :
       {dir.path(), dir.file("data"), dir.file("data/deep/db.sqlite"), dir.file("link")}) {
    struct stat info {};
    // lstat reads the link itself rather than its target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account.uid) << path;
    EXPECT_EQ(info.st_gid, account.gid) << path;
  }
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("data/deep/db.sqlite").c_str(), &info), 0);
  // Permission bits are kept while the owners change.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(outside.file("secret").c_str(), &info), 0);
  // The outside file still belongs to root, so the link was not followed.
  EXPECT_EQ(info.st_uid, 0u);

  // A missing root is a failure, and the message names the path.
  EXPECT_FALSE(platform::changeOwnerTree(dir.file("missing"), account, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
