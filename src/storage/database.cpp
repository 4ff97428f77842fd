/*
 * Wraps one process-wide SQLite connection. A static Connection holds the handle, a cache of
 * prepared statements, the first write failure and a mutex that DbGuard takes, so one thread works
 * on it at a time. Statement wraps an owned or cache-borrowed prepared statement and records its
 * failures; on the process connection, a failure that says the file cannot be written lowers a
 * shared writable flag until a standalone write or a commit succeeds. runTransaction brackets a
 * body with BEGIN and COMMIT or ROLLBACK, and openAndPrepare opens the file owner-only with WAL
 * and the schema. Backup copies the live file out; restore stages a checked, migrated copy and
 * then copies it over the live file.
 */
#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "storage/schema.h"

namespace storage {
namespace {

constexpr const char* kNotOpen = "database is not open";
// How long a statement waits for a lock held by another process before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// Read and write for the owner only. It is passed to open for new files and applied with fchmod to
// existing ones.
constexpr mode_t kOwnerOnly = 0600;

// The one connection of the process. cache maps the exact SQL text to a statement prepared on
// handle, so every place that replaces or closes the handle empties the cache first.
struct Connection {
  std::mutex mutex;
  sqlite3* handle = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  FailureKind writeFailure = FailureKind::None;  // under the lock

  // Finalizes every cached statement; this must run before the handle they were prepared on is
  // closed or swapped.
  void clearCache() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
  }
};

// A function-local static, created on first use and kept for the lifetime of the process.
Connection& connection() {
  static Connection instance;
  return instance;
}

// A per-thread flag set by DbGuard. It lets the guard reject a second lock on the same thread, and
// it lets the debug checks tell whether the caller holds the lock.
thread_local bool tHoldsLock = false;

// Atomic, so it can be read without the lock, unlike writeFailure. It is lowered by a failure that
// says the file cannot take writes and raised again by a confirmed write.
std::atomic<bool>& writable() {
  static std::atomic<bool> flag{true};
  return flag;
}

// True while the calling thread holds the lock (owns a live DbGuard).
bool holdsLock() {
  return tHoldsLock;
}

// True when `handle` is the process connection. Only asked while the lock is held, so the handle read does
// not race with open and close; without the lock the answer is false.
bool isProcessConnection(sqlite3* handle) {
  return handle != nullptr && holdsLock() && handle == connection().handle;
}

// Remembers a failure of the process connection (the caller holds the lock) that says it cannot write.
void noteFailure(FailureKind kind) {
  // Busy, full, read-only, I/O and open failures count; Other, for example a constraint error,
  // does not. Only the first kind is kept until cleared, while the flag is lowered every time.
  if (!cannotWrite(kind)) return;
  auto& conn = connection();
  if (conn.writeFailure == FailureKind::None) conn.writeFailure = kind;
  writable().store(false);
}

// Creates the file owner-only when missing and makes an existing one owner-only. SQLite gives the WAL and SHM
// files the database file's mode.
void makeOwnerOnly(const std::string& path, bool create) {
  // An empty or in-memory path has no file to protect.
  if (path.empty() || path == ":memory:") return;
  // O_NONBLOCK keeps the open from blocking on a FIFO at that path. The mode takes effect only
  // when O_CREAT creates the file, so an existing file is tightened afterwards with fchmod. A
  // failed open returns silently.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), kOwnerOnly);
  if (fd < 0) return;
  struct stat info {};
  // Only regular files get their mode changed; anything else at the path is left alone.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, kOwnerOnly);
  ::close(fd);
}

}  // namespace

FailureKind classifyResultCode(int resultCode) {
  // Masking with 0xff reduces an extended code to its primary one, so SQLITE_IOERR_WRITE (778)
  // becomes SQLITE_IOERR (10).
  switch (resultCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return FailureKind::None;
    case SQLITE_BUSY:
      return FailureKind::Busy;
    case SQLITE_FULL:
      return FailureKind::Full;
    case SQLITE_READONLY:
      return FailureKind::ReadOnly;
    case SQLITE_IOERR:
      return FailureKind::IoError;
    case SQLITE_CANTOPEN:
      return FailureKind::CantOpen;
    default:
      return FailureKind::Other;
  }
}

bool cannotWrite(FailureKind kind) {
  return kind != FailureKind::None && kind != FailureKind::Other;
}

bool databaseWritable() {
  return writable().load();
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
#ifndef NDEBUG
  // In debug builds, a statement on the process connection remembers that it may be used only
  // under the lock. checkLock asserts this on each step, reset and finalize.
  needsLock_ = isProcessConnection(db_);
#endif
  if (db_ == nullptr) {
    failed_ = true;
    error_ = kNotOpen;
    return;
  }
  // The SQL length is passed, so the view need not be null-terminated. On failure, fail() records
  // the connection's error and the statement stays null, so next and run return false.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    fail();
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
}

// Wraps an already prepared statement. With owned false it is a cached one, which the destructor
// resets instead of finalizing.
Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {
#ifndef NDEBUG
  needsLock_ = isProcessConnection(db_);
#endif
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      owned_(other.owned_),
      failed_(other.failed_),
      needsLock_(other.needsLock_),
      error_(std::move(other.error_)) {
  // The moved-from object loses its pointer, so its destructor does nothing, and its lock check is
  // switched off.
  other.stmt_ = nullptr;
  other.needsLock_ = false;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized only if owned; a cached one is not touched here.
    if (stmt_ != nullptr && owned_) {
      checkLock();
      sqlite3_finalize(stmt_);
    }
    db_ = other.db_;
    stmt_ = other.stmt_;
    owned_ = other.owned_;
    failed_ = other.failed_;
    needsLock_ = other.needsLock_;
    error_ = std::move(other.error_);
    other.stmt_ = nullptr;
    other.needsLock_ = false;
  }
  return *this;
}

// A cached statement is reset and its bindings cleared, so the next caller of cached() starts
// clean. This also needs the lock, because the cache is shared.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  checkLock();
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::checkLock() const {
  assert((!needsLock_ || holdsLock()) &&
         "statement of the process connection used without the database lock");
}

// The extended code is passed, and classifyResultCode masks it. Only failures on the process
// connection, under the lock, feed the shared write state.
void Statement::fail() {
  failed_ = true;
  if (db_ == nullptr) {
    error_ = kNotOpen;
    failureKind_ = FailureKind::Other;
    return;
  }
  error_ = sqlite3_errmsg(db_);
  failureKind_ = classifyResultCode(sqlite3_extended_errcode(db_));
  if (isProcessConnection(db_)) noteFailure(failureKind_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (stmt_ != nullptr) sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (stmt_ != nullptr) {
    // A non-null pointer keeps an empty value a text '' rather than NULL.
    sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bindOptional(int index, const std::optional<std::string>& text) {
  // An empty string binds NULL here, whereas bind keeps '' as text.
  if (!text || text->empty()) return bindNull(index);
  return bind(index, std::string_view(*text));
}

Statement& Statement::bindOptional(int index, std::optional<std::int64_t> value) {
  if (!value) return bindNull(index);
  return bind(index, *value);
}

bool Statement::next() {
  checkLock();
  if (stmt_ == nullptr) {
    // A statement that never prepared records its error once; later calls keep the first message.
    if (!failed_) fail();
    return false;
  }
  // SQLITE_DONE ends the rows quietly; any other code marks the statement failed with the
  // connection's message.
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail();
  return false;
}

bool Statement::run(std::string* error) {
  checkLock();
  if (stmt_ == nullptr) {
    if (!failed_) fail();
  } else {
    // run expects no rows, so SQLITE_ROW counts as a failure. A nonzero autocommit after the step
    // means the write committed on its own, so only then, and only for a writing statement on the
    // process connection, is the writable flag raised.
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
      fail();
    } else if (sqlite3_get_autocommit(db_) != 0 && sqlite3_stmt_readonly(stmt_) == 0 &&
               isProcessConnection(db_)) {
      writable().store(true);  // a write outside a transaction reached the file
    }
  }
  // The message is copied out only on failure, and failed_ stays set until reset.
  if (failed_ && error != nullptr) *error = error_;
  return !failed_;
}

int Statement::columnCount() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

bool Statement::isNull(int column) const {
  // A null statement reads as NULL, so the optional readers return nullopt rather than zeros.
  return stmt_ == nullptr || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
  return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

double Statement::real(int column) const {
  return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0;
}

std::string Statement::text(int column) const {
  if (stmt_ == nullptr) return {};
  // The byte count is read after sqlite3_column_text, so it matches the returned UTF-8 text, and
  // embedded NULs are kept.
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optionalInt64(int column) const {
  if (isNull(column)) return std::nullopt;
  return int64(column);
}

void Statement::reset() {
  // A statement that never prepared stays failed, because there is nothing to reset.
  if (stmt_ == nullptr) return;
  checkLock();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  failed_ = false;
  failureKind_ = FailureKind::None;
  error_.clear();
}

// ---- Db ----

bool Db::isOpen() const {
  return connection().handle != nullptr;
}

sqlite3* Db::handle() const {
  return connection().handle;
}

bool Db::inTransaction() const {
  sqlite3* handle = connection().handle;
  return handle != nullptr && sqlite3_get_autocommit(handle) == 0;
}

Statement Db::prepare(std::string_view sql) {
  // Prepares a fresh statement each time; on a closed database the statement carries the not-open
  // error.
  return Statement(connection().handle, sql);
}

// The key is the whole SQL text, and the returned statement is not owned. One cached statement
// must be finished before the same SQL is asked for again, because both would step the same
// sqlite3_stmt.
Statement Db::cached(std::string_view sql) {
  auto& conn = connection();
  if (conn.handle == nullptr) return Statement(nullptr, sql);
  std::string key(sql);
  auto it = conn.cache.find(key);
  if (it == conn.cache.end()) {
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
    if (sqlite3_prepare_v3(conn.handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
      if (stmt != nullptr) sqlite3_finalize(stmt);
      // Preparing again through the owning constructor records and classifies the failure like any
      // other prepare error. Nothing is cached.
      return Statement(conn.handle, sql);  // reports the prepare error through the usual path
    }
    it = conn.cache.emplace(std::move(key), stmt).first;
  }
  // Reset here as well as in the destructor, so a statement an earlier user left mid-step starts
  // from the top.
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return Statement(conn.handle, it->second, false);
}

bool Db::exec(std::string_view script, std::string* error) {
  sqlite3* handle = connection().handle;
  if (handle == nullptr) {
    if (error) *error = kNotOpen;
    return false;
  }
  std::string text(script);
  char* message = nullptr;
  // sqlite3_exec runs the statements of the script in turn and stops at the first error. Earlier
  // statements stay applied unless an enclosing transaction is rolled back.
  const int rc = sqlite3_exec(handle, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  // Failures of a script feed the shared write state like statement failures do. While a handle is
  // borrowed, BorrowedConnection restores the live state afterwards.
  noteFailure(classifyResultCode(rc));
  if (error) *error = message != nullptr ? message : "";
  sqlite3_free(message);
  return false;
}

std::int64_t Db::lastInsertId() const {
  return connection().handle ? sqlite3_last_insert_rowid(connection().handle) : 0;
}

std::int64_t Db::changes() const {
  return connection().handle ? sqlite3_changes64(connection().handle) : 0;
}

std::string Db::errorMessage() const {
  return connection().handle ? sqlite3_errmsg(connection().handle) : kNotOpen;
}

void Db::rollbackQuietly() {
  std::string ignored;
  // Errors are ignored, so a rollback with no open transaction does no harm.
  exec("ROLLBACK;", &ignored);
}

FailureKind Db::writeFailure() const {
  return connection().writeFailure;
}

void Db::clearWriteFailure() {
  connection().writeFailure = FailureKind::None;
}

std::int64_t countRows(Db& db, std::string_view sql) {
  auto q = db.prepare(sql);
  // Returns 0 both for an empty result and for a failed query, so a 0 does not prove the table is
  // empty.
  return q.next() ? q.int64(0) : 0;
}

// ---- DbGuard ----

DbGuard::DbGuard() {
  // A second lock on the same thread would deadlock on the non-recursive mutex; throwing turns
  // that into a visible error.
  if (tHoldsLock) throw std::logic_error("database lock taken twice on one thread");
  connection().mutex.lock();
  tHoldsLock = true;
}

DbGuard::~DbGuard() {
  tHoldsLock = false;
  connection().mutex.unlock();
}

// ---- transactions ----

bool runTransaction(Db& db, TxMode mode, const TxBody& body, std::string* error) {
  std::string message;
  // Cleared first, so writeFailure() after the call describes this transaction only.
  db.clearWriteFailure();
  // IMMEDIATE takes the write lock at BEGIN, so a busy file fails here, before the body runs,
  // rather than at its first write.
  const char* begin = mode == TxMode::Immediate ? "BEGIN IMMEDIATE TRANSACTION;" : "BEGIN;";
  if (!db.exec(begin, &message)) {
    if (error) *error = message;
    return false;
  }
  bool ok = false;
  try {
    ok = body(db, message);
  } catch (...) {
    db.rollbackQuietly();
    throw;
  }
  // When the body returns false, the text it put in message becomes the error. A failed COMMIT
  // also rolls back and reports its own message, and writable is raised only after a successful
  // commit.
  if (ok && !db.exec("COMMIT;", &message)) ok = false;
  if (ok) writable().store(true);
  if (!ok) {
    db.rollbackQuietly();
    if (error) *error = message;
  }
  return ok;
}

bool transaction(const TxBody& body, std::string* error, TxMode mode) {
  // Holds the lock for the whole transaction, so the body must not create another DbGuard on this
  // thread.
  DbGuard guard;
  return runTransaction(guard.db(), mode, body, error);
}

// ---- lifecycle ----

bool openAndPrepare(const std::string& path, std::string* error) {
  DbGuard guard;
  auto& conn = connection();
  // Reopening closes the previous handle, after its cached statements.
  if (conn.handle != nullptr) {
    conn.clearCache();
    sqlite3_close(conn.handle);
    conn.handle = nullptr;
  }
  // The file holds personal data and credentials: owner-only, with its WAL and SHM.
  makeOwnerOnly(path, true);
  // The WAL and SHM files are tightened only when they already exist; they are never created here.
  for (const char* suffix : {"-wal", "-shm"}) makeOwnerOnly(path + suffix, false);
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    if (error) *error = handle ? sqlite3_errmsg(handle) : "sqlite3_open_v2 failed";
    if (handle != nullptr) sqlite3_close(handle);
    return false;
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  conn.handle = handle;
  // A fresh handle starts writable, with no failure recorded.
  conn.writeFailure = FailureKind::None;
  writable().store(true);
  Db& db = guard.db();
  std::string message;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is never changed while the server runs
  if (const char* pages = std::getenv("TAVIK_TEST_MAX_PAGE_COUNT")) {
    // A non-number or zero reads as 0 and is skipped.
    const long count = std::strtol(pages, nullptr, 10);
    if (count > 0) db.exec("PRAGMA max_page_count=" + std::to_string(count) + ";");
  }
  // WAL keeps a commit to one sync and lets the online backup run beside writers; FULL makes a commit
  // durable.
  if (!db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", &message)) {
    if (error) *error = message;
    return false;
  }
  // The schema step runs while this guard still holds the lock.
  if (!prepareSchema(db, &message)) {
    if (error) *error = message;
    return false;
  }
  return true;
}

void close() {
  DbGuard guard;
  auto& conn = connection();
  // Closing a closed database does nothing.
  if (conn.handle == nullptr) return;
  conn.clearCache();
  sqlite3_close(conn.handle);
  conn.handle = nullptr;
}

// ---- integrity, backup, restore ----

bool integrityOk(sqlite3* handle) {
  if (handle == nullptr) return false;
  // integrity_check(1) stops after the first problem, so a sound file returns the single row "ok",
  // compared case-insensitively.
  Statement check(handle, "PRAGMA integrity_check(1);");
  if (!check.next()) return false;
  return sqlite3_stricmp(check.text(0).c_str(), "ok") == 0;
}

namespace {

// Owns a connection to another database file; not copyable, so it is closed exactly once.
struct FileHandle {
  sqlite3* handle = nullptr;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (handle != nullptr) sqlite3_close(handle);
  }
};

bool copyAll(sqlite3* to, sqlite3* from, std::string* error) {
  // Copies the main schema of `from` over `to`, replacing its content.
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    if (error) *error = sqlite3_errmsg(to);
    return false;
  }
  // -1 copies every page in one step. The result of finish is checked as well, because it can
  // carry an error of its own.
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if ((step != SQLITE_DONE && step != SQLITE_OK) || finish != SQLITE_OK) {
    // The message comes from the step when the step failed, otherwise from finish.
    if (error) *error = sqlite3_errstr(step != SQLITE_DONE && step != SQLITE_OK ? step : finish);
    return false;
  }
  return true;
}

}  // namespace

std::string liveDatabasePath(Db& db) {
  if (!db.isOpen()) return {};
  // For an in-memory database this is empty, which makes a restore stage in memory.
  const char* path = sqlite3_db_filename(db.handle(), "main");
  return path != nullptr ? std::string(path) : std::string();
}

bool backupInto(Db& db, const std::string& targetPath, std::string* error) {
  if (!db.isOpen()) {
    if (error) *error = kNotOpen;
    return false;
  }
  // The target is created, or tightened, to owner-only before SQLite opens it.
  makeOwnerOnly(targetPath, true);
  FileHandle target;
  if (sqlite3_open_v2(targetPath.c_str(), &target.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    if (error) *error = target.handle ? sqlite3_errmsg(target.handle) : "cannot open backup target";
    return false;
  }
  if (!copyAll(target.handle, db.handle(), error)) return false;
  // The copy takes the live file's WAL mode along; a backup is one self-contained file.
  if (sqlite3_exec(target.handle, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(target.handle);
    return false;
  }
  // The check runs on the finished copy, so a backup reported as good has been read back.
  if (!integrityOk(target.handle)) {
    if (error) *error = "backup integrity check failed";
    return false;
  }
  return true;
}

bool restoreFrom(Db& db, const std::string& sourcePath, std::string* error) {
  // Restores without keeping any meta keys and reduces the result to its message.
  RestoreResult result = restoreDatabase(db, sourcePath, {});
  if (!result.ok() && error) *error = result.error;
  return result.ok();
}

namespace {

RestoreResult restoreFailure(RestoreFailure failure, std::string error) {
  return {failure, std::move(error)};
}

// The highest recorded schema version of a database file; nullopt when it has no version record.
std::optional<std::int64_t> recordedSchemaVersion(sqlite3* handle) {
  // A file without the schema_migrations table fails to prepare and also yields nullopt.
  Statement version(handle, "SELECT MAX(version) FROM schema_migrations");
  if (!version.next() || version.isNull(0)) return std::nullopt;
  return version.int64(0);
}

// The staging copy of a restore, beside the live file; removed with its journal when it goes out of scope.
struct StagingFile {
  std::string path;
  FileHandle file;
  // Files left by an earlier run are removed before the staging file is opened.
  explicit StagingFile(std::string p) : path(std::move(p)) { removeLeftovers(); }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    if (file.handle != nullptr) sqlite3_close(file.handle);
    file.handle = nullptr;
    removeLeftovers();
  }
  void removeLeftovers() const {
    // An in-memory staging database has no files to remove.
    if (path == ":memory:") return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  }
};

// Lends the process connection's place to another handle, so code written against `Db` (the schema
// routine) runs on that file. The caller holds the lock; the statement cache belongs to one handle, so it
// is emptied on the way in and out, and write failures of the borrowed file are not kept as the live one's.
class BorrowedConnection {
 public:
  // The live handle and its write state are saved, so the destructor puts them back exactly.
  // Writes to the borrowed file leave no trace in the live flags afterwards.
  explicit BorrowedConnection(sqlite3* other) : live_(connection().handle) {
    auto& conn = connection();
    savedFailure_ = conn.writeFailure;
    savedWritable_ = writable().load();
    conn.clearCache();
    conn.handle = other;
  }
  BorrowedConnection(const BorrowedConnection&) = delete;
  BorrowedConnection& operator=(const BorrowedConnection&) = delete;
  ~BorrowedConnection() {
    auto& conn = connection();
    conn.clearCache();
    conn.handle = live_;
    conn.writeFailure = savedFailure_;
    writable().store(savedWritable_);
  }

 private:
  sqlite3* live_;
  FailureKind savedFailure_ = FailureKind::None;
  bool savedWritable_ = true;
};

// Runs the schema routine on the staged copy and carries the kept meta values over from the live database.
bool prepareStaged(Db& db, sqlite3* staged,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& kept,
                   std::string& error) {
  BorrowedConnection borrowed(staged);
  // prepareSchema runs through `db`, which now reaches the staged handle.
  if (!prepareSchema(db, &error)) return false;
  // A kept key with a live value is written into the copy, and a key absent from the live database
  // is deleted from it. The copy therefore ends with the live state for each listed key.
  for (const auto& [key, value] : kept) {
    if (value) {
      if (!metaPut(db, key, *value, &error)) return false;
      continue;
    }
    Statement remove = db.prepare("DELETE FROM zazidarore_runtime_meta WHERE key = ?");
    remove.bind(1, key);
    if (!remove.run(&error)) return false;
  }
  return true;
}

}  // namespace

RestoreResult restoreDatabase(Db& db, const std::string& sourcePath,
                              const std::vector<std::string>& keptMetaKeys) {
  if (!db.isOpen()) return restoreFailure(RestoreFailure::NotOpen, kNotOpen);
  FileHandle source;
  // The source is opened read-only and checked before anything touches the live file.
  if (sqlite3_open_v2(sourcePath.c_str(), &source.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return restoreFailure(RestoreFailure::Unreadable,
                          source.handle ? sqlite3_errmsg(source.handle) : "cannot open restore source");
  }
  if (!integrityOk(source.handle)) {
    return restoreFailure(RestoreFailure::Damaged, "restore source failed its integrity check");
  }
  const auto version = recordedSchemaVersion(source.handle);
  // A file with no version record is refused.
  if (!version) return restoreFailure(RestoreFailure::Foreign, "restore source has no schema version record");
  // A source with a higher schema version than this build knows is refused; older ones are brought
  // up to date in the staging copy.
  if (*version > kSchemaVersion) {
    return restoreFailure(RestoreFailure::Newer, "restore source schema " + std::to_string(*version) +
                                                     " is newer than " + std::to_string(kSchemaVersion));
  }

  const std::string livePath = liveDatabasePath(db);
  // The staging copy sits beside the live file; an in-memory live database stages in memory.
  StagingFile staging(livePath.empty() ? std::string(":memory:") : livePath + ".restore-staging");
  makeOwnerOnly(staging.path, true);
  std::string error;
  if (sqlite3_open_v2(staging.path.c_str(), &staging.file.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    return restoreFailure(RestoreFailure::CopyFailed, staging.file.handle
                                                          ? sqlite3_errmsg(staging.file.handle)
                                                          : "cannot open staging file");
  }
  if (!copyAll(staging.file.handle, source.handle, &error))
    return restoreFailure(RestoreFailure::CopyFailed, error);

  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  kept.reserve(keptMetaKeys.size());
  // Meta values are read from the live database before it is overwritten.
  for (const std::string& key : keptMetaKeys) kept.emplace_back(key, metaGet(db, key));
  if (!prepareStaged(db, staging.file.handle, kept, error)) {
    return restoreFailure(RestoreFailure::CopyFailed, "schema update of the restored copy failed: " + error);
  }
  // The staged copy is checked after the schema step, so a copy that fails the check never reaches
  // the live file.
  if (!integrityOk(staging.file.handle)) {
    return restoreFailure(RestoreFailure::CopyFailed, "restored copy failed its integrity check");
  }
  // One backup step is one write transaction on the live file: it lands whole or not at all.
  if (!copyAll(db.handle(), staging.file.handle, &error))
    return restoreFailure(RestoreFailure::CopyFailed, error);
  // A final check on the live file after the copy. A failure is reported, but the new content is
  // already in place.
  if (!integrityOk(db.handle())) {
    return restoreFailure(RestoreFailure::CopyFailed, "restored database failed its integrity check");
  }
  // An empty result means success.
  return {};
}

}  // namespace storage
