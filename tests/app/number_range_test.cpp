// A number member outside its field's range is refused (400 "数值超出允许范围: <key>") while the body is
// read, before the handler checks anything else: before a missing record answers 404 and before other
// required members are looked at; the first such member the handler reads is named. In-process on a temporary
// database.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/body.h"
#include "settings/routes.h"
#include "storage/database.h"
#include "support/route_call.h"
#include "support/temp_dir.h"

namespace {

class NumberRangeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The ASSERT stops the test when the file cannot be opened or prepared and prints the error
    // text that openAndPrepare filled in. Each test gets a new file in its own temporary
    // directory, and TearDown closes it, so rows never carry over between tests.
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("range.sqlite"), &error)) << error;
  }
  void TearDown() override { storage::close(); }

  // Adds up the row counts of every table that the refused requests below could have written to,
  // so a single number shows whether any of them left a row behind. It returns -1 if the query
  // yields no row, and -1 can never equal the expected 0.
  static std::int64_t rowCount() {
    storage::DbGuard guard;
    auto q = guard->prepare(
        "SELECT (SELECT COUNT(*) FROM organizations) + (SELECT COUNT(*) FROM departments) + "
        "(SELECT COUNT(*) FROM people) + (SELECT COUNT(*) FROM asset_support_items) + "
        "(SELECT COUNT(*) FROM asset_domain_records) + (SELECT COUNT(*) FROM collection_batches) + "
        "(SELECT COUNT(*) FROM collection_scheduler_tasks) + (SELECT COUNT(*) FROM release_tokens) + "
        "(SELECT COUNT(*) FROM agent_confirmations)");
    return q.next() ? q.int64(0) : -1;
  }

  testsupport::TempDir dir_;
};

// Each case sends a body whose range-checked member is too large for its field and expects 400
// with that member's key in the message. Several paths use id 999, which names no record. A 404
// there would mean the range check ran after the record lookup.
TEST_F(NumberRangeRoutes, RefusedWhileTheBodyIsRead) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string message;
  };
  // Every expected message is this prefix followed by the member key. That matches what
  // JsonBody::id and idList produce in the BodyIds test.
  const std::string range = "数值超出允许范围: ";
  // The values sit just past the limits: 4294967296 is 2^32, 2147483648 is 2^31 (one past the
  // 32-bit maximum), -2147483649 is one below the 32-bit minimum, 9223372036854775808 is one past
  // the 64-bit maximum, and 1e30 is a float. Where two members are out of range, the expected key
  // is the one the handler reads first.
  const Case cases[] = {
      {"POST", "/api/org/companies", R"({"name":"新公司","parentOrganizationId":4294967296})",
       range + "parentOrganizationId"},
      {"PUT", "/api/org/companies/999", R"({"name":"新公司","parentOrganizationId":4294967296})",
       range + "parentOrganizationId"},
      {"POST", "/api/org/departments",
       R"({"name":"部门","organizationId":4294967296,"parentDepartmentId":4294967296})",
       range + "organizationId"},
      {"PUT", "/api/org/departments/999", R"({"name":"部门","parentDepartmentId":-4294967296})",
       range + "parentDepartmentId"},
      {"POST", "/api/org/people",
       R"({"name":"张三","organizationId":1,"primaryDepartmentId":1,"managerPersonId":4294967296})",
       range + "managerPersonId"},
      {"PUT", "/api/org/people/999", R"({"name":"张三","primaryDepartmentId":4294967296})",
       range + "primaryDepartmentId"},
      {"POST", "/api/assets/999/assign", R"({"organizationId":1,"departmentId":4294967296})",
       range + "departmentId"},
      {"POST", "/api/assets/support-items",
       R"({"type":"location","code":"L","name":"一楼","sortOrder":1e30})", range + "sortOrder"},
      {"PUT", "/api/assets/support-items/999", R"({"sortOrder":-1e30})", range + "sortOrder"},
      {"POST", "/api/asset-domains",
       R"({"type":"license","code":"L","title":"授权","assetId":1e30,"quantity":1e30})", range + "assetId"},
      {"PUT", "/api/asset-domains/999", R"({"type":"license","code":"L","title":"授权","quantity":1e30})",
       range + "quantity"},
      {"POST", "/api/asset-domains/999/actions", R"({"action":"issue","quantityDelta":9223372036854775808})",
       range + "quantityDelta"},
      // Before the required members are checked.
      {"POST", "/api/collection/batches", R"({"organizationId":1e30})", range + "organizationId"},
      {"POST", "/api/collection/device-groups/999/tasks", R"({"priority":2147483648})", range + "priority"},
      {"POST", "/api/collection/device-groups/999/tasks", R"({"priority":1,"maxRetries":-2147483649})",
       range + "maxRetries"},
      // Ids that cannot exist: refused rather than looked up (404).
      {"POST", "/api/collection/batches", R"({"organizationId":4294967296,"batchName":"春季"})",
       range + "organizationId"},
      {"POST", "/api/assets", R"({"computerName":"PC-01","personId":4294967296})", range + "personId"},
      {"PUT", "/api/assets/999", R"({"computerName":"PC-01","personId":-2147483649})", range + "personId"},
      {"POST", "/api/assets/999/assign", R"({"personId":4294967296})", range + "personId"},
      {"DELETE", "/api/assets", R"({"ids":[1,"2",4294967296]})", range + "ids"},
      {"PATCH", "/api/assets/status", R"({"ids":[4294967296],"status":"idle"})", range + "ids"},
      {"POST", "/api/asset-domains", R"({"type":"license","code":"L","title":"授权","assetId":4294967296})",
       range + "assetId"},
  };
  // Both the status and the message are compared for every case. The streamed method, path and
  // body identify which case failed without stopping the loop.
  for (const auto& c : cases) {
    const auto reply = testsupport::callRoute(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.json.value("message", ""), c.message) << c.method << " " << c.path << " " << c.body;
  }
  // No table holds a row after all cases, so every refusal happened before any write. This
  // includes the cases whose other members would otherwise be valid.
  EXPECT_EQ(rowCount(), 0);
}

// Tests JsonBody::id on its own, with no database. Values that fit a signed 32-bit integer are
// accepted. Zero, negatives, strings, fractions and null are returned as absent rather than
// refused. Only numbers beyond the 32-bit range, 1e30 included, give the 400 refusal.
TEST(BodyIds, ThirtyTwoBitRowIds) {
  struct Case {
    const char* member;
    std::optional<std::int64_t> id;  // when accepted
    bool refused;
  };
  const Case cases[] = {
      {"7", 7, false},
      {"2147483647", 2147483647, false},
      {"0", std::nullopt, false},  // no row has it
      {"-3", std::nullopt, false},
      {"-2147483648", std::nullopt, false},
      {"\"7\"", std::nullopt, false},  // another type
      {"7.5", std::nullopt, false},
      {"null", std::nullopt, false},
      {"2147483648", std::nullopt, true},
      {"4294967296", std::nullopt, true},
      {"-2147483649", std::nullopt, true},
      {"18446744073709551616", std::nullopt, true},
      {"1e30", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto body = http::JsonBody::parse(std::string(R"({"personId":)") + c.member + "}");
    const auto id = body.id("personId");
    // ok() is false exactly for the refused cases. The ASSERT ends the loop on a mismatch, so the
    // later *id is never read from an error result.
    ASSERT_EQ(!id.ok(), c.refused) << c.member;
    if (c.refused) {
      EXPECT_EQ(id.status().code(), 400) << c.member;
      EXPECT_EQ(id.status().message(), "数值超出允许范围: personId") << c.member;
    } else {
      EXPECT_EQ(*id, c.id) << c.member;
    }
  }
  // A missing member is absent and not an error, just like a member of the wrong type.
  EXPECT_EQ(*http::JsonBody::parse("{}").id("personId"), std::nullopt);

  // Lists keep their whole numbers in order, leave other elements out, and refuse one out of range.
  const auto list = http::JsonBody::parse(R"({"ids":[3,"4",0,-1,2147483647,5.5,null,3]})").idList("ids");
  ASSERT_TRUE(list.ok());
  // Unlike id(), idList keeps 0, -1 and the repeated 3 in body order. It drops only the string
  // "4", the fraction 5.5 and null.
  EXPECT_EQ(*list, (std::vector<std::int64_t>{3, 0, -1, 2147483647, 3}));
  // A member that is not an array gives an empty list rather than a refusal.
  EXPECT_TRUE(http::JsonBody::parse(R"({"ids":"1,2"})").idList("ids")->empty());
  const auto refused = http::JsonBody::parse(R"({"ids":[1,4294967296]})").idList("ids");
  ASSERT_FALSE(refused.ok());
  // The message names the list's key, not the position of the offending element.
  EXPECT_EQ(refused.status().message(), "数值超出允许范围: ids");
}

// applySettingsUpdate overlays body members on a copy of the stored configuration and answers with
// the result or a 400 status. Ports and backup numbers go through the same range rule as route
// bodies.
TEST(SettingsUpdate, PortsAndBackupNumbersMustFitTheConfigurationFile) {
  core::RuntimeConfig stored;
  stored.appPort = 3018;
  stored.backupIntervalHours = 6;

  const auto applied = settings::applySettingsUpdate(
      stored, http::JsonBody::parse(R"({"appPort":8080,"backupIntervalHours":0,"backupRetentionCount":7})"));
  ASSERT_TRUE(applied.ok()) << applied.status().message();
  EXPECT_EQ(applied->appPort, 8080u);
  EXPECT_EQ(applied->backupIntervalHours, 6u);  // zero keeps the stored value
  EXPECT_EQ(applied->backupRetentionCount, 7u);

  // The first number out of range is named, whatever follows it.
  const auto refused = settings::applySettingsUpdate(
      stored, http::JsonBody::parse(
                  R"({"appPort":8080,"collectorListenPort":2147483648,"backupRetentionCount":1e30})"));
  ASSERT_FALSE(refused.ok());
  // The code and the message prefix are the same as those of the route cases above, so settings
  // refusals look identical to body refusals.
  EXPECT_EQ(refused.status().code(), 400);
  EXPECT_EQ(refused.status().message(), "数值超出允许范围: collectorListenPort");
}

}  // namespace
