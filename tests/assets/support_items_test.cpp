// Master data through its route handler, in-process on a temporary database: validation, per-type usage
// counts, the rename carried to the assets and the delete refusal.
#include "assets/support_items.h"

#include <gtest/gtest.h>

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

class SupportItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Opening a fresh SQLite file under dir_ for each test keeps the cases isolated; if the open
    // or schema preparation fails, the ASSERT stops the test and prints the error text.
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("support.sqlite"), &error)) << error;
  }
  // The shared storage connection is closed after each test, so the next SetUp opens its own
  // temporary file rather than reusing this one.
  void TearDown() override { storage::close(); }

  // Each request goes in-process through testsupport::callRoute with the given method, path, body
  // and query map; body and query default to empty for plain GETs and DELETEs.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::map<std::string, std::string>& query = {}) {
    return testsupport::callRoute(method, path, body, query);
  }

  // The type always goes in as a query parameter, so list("") sends the key with an empty value,
  // which is a different case from the request with no query at all.
  Reply list(const std::string& type) {
    return call("GET", "/api/assets/support-items", "", {{"type", type}});
  }

  // The status is checked with EXPECT, not ASSERT, so a refused create only records a failure;
  // value() then yields id 0, which later SQL and paths simply match no row with.
  std::int64_t create(const std::string& type, const std::string& code, const std::string& name) {
    const auto reply = call("POST", "/api/assets/support-items",
                            Json{{"type", type}, {"code", code}, {"name", name}}.dump());
    EXPECT_EQ(reply.status, 201) << reply.json.dump();
    return reply.json["data"].value("id", std::int64_t{0});
  }

  // Raw SQL runs outside the API to seed assets, add triggers or move timestamps; an ASSERT inside
  // this void helper returns only from the helper, not from the calling test.
  void exec(const std::string& sql) {
    storage::DbGuard guard;
    std::string error;
    ASSERT_TRUE(guard->exec(sql, &error)) << error;
  }

  // Collects the first column of every row as text; the rename test expects an empty string for a
  // NULL column, and a prepare or step error is reported after the loop.
  std::vector<std::string> texts(const std::string& sql) {
    storage::DbGuard guard;
    auto q = guard->prepare(sql);
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.text(0));
    EXPECT_FALSE(q.failed()) << q.error();
    return out;
  }

  // Owns the temporary directory that holds the database file for the lifetime of the fixture.
  testsupport::TempDir dir_;
};

// Type matching is exact and case-sensitive apart from surrounding whitespace: "Location" and
// "locations" are refused while " category " is accepted; an empty type and a missing query
// parameter get the same 400 and message.
TEST_F(SupportItemTest, ListNeedsOneOfTheFourTypes) {
  for (const char* type : {"", "vendor", "Location", "locations"}) {
    const auto reply = list(type);
    EXPECT_EQ(reply.status, 400) << type;
    EXPECT_EQ(reply.json["message"], "主数据类型无效") << type;
  }
  const auto noQuery = call("GET", "/api/assets/support-items");
  EXPECT_EQ(noQuery.status, 400);
  EXPECT_EQ(noQuery.json["message"], "主数据类型无效");
  for (const char* type : {"location", "supplier", "category", "depreciation", " category "}) {
    const auto reply = list(type);
    EXPECT_EQ(reply.status, 200) << type;
    // On a fresh database each of the four accepted types lists an empty array, not null.
    EXPECT_EQ(reply.json["data"], Json::array()) << type;
  }
}

TEST_F(SupportItemTest, CreateValidatesAndRendersTheItem) {
  struct Case {
    const char* body;
    const char* message;
  };
  // A missing, unknown or non-string type, and a body that is an array rather than an object, all
  // report the type message; blank code or name, including whitespace only, reports the emptiness
  // message instead.
  const Case refused[] = {
      {R"({"code":"C1","name":"台式电脑"})", "主数据类型无效"},
      {R"({"type":"brand","code":"C1","name":"台式电脑"})", "主数据类型无效"},
      {R"({"type":5,"code":"C1","name":"台式电脑"})", "主数据类型无效"},
      {R"({"type":"category","name":"台式电脑"})", "类型、编码和名称不能为空"},
      {R"({"type":"category","code":"  ","name":"台式电脑"})", "类型、编码和名称不能为空"},
      {R"({"type":"category","code":"C1","name":""})", "类型、编码和名称不能为空"},
      {R"(["category","C1","台式电脑"])", "主数据类型无效"},
  };
  for (const auto& c : refused) {
    const auto reply = call("POST", "/api/assets/support-items", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json["message"], c.message) << c.body;
  }
  // None of the refused bodies may leave a row behind.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM asset_support_items"), std::vector<std::string>{"0"});

  // Type, code and name are trimmed before they are stored and rendered, and sortOrder is taken
  // from the body.
  const auto created = call("POST", "/api/assets/support-items",
                            R"({"type":" category ","code":" C1 ","name":" 台式电脑 ","sortOrder":3})");
  ASSERT_EQ(created.status, 201) << created.json.dump();
  const Json& item = created.json["data"];
  // ordered_json keeps insertion order, so collecting the keys checks the exact field order of the
  // rendered item, not just which fields exist.
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "code", "name", "status", "description",
                                            "sortOrder", "createdAt", "updatedAt", "assetCount"}));
  EXPECT_EQ(item["type"], "category");
  EXPECT_EQ(item["code"], "C1");
  EXPECT_EQ(item["name"], "台式电脑");
  // Fields left out of the body get defaults: status active, a null description, and a usage count
  // of 0 for a new item.
  EXPECT_EQ(item["status"], "active");
  EXPECT_TRUE(item["description"].is_null());
  EXPECT_EQ(item["sortOrder"], 3);
  EXPECT_EQ(item["assetCount"], 0);

  // A sortOrder of 1e40 is out of integer range and is refused with 400 rather than clamped or
  // truncated.
  const auto outOfRange = call("POST", "/api/assets/support-items",
                               R"({"type":"category","code":"C2","name":"x","sortOrder":1e40})");
  EXPECT_EQ(outOfRange.status, 400);
}

TEST_F(SupportItemTest, UsageIsCountedInTheColumnOfTheItemsType) {
  // The same text under different types: each item counts only the assets naming it in its own column.
  create("location", "L1", "总部");
  create("supplier", "S1", "总部");
  create("category", "C1", "总部");
  create("depreciation", "D1", "总部");
  // Worked counts: the location column names the item in rows 00001 to 00003, giving 3; the
  // supplier column names it only in 00001 (00003 holds other text), giving 1; category is always
  // NULL, giving 0; depreciation matches 00006 only because 00005 has a trailing space, giving 1,
  // so stored asset text is compared without trimming.
  exec(
      "INSERT INTO assets (asset_no, location_name, supplier_name, category_name) VALUES "
      "('00001', '总部', '总部', NULL), ('00002', '总部', NULL, NULL), ('00003', '总部', '别处', NULL), "
      "('00004', NULL, NULL, NULL);"
      "INSERT INTO assets (asset_no, depreciation_name) VALUES ('00005', '总部 '), ('00006', '总部');");
  const std::map<std::string, int> expected = {
      {"location", 3}, {"supplier", 1}, {"category", 0}, {"depreciation", 1}};
  // Each type lists exactly the one item created for it, even though all four items share the same
  // name.
  for (const auto& [type, count] : expected) {
    const auto reply = list(type);
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.json["data"].size(), 1u) << type;
    EXPECT_EQ(reply.json["data"][0]["assetCount"], count) << type;
  }
}

// Raising a's sort_order to 1 moves it last, so sort order is ascending; moving c's updated_at
// into the past puts the earlier-created b ahead of c, so ties are not broken by id or creation
// order.
TEST_F(SupportItemTest, ListOrdersBySortOrderThenNewest) {
  const auto a = create("location", "A", "甲");
  const auto b = create("location", "B", "乙");
  const auto c = create("location", "C", "丙");
  // The supplier item must not appear in the location list.
  create("supplier", "S", "供应商");
  exec("UPDATE asset_support_items SET sort_order = 1 WHERE id = " + std::to_string(a) + ";" +
       "UPDATE asset_support_items SET updated_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(c) +
       ";");
  const auto reply = list("location");
  std::vector<std::int64_t> ids;
  for (const auto& item : reply.json["data"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{b, c, a}));
}

TEST_F(SupportItemTest, RenameCarriesTheNewNameToTheAssets) {
  const auto id = create("category", "C1", "台式电脑");
  // Rows 00001 and 00002 name the item in category_name, while 00003 names it only in
  // supplier_name; all rows start with the same old updated_at, so the later query can tell which
  // rows the cascade touched.
  exec(
      "INSERT INTO assets (asset_no, category_name, supplier_name, updated_at) VALUES "
      "('00001', '台式电脑', NULL, '2020-01-01 00:00:00'), ('00002', '台式电脑', '台式电脑', '2020-01-01 "
      "00:00:00'), "
      "('00003', '笔记本', '台式电脑', '2020-01-01 00:00:00');");

  const auto reply =
      call("PUT", "/api/assets/support-items/" + std::to_string(id), R"({"name":"办公台式机"})");
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  EXPECT_EQ(reply.json["data"]["name"], "办公台式机");
  EXPECT_EQ(reply.json["data"]["code"], "C1");
  // The usage count in the reply is taken after the cascade, so it counts the two rows that now
  // carry the new name.
  EXPECT_EQ(reply.json["data"]["assetCount"], 2);

  EXPECT_EQ(texts("SELECT category_name FROM assets ORDER BY id"),
            (std::vector<std::string>{"办公台式机", "办公台式机", "笔记本"}));
  // Another type's column keeps the old text.
  EXPECT_EQ(texts("SELECT supplier_name FROM assets ORDER BY id"),
            (std::vector<std::string>{"", "台式电脑", "台式电脑"}));
  // Only the two rows whose category_name changed get a newer updated_at; row 00003 keeps its old
  // timestamp.
  EXPECT_EQ(texts("SELECT asset_no FROM assets WHERE updated_at > '2020-01-01 00:00:00' ORDER BY id"),
            (std::vector<std::string>{"00001", "00002"}));
}

// The trigger aborts any change to category_name, so the cascade fails; the reply is 409 carrying
// the trigger's message, and the item's own name stays too, so the item update and the cascade
// commit or roll back together.
TEST_F(SupportItemTest, RenameAndCascadeCommitTogether) {
  const auto id = create("category", "C1", "台式电脑");
  exec(
      "INSERT INTO assets (asset_no, category_name) VALUES ('00001', '台式电脑');"
      "CREATE TRIGGER block_category BEFORE UPDATE OF category_name ON assets "
      "BEGIN SELECT RAISE(ABORT, 'category locked'); END;");
  const auto reply =
      call("PUT", "/api/assets/support-items/" + std::to_string(id), R"({"name":"办公台式机"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json["message"], "category locked");
  EXPECT_EQ(texts("SELECT name FROM asset_support_items"), std::vector<std::string>{"台式电脑"});
  EXPECT_EQ(texts("SELECT category_name FROM assets"), std::vector<std::string>{"台式电脑"});
}

// The first PUT sets description, sortOrder and status; the second sends only code, and every
// field it leaves out must keep its previous value.
TEST_F(SupportItemTest, UpdateKeepsFieldsNotSent) {
  const auto id = create("supplier", "S1", "供应商甲");
  const std::string path = "/api/assets/support-items/" + std::to_string(id);
  auto reply = call("PUT", path, R"({"description":"长期合作","sortOrder":7,"status":"disabled"})");
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  reply = call("PUT", path, R"({"code":"S2"})");
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  const Json& item = reply.json["data"];
  EXPECT_EQ(item["type"], "supplier");
  EXPECT_EQ(item["code"], "S2");
  EXPECT_EQ(item["name"], "供应商甲");
  EXPECT_EQ(item["status"], "disabled");
  EXPECT_EQ(item["description"], "长期合作");
  EXPECT_EQ(item["sortOrder"], 7);

  struct Case {
    std::string path;
    const char* body;
    int status;
    const char* message;
  };
  // Blank code or name and an unknown type are refused on an existing item; ids that are unknown,
  // non-numeric, negative, or too large for 64 bits all come back as 404 rather than a parse
  // error.
  const Case refused[] = {
      {path, R"({"code":""})", 400, "类型、编码和名称不能为空"},
      {path, R"({"name":"   "})", 400, "类型、编码和名称不能为空"},
      {path, R"({"type":"brand"})", 400, "主数据类型无效"},
      {"/api/assets/support-items/999", R"({"name":"x"})", 404, "主数据不存在"},
      {"/api/assets/support-items/abc", R"({"name":"x"})", 404, "主数据不存在"},
      {"/api/assets/support-items/-1", R"({"name":"x"})", 404, "主数据不存在"},
      {"/api/assets/support-items/99999999999999999999", R"({"name":"x"})", 404, "主数据不存在"},
  };
  for (const auto& c : refused) {
    const auto r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.json["message"], c.message) << c.path << " " << c.body;
  }
  // After all the refusals, the stored row still holds the code from the earlier successful update
  // and the original name.
  EXPECT_EQ(texts("SELECT code || '|' || name FROM asset_support_items"),
            std::vector<std::string>{"S2|供应商甲"});
}

TEST_F(SupportItemTest, DeleteIsRefusedWhileAnAssetNamesTheItem) {
  const auto id = create("supplier", "S1", "供应商甲");
  const std::string path = "/api/assets/support-items/" + std::to_string(id);
  // The supplier_name column holds the item's name, so the first delete is refused with 409 and
  // the row stays.
  exec("INSERT INTO assets (asset_no, supplier_name, location_name) VALUES ('00001', '供应商甲', NULL);");

  auto reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json["message"], "该供应商甲仍被资产引用，无法删除");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM asset_support_items"), std::vector<std::string>{"1"});

  // The same text in another type's column does not hold the item.
  exec("UPDATE assets SET supplier_name = NULL, location_name = '供应商甲';");
  reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 200);
  // A successful delete returns exactly this envelope, with a deleted count of 1.
  EXPECT_EQ(reply.json, Json::parse(R"({"success":true,"data":{"deleted":1}})"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM asset_support_items"), std::vector<std::string>{"0"});

  // Deleting the same id again returns 404 rather than a second success.
  reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.json["message"], "主数据不存在");
}

// takenByRowsUnder reports whether this handler claims the method and path; other asset routes, a
// lookalike prefix, a GET or PATCH of a single item, a PUT without an id and an extra path segment
// must all be left for other handlers.
TEST_F(SupportItemTest, OtherPathsAndMethodsFallThrough) {
  const std::pair<const char*, const char*> unrouted[] = {
      {"GET", "/api/assets"},
      {"GET", "/api/assets/12"},
      {"GET", "/api/assets/support-items-old"},
      {"GET", "/api/assets/support-items/1"},
      {"PUT", "/api/assets/support-items"},
      {"DELETE", "/api/assets/support-items/1/x"},
      {"PATCH", "/api/assets/support-items/1"},
      {"GET", "/api/asset-domains"},
  };
  for (const auto& [method, path] : unrouted) {
    EXPECT_FALSE(testsupport::takenByRowsUnder("/api/assets/support-items", method, path))
        << method << " " << path;
  }
}

}  // namespace
