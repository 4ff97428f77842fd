// Asset domain records through their route handler, in-process on a temporary database: validation, the
// action table, the consumable quantity rule, the event history and the list filters.
#include "assets/domain_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "assets/support_routes.h"
#include "http/envelope.h"
#include "storage/database.h"
#include "support/route_call.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

using Reply = testsupport::RouteReply;

// Each test gets a new database. The helpers go through testsupport::callRoute, so requests pass
// the same routing and body parsing as real ones.
class DomainRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("domain.sqlite"), &error)) << error;
  }
  void TearDown() override { storage::close(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::map<std::string, std::string>& query = {}) {
    return testsupport::callRoute(method, path, body, query);
  }

  // Expects 201 and returns data.id, or 0 when it is missing. The check is an EXPECT, so a failed
  // create is reported while the test continues with id 0.
  std::int64_t create(const Json& body) {
    const auto reply = call("POST", "/api/asset-domains", body.dump());
    EXPECT_EQ(reply.status, 201) << reply.json.dump();
    return reply.json["data"].value("id", std::int64_t{0});
  }

  // The code is "R-" plus the type. The action test creates many records of the same type this
  // way, and each create must return 201.
  std::int64_t create(const std::string& type, const std::string& status, std::int64_t quantity = 1) {
    return create(Json{
        {"type", type}, {"code", "R-" + type}, {"title", type}, {"status", status}, {"quantity", quantity}});
  }

  Reply act(std::int64_t id, const Json& body) {
    return call("POST", "/api/asset-domains/" + std::to_string(id) + "/actions", body.dump());
  }

  Reply events(std::int64_t id) {
    return call("GET", "/api/asset-domains/" + std::to_string(id) + "/events");
  }

  Reply list(const std::map<std::string, std::string>& query) {
    return call("GET", "/api/asset-domains", "", query);
  }

  // Codes are collected in reply order, so comparisons check the ordering as well as the set.
  static std::vector<std::string> codes(const Reply& reply) {
    std::vector<std::string> out;
    for (const auto& record : reply.json["data"]) out.push_back(record["code"]);
    return out;
  }

  // Runs raw SQL under the guard, to set up states that the routes cannot reach, such as old
  // updated_at times.
  void exec(const std::string& sql) {
    storage::DbGuard guard;
    std::string error;
    ASSERT_TRUE(guard->exec(sql, &error)) << error;
  }

  testsupport::TempDir dir_;
};

// consumableQuantityAfter adds the delta and clamps the result to the range from 0 to the int64
// maximum without overflowing. 5 + max stays at max, 5 + min gives 0, and a stored -4 plus 1 gives
// 0 rather than -3.
TEST(DomainRecordRules, QuantityNeverDropsBelowZeroOrOverflows) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t stored, delta, expected;
  };
  const Case cases[] = {
      {3, -5, 0}, {3, -3, 0}, {3, -1, 2}, {3, 2, 5}, {0, 0, 0}, {5, kMax, kMax}, {5, kMin, 0}, {-4, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::consumableQuantityAfter(c.stored, c.delta), c.expected) << c.stored << " + " << c.delta;
  }
}

TEST_F(DomainRecordTest, CreateValidatesAndAppliesDefaults) {
  // Each body lacks a usable type, code or title: the type is missing or unknown, the code is
  // blank, the title is missing or not a string, or the body is not an object. All of them get the
  // same 400 message.
  const char* refused[] = {
      R"({"code":"A1","title":"键盘"})",
      R"({"type":"laptop","code":"A1","title":"键盘"})",
      R"({"type":"accessory","code":" ","title":"键盘"})",
      R"({"type":"accessory","code":"A1"})",
      R"({"type":"accessory","code":"A1","title":7})",
      R"("accessory")",
  };
  for (const char* body : refused) {
    const auto reply = call("POST", "/api/asset-domains", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json["message"], "类型、编码和标题不能为空") << body;
  }

  // Type and code are trimmed. The empty dueAt becomes null, metadata is stored as the given
  // object, and status and quantity fall back to "active" and 1.
  const auto created =
      call("POST", "/api/asset-domains",
           R"({"type":" accessory ","code":" A1 ","title":"键盘","assetId":12,"assetNo":"00012",
                                "ownerName":"王五","amount":12.5,"vendor":"供应商甲","startedAt":"2026-01-01",
                                "dueAt":"","description":"备用","metadata":{"color":"black","n":[1,2]}})");
  ASSERT_EQ(created.status, 201) << created.json.dump();
  const Json& record = created.json["data"];
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the reply's member order, so this also checks the order in which a record
  // is serialised.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "code", "title", "status", "assetId", "assetNo",
                                            "ownerName", "quantity", "amount", "vendor", "startedAt", "dueAt",
                                            "description", "metadata", "createdAt", "updatedAt"}));
  EXPECT_EQ(record["type"], "accessory");
  EXPECT_EQ(record["code"], "A1");
  EXPECT_EQ(record["status"], "active");
  EXPECT_EQ(record["assetId"], 12);
  EXPECT_EQ(record["quantity"], 1);
  EXPECT_EQ(record["amount"], 12.5);
  EXPECT_TRUE(record["dueAt"].is_null());
  EXPECT_EQ(record["metadata"], Json::parse(R"({"color":"black","n":[1,2]})"));

  struct QuantityCase {
    Json quantity;
    std::int64_t stored;
  };
  // On create, only a positive integer quantity is kept. Absent, zero, negative, string and
  // fractional values all store 1. Unsent metadata becomes an empty object and an unsent amount
  // becomes null.
  const QuantityCase quantities[] = {{nullptr, 1}, {0, 1}, {-4, 1}, {7, 7}, {"9", 1}, {2.5, 1}};
  for (const auto& c : quantities) {
    Json body{{"type", "consumable"}, {"code", "Q"}, {"title", "墨盒"}};
    if (!c.quantity.is_null()) body["quantity"] = c.quantity;
    const auto reply = call("POST", "/api/asset-domains", body.dump());
    ASSERT_EQ(reply.status, 201) << body.dump();
    EXPECT_EQ(reply.json["data"]["quantity"], c.stored) << body.dump();
    EXPECT_EQ(reply.json["data"]["metadata"], Json::object()) << body.dump();
    EXPECT_TRUE(reply.json["data"]["amount"].is_null()) << body.dump();
  }
  const auto nullMetadata =
      call("POST", "/api/asset-domains", R"({"type":"license","code":"L","title":"授权","metadata":null})");
  EXPECT_EQ(nullMetadata.json["data"]["metadata"], Json::object());

  // An out-of-range quantity is refused with 400 rather than clamped.
  const auto tooLarge =
      call("POST", "/api/asset-domains", R"({"type":"license","code":"L","title":"授权","quantity":1e30})");
  EXPECT_EQ(tooLarge.status, 400);
}

TEST_F(DomainRecordTest, UpdateReplacesTheRecord) {
  const auto id = create(Json{{"type", "consumable"},
                              {"code", "C1"},
                              {"title", "硒鼓"},
                              {"quantity", 4},
                              {"vendor", "供应商甲"},
                              {"amount", 30},
                              {"status", "processing"}});
  const std::string path = "/api/asset-domains/" + std::to_string(id);

  // Optional members not sent are cleared; the quantity is kept unless sent.
  auto reply = call("PUT", path, R"({"type":"consumable","code":"C1","title":"硒鼓（黑）"})");
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  const Json& record = reply.json["data"];
  EXPECT_EQ(record["title"], "硒鼓（黑）");
  EXPECT_EQ(record["status"], "active");
  EXPECT_EQ(record["quantity"], 4);
  EXPECT_TRUE(record["vendor"].is_null());
  EXPECT_TRUE(record["amount"].is_null());
  EXPECT_EQ(record["metadata"], Json::object());

  // On update, 0 is kept, unlike on create where it becomes 1, and a negative value is clamped to
  // 0.
  reply = call("PUT", path, R"({"type":"consumable","code":"C1","title":"硒鼓","quantity":0})");
  EXPECT_EQ(reply.json["data"]["quantity"], 0);
  reply = call("PUT", path, R"({"type":"consumable","code":"C1","title":"硒鼓","quantity":-3})");
  EXPECT_EQ(reply.json["data"]["quantity"], 0);

  struct Case {
    std::string path;
    const char* body;
    int status;
    const char* message;
  };
  // Invalid bodies give 400. An unknown numeric id and the non-numeric "x1" both give 404 with the
  // record's not-found message.
  const Case refused[] = {
      {path, R"({"type":"consumable","code":"C1"})", 400, "类型、编码和标题不能为空"},
      {path, R"({"type":"toner","code":"C1","title":"硒鼓"})", 400, "类型、编码和标题不能为空"},
      {"/api/asset-domains/999", R"({"type":"consumable","code":"C1","title":"硒鼓"})", 404,
       "资产扩展记录不存在"},
      {"/api/asset-domains/x1", R"({"type":"consumable","code":"C1","title":"硒鼓"})", 404,
       "资产扩展记录不存在"},
  };
  for (const auto& c : refused) {
    const auto r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.json["message"], c.message) << c.path << " " << c.body;
  }
}

// The first delete reports one deleted record. The second finds nothing and gives 404, and the
// list is then empty.
TEST_F(DomainRecordTest, DeleteRemovesTheRecordOnce) {
  const auto id = create("license", "active");
  const std::string path = "/api/asset-domains/" + std::to_string(id);
  auto reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, Json::parse(R"({"success":true,"data":{"deleted":1}})"));
  reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.json["message"], "资产扩展记录不存在");
  EXPECT_EQ(list({}).json["data"], Json::array());
}

// Each type has its own table of action and resulting status. An action that is not in the record
// type's table still answers 200, but the status stays the same ("request" with "start" stays
// "pending"). A closed request can be submitted again.
TEST_F(DomainRecordTest, ActionsFollowTheTableOfTheRecordsType) {
  struct Case {
    const char* type;
    const char* from;
    const char* action;
    const char* to;
  };
  const Case cases[] = {
      {"request", "active", "submit", "pending"},         {"request", "pending", "approve", "approved"},
      {"request", "pending", "reject", "disabled"},       {"request", "approved", "close", "closed"},
      {"request", "closed", "submit", "pending"},         {"request", "pending", "start", "pending"},
      {"request", "pending", "resolve", "pending"},       {"request", "active", "issue", "active"},
      {"failure", "active", "submit", "pending"},         {"failure", "pending", "start", "processing"},
      {"failure", "processing", "resolve", "closed"},     {"failure", "pending", "close", "closed"},
      {"failure", "processing", "approve", "processing"}, {"failure", "pending", "reject", "pending"},
      {"failure", "pending", "disable", "pending"},       {"consumable", "closed", "issue", "active"},
      {"consumable", "active", "consume", "processing"},  {"consumable", "processing", "close", "closed"},
      {"consumable", "active", "disable", "disabled"},    {"consumable", "active", "renew", "active"},
      {"consumable", "active", "submit", "active"},       {"accessory", "disabled", "issue", "active"},
      {"accessory", "active", "disable", "disabled"},     {"accessory", "active", "close", "closed"},
      {"accessory", "active", "consume", "active"},       {"accessory", "active", "renew", "active"},
      {"license", "closed", "renew", "active"},           {"license", "active", "close", "closed"},
      {"license", "active", "disable", "disabled"},       {"license", "active", "issue", "active"},
      {"license", "active", "approve", "active"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.type) + " " + c.from + " " + c.action;
    const auto id = create(c.type, c.from);
    const auto reply = act(id, Json{{"action", c.action}});
    ASSERT_EQ(reply.status, 200) << label << " " << reply.json.dump();
    EXPECT_EQ(reply.json["data"]["status"], c.to) << label;
    // An action outside the table is still recorded.
    const auto history = events(id);
    // Each case creates its own record, so its history holds exactly one event.
    ASSERT_EQ(history.json["data"].size(), 1u) << label;
    EXPECT_EQ(history.json["data"][0]["action"], c.action) << label;
    EXPECT_EQ(history.json["data"][0]["fromStatus"], c.from) << label;
    EXPECT_EQ(history.json["data"][0]["toStatus"], c.to) << label;
  }
}

// An unknown action, a wrongly cased one and a missing one each give 400. An out-of-range
// quantityDelta gives 400 without a fixed message being checked. A missing record gives 404 even
// when the action is invalid. "+1" is not a valid path id, so it also gives 404.
TEST_F(DomainRecordTest, ActionRefusals) {
  const auto id = create("request", "active");
  struct Case {
    std::string path;
    const char* body;
    int status;
    const char* message;
  };
  const std::string path = "/api/asset-domains/" + std::to_string(id) + "/actions";
  const Case refused[] = {
      {path, R"({"action":"fly"})", 400, "动作类型无效"},
      {path, R"({"action":"Submit"})", 400, "动作类型无效"},
      {path, R"({})", 400, "动作类型无效"},
      {path, R"({"action":"submit","quantityDelta":1e30})", 400, nullptr},
      {"/api/asset-domains/999/actions", R"({"action":"submit"})", 404, "资产扩展记录不存在"},
      {"/api/asset-domains/999/actions", R"({"action":"fly"})", 404, "资产扩展记录不存在"},
      {"/api/asset-domains/+1/actions", R"({"action":"submit"})", 404, "资产扩展记录不存在"},
  };
  for (const auto& c : refused) {
    const auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (c.message) {
      EXPECT_EQ(r.json["message"], c.message) << c.path << " " << c.body;
    }
  }
  // None of the refused calls recorded an event.
  EXPECT_EQ(events(id).json["data"], Json::array());

  // The action text is trimmed before it is looked up, so " submit " moves the request from
  // "active" to "pending".
  const auto trimmed = act(id, Json{{"action", " submit "}});
  EXPECT_EQ(trimmed.json["data"]["status"], "pending");
}

// Consuming changes the quantity only for consumables, using the same clamp as
// consumableQuantityAfter. Other types keep their quantity, but the event still records the delta
// sent. Without a delta, the quantity stays the same and the event's delta is null.
TEST_F(DomainRecordTest, OnlyConsumablesChangeTheirQuantity) {
  struct Case {
    const char* type;
    std::int64_t quantity;
    std::optional<std::int64_t> delta;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"consumable", 3, -5, 0}, {"consumable", 3, 2, 5}, {"consumable", 3, std::nullopt, 3},
      {"consumable", 3, 0, 3},  {"accessory", 3, -5, 3}, {"license", 3, 4, 3},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.type) + " " + std::to_string(c.quantity);
    const auto id = create(c.type, "active", c.quantity);
    Json body{{"action", "consume"}};
    if (c.delta) body["quantityDelta"] = *c.delta;
    const auto reply = act(id, body);
    ASSERT_EQ(reply.status, 200) << label;
    EXPECT_EQ(reply.json["data"]["quantity"], c.expected) << label;
    // Events are listed newest first, so element 0 is this consume event.
    const Json event = events(id).json["data"][0];
    if (c.delta) {
      EXPECT_EQ(event["quantityDelta"], *c.delta) << label;
    } else {
      EXPECT_TRUE(event["quantityDelta"].is_null()) << label;
    }
  }

  // Consuming more than there is leaves nothing, and the consumable is in use.
  const auto id = create("consumable", "active", 3);
  // Here -5 clamps 3 to 0, and "consume" moves an active consumable to "processing".
  const auto reply = act(id, Json{{"action", "consume"}, {"quantityDelta", -5}});
  EXPECT_EQ(reply.json["data"]["quantity"], 0);
  EXPECT_EQ(reply.json["data"]["status"], "processing");
}

// The event list holds only this record's events, in descending id order. Notes and operator names
// are trimmed, an empty note becomes null, and a blank operator name becomes "admin". The close
// event on the other record must not appear.
TEST_F(DomainRecordTest, EventsAreNewestFirstWithNoteAndOperator) {
  const auto id = create("failure", "active");
  ASSERT_EQ(act(id, Json{{"action", "submit"}, {"note", "  屏幕闪烁 "}}).status, 200);
  ASSERT_EQ(act(id, Json{{"action", "start"}, {"operatorName", " 李四 "}}).status, 200);
  ASSERT_EQ(act(id, Json{{"action", "resolve"}, {"operatorName", "  "}, {"note", ""}}).status, 200);
  const auto other = create("failure", "active");
  ASSERT_EQ(act(other, Json{{"action", "close"}}).status, 200);

  const auto reply = events(id);
  ASSERT_EQ(reply.status, 200);
  const Json& list = reply.json["data"];
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "recordId", "action", "fromStatus", "toStatus",
                                            "quantityDelta", "note", "operatorName", "createdAt"}));
  EXPECT_EQ(list[0]["action"], "resolve");
  EXPECT_EQ(list[1]["action"], "start");
  EXPECT_EQ(list[2]["action"], "submit");
  EXPECT_GT(list[0]["id"], list[1]["id"]);
  EXPECT_EQ(list[0]["recordId"], id);
  EXPECT_EQ(list[2]["note"], "屏幕闪烁");
  EXPECT_TRUE(list[0]["note"].is_null());
  EXPECT_EQ(list[1]["operatorName"], "李四");
  EXPECT_EQ(list[0]["operatorName"], "admin");
  EXPECT_EQ(list[2]["fromStatus"], "active");
  EXPECT_EQ(list[0]["toStatus"], "closed");

  const auto missing = events(999);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "资产扩展记录不存在");
}

TEST_F(DomainRecordTest, ListFiltersByTypeAndKeyword) {
  create(Json{{"type", "license"}, {"code", "LIC-1"}, {"title", "办公套件"}, {"vendor", "软件商"}});
  create(Json{{"type", "license"}, {"code", "LIC-2"}, {"title", "绘图软件"}, {"ownerName", "王五"}});
  create(Json{{"type", "accessory"}, {"code", "ACC-1"}, {"title", "键盘"}, {"assetNo", "00042"}});
  create(Json{{"type", "failure"}, {"code", "F-1"}, {"title", "办公电脑蓝屏"}, {"assetNo", "00043"}});

  struct Case {
    std::map<std::string, std::string> query;
    std::vector<std::string> codes;
  };
  // The type filter is trimmed, and an unknown type is ignored rather than matching nothing. The
  // keyword is matched against title, code, vendor, owner name and asset number, without regard to
  // case ("lic-" finds LIC-). A blank keyword is ignored, and two filters must both match. The
  // default order puts the newest record first.
  const Case cases[] = {
      {{}, {"F-1", "ACC-1", "LIC-2", "LIC-1"}},
      {{{"type", "license"}}, {"LIC-2", "LIC-1"}},
      {{{"type", " accessory "}}, {"ACC-1"}},
      {{{"type", "laptop"}}, {"F-1", "ACC-1", "LIC-2", "LIC-1"}},
      {{{"keyword", "办公"}}, {"F-1", "LIC-1"}},
      {{{"keyword", "软件商"}}, {"LIC-1"}},
      {{{"keyword", "王五"}}, {"LIC-2"}},
      {{{"keyword", "0004"}}, {"F-1", "ACC-1"}},
      {{{"keyword", "lic-"}}, {"LIC-2", "LIC-1"}},
      {{{"keyword", "  "}}, {"F-1", "ACC-1", "LIC-2", "LIC-1"}},
      {{{"type", "license"}, {"keyword", "办公"}}, {"LIC-1"}},
      {{{"type", "accessory"}, {"keyword", "办公"}}, {}},
  };
  for (const auto& c : cases) {
    const auto reply = list(c.query);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(codes(reply), c.codes) << Json(c.query).dump();
  }

  // Newest change first: a record changed later moves ahead of ones created after it.
  exec("UPDATE asset_domain_records SET updated_at = '2000-01-01 00:00:00' WHERE code <> 'LIC-1';");
  // Only LIC-1 keeps its recent updated_at, so it leads. The others now share the same older time
  // and stay in newest-id-first order.
  EXPECT_EQ(codes(list({})), (std::vector<std::string>{"LIC-1", "F-1", "ACC-1", "LIC-2"}));
}

// No row under /api/asset-domains may take these requests. This covers methods a path lacks,
// deeper paths, a prefix that is not a whole segment, and a path that belongs to another prefix.
TEST_F(DomainRecordTest, OtherPathsAndMethodsFallThrough) {
  const std::pair<const char*, const char*> unrouted[] = {
      {"GET", "/api/asset-domains/1"},          {"POST", "/api/asset-domains/1"},
      {"GET", "/api/asset-domains/1/actions"},  {"POST", "/api/asset-domains/1/events"},
      {"GET", "/api/asset-domains/1/events/2"}, {"DELETE", "/api/asset-domains"},
      {"GET", "/api/asset-domainsx"},           {"GET", "/api/assets/support-items"},
  };
  for (const auto& [method, path] : unrouted)
    EXPECT_FALSE(testsupport::takenByRowsUnder("/api/asset-domains", method, path)) << method << " " << path;
}

}  // namespace
