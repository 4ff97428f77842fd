// A number member outside its field's range is refused (400 "数值超出允许范围: <key>") while the body is
// read, before the handler checks anything else: before a missing record answers 404 and before other
// required members are looked at; the first such member the handler reads is named. In-process on a temporary
// database.
#include <gtest/gtest.h>

#include <string>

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
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("range.sqlite"), &error)) << error;
  }
  void TearDown() override { storage::close(); }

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

TEST_F(NumberRangeRoutes, RefusedWhileTheBodyIsRead) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string message;
  };
  const std::string range = "数值超出允许范围: ";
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
      {"POST", "/api/public/release/self-service-token", R"({"organizationId":1,"departmentId":1e30})",
       range + "departmentId"},
  };
  for (const auto& c : cases) {
    const auto reply = testsupport::callRoute(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.json.value("message", ""), c.message) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(rowCount(), 0);
}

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
  EXPECT_EQ(refused.status().code(), 400);
  EXPECT_EQ(refused.status().message(), "数值超出允许范围: collectorListenPort");
}

}  // namespace
