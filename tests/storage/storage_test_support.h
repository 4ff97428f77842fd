// Helpers for the storage tests: a private temporary directory per test, a fixture that closes the
// process-wide connection after each test, and small query helpers that take the lock themselves.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"

namespace storage_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tavik-storage-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Runs a script on a file through a connection of its own (to build "older" files by hand).
inline void execOnFile(const std::string& path, const std::string& script) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, script.c_str(), nullptr, nullptr, &message);
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

inline std::int64_t queryInt(const std::string& sql) {
  storage::DbGuard guard;
  storage::Statement st = guard->prepare(sql);
  if (!st.next()) throw std::runtime_error("no row for: " + sql + " (" + st.error() + ")");
  return st.int64(0);
}

inline std::vector<std::string> queryTexts(const std::string& sql) {
  storage::DbGuard guard;
  storage::Statement st = guard->prepare(sql);
  std::vector<std::string> out;
  while (st.next()) out.push_back(st.text(0));
  if (st.failed()) throw std::runtime_error("query failed: " + sql + " (" + st.error() + ")");
  return out;
}

inline void exec(const std::string& script) {
  storage::DbGuard guard;
  std::string error;
  ASSERT_TRUE(guard->exec(script, &error)) << error;
}

struct ColumnInfo {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;
};

inline std::vector<ColumnInfo> columnsOf(const std::string& table) {
  storage::DbGuard guard;
  storage::Statement st = guard->prepare("PRAGMA table_info(" + table + ")");
  std::vector<ColumnInfo> out;
  while (st.next()) out.push_back({st.text(1), st.text(2), st.int64(3) != 0, st.optionalText(4)});
  return out;
}

inline std::optional<ColumnInfo> columnOf(const std::string& table, const std::string& column) {
  for (auto& info : columnsOf(table)) {
    if (info.name == column) return info;
  }
  return std::nullopt;
}

// Every test gets its own directory; the connection is process-wide, so it is closed after each test.
class StorageFixture : public ::testing::Test {
 protected:
  void TearDown() override { storage::close(); }

  std::string dbPath() const { return dir_.file("test.sqlite"); }

  void openDatabase() {
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dbPath(), &error)) << error;
  }

  TempDir dir_;
};

}  // namespace storage_test
