// Uploads while the database cannot be written, against the real binary: a full database answers 503 (the
// collector tries again), keeps what was acknowledged and reports "degraded" until space returns; a lock held
// for a moment by another program is waited for.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/db_reader.h"
#include "support/e2e_server.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HeaderList;
using testsupport::HttpResult;

// The desktop sample, optionally with a large member beside the payload (stored with the report as received).
nlohmann::json report(std::size_t padding = 0) {
  std::ifstream in(std::string(TAVIK_TEST_FIXTURES) + "/reports/desktop.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  if (padding > 0) doc["padding"] = std::string(padding, 'p');
  return doc;
}

class StorageFailureTest : public ::testing::Test {
 protected:
  HttpResult upload(const nlohmann::json& body) {
    return server_.newClient().post("/api/collector/report", body.dump(),
                                    HeaderList{"x-shared-secret: " + server_.sharedSecret()});
  }
  std::string healthStatus() {
    const auto r = server_.newClient().get("/api/health");
    return r.status == 200 ? r.json()["data"].value("status", "") : "<" + std::to_string(r.status) + ">";
  }
  std::string one(const std::string& sql) {
    const auto rows = server_.query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  testsupport::E2eServer server_;
};

TEST_F(StorageFailureTest, FullDatabaseAnswers503UntilSpaceReturns) {
  ASSERT_TRUE(server_.started()) << server_.process().output();
  ASSERT_EQ(upload(report()).status, 201);
  ASSERT_EQ(server_.process().stop(), 0);

  // Room that can be given back later, then a cap a few pages above what the file holds now.
  const std::string database = server_.process().databasePath();
  ASSERT_EQ(
      testsupport::execScript(database,
                              "CREATE TABLE filler (data BLOB);"
                              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                              "INSERT INTO filler SELECT zeroblob(4000) FROM n;"),
      "");
  const long pages = std::stol(one("PRAGMA page_count"));
  ASSERT_TRUE(server_.process().start(true, {{"TAVIK_TEST_MAX_PAGE_COUNT", std::to_string(pages + 8)}}))
      << server_.process().output();
  EXPECT_EQ(healthStatus(), "ok");

  const auto refused = upload(report(300 * 1024));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"success":false,"message":"服务器暂时无法保存数据，请稍后重试"})");
  EXPECT_EQ(healthStatus(), "degraded");
  // What was acknowledged is all there; nothing of the refused upload is.
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshots"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM collector_reports"), "1");

  // Space returns: the same upload is stored and the server is healthy again, without a restart.
  ASSERT_EQ(testsupport::execScript(database, "DROP TABLE filler;"), "");
  const auto stored = upload(report(300 * 1024));
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(healthStatus(), "ok");
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshots"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM collector_reports WHERE length(payload_json) > 300000"), "1");
}

TEST_F(StorageFailureTest, UploadWaitsForALockHeldByAnotherProgram) {
  ASSERT_TRUE(server_.started()) << server_.process().output();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(server_.process().databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([other] {
    std::this_thread::sleep_for(2s);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto r = upload(report());
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshots"), "1");
  EXPECT_EQ(healthStatus(), "ok");
}

}  // namespace
