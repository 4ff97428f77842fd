// The fixture of the directory's end-to-end tests: a signed-in server on a temporary root, with helpers that
// create records through the API and read or seed the database file directly.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/e2e_server.h"

namespace orgtest {

using Json = nlohmann::ordered_json;
using testsupport::HttpResult;
using testsupport::Rows;

class OrgE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.process().output();
    ASSERT_FALSE(server_.client().login().empty());
  }

  testsupport::HttpClient& client() { return server_.client(); }

  // POSTs a record that must be created and returns its id (0 after a reported failure).
  std::int64_t create(const std::string& path, const Json& body) {
    const auto r = client().post(path, body.dump());
    EXPECT_EQ(r.status, 201) << path << " " << body.dump() << " -> " << r.body;
    const auto json = r.json();
    if (r.status != 201 || !json.is_object() || !json["data"].is_object()) return 0;
    return json["data"]["id"].get<std::int64_t>();
  }
  std::int64_t company(const std::string& name, const Json& extra = Json::object()) {
    Json body = extra;
    body["name"] = name;
    return create("/api/org/companies", body);
  }
  std::int64_t department(std::int64_t organizationId, const std::string& name,
                          const Json& extra = Json::object()) {
    Json body = extra;
    body["organizationId"] = organizationId;
    body["name"] = name;
    return create("/api/org/departments", body);
  }
  std::int64_t person(std::int64_t organizationId, std::int64_t departmentId, const std::string& name,
                      const Json& extra = Json::object()) {
    Json body = extra;
    body["organizationId"] = organizationId;
    body["primaryDepartmentId"] = departmentId;
    body["name"] = name;
    return create("/api/org/people", body);
  }

  // The record as the list route shows it (null when absent).
  Json find(const std::string& listPath, std::int64_t id) {
    const auto r = client().get(listPath);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json rows = r.json()["data"];
    for (const auto& row : rows) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }

  Rows query(const std::string& sql) const { return server_.query(sql); }

  // Writes into the database file through a connection of its own (rows of features not built here).
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(server_.process().databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }

  testsupport::E2eServer server_;
};

// Status and message of a refused request.
inline void expectRefused(const HttpResult& r, long status, const std::string& message,
                          const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  const auto json = r.json();
  EXPECT_EQ(json.value("success", true), false) << what;
  EXPECT_EQ(json.value("message", ""), message) << what;
}

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace orgtest
