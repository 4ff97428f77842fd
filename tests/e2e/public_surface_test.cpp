// What an anonymous caller can reach, against the real server: the directory snapshot stays behind the
// session, public replies carry no contact data, a self-service upload cannot pick the device it lands on,
// the raw layer keeps the payload as it was sent, and ids that cannot exist are refused as out of range.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "collection/report_fixtures.h"
#include "directory/org_e2e.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using testsupport::HeaderList;
using testsupport::HttpResult;

using collection_test::reportFixture;

class PublicSurfaceTest : public orgtest::OrgE2e {
 protected:
  void SetUp() override {
    OrgE2e::SetUp();
    if (HasFatalFailure()) return;
    org_ = company("总部");
    dept_ = department(org_, "信息部");
    zhang_ = person(org_, dept_, "张三",
                    {{"employeeNo", "E01"}, {"email", "zhang@example.test"}, {"mobile", "13800000001"}});
    li_ = person(org_, dept_, "李四", {{"employeeNo", "E02"}});
  }

  HttpResult publicPost(const std::string& path, const Json& body) {
    return anonymous_.post(path, body.dump());
  }
  // The first candidate's selection token of a search route.
  std::string selection(const std::string& searchPath, const std::string& name) {
    const auto r = publicPost(searchPath, {{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto candidates = r.json()["data"]["candidates"];
    return candidates.empty() ? "" : candidates[0]["selectionToken"].get<std::string>();
  }
  // The personal release token of `name`, through the public search.
  std::string releaseToken(const std::string& name) {
    const auto r = publicPost("/api/public/release/self-service-token",
                              {{"selectionToken", selection("/api/public/release/search-person", name)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["data"]["token"].get<std::string>() : "";
  }
  std::string accessToken(const std::string& name) {
    const auto r = anonymous_.post("/api/public/release/" + releaseToken(name) + "/handshake", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["data"]["collectorAccessToken"].get<std::string>() : "";
  }
  HttpResult publicUpload(const std::string& body, const std::string& name) {
    return anonymous_.post("/api/public/collector/report", body,
                           HeaderList{"authorization: Bearer " + accessToken(name)});
  }
  HttpResult secretUpload(const std::string& body) {
    return anonymous_.post("/api/collector/report", body, HeaderList{"x-shared-secret: " + sharedSecret()});
  }
  Json data(const HttpResult& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["data"] : Json::object();
  }
  std::string assetRow(const Json& id) {
    return one(
        "SELECT json_array(computer_name, serial_number, assigned_person_id, assigned_person_name, status, "
        "updated_at) FROM assets WHERE id = " +
        id.dump());
  }

  testsupport::HttpClient anonymous_ = server().newClient();
  std::int64_t org_ = 0, dept_ = 0, zhang_ = 0, li_ = 0;
};

TEST_F(PublicSurfaceTest, DirectorySnapshotNeedsTheAdministratorSession) {
  for (const char* path :
       {"/api/public/organization", "/api/collector/public-bootstrap", "/api/org/snapshot"}) {
    EXPECT_EQ(anonymous_.get(path).status, 401) << path;
  }
  const auto snapshot = client().get("/api/org/snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  const auto signedIn = client().get("/api/public/organization");
  EXPECT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.body, snapshot.body);
}

TEST_F(PublicSurfaceTest, PublicRepliesCarryNoContactData) {
  const std::string token = releaseToken("张三");
  const std::string confirm = selection("/api/public/department-confirm/search-person", "张三");
  const std::vector<std::pair<std::string, HttpResult>> replies = {
      {"search", publicPost("/api/public/release/search-person", {{"name", "张三"}})},
      {"self-service",
       publicPost("/api/public/release/self-service-token",
                  {{"selectionToken", selection("/api/public/release/search-person", "张三")}})},
      {"token view", anonymous_.get("/api/public/release/" + token)},
      {"collector configuration", anonymous_.get("/api/public/release/" + token + "/collector-config.json")},
      {"confirmation search", publicPost("/api/public/department-confirm/search-person", {{"name", "张三"}})},
      {"workspace", publicPost("/api/public/department-confirm/workspace", {{"selectionToken", confirm}})},
  };
  for (const auto& [what, r] : replies) {
    EXPECT_LT(r.status, 300) << what << ": " << r.body;
    // Each reply is about the person, by name or by the token that names him.
    EXPECT_TRUE(r.body.find("张三") != std::string::npos || r.body.find(token) != std::string::npos) << what;
    EXPECT_EQ(r.body.find("zhang@example.test"), std::string::npos) << what;
    EXPECT_EQ(r.body.find("13800000001"), std::string::npos) << what;
  }
}

TEST_F(PublicSurfaceTest, PublicUploadCannotTakeOverAnotherDevice) {
  Json desktop = reportFixture("desktop");
  desktop["payload"]["deviceKey"] = "victim-key";
  const Json victim = data(secretUpload(desktop.dump()));
  ASSERT_EQ(victim["deviceKey"], "victim-key");
  const std::string victimBefore = assetRow(victim["assetId"]);

  Json laptop = reportFixture("laptop");
  laptop["payload"]["deviceKey"] = "victim-key";
  const Json own = data(publicUpload(laptop.dump(), "张三"));
  EXPECT_NE(own["deviceKey"], "victim-key");
  EXPECT_NE(own["assetId"], victim["assetId"]);
  EXPECT_EQ(assetRow(victim["assetId"]), victimBefore);
  EXPECT_EQ(one("SELECT asset_id FROM device_endpoints WHERE device_key = 'victim-key'"),
            victim["assetId"].dump());
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_snapshots WHERE asset_id = " + victim["assetId"].dump()),
            "1");

  // The key is the one the hardware gives without a key of its own, so an honest collector lands there too.
  laptop["payload"].erase("deviceKey");
  const Json honest = data(secretUpload(laptop.dump()));
  EXPECT_EQ(honest["deviceKey"], own["deviceKey"]);
  EXPECT_EQ(honest["assetId"], own["assetId"]);
}

TEST_F(PublicSurfaceTest, UploadThatMovesAnAssetToAnotherHolderIsAudited) {
  const std::string body = reportFixture("desktop").dump();
  const std::string audits = "SELECT COUNT(*) FROM audit_operation_logs WHERE action = '采集变更使用人'";
  const Json first = data(publicUpload(body, "张三"));
  // A first holder is no move.
  EXPECT_EQ(one(audits), "0");
  EXPECT_EQ(one("SELECT assigned_person_id FROM assets WHERE id = " + first["assetId"].dump()),
            std::to_string(zhang_));

  const Json second = data(publicUpload(body, "李四"));
  ASSERT_EQ(second["assetId"], first["assetId"]);
  EXPECT_EQ(one("SELECT assigned_person_id FROM assets WHERE id = " + first["assetId"].dump()),
            std::to_string(li_));
  EXPECT_EQ(one(audits), "1");
  EXPECT_EQ(query("SELECT domain, entity_type, entity_id, source, detail FROM audit_operation_logs WHERE "
                  "action = '采集变更使用人'"),
            (testsupport::Rows{
                {"asset", "asset", first["assetId"].dump(), "public-collector",
                 "原使用人：张三；新使用人：李四；设备标识：" + second["deviceKey"].get<std::string>()}}));

  // The same holder again moves nothing.
  data(publicUpload(body, "李四"));
  EXPECT_EQ(one(audits), "1");
}

TEST_F(PublicSurfaceTest, RawLayerKeepsThePayloadAsSent) {
  const std::string hardware = reportFixture("desktop")["payload"].dump(2);
  // An unusual key order first, a number with a trailing zero and an escaped character, then the hardware.
  const std::string payload = "{\"zeta\": \"caf\\u00e9 {}\", \"ratio\": 1.50,\n" + hardware.substr(1);
  for (const bool viaPublicRoute : {false, true}) {
    const std::string body = "{\"collectorVersion\":\"9.1\",\n \"payload\" : " + payload + " }";
    const Json stored = data(viaPublicRoute ? publicUpload(body, "张三") : secretUpload(body));
    EXPECT_EQ(one("SELECT payload_json FROM collection_snapshot_layers WHERE layer_type = 'raw' AND "
                  "snapshot_id = " +
                  stored["snapshotId"].dump()),
              payload)
        << viaPublicRoute;
  }
  // A payload sent as a JSON string is kept as the text it holds.
  const Json inString = data(secretUpload(Json{{"payload", payload}}.dump()));
  EXPECT_EQ(
      one("SELECT payload_json FROM collection_snapshot_layers WHERE layer_type = 'raw' AND snapshot_id = " +
          inString["snapshotId"].dump()),
      payload);
}

TEST_F(PublicSurfaceTest, IdsBeyondThirtyTwoBitsAreOutOfRangeNotMissing) {
  const Json asset = data(client().post("/api/assets", R"({"computerName":"PC-01"})"));
  const std::string assetPath = "/api/assets/" + asset["id"].dump();
  const std::string confirm = selection("/api/public/department-confirm/search-person", "张三");
  struct Case {
    bool signedIn;
    const char* method;
    std::string path;
    Json body;
    const char* key;
  };
  constexpr std::int64_t kBeyond = 4294967296;
  const Case cases[] = {
      {true,
       "POST",
       "/api/collection/batches",
       {{"organizationId", kBeyond}, {"batchName", "春季"}},
       "organizationId"},
      {true,
       "POST",
       "/api/org/departments",
       {{"organizationId", kBeyond}, {"name", "新部门"}},
       "organizationId"},
      {true, "POST", "/api/org/people", {{"organizationId", kBeyond}, {"name", "王五"}}, "organizationId"},
      {true, "POST", "/api/assets", {{"computerName", "PC-02"}, {"personId", kBeyond}}, "personId"},
      {true, "PUT", assetPath, {{"computerName", "PC-01"}, {"personId", kBeyond}}, "personId"},
      {true, "POST", assetPath + "/assign", {{"personId", kBeyond}}, "personId"},
      {true, "POST", assetPath + "/assign", {{"organizationId", kBeyond}}, "organizationId"},
      {true, "DELETE", "/api/assets", {{"ids", {asset["id"], kBeyond}}}, "ids"},
      {true,
       "POST",
       "/api/asset-domains",
       {{"type", "license"}, {"code", "L1"}, {"title", "授权"}, {"assetId", kBeyond}},
       "assetId"},
      {false,
       "POST",
       "/api/public/department-confirm/confirm",
       {{"selectionToken", confirm}, {"personId", kBeyond}, {"deviceState", "has-device"}},
       "personId"},
      {false,
       "POST",
       "/api/public/department-confirm/batch-confirm",
       {{"selectionToken", confirm},
        {"items",
         {{{"personId", li_}, {"deviceState", "has-device"}},
          {{"personId", kBeyond}, {"deviceState", "no-device"}}}}},
       "personId"},
  };
  for (const auto& c : cases) {
    auto& caller = c.signedIn ? client() : anonymous_;
    expectRefused(caller.request(c.method, c.path, c.body.dump()), 400,
                  std::string("数值超出允许范围: ") + c.key, std::string(c.method) + " " + c.path);
  }
  // Nothing was written, not even the valid item before the refused one.
  EXPECT_EQ(
      one("SELECT (SELECT COUNT(*) FROM collection_batches) || ' ' || (SELECT COUNT(*) FROM departments) "
          "|| ' ' || (SELECT COUNT(*) FROM people) || ' ' || (SELECT COUNT(*) FROM assets) || ' ' || "
          "(SELECT COUNT(*) FROM asset_domain_records) || ' ' || (SELECT COUNT(*) FROM agent_confirmations)"),
      "0 1 2 1 0 0");
  EXPECT_EQ(one("SELECT assigned_person_id IS NULL FROM assets"), "1");
}

}  // namespace
