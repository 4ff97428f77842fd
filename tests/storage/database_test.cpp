/*
 * Exercises the storage layer against a real SQLite file that the fixture opens before each test.
 * It covers binding and reading text, optional and 64-bit values through Statement, error
 * reporting from exec and prepare, and transactions that roll back on a failed or throwing body.
 * It also covers the per-thread lock taken by DbGuard, cached statements, and backup and restore.
 * The helpers exec, queryInt and queryTexts from the support header are only called while no
 * DbGuard is alive on the calling thread. Results are therefore checked outside the API under
 * test.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_support.h"

namespace {

using storage_test::exec;
using storage_test::queryInt;
using storage_test::queryTexts;
using storage_test::writeFile;

// openDatabase from the base fixture opens the process connection in dir_. A probe table is then
// created with one NOT NULL text column and two nullable ones, so every test starts empty.
class DatabaseTest : public storage_test::StorageFixture {
 protected:
  void SetUp() override {
    openDatabase();
    exec("CREATE TABLE probe (id INTEGER PRIMARY KEY, label TEXT NOT NULL, note TEXT, amount INTEGER)");
  }

  // Labels in insertion order, read through the support helper instead of a guard.
  static std::vector<std::string> labels() { return queryTexts("SELECT label FROM probe ORDER BY id"); }
};

// Opens a file the way the integrity probe is meant to be used: on any connection.
bool fileIntegrityOk(const std::string& path) {
  // sqlite3_open_v2 may hand back a handle even when it fails, and sqlite3_close(nullptr) does
  // nothing, so closing on every path covers both outcomes.
  sqlite3* handle = nullptr;
  // A read-only open does not read the file contents yet, so a non-database file is only caught by
  // the integrity check itself.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  const bool ok = rc == SQLITE_OK && storage::integrityOk(handle);
  sqlite3_close(handle);
  return ok;
}

TEST_F(DatabaseTest, IntegrityProbeRejectsFilesThatAreNotDatabases) {
  const std::string text = dir_.file("notes.txt");
  writeFile(text, "this is a shopping list, not a database\n" + std::string(4096, 'x'));
  EXPECT_FALSE(fileIntegrityOk(text));

  const std::string empty = dir_.file("empty.sqlite");
  writeFile(empty, "");
  // An empty file is a valid, empty database for SQLite.
  EXPECT_TRUE(fileIntegrityOk(empty));

  // A null handle reports false.
  EXPECT_FALSE(storage::integrityOk(nullptr));
  storage::DbGuard guard;
  // The live process connection, reached through the guard, passes the probe.
  EXPECT_TRUE(storage::integrityOk(guard->handle()));
}

TEST_F(DatabaseTest, OptionalTextBindsEmptyAsNullAndRequiredTextAsEmpty) {
  {
    storage::DbGuard guard;
    // bind returns the statement, so calls chain; the same variable is reassigned to a freshly
    // prepared statement for each row.
    auto insert = guard->prepare("INSERT INTO probe (id, label, note) VALUES (?, ?, ?)");
    // Row 1: required text keeps an empty string as empty TEXT, but bindOptional turns an engaged
    // empty string into NULL.
    insert.bind(1, 1).bind(2, "").bindOptional(3, std::optional<std::string>(""));
    ASSERT_TRUE(insert.run());
    insert = guard->prepare("INSERT INTO probe (id, label, note) VALUES (?, ?, ?)");
    // Row 2: a disengaged optional binds NULL; the std::string, string literal and string_view
    // overloads all bind text.
    insert.bind(1, 2).bind(2, std::string("x")).bindOptional(3, std::optional<std::string>());
    ASSERT_TRUE(insert.run());
    insert = guard->prepare("INSERT INTO probe (id, label, note) VALUES (?, ?, ?)");
    insert.bind(1, 3).bind(2, std::string_view("y")).bindOptional(3, std::optional<std::string>("kept"));
    ASSERT_TRUE(insert.run());
  }
  // typeof separates NULL from empty TEXT, and IFNULL maps NULL to a dash so the value part never
  // reads empty.
  EXPECT_EQ(
      queryTexts(
          "SELECT typeof(label) || ':' || typeof(note) || ':' || IFNULL(note, '-') FROM probe ORDER BY id"),
      (std::vector<std::string>{"text:null:-", "text:null:-", "text:text:kept"}));
}

TEST_F(DatabaseTest, OptionalIntegerBindsNullWhenAbsent) {
  {
    storage::DbGuard guard;
    auto insert = guard->prepare("INSERT INTO probe (id, label, amount) VALUES (?, 'a', ?)");
    // Unlike text, an engaged 0 is kept as an integer; only absence binds NULL.
    insert.bind(1, 1).bindOptional(2, std::optional<std::int64_t>());
    ASSERT_TRUE(insert.run());
    insert = guard->prepare("INSERT INTO probe (id, label, amount) VALUES (?, 'b', ?)");
    insert.bind(1, 2).bindOptional(2, std::optional<std::int64_t>(0));
    ASSERT_TRUE(insert.run());
  }
  EXPECT_EQ(queryTexts("SELECT typeof(amount) FROM probe ORDER BY id"),
            (std::vector<std::string>{"null", "integer"}));
}

TEST_F(DatabaseTest, NullAndEmptyColumnsReadDistinctly) {
  // Row 1 has an empty label with NULL note and amount; row 2 has an empty note and amount 7.
  exec("INSERT INTO probe (id, label, note, amount) VALUES (1, '', NULL, NULL), (2, 'z', '', 7)");
  storage::DbGuard guard;
  auto select = guard->prepare("SELECT note, amount FROM probe ORDER BY id");

  ASSERT_TRUE(select.next());
  // text() and int64() collapse NULL to an empty string and 0; only isNull and the optional
  // readers tell NULL apart from empty.
  EXPECT_TRUE(select.isNull(0));
  EXPECT_EQ(select.text(0), "");
  EXPECT_EQ(select.optionalText(0), std::nullopt);
  EXPECT_EQ(select.optionalInt64(1), std::nullopt);
  EXPECT_EQ(select.int64(1), 0);

  ASSERT_TRUE(select.next());
  EXPECT_FALSE(select.isNull(0));
  EXPECT_EQ(select.optionalText(0), std::optional<std::string>(""));
  EXPECT_EQ(select.optionalInt64(1), 7);

  // Stepping past the last row returns false without setting failed(), which is how the end of
  // rows is told from an error.
  EXPECT_FALSE(select.next());
  EXPECT_FALSE(select.failed());
}

TEST_F(DatabaseTest, TextWithEmbeddedNulAndUtf8RoundTrips) {
  // The explicit length keeps the NUL and the bytes after it, which a plain const char*
  // constructor would stop at, so binding must pass the length.
  const std::string value = std::string("资产\0编号", 10);
  {
    storage::DbGuard guard;
    auto insert = guard->prepare("INSERT INTO probe (id, label) VALUES (1, ?)");
    insert.bind(1, value);
    ASSERT_TRUE(insert.run());
  }
  storage::DbGuard guard;
  auto select = guard->prepare("SELECT label FROM probe");
  ASSERT_TRUE(select.next());
  EXPECT_EQ(select.text(0), value);
}

TEST_F(DatabaseTest, SixtyFourBitIntegersRoundTrip) {
  // Values beyond 32 bits, both int64 extremes, and 2^31, which is one past the int32 maximum.
  const std::int64_t values[] = {5000000000000, -5000000000000, INT64_MAX, INT64_MIN, 2147483648};
  {
    storage::DbGuard guard;
    std::int64_t id = 1;
    for (std::int64_t v : values) {
      // A fresh statement each pass; explicit ids make lastInsertId predictable.
      auto insert = guard->prepare("INSERT INTO probe (id, label, amount) VALUES (?, 'n', ?)");
      insert.bind(1, id++).bind(2, v);
      ASSERT_TRUE(insert.run()) << insert.error();
      // lastInsertId equals the id just bound, and changes() counts the single row.
      EXPECT_EQ(guard->lastInsertId(), id - 1);
      EXPECT_EQ(guard->changes(), 1);
    }
  }
  storage::DbGuard guard;
  auto select = guard->prepare("SELECT amount FROM probe ORDER BY id");
  for (std::int64_t v : values) {
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.int64(0), v);
    EXPECT_EQ(select.optionalInt64(0), v);
  }
  EXPECT_FALSE(select.next());
}

TEST_F(DatabaseTest, FailedPrepareReportsTheErrorWhenStepped) {
  storage::DbGuard guard;
  // A syntax error already fails at prepare, so valid() is false; the message is kept and handed
  // out when run is called.
  auto bad = guard->prepare("SELEC nonsense");
  EXPECT_FALSE(bad.valid());
  std::string error;
  EXPECT_FALSE(bad.run(&error));
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  // An unknown table is also a prepare error; next() returns false, sets failed(), and error()
  // gives SQLite's message.
  auto missing = guard->prepare("SELECT * FROM no_such_table");
  EXPECT_FALSE(missing.next());
  EXPECT_TRUE(missing.failed());
  EXPECT_NE(missing.error().find("no such table"), std::string::npos) << missing.error();
}

TEST_F(DatabaseTest, ExecReportsSqliteMessage) {
  storage::DbGuard guard;
  std::string error;
  // exec copies SQLite's constraint message into error.
  EXPECT_FALSE(guard->exec("INSERT INTO probe (id) VALUES (1)", &error));
  EXPECT_NE(error.find("NOT NULL"), std::string::npos) << error;
  // exec runs several semicolon-separated statements in one call.
  EXPECT_TRUE(guard->exec(
      "INSERT INTO probe (id, label) VALUES (1, 'a'); INSERT INTO probe (id, label) VALUES (2, 'b')",
      &error));
  // changes() counts only the last statement, so two inserts still report 1.
  EXPECT_EQ(guard->changes(), 1);
}

TEST_F(DatabaseTest, FailedStatementInTransactionLeavesNoRowsAndFreesTheLock) {
  std::string error;
  // The second insert violates NOT NULL, so the body returns false. transaction must roll back the
  // first insert and pass the body's message out through error.
  const bool ok = storage::transaction(
      [](storage::Db& db, std::string& message) {
        auto first = db.prepare("INSERT INTO probe (id, label) VALUES (1, 'first')");
        if (!first.run(&message)) return false;
        auto second = db.prepare("INSERT INTO probe (id, label) VALUES (2, NULL)");
        return second.run(&message);
      },
      &error);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("NOT NULL"), std::string::npos) << error;

  // The lock is free again on this thread and on others, and nothing of the transaction is left.
  EXPECT_NO_THROW({
    storage::DbGuard guard;
    auto count = guard->prepare("SELECT COUNT(*) FROM probe");
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.int64(0), 0);
  });
  // A second thread also sees zero rows, so the failed transaction released the lock and its
  // rollback is visible to others.
  std::thread other([] { EXPECT_EQ(queryInt("SELECT COUNT(*) FROM probe"), 0); });
  other.join();

  // No transaction is left open either: a new one starts and commits.
  EXPECT_TRUE(storage::transaction([](storage::Db& db, std::string& message) {
    // Reusing id 1 only succeeds because the rolled-back row is gone.
    return db.prepare("INSERT INTO probe (id, label) VALUES (1, 'later')").run(&message);
  }));
  EXPECT_EQ(labels(), std::vector<std::string>{"later"});
}

TEST_F(DatabaseTest, ThrowingTransactionBodyRollsBackAndRethrows) {
  // The exception leaves transaction with its type unchanged, after the rollback has removed the
  // insert.
  EXPECT_THROW(storage::transaction([](storage::Db& db, std::string& message) -> bool {
                 db.prepare("INSERT INTO probe (id, label) VALUES (1, 'gone')").run(&message);
                 throw std::runtime_error("handler failed");
               }),
               std::runtime_error);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM probe"), 0);
}

TEST_F(DatabaseTest, SuccessfulTransactionCommits) {
  // Both modes run in turn on the same table; ids are assigned automatically, so the labels
  // alternate a, b, a, b.
  for (auto mode : {storage::TxMode::Immediate, storage::TxMode::Deferred}) {
    EXPECT_TRUE(storage::transaction(
        [](storage::Db& db, std::string& message) {
          return db.prepare("INSERT INTO probe (label) VALUES ('a')").run(&message) &&
                 db.prepare("INSERT INTO probe (label) VALUES ('b')").run(&message);
        },
        nullptr, mode));
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST_F(DatabaseTest, TakingTheLockTwiceOnOneThreadThrows) {
  // The lock is not recursive: a second guard or a transaction on the same thread throws
  // logic_error instead of blocking.
  storage::DbGuard outer;
  EXPECT_THROW({ storage::DbGuard inner; }, std::logic_error);
  EXPECT_THROW(storage::transaction([](storage::Db&, std::string&) { return true; }), std::logic_error);
  // The outer guard still holds a working connection.
  auto select = outer->prepare("SELECT 1");
  ASSERT_TRUE(select.next());
  EXPECT_EQ(select.int64(0), 1);
}

// Four threads each insert 50 rows, 200 in total.
TEST_F(DatabaseTest, LockSerialisesThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        // One guard per iteration, so threads interleave between iterations but never inside one.
        storage::DbGuard guard;
        auto insert = guard->prepare("INSERT INTO probe (label) VALUES ('t')");
        ASSERT_TRUE(insert.run());
        // Read under the same lock: the id is this thread's own insert.
        auto check = guard->prepare("SELECT COUNT(*) FROM probe WHERE id = ?");
        // lastInsertId belongs to the shared connection; it is this thread's row only because no
        // other thread can insert while this guard lives.
        check.bind(1, guard->lastInsertId());
        ASSERT_TRUE(check.next());
        EXPECT_EQ(check.int64(0), 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM probe"), kThreads * kPerThread);
}

TEST_F(DatabaseTest, CachedStatementsAreReusedWithFreshBindings) {
  storage::DbGuard guard;
  for (int i = 1; i <= 5; ++i) {
    // cached hands out the same prepared statement for the same SQL text. Each use starts with its
    // bindings cleared, so parameter 3 is NULL after the first pass.
    auto insert = guard->cached("INSERT INTO probe (id, label, note) VALUES (?, ?, ?)");
    insert.bind(1, i).bind(2, "row" + std::to_string(i));
    if (i == 1) insert.bind(3, "only the first");
    ASSERT_TRUE(insert.run()) << insert.error();
  }
  for (int i = 1; i <= 5; ++i) {
    auto select = guard->cached("SELECT label, note FROM probe WHERE id = ?");
    select.bind(1, i);
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.text(0), "row" + std::to_string(i));
    // Bindings of an earlier use do not leak into a later one.
    EXPECT_EQ(select.optionalText(1), i == 1 ? std::optional<std::string>("only the first") : std::nullopt);
  }
  // A statement left half-read is reset for its next user.
  {
    // Dropped after reading one of several rows; the next cached() of the same text must start
    // from the first row again.
    auto all = guard->cached("SELECT id FROM probe ORDER BY id");
    ASSERT_TRUE(all.next());
    EXPECT_EQ(all.int64(0), 1);
  }
  auto all = guard->cached("SELECT id FROM probe ORDER BY id");
  ASSERT_TRUE(all.next());
  EXPECT_EQ(all.int64(0), 1);

  // A cached statement that fails to prepare reports through next() and failed() like an uncached
  // one.
  auto bad = guard->cached("SELECT nope FROM probe");
  EXPECT_FALSE(bad.next());
  EXPECT_TRUE(bad.failed());
}

TEST_F(DatabaseTest, CachedStatementsSurviveAReopen) {
  {
    storage::DbGuard guard;
    // Caches a statement on the connection that close() is about to end.
    auto count = guard->cached("SELECT COUNT(*) FROM probe");
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.int64(0), 0);
  }
  storage::close();
  // After reopening, cached() must prepare on the new connection; the count of 1 shows the new
  // file is read.
  openDatabase();
  exec("INSERT INTO probe (label) VALUES ('after')");
  storage::DbGuard guard;
  auto count = guard->cached("SELECT COUNT(*) FROM probe");
  ASSERT_TRUE(count.next());
  EXPECT_EQ(count.int64(0), 1);
}

TEST_F(DatabaseTest, BackupThenRestoreRoundTrips) {
  exec("INSERT INTO probe (label) VALUES ('one'), ('two')");
  const std::string backup = dir_.file("backup.sqlite");
  {
    storage::DbGuard guard;
    std::string error;
    // guard.db() is the Db held by the guard; the snapshot taken here has the rows one and two.
    ASSERT_TRUE(storage::backupInto(guard.db(), backup, &error)) << error;
  }
  // Live data is made to differ from the backup so that the restore is observable.
  exec("DELETE FROM probe WHERE label = 'one'; INSERT INTO probe (label) VALUES ('three')");
  EXPECT_EQ(labels(), (std::vector<std::string>{"two", "three"}));

  {
    storage::DbGuard guard;
    std::string error;
    // restoreFrom replaces the live content while the guard holds the lock.
    ASSERT_TRUE(storage::restoreFrom(guard.db(), backup, &error)) << error;
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"one", "two"}));
  // The restored file is still the current layout, and it stays after a restart.
  EXPECT_EQ(queryTexts("SELECT value FROM zazidarore_runtime_meta WHERE key = 'schema.version'"),
            std::vector<std::string>{"2026050501"});
  // Close and reopen to show the restore reached the file and not only the open connection.
  storage::close();
  openDatabase();
  EXPECT_EQ(labels(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(DatabaseTest, BackupIntoUnwritablePathFails) {
  storage::DbGuard guard;
  std::string error;
  // Missing parent folders are not created, so the backup fails and fills error.
  EXPECT_FALSE(storage::backupInto(guard.db(), dir_.file("missing/dir/backup.sqlite"), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(DatabaseTest, RestoreFromDamagedFileLeavesLiveDataUnchanged) {
  exec("INSERT INTO probe (label) VALUES ('live')");
  // A good backup of a bigger database, cut in half: the header promises pages the file no longer has.
  exec("CREATE TABLE bulk (payload TEXT)");
  // 2000 rows of 500-digit text, about 1 MB, so the file spans many pages and halving it cuts real
  // data.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO bulk SELECT printf('%0500d', i) FROM n");
  const std::string backup = dir_.file("backup.sqlite");
  {
    storage::DbGuard guard;
    std::string error;
    ASSERT_TRUE(storage::backupInto(guard.db(), backup, &error)) << error;
  }
  const std::string truncated = dir_.file("truncated.sqlite");
  std::filesystem::copy_file(backup, truncated);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(backup) / 2);

  const std::string text = dir_.file("text.sqlite");
  writeFile(text, "not a database at all\n" + std::string(8192, 'q'));

  const std::string missing = dir_.file("missing.sqlite");

  // Three bad sources: truncated, not a database, and absent. Each must fail with a message.
  for (const auto& source : {truncated, text, missing}) {
    // SCOPED_TRACE labels any failure with the source path.
    SCOPED_TRACE(source);
    storage::DbGuard guard;
    std::string error;
    EXPECT_FALSE(storage::restoreFrom(guard.db(), source, &error));
    EXPECT_FALSE(error.empty());
  }
  // The probe row and all 2000 bulk rows survive, and the live file still passes the integrity
  // probe.
  EXPECT_EQ(labels(), std::vector<std::string>{"live"});
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bulk"), 2000);
  storage::DbGuard guard;
  EXPECT_TRUE(storage::integrityOk(guard->handle()));
}

TEST_F(DatabaseTest, OperationsFailCleanlyWhenClosed) {
  // With the connection closed a guard can still be taken; each operation then returns failure and
  // reports an error.
  storage::close();
  storage::DbGuard guard;
  EXPECT_FALSE(guard->isOpen());
  std::string error;
  EXPECT_FALSE(guard->exec("SELECT 1", &error));
  EXPECT_FALSE(error.empty());
  auto select = guard->prepare("SELECT 1");
  EXPECT_FALSE(select.next());
  EXPECT_TRUE(select.failed());
  // Backup and restore return false too; no error pointer is passed here.
  EXPECT_FALSE(storage::backupInto(guard.db(), dir_.file("b.sqlite")));
  EXPECT_FALSE(storage::restoreFrom(guard.db(), dir_.file("b.sqlite")));
}

TEST_F(DatabaseTest, OpenFailsForUnopenablePath) {
  storage::close();
  std::string error;
  // A missing parent folder makes the open fail; openAndPrepare returns false and fills error.
  EXPECT_FALSE(storage::openAndPrepare(dir_.file("no/such/dir/db.sqlite"), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(DatabaseTest, DatabaseRunsInWalModeWithFullSync) {
  EXPECT_EQ(queryTexts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(queryInt("PRAGMA synchronous"), 2);
}

}  // namespace
