// The one SQLite connection of the process and the one lock that serialises every use of it.
// A statement on that connection is prepared through a `Db`, and a `Db` is only reachable while a `DbGuard`
// holds the lock: neither can be copied or moved out of its guard. In debug builds (NDEBUG not defined) a
// statement of the connection that is stepped, reset or finalised without the lock aborts, so a statement
// kept past its guard is caught; release builds carry no such check. The lock is not recursive: taking it
// twice on one thread throws std::logic_error instead of deadlocking. Any thread may use these functions
// once `openAndPrepare` ran.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

// Why SQLite refused, from its result code, so callers decide on a kind rather than on a message text.
enum class FailureKind {
  None,
  Busy,      // another process held the lock beyond the busy wait
  Full,      // the disk (or the size limit) is full
  ReadOnly,  // the file or its folder cannot be written
  IoError,
  CantOpen,  // the file or its journal cannot be opened
  Other,     // constraints, SQL errors and the like: retrying does not help
};
FailureKind classifyResultCode(int resultCode);
// True for the kinds that mean the database cannot be written right now (all but None and Other).
bool cannotWrite(FailureKind kind);

// RAII wrapper over one prepared statement: finalised on every path. Binding indexes are 1-based,
// column indexes 0-based. A failed prepare leaves the statement invalid; stepping it then fails with the
// connection's error message, so callers report one error path.
// A statement of the process connection must be stepped, reset and destroyed while the lock is held (checked
// in debug builds). A statement on a connection of its own (an integrity probe of another file) or made while
// the database is not open needs no lock.
class Statement {
 public:
  Statement() = default;
  // On the process connection only under the lock (use `Db::prepare`); otherwise on a connection the caller
  // owns.
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  // Required text: always bound as text, also when empty.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) {
    return text ? bind(index, std::string_view(text)) : bindNull(index);
  }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bindNull(int index);
  // Optional text: NULL when absent or empty.
  Statement& bindOptional(int index, const std::optional<std::string>& text);
  // Optional integer: NULL when absent.
  Statement& bindOptional(int index, std::optional<std::int64_t> value);

  // Steps once. True when a row is ready; false when done or failed (see failed()/error()).
  bool next();
  // Steps a write once and expects SQLITE_DONE; on anything else the error text receives the message.
  bool run(std::string* error = nullptr);
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  FailureKind failureKind() const { return failureKind_; }

  int columnCount() const;
  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  // Text or "" for NULL.
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::optional<std::int64_t> optionalInt64(int column) const;

  // Makes a prepared statement reusable: resets it and clears its bindings.
  void reset();

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned);
  void fail();
  // Debug builds: aborts unless the calling thread holds the lock, for a statement of the process connection.
  void checkLock() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  bool failed_ = false;
  // Set (debug builds only) when the statement belongs to the process connection.
  bool needsLock_ = false;
  FailureKind failureKind_ = FailureKind::None;
  std::string error_;
};

// The connection as seen by the holder of the lock. Only a `DbGuard` makes one, and it never leaves it.
class Db {
 public:
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&&) = delete;
  Db& operator=(Db&&) = delete;
  ~Db() = default;

  bool isOpen() const;
  sqlite3* handle() const;
  // True inside an explicit transaction (BEGIN ... COMMIT/ROLLBACK); false outside one or when not open.
  bool inTransaction() const;
  Statement prepare(std::string_view sql);
  // A statement prepared once per connection and reused (hot paths). The returned statement is reset
  // and has no bindings; it must not outlive the guard and one SQL text must not be in use twice at once.
  Statement cached(std::string_view sql);
  // Runs a script of one or more statements. On failure the error receives SQLite's message; it is left
  // empty when SQLite gave none, so callers choose their own text for that case.
  bool exec(std::string_view script, std::string* error = nullptr);
  std::int64_t lastInsertId() const;
  std::int64_t changes() const;
  std::string errorMessage() const;
  void rollbackQuietly();
  // The first failure on the connection that said it cannot be written, since the last clearWriteFailure()
  // (runTransaction clears it at its start); None when there was none.
  FailureKind writeFailure() const;
  void clearWriteFailure();

 private:
  friend class DbGuard;
  Db() = default;
};

class DbGuard {
 public:
  DbGuard();
  ~DbGuard();
  DbGuard(const DbGuard&) = delete;
  DbGuard& operator=(const DbGuard&) = delete;
  DbGuard(DbGuard&&) = delete;
  DbGuard& operator=(DbGuard&&) = delete;
  Db& db() { return db_; }
  Db* operator->() { return &db_; }

 private:
  Db db_;
};

// False from a failure that says the database cannot be written until a later write commits. Any thread.
bool databaseWritable();

// The single value of a count query; 0 when it cannot be read (status counters).
std::int64_t countRows(Db& db, std::string_view sql);

// Runs f(Db&) under the lock and returns its result.
template <class F>
auto withDb(F&& f) {
  DbGuard guard;
  return f(guard.db());
}

enum class TxMode {
  Immediate,  // "BEGIN IMMEDIATE TRANSACTION": the writer lock is taken up front
  Deferred,   // "BEGIN"
};

// The body returns true to commit. On false, on an exception (rethrown) or on a failed COMMIT the
// transaction is rolled back. The error text receives the failing statement's message (the body writes it,
// BEGIN and COMMIT write theirs); it is empty when nobody gave one.
using TxBody = std::function<bool(Db&, std::string& error)>;
bool runTransaction(Db& db, TxMode mode, const TxBody& body, std::string* error = nullptr);
// Takes the lock for the whole transaction.
bool transaction(const TxBody& body, std::string* error = nullptr, TxMode mode = TxMode::Immediate);

// Opens the database file (read-write, created owner-only when missing; the file and its WAL and SHM are made
// owner-only), waits up to 5 s for a lock held by another process, sets WAL and synchronous=FULL and brings
// the schema up to date. The environment variable TAVIK_TEST_MAX_PAGE_COUNT, when set, caps the file at that
// many pages: tests use it to fill the database. Start-up only. False when the file cannot be opened or a
// schema step failed; the error text says why. The connection stays open when only the schema failed.
bool openAndPrepare(const std::string& path, std::string* error = nullptr);
// Closes the connection (waits for the lock). Later operations find it closed and fail.
void close();

// "PRAGMA integrity_check(1)" answers "ok" on the given connection. A file that is not a database gives
// false.
bool integrityOk(sqlite3* connection);
// The file of the live database ("" while closed or in memory). The caller holds the lock.
std::string liveDatabasePath(Db& db);
// Online copy of the live database into a file (created owner-only), checked afterwards. The caller holds
// the lock.
bool backupInto(Db& db, const std::string& targetPath, std::string* error = nullptr);
// Online copy of a checked database file over the live database: `restoreDatabase` with no kept keys.
bool restoreFrom(Db& db, const std::string& sourcePath, std::string* error = nullptr);

// Why a restore refused or failed; the live data is unchanged in every case but None.
enum class RestoreFailure {
  None,
  NotOpen,     // the live database is not open
  Unreadable,  // the source cannot be opened
  Damaged,     // not a database, or it fails its integrity check
  Foreign,     // a database without this system's schema version record
  Newer,       // written by a newer schema than this program knows
  CopyFailed,  // staging, the schema routine or the copy itself failed
};
struct RestoreResult {
  RestoreFailure failure = RestoreFailure::None;
  std::string error;  // SQLite's or our own English text; empty on success
  bool ok() const { return failure == RestoreFailure::None; }
};
// Restores a database of this system: checks the source (integrity, schema version record present and not
// newer than kSchemaVersion), copies it into a staging file beside the live one, brings the staged copy up to
// the current schema, gives it the live values of `keptMetaKeys` (a key the live file lacks is removed), and
// only then copies it over the live database in one step (one write transaction), so a refusal or a failure
// up to that copy leaves the live data as it was. The caller holds the lock.
RestoreResult restoreDatabase(Db& db, const std::string& sourcePath,
                              const std::vector<std::string>& keptMetaKeys);

}  // namespace storage
