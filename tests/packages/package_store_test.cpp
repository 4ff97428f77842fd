// Archive files and package rows in-process: exclusive stored names, owner-only files, no file left behind
// by a refused upload, and served names that cannot leave the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "packages/package_store.h"
#include "packages/packages.h"
#include "storage/database.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

// Each test gets a fresh install root holding a config file and an opened, prepared database;
// TearDown closes the database so the next test can open its own.
class PackageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    testsupport::writeText(dir_.file("zazidarore.config.json"), R"({"publicBaseUrl":"http://assets.local"})");
    std::string error;
    // A fatal failure in SetUp stops the test before its body runs.
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("t.sqlite"), &error)) << error;
  }
  void TearDown() override { storage::close(); }

  // The package folder's names, sorted so they compare against an expected list. The error_code
  // overload does not throw, so an unreadable folder gives an empty list.
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(packages::packageFolder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Only version, original name and bytes are filled; every other NewPackage field keeps its
  // default.
  static packages::NewPackage upload(const std::string& version, const std::string& bytes) {
    packages::NewPackage in;
    in.version = version;
    in.originalFileName = "kernel.zip";
    in.bytes = bytes;
    return in;
  }
  // Runs raw SQL on the open database and fails the test with the database's message.
  void exec(const std::string& sql) {
    storage::withDb([&](storage::Db& db) {
      std::string error;
      ASSERT_TRUE(db.exec(sql, &error)) << error;
    });
  }

  testsupport::TempDir dir_;
};

// storeArchive takes the tick source as an argument. With both calls at tick 777, the second
// cannot reuse runtime-1.0-777.zip, so it takes 778.
TEST_F(PackageStoreTest, ASecondUploadInTheSameTickTakesTheNextOne) {
  const auto sameTick = [] { return std::uint64_t{777}; };
  const auto first = packages::storeArchive("1.0", "PK\x03\x04one"s, sameTick);
  const auto second = packages::storeArchive("1.0", "PK\x03\x04two"s, sameTick);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, "runtime-1.0-777.zip");
  EXPECT_EQ(*second, "runtime-1.0-778.zip");
  EXPECT_EQ(testsupport::readText(packages::packageFolder() + "/" + *first), "PK\x03\x04one"s);
  EXPECT_EQ(testsupport::readText(packages::packageFolder() + "/" + *second), "PK\x03\x04two"s);
  // Owner-only, and no temporary file left beside them.
  struct stat info {};
  ASSERT_EQ(::stat((packages::packageFolder() + "/" + *first).c_str(), &info), 0);
  // Only the owner's read and write bits are set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Exactly the two stored names, so no file used while writing remains.
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{*first, *second}));
}

TEST_F(PackageStoreTest, AnUnwritableFolderIsARefusalNotACrash) {
  // A regular file stands where the package folder's path points, so writing into that folder
  // fails.
  std::filesystem::create_directories(dir_.file("artifacts"));
  testsupport::writeText(packages::packageFolder(), "a file where the folder belongs");
  const auto stored = packages::storeArchive("1.0", "PK\x03\x04"s);
  ASSERT_FALSE(stored);
  // The failure comes back as status 409 with the upload-failed message, not as an exception.
  EXPECT_EQ(stored.status().code(), 409);
  EXPECT_EQ(stored.status().message(), "上传 runtime 包失败");
}

TEST_F(PackageStoreTest, ARefusedRowRemovesItsFile) {
  const auto first = packages::uploadPackage(upload("1.0", "PK\x03\x04a"s));
  // Both the result and the package it holds must be present.
  ASSERT_TRUE(first && *first);
  // The same version again: the check under the lock refuses it after its file was written.
  const auto again = packages::uploadPackage(upload("1.0", "PK\x03\x04b"s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.status().code(), 409);
  EXPECT_EQ(again.status().message(), "该 runtime 版本已存在");

  // A database that refuses the insert: its own message, and the file goes again.
  exec(
      "CREATE TRIGGER refuse_packages BEFORE INSERT ON runtime_packages "
      "BEGIN SELECT RAISE(ABORT, 'package table is closed'); END");
  // The trigger aborts every insert into runtime_packages, so the file is written and then the row
  // fails; the database's own error text becomes the message.
  const auto refused = packages::uploadPackage(upload("2.0", "PK\x03\x04c"s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.status().code(), 409);
  EXPECT_EQ(refused.status().message(), "package table is closed");

  // Only the first upload's file remains: both refused uploads removed what they had written.
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{(*first)->storedFileName}));
  EXPECT_EQ(testsupport::readText(packages::packageFolder() + "/" + (*first)->storedFileName),
            "PK\x03\x04a"s);
}

TEST_F(PackageStoreTest, OnlyRegularFilesInsideTheFolderAreServed) {
  const auto stored = packages::storeArchive("1.0", "PK\x03\x04"s);
  ASSERT_TRUE(stored);
  const std::string folder = packages::packageFolder();
  testsupport::writeText(dir_.file("outside.zip"), "secret");
  // A symlink to a file outside and a directory with a .zip name, both placed inside the folder.
  ASSERT_EQ(::symlink(dir_.file("outside.zip").c_str(), (folder + "/link.zip").c_str()), 0);
  std::filesystem::create_directories(folder + "/sub.zip");

  // A good name resolves to the canonical absolute path of the stored file.
  EXPECT_EQ(packages::resolveArchive(*stored), std::filesystem::canonical(folder + "/" + *stored).string());
  // The link is refused even though its target is a regular file.
  EXPECT_EQ(packages::resolveArchive("link.zip"), std::nullopt);
  EXPECT_EQ(packages::resolveArchive("sub.zip"), std::nullopt);
  EXPECT_EQ(packages::resolveArchive("../outside.zip"), std::nullopt);
  EXPECT_EQ(packages::resolveArchive("missing.zip"), std::nullopt);
}

TEST_F(PackageStoreTest, StartUpRemovesUnfinishedUploadsOnly) {
  const auto stored = packages::storeArchive("1.0", "PK\x03\x04"s);
  ASSERT_TRUE(stored);
  // A name shaped like an upload still being written; only it is deleted, while the finished
  // archive stays.
  testsupport::writeText(packages::packageFolder() + "/runtime-upload.tmp-0123456789ab", "half");
  packages::removeUnfinishedUploads();
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{*stored}));
}

// What the diagnostics read: the newest entries, and the newest of those that did not succeed.
TEST_F(PackageStoreTest, SyncLogsNewestFirstAndTheFailuresAmongThem) {
  // Entries are recorded in the order 1.0 to 1.3, so newest first starts at 1.3.
  packages::recordRuntimeSyncLog("1.0", "sync", "success", std::nullopt);
  packages::recordRuntimeSyncLog("1.1", "sync", "skipped", "same version");
  packages::recordRuntimeSyncLog("1.2", "rollback", "failed", "no file");
  packages::recordRuntimeSyncLog("1.3", "sync", "success", "ok");
  const auto versions = [](const std::vector<packages::SyncLog>& logs) {
    std::vector<std::string> out;
    for (const auto& log : logs) out.push_back(log.remoteVersion);
    return out;
  };
  storage::withDb([&](storage::Db& db) {
    EXPECT_EQ(versions(packages::recentSyncLogs(db, 3)), (std::vector<std::string>{"1.3", "1.2", "1.1"}));
    // Both skipped and failed count as not succeeded, so 1.2 and 1.1 come back, newest first.
    EXPECT_EQ(versions(packages::recentSyncFailures(db, 10)), (std::vector<std::string>{"1.2", "1.1"}));
    const auto all = packages::recentSyncLogs(db, 10);
    ASSERT_EQ(all.size(), 4u);
    // A message recorded as nullopt reads back as nullopt, not as an empty string.
    EXPECT_EQ(all[3].message, std::nullopt);
    EXPECT_EQ(all[2].message, "same version");
    EXPECT_EQ(all[1].action, "rollback");
  });
}

}  // namespace
