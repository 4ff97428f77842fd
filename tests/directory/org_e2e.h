// The fixture of the directory's end-to-end tests: a signed-in server with helpers that create records
// through the API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json_shapes.h"
#include "support/signed_in_server.h"

namespace orgtest {

using Json = nlohmann::ordered_json;
using testsupport::HttpResult;
using testsupport::keysOf;
using testsupport::Rows;

class OrgE2e : public testsupport::SignedInServerTest {
 protected:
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
};

// Status and message of a refused request.
inline void expectRefused(const HttpResult& r, long status, const std::string& message,
                          const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  const auto json = r.json();
  EXPECT_EQ(json.value("success", true), false) << what;
  EXPECT_EQ(json.value("message", ""), message) << what;
}

}  // namespace orgtest
