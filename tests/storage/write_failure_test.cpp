// How the storage layer tells a database that cannot be written from other failures, waits for a lock held
// by another connection, and keeps its files owner-only.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "storage/database.h"
#include "storage_test_support.h"

namespace {

using namespace std::chrono_literals;
using storage::FailureKind;
using storage_test::exec;
using storage_test::queryInt;

class WriteFailureTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    openDatabase();
    exec("CREATE TABLE fill (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  }
  // Inserts `rows` blobs of 8000 bytes in one transaction; the statement that failed, if one did.
  static bool fill(int rows, FailureKind* statementKind = nullptr) {
    storage::DbGuard guard;
    return storage::runTransaction(
        guard.db(), storage::TxMode::Immediate, [&](storage::Db& db, std::string& err) {
          for (int i = 0; i < rows; ++i) {
            auto insert = db.prepare("INSERT INTO fill (data) VALUES (zeroblob(8000))");
            if (!insert.run(&err)) {
              if (statementKind) *statementKind = insert.failureKind();
              return false;
            }
          }
          return true;
        });
  }
  static FailureKind lastWriteFailure() {
    storage::DbGuard guard;
    return guard->writeFailure();
  }
};

TEST(FailureKinds, ExtendedResultCodesKeepTheirKind) {
  struct Case {
    int code;
    FailureKind kind;
  };
  const Case cases[] = {
      {SQLITE_OK, FailureKind::None},
      {SQLITE_DONE, FailureKind::None},
      {SQLITE_BUSY, FailureKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, FailureKind::Busy},
      {SQLITE_FULL, FailureKind::Full},
      {SQLITE_READONLY_DBMOVED, FailureKind::ReadOnly},
      {SQLITE_IOERR_WRITE, FailureKind::IoError},
      {SQLITE_CANTOPEN_ISDIR, FailureKind::CantOpen},
      {SQLITE_CONSTRAINT_UNIQUE, FailureKind::Other},
      {SQLITE_ERROR, FailureKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::classifyResultCode(c.code), c.kind) << c.code;
    EXPECT_EQ(storage::cannotWrite(c.kind), c.kind != FailureKind::None && c.kind != FailureKind::Other);
  }
}

TEST_F(WriteFailureTest, FullDatabaseCannotBeWrittenUntilAWriteCommits) {
  ASSERT_TRUE(storage::databaseWritable());
  const auto pages = queryInt("PRAGMA page_count");
  exec("PRAGMA max_page_count = " + std::to_string(pages + 2));

  FailureKind statementKind = FailureKind::None;
  EXPECT_FALSE(fill(4, &statementKind));
  EXPECT_EQ(statementKind, FailureKind::Full);
  EXPECT_EQ(lastWriteFailure(), FailureKind::Full);
  EXPECT_FALSE(storage::databaseWritable());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM fill"), 0);

  // Space returns: the next write commits and the database counts as writable again.
  exec("PRAGMA max_page_count = 1000000");
  EXPECT_TRUE(fill(4));
  EXPECT_EQ(lastWriteFailure(), FailureKind::None);
  EXPECT_TRUE(storage::databaseWritable());
}

TEST_F(WriteFailureTest, RefusedRowsDoNotMakeTheDatabaseUnwritable) {
  storage::DbGuard guard;
  const bool ok =
      storage::runTransaction(guard.db(), storage::TxMode::Immediate, [](storage::Db& db, std::string& err) {
        auto insert = db.prepare("INSERT INTO fill (id, data) VALUES (1, NULL)");
        const bool inserted = insert.run(&err);
        EXPECT_EQ(insert.failureKind(), FailureKind::Other);
        return inserted;
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(guard->writeFailure(), FailureKind::None);
  EXPECT_TRUE(storage::databaseWritable());
}

// Another connection (as another program would) holds the write lock for a moment: the write waits for it.
TEST_F(WriteFailureTest, WriteWaitsForALockHeldByAnotherConnection) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([other] {
    std::this_thread::sleep_for(1s);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  const bool stored = fill(1);
  holder.join();
  sqlite3_close(other);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(storage::databaseWritable());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM fill"), 1);
}

// With the usual umask, files created without care would be readable by everyone.
class OwnerOnlyFilesTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override {
    storage_test::StorageFixture::TearDown();
    ::umask(oldMask_);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 07777;
    return info.st_mode & 0777;
  }
  mode_t oldMask_ = 0;
};

TEST_F(OwnerOnlyFilesTest, DatabaseJournalsAndBackupsAreOwnerOnly) {
  openDatabase();
  exec("CREATE TABLE t (x)");
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(dbPath() + suffix), 0600u) << suffix;
  std::string error;
  {
    storage::DbGuard guard;
    ASSERT_TRUE(storage::backupInto(guard.db(), dir_.file("copy.sqlite"), &error)) << error;
  }
  EXPECT_EQ(modeOf(dir_.file("copy.sqlite")), 0600u);

  // A database left readable by an earlier version is closed to others at the next start.
  storage::close();
  ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
  openDatabase();
  exec("INSERT INTO t VALUES (1)");
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(dbPath() + suffix), 0600u) << suffix;
}

}  // namespace
