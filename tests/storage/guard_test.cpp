// The storage guard without holes: `Db` and `DbGuard` cannot be copied or moved (checked at compile time),
// `Db::inTransaction` reports an open transaction, and in debug builds a statement of the process connection
// that is used after its guard was released aborts.
#include <sqlite3.h>

#include <string>
#include <type_traits>

#include "storage/database.h"
#include "storage_test_support.h"

namespace {

// A `Db` never leaves its guard: it cannot be made, copied or moved by anyone but `DbGuard`.
static_assert(!std::is_default_constructible_v<storage::Db>);
static_assert(!std::is_copy_constructible_v<storage::Db>);
static_assert(!std::is_copy_assignable_v<storage::Db>);
static_assert(!std::is_move_constructible_v<storage::Db>);
static_assert(!std::is_move_assignable_v<storage::Db>);

// The guard itself stays where it was made.
static_assert(!std::is_copy_constructible_v<storage::DbGuard>);
static_assert(!std::is_copy_assignable_v<storage::DbGuard>);
static_assert(!std::is_move_constructible_v<storage::DbGuard>);
static_assert(!std::is_move_assignable_v<storage::DbGuard>);

// A statement has one owner: movable, never copied (a copy would finalise twice).
static_assert(!std::is_copy_constructible_v<storage::Statement>);
static_assert(!std::is_copy_assignable_v<storage::Statement>);
static_assert(std::is_nothrow_move_constructible_v<storage::Statement>);
static_assert(std::is_nothrow_move_assignable_v<storage::Statement>);

class StorageGuardTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override { openDatabase(); }
};

TEST_F(StorageGuardTest, InTransactionFollowsBeginAndEnd) {
  storage::DbGuard guard;
  EXPECT_FALSE(guard->inTransaction());
  ASSERT_TRUE(guard->exec("BEGIN;"));
  EXPECT_TRUE(guard->inTransaction());
  ASSERT_TRUE(guard->exec("COMMIT;"));
  EXPECT_FALSE(guard->inTransaction());

  bool inside = false;
  ASSERT_TRUE(
      storage::runTransaction(guard.db(), storage::TxMode::Deferred, [&](storage::Db& db, std::string&) {
        inside = db.inTransaction();
        return true;
      }));
  EXPECT_TRUE(inside);
  EXPECT_FALSE(guard->inTransaction());

  // A failed body rolls back and leaves no transaction open.
  EXPECT_FALSE(storage::runTransaction(guard.db(), storage::TxMode::Immediate,
                                       [](storage::Db&, std::string&) { return false; }));
  EXPECT_FALSE(guard->inTransaction());
}

TEST_F(StorageGuardTest, InTransactionIsFalseWhenClosed) {
  storage::close();
  storage::DbGuard guard;
  EXPECT_FALSE(guard->isOpen());
  EXPECT_FALSE(guard->inTransaction());
}

TEST_F(StorageGuardTest, StatementOfAClosedDatabaseNeedsNoLock) {
  storage::close();
  storage::Statement statement;
  {
    storage::DbGuard guard;
    statement = guard->prepare("SELECT 1");
  }
  // Nothing of a connection is touched: stepping fails with the usual message instead of aborting.
  EXPECT_FALSE(statement.next());
  EXPECT_TRUE(statement.failed());
  EXPECT_EQ(statement.error(), "database is not open");
  std::string error;
  EXPECT_FALSE(statement.run(&error));
  EXPECT_EQ(error, "database is not open");
  statement.reset();
}

TEST_F(StorageGuardTest, StatementOnAConnectionOfItsOwnNeedsNoLock) {
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.file("own.sqlite").c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_OK);
  {
    storage::Statement create(own, "CREATE TABLE t (x INTEGER)");
    EXPECT_TRUE(create.run());
    storage::Statement read(own, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(read.next());
    EXPECT_EQ(read.int64(0), 0);
    read.reset();
  }
  // Also when it is made while this thread holds the lock and used after the guard is gone.
  storage::Statement late;
  {
    storage::DbGuard guard;
    late = storage::Statement(own, "SELECT COUNT(*) FROM t");
  }
  ASSERT_TRUE(late.next());
  late = storage::Statement();
  EXPECT_TRUE(storage::integrityOk(own));
  sqlite3_close(own);
}

TEST_F(StorageGuardTest, StatementsUsedUnderTheLockPassTheCheck) {
  storage::DbGuard guard;
  storage::Statement owned = guard->prepare("SELECT 1");
  ASSERT_TRUE(owned.next());
  owned.reset();
  ASSERT_TRUE(owned.next());
  storage::Statement cached = guard->cached("SELECT 2");
  ASSERT_TRUE(cached.next());
  EXPECT_EQ(cached.int64(0), 2);
  storage::Statement moved = std::move(cached);
  moved.reset();
  ASSERT_TRUE(moved.next());
  owned = std::move(moved);
  EXPECT_EQ(owned.int64(0), 2);
}

#ifndef NDEBUG

// The child re-runs the test binary up to the dying statement, so no state is shared through fork.
class StorageGuardDeathTest : public StorageGuardTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StorageGuardTest::SetUp();
  }

  // The surviving parent must still release its copy of the statement under the lock.
  static void releaseUnderLock(storage::Statement& statement) {
    storage::DbGuard guard;
    statement = storage::Statement();
  }
};

constexpr const char* kNoLock = "without the database lock";

TEST_F(StorageGuardDeathTest, SteppingAStatementAfterItsGuardAborts) {
  storage::Statement statement;
  {
    storage::DbGuard guard;
    statement = guard->prepare("SELECT 1");
  }
  EXPECT_DEATH(statement.next(), kNoLock);
  EXPECT_DEATH(statement.run(), kNoLock);
  EXPECT_DEATH(statement.reset(), kNoLock);
  releaseUnderLock(statement);
}

TEST_F(StorageGuardDeathTest, SteppingACachedStatementAfterItsGuardAborts) {
  storage::Statement statement;
  {
    storage::DbGuard guard;
    statement = guard->cached("SELECT 1");
    ASSERT_TRUE(statement.next());
  }
  EXPECT_DEATH(statement.next(), kNoLock);
  EXPECT_DEATH(statement.reset(), kNoLock);
  releaseUnderLock(statement);
}

TEST_F(StorageGuardDeathTest, FinalisingAStatementAfterItsGuardAborts) {
  EXPECT_DEATH(
      {
        storage::Statement statement;
        {
          storage::DbGuard guard;
          statement = guard->prepare("SELECT 1");
        }
      },
      kNoLock);
  EXPECT_DEATH(
      {
        storage::Statement statement;
        {
          storage::DbGuard guard;
          statement = guard->cached("SELECT 1");
        }
      },
      kNoLock);
  // Replacing it finalises the old statement too.
  EXPECT_DEATH(
      {
        storage::Statement statement;
        {
          storage::DbGuard guard;
          statement = guard->prepare("SELECT 1");
        }
        statement = storage::Statement();
      },
      kNoLock);
}

TEST_F(StorageGuardDeathTest, AFailedPrepareStillNeedsTheLockToReport) {
  // The error text comes from the connection, so even an invalid statement of the open database needs it.
  storage::Statement statement;
  {
    storage::DbGuard guard;
    statement = guard->prepare("SELECT FROM nowhere (");
    EXPECT_FALSE(statement.valid());
  }
  EXPECT_DEATH(statement.next(), kNoLock);
  releaseUnderLock(statement);
}

#endif  // NDEBUG

}  // namespace
