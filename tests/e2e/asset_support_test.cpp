// Master data and asset domain records through the running server: the rename carried to the assets, the
// delete refusal, usage counts, the action table with the consumable quantity, events and list filters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/signed_in_server.h"

namespace {

using nlohmann::json;
using testsupport::Rows;

class AssetSupportTest : public testsupport::SignedInServerTest {
 protected:
  // Records a failure for any status but 200 and then returns null, so the caller compares against
  // null.
  json data(const std::string& path) {
    const auto r = client().get(path);
    EXPECT_EQ(r.status, 200) << path << " -> " << r.body;
    return r.status == 200 ? json(r.json()["data"]) : json();
  }
};

TEST_F(AssetSupportTest, SupportItemsFollowTheAssetsThatNameThem) {
  const auto category =
      create("/api/assets/support-items", {{"type", "category"}, {"code", "C1"}, {"name", "台式电脑"}});
  const auto supplier =
      create("/api/assets/support-items", {{"type", "supplier"}, {"code", "S1"}, {"name", "供应商甲"}});
  // This location shares the category's name, which shows that usage is counted per type and not
  // by name alone.
  create("/api/assets/support-items", {{"type", "location"}, {"code", "L1"}, {"name", "台式电脑"}});
  exec(
      "INSERT INTO assets (asset_no, computer_name, category_name, supplier_name) VALUES "
      "('00001', 'PC-1', '台式电脑', '供应商甲'), ('00002', 'PC-2', '台式电脑', NULL), "
      "('00003', 'PC-3', '笔记本', NULL);");

  // Usage is counted per type: the location of the same name is named by no asset.
  EXPECT_EQ(data("/api/assets/support-items?type=category")[0]["assetCount"], 2);
  EXPECT_EQ(data("/api/assets/support-items?type=supplier")[0]["assetCount"], 1);
  EXPECT_EQ(data("/api/assets/support-items?type=location")[0]["assetCount"], 0);
  // A missing type is refused with 400 rather than listing every type.
  const auto noType = client().get("/api/assets/support-items");
  EXPECT_EQ(noType.status, 400);
  EXPECT_EQ(noType.json()["message"], "主数据类型无效");

  // The rename is carried into the category name of every asset that used the old name, and the
  // usage count stays at 2.
  const auto renamed =
      client().put("/api/assets/support-items/" + std::to_string(category), R"({"name":"办公台式机"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["data"]["assetCount"], 2);
  EXPECT_EQ(server().query("SELECT asset_no, category_name FROM assets ORDER BY id"),
            (Rows{{"00001", "办公台式机"}, {"00002", "办公台式机"}, {"00003", "笔记本"}}));

  const std::string supplierPath = "/api/assets/support-items/" + std::to_string(supplier);
  // A supplier still named by an asset cannot be deleted: the server answers 409 and the row
  // stays.
  auto removed = client().del(supplierPath);
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(removed.json()["message"], "该供应商甲仍被资产引用，无法删除");
  EXPECT_EQ(server().query("SELECT name FROM asset_support_items WHERE type = 'supplier'"),
            (Rows{{"供应商甲"}}));

  // Once no asset names the supplier, the same delete succeeds and reports one row removed.
  exec("UPDATE assets SET supplier_name = NULL;");
  removed = client().del(supplierPath);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["data"]["deleted"], 1);
  EXPECT_EQ(data("/api/assets/support-items?type=supplier"), json::array());
}

TEST_F(AssetSupportTest, DomainRecordsMoveThroughTheirActions) {
  const auto ink = create("/api/asset-domains",
                          {{"type", "consumable"}, {"code", "INK-1"}, {"title", "墨盒"}, {"quantity", 3}});
  const auto ticket =
      create("/api/asset-domains", {{"type", "failure"}, {"code", "FAIL-1"}, {"title", "蓝屏"}});
  create("/api/asset-domains",
         {{"type", "license"}, {"code", "LIC-1"}, {"title", "办公套件"}, {"vendor", "ACME"}});

  const std::string inkActions = "/api/asset-domains/" + std::to_string(ink) + "/actions";
  // Consuming 5 from 3 is expected to leave 0 rather than a negative quantity, with status
  // processing. Issuing 10 afterwards gives 10 and active.
  auto r = client().post(inkActions, R"({"action":"consume","quantityDelta":-5,"note":"打印"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["quantity"], 0);
  EXPECT_EQ(r.json()["data"]["status"], "processing");
  r = client().post(inkActions, R"({"action":"issue","quantityDelta":10})");
  EXPECT_EQ(r.json()["data"]["quantity"], 10);
  EXPECT_EQ(r.json()["data"]["status"], "active");
  r = client().post(inkActions, R"({"action":"explode"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["message"], "动作类型无效");

  // Recorded, status unchanged.
  const std::string ticketPath = "/api/asset-domains/" + std::to_string(ticket);
  // For a failure record, approve is recorded but leaves the status as it was, while start moves
  // it to processing.
  r = client().post(ticketPath + "/actions", R"({"action":"approve"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["status"], "active");
  r = client().post(ticketPath + "/actions", R"({"action":"start","operatorName":"李四"})");
  EXPECT_EQ(r.json()["data"]["status"], "processing");

  // Events come newest first: the issue is listed before the consume. Without operatorName, the
  // signed-in user's name is recorded.
  const json inkEvents = data("/api/asset-domains/" + std::to_string(ink) + "/events");
  ASSERT_EQ(inkEvents.size(), 2u);
  EXPECT_EQ(inkEvents[0]["action"], "issue");
  EXPECT_EQ(inkEvents[1]["action"], "consume");
  EXPECT_EQ(inkEvents[1]["quantityDelta"], -5);
  EXPECT_EQ(inkEvents[1]["note"], "打印");
  EXPECT_EQ(inkEvents[1]["operatorName"], "admin");
  const json ticketEvents = data(ticketPath + "/events");
  ASSERT_EQ(ticketEvents.size(), 2u);
  EXPECT_EQ(ticketEvents[1]["action"], "approve");
  EXPECT_EQ(ticketEvents[1]["fromStatus"], "active");
  EXPECT_EQ(ticketEvents[1]["toStatus"], "active");
  EXPECT_EQ(ticketEvents[0]["operatorName"], "李四");
  // Two ink events plus two ticket events make four. The refused "explode" action left no event.
  EXPECT_EQ(server().query("SELECT COUNT(*) FROM asset_domain_events"), (Rows{{"4"}}));

  auto codes = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& record : data("/api/asset-domains" + query)) out.push_back(record["code"]);
    return out;
  };
  EXPECT_EQ(codes("?type=failure"), std::vector<std::string>{"FAIL-1"});
  // The keyword also matches the vendor, regardless of case.
  EXPECT_EQ(codes("?keyword=acme"), std::vector<std::string>{"LIC-1"});
  EXPECT_EQ(codes("?type=license&keyword=INK"), std::vector<std::string>{});
  EXPECT_EQ(codes("").size(), 3u);

  // After the record is deleted, its events route answers 404.
  r = client().del(ticketPath);
  EXPECT_EQ(r.status, 200) << r.body;
  r = client().get(ticketPath + "/events");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["message"], "资产扩展记录不存在");
}

}  // namespace
