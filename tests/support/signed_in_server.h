// The fixture of end-to-end tests that work as the administrator: a running server on a temporary root,
// signed in before each test, with the database file at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/db_reader.h"
#include "support/e2e_server.h"

namespace testsupport {

class SignedInServerTest : public ::testing::Test {
 protected:
  using PrepareRoot = std::function<void(const std::string& root)>;

  // `prepareRoot` writes into the root before the start. It runs while the fixture is constructed, before
  // the members of a derived fixture exist, so it must not use them.
  explicit SignedInServerTest(const PrepareRoot& prepareRoot = {}) : server_(prepareRoot) {}

  // A derived SetUp calls this first and stops when it failed (HasFatalFailure()).
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.process().output();
    ASSERT_FALSE(server_.client().login().empty());
  }

  E2eServer& server() { return server_; }
  const E2eServer& server() const { return server_; }
  // The signed-in client; server().newClient() gives one without a session.
  HttpClient& client() { return server_.client(); }
  std::string sharedSecret() const { return server_.sharedSecret(); }

  Rows query(const std::string& sql) const { return server_.query(sql); }
  // The first value of the first row, "<none>" when there is none.
  std::string one(const std::string& sql) const {
    const auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // Writes into the live database file, as another program would (rows of features not built here).
  void exec(const std::string& sql) {
    const std::string error = execScript(server_.process().databasePath(), sql);
    ASSERT_EQ(error, "") << sql;
  }

  // POSTs a record that must be created and returns its id (0 after a reported failure).
  std::int64_t create(const std::string& path, const nlohmann::ordered_json& body) {
    const auto r = client().post(path, body.dump());
    EXPECT_EQ(r.status, 201) << path << " " << body.dump() << " -> " << r.body;
    const auto json = r.json();
    if (r.status != 201 || !json.is_object() || !json["data"].is_object()) return 0;
    return json["data"]["id"].get<std::int64_t>();
  }

 private:
  E2eServer server_;
};

}  // namespace testsupport
