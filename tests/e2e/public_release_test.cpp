// The public release page against the real server: search with its rate limit, self-service tokens, the token
// view and its path rules, the handshake, and the administrator's batch-bound release tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "directory/org_e2e.h"
#include "http/signing.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/time.h"
#include "support/files.h"

namespace {

using orgtest::expectRefused;
using orgtest::Json;
using orgtest::keysOf;
using testsupport::HeaderList;
using testsupport::HttpResult;

// Fixture for the anonymous release flow, whose helpers follow the order the server requires. A
// search yields a selection token, and self-service exchanges that selection token for a release
// token. familyKey recomputes the signing keys of each token family so tests can forge tokens or
// verify them.
class PublicReleaseTest : public orgtest::OrgE2e {
 protected:
  // Public requests carry no session; the forwarded address picks the rate-limit key (the peer is local).
  HttpResult publicPost(const std::string& path, const Json& body,
                        const std::string& address = "198.51.100.1") {
    // The body is serialized with dump(). Helpers that leave out the address all count against the
    // same default key, so one test that sends many requests from it shares that quota.
    return anonymous_.post(path, body.dump(), HeaderList{"x-forwarded-for: " + address});
  }
  HttpResult search(const std::string& name, const std::string& address = "198.51.100.1") {
    // Only the release search route is targeted here. The department-confirm route is called
    // directly where a test needs it.
    return publicPost("/api/public/release/search-person", {{"name", name}}, address);
  }
  std::string selectionFor(const std::string& name) {
    // The search goes out from the default address, so each selectionFor call uses up one of that
    // address's search allowance.
    const auto r = search(name);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto candidates = r.json()["data"]["candidates"];
    // Exactly one candidate is expected, so this helper only suits names that are unique among
    // active people in active companies.
    EXPECT_EQ(candidates.size(), 1u) << r.body;
    // On zero candidates it returns an empty string instead of indexing past the end. The EXPECT
    // above has already reported the failure.
    return candidates.empty() ? "" : candidates[0]["selectionToken"].get<std::string>();
  }
  HttpResult selfService(const Json& body) {
    return publicPost("/api/public/release/self-service-token", body);
  }
  // The release token text handed out for a selection token.
  std::string tokenFor(const std::string& selection) {
    // The body holds nothing but the selection token. The self-service test shows that ids sent in
    // the body are ignored.
    const auto r = selfService({{"selectionToken", selection}});
    EXPECT_EQ(r.status, 201) << r.body;
    // A failed issue gives empty text, so callers can use ASSERT_FALSE(empty()) instead of parsing
    // an error body.
    return r.status == 201 ? r.json()["data"]["token"].get<std::string>() : "";
  }
  // The key of a token family, derived the way the server derives it.
  std::string familyKey(const std::string& label) {
    // The server's signing key is stored hex-encoded in runtime meta and is decoded before use.
    const auto serverKey = platform::hexDecode(
        one("SELECT value FROM zazidarore_runtime_meta WHERE key = 'auth.tokenSigningKey'"));
    // EXPECT is used instead of ASSERT because this function returns a value. A decode failure
    // still marks the test failed.
    EXPECT_TRUE(serverKey);
    // The key is HMAC-SHA256 over the label followed by the shared secret, under the server key.
    // For example, "selection:" and "release:" give unrelated keys, and changing the shared secret
    // changes every family key at once.
    return platform::hmacSha256(serverKey.value_or(""), label + sharedSecret());
  }
  void settings(const Json& body) {
    const auto r = client().put("/api/settings", body.dump());
    // ASSERT in a void helper returns only from the helper, not from the test. The failure is
    // still recorded and the test reports it.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // One company with a nested department and one employee, 张三.
  void SetUp() override {
    // The base SetUp runs first so that client(), company() and person() are usable below.
    OrgE2e::SetUp();
    org_ = company("总部");
    sales_ = department(org_, "销售部");
    // east_ is nested under sales_, which is why the department path of the seeded employee reads
    // sales first, then east.
    east_ = department(org_, "华东组", {{"parentDepartmentId", sales_}});
    // The employee number E01 places this person before E02 when batch plan items are ordered in
    // the batch tests.
    zhang_ = person(org_, east_, "张三", {{"employeeNo", "E01"}});
  }

  // This client never logs in. The batch test's final 401 depends on it having no session.
  testsupport::HttpClient anonymous_ = server().newClient();
  // These hold zero until SetUp replaces them with the ids of the seeded rows.
  std::int64_t org_ = 0, sales_ = 0, east_ = 0, zhang_ = 0;
};

// Twenty searches from one address pass and the 21st is refused with 429. The limit is kept per
// address and per route, and a request is counted before its name is validated.
TEST_F(PublicReleaseTest, SearchIsLimitedPerBucketAndAddress) {
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(search("张三", "203.0.113.5").status, 200) << i;
  const auto refused = search("张三", "203.0.113.5");
  expectRefused(refused, 429, "请求过于频繁，请稍后再试", "21st search");
  // This checks the raw HTTP status line, not just the parsed code.
  EXPECT_NE(refused.rawHeaders.find("429 Too Many Requests"), std::string::npos) << refused.rawHeaders;
  // Refusals count too and write nothing.
  EXPECT_EQ(search("张三", "203.0.113.5").status, 429);

  // A different address has its own counter, so it still passes after the first address is
  // exhausted.
  EXPECT_EQ(search("张三", "203.0.113.6").status, 200);
  // The department-confirm search from the exhausted address passes, so the two search routes keep
  // separate counters.
  EXPECT_EQ(
      publicPost("/api/public/department-confirm/search-person", {{"name", "张三"}}, "203.0.113.5").status,
      200);
  // A name refused by the check is counted before it is read.
  expectRefused(search("张", "203.0.113.5"), 429, "请求过于频繁，请稍后再试",
                "limited before the name check");
}

// Both search routes share one name check. Short names, padded names, non-string names and missing
// names all get the length message, while %, _ and brackets get the wildcard message.
TEST_F(PublicReleaseTest, NameCheckRefusesShortNamesAndWildcards) {
  struct Case {
    Json body;
    const char* message;
  };
  // The second case shows that the length check applies after trimming spaces and tabs. The third
  // shows that a number is treated like a missing name.
  const Case cases[] = {
      {{{"name", "张"}}, "至少输入 2 个字符后才能匹配"},
      {{{"name", "  张 \t"}}, "至少输入 2 个字符后才能匹配"},
      {{{"name", 12}}, "至少输入 2 个字符后才能匹配"},
      {Json::object(), "至少输入 2 个字符后才能匹配"},
      {{{"name", "张%"}}, "不支持通配符或模糊匹配"},
      {{{"name", "张_三"}}, "不支持通配符或模糊匹配"},
      {{{"name", "[张三]"}}, "不支持通配符或模糊匹配"},
  };
  // Seven cases per route from the default address means seven requests per route, which stays
  // under the twenty allowed before a 429 would replace the expected 400.
  for (const auto& c : cases) {
    expectRefused(publicPost("/api/public/release/search-person", c.body), 400, c.message, c.body.dump());
    expectRefused(publicPost("/api/public/department-confirm/search-person", c.body), 400, c.message,
                  "confirm " + c.body.dump());
  }
}

// Matching trims the name and compares it exactly. People who are inactive, or whose company is
// inactive, are left out, and a longer name containing the search text is not returned.
TEST_F(PublicReleaseTest, CandidatesAreExactNameMatchesInActiveCompanies) {
  const auto branch = company("分部");
  const auto branchIt = department(branch, "信息部");
  const auto closed = company("旧公司");
  const auto closedDept = department(closed, "旧部门");
  person(org_, sales_, "张三丰");
  // The directory refuses a second 张三 through its routes, so the namesakes are written directly.
  auto namesake = [&](std::int64_t organization, std::int64_t dept, const std::string& no,
                      const char* status) {
    // Raw SQL goes around the directory routes' uniqueness rule. Values are spliced straight into
    // the statement text.
    exec(
        "INSERT INTO people (organization_id, employee_no, name, primary_department_id, employment_status) "
        "VALUES (" +
        std::to_string(organization) + ", '" + no + "', '张三', " + std::to_string(dept) + ", '" + status +
        "')");
  };
  // An active namesake in an active company: the only added row that should appear.
  namesake(branch, branchIt, "B01", "active");
  // This namesake is itself active, so only its company's status can exclude it.
  namesake(closed, closedDept, "C01", "active");
  // Same company as the seeded employee but marked inactive, so only the employment status can
  // exclude it.
  namesake(org_, sales_, "E09", "inactive");
  // The company is closed after its person was inserted, which isolates the company filter.
  exec("UPDATE organizations SET status = 'inactive' WHERE id = " + std::to_string(closed));

  // Spaces around the name are stripped before matching, so this finds the same people as the bare
  // name.
  const auto r = search(" 张三 ");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto candidates = r.json()["data"]["candidates"];
  // Two of the four people named this way remain: the seeded one and B01. E09 is inactive and
  // C01's company is inactive.
  ASSERT_EQ(candidates.size(), 2u) << r.body;
  // A candidate exposes exactly these four keys and no row ids. The selection token is what later
  // identifies the person.
  EXPECT_EQ(keysOf(candidates[0]),
            (std::vector<std::string>{"selectionToken", "name", "organizationName", "departmentPath"}));
  EXPECT_EQ(candidates[0]["organizationName"], "总部");
  // Nested departments are joined from the top down with " / ".
  EXPECT_EQ(candidates[0]["departmentPath"], "销售部 / 华东组");
  EXPECT_EQ(candidates[1]["organizationName"], "分部");
  EXPECT_EQ(candidates[1]["departmentPath"], "信息部");
  EXPECT_EQ(candidates[1]["name"], "张三");
  // One more character than an existing name matches nobody, so there is no prefix or containment
  // matching.
  EXPECT_TRUE(search("张三丰丰").json()["data"]["candidates"].empty());
}

// The old catalog route refuses both GET and POST with 403 instead of returning the organization
// tree.
TEST_F(PublicReleaseTest, CatalogIsClosed) {
  for (const char* method : {"GET", "POST"}) {
    expectRefused(anonymous_.request(method, "/api/public/release/catalog"), 403,
                  "公开页已改为姓名精确匹配，不再下发全量组织架构", method);
  }
}

// A selection token is base64url JSON claims, a dot, then a signature. The test decodes the claims
// and then forges variants that differ in exactly one respect each.
TEST_F(PublicReleaseTest, SelectionTokensThatWereNotIssuedHereAreRefused) {
  const std::string selection = selectionFor("张三");
  const auto dot = selection.find('.');
  // Everything before the first dot is the payload. The suffix from the dot onward is the
  // signature, reused unchanged in the first forged case.
  const auto payload = Json::parse(*platform::base64UrlDecode(selection.substr(0, dot)));
  // Besides u, p and d checked below, the claims carry o and e; e is replaced with a past time for
  // the expired case.
  EXPECT_EQ(keysOf(payload), (std::vector<std::string>{"u", "p", "o", "d", "s", "e"}));
  EXPECT_EQ(payload["u"], "rel");
  EXPECT_EQ(payload["p"], zhang_);
  EXPECT_EQ(payload["d"], east_);

  const std::string key = familyKey("selection:");
  // changed is taken by value, so each call signs its own copy and the payload captured above
  // stays untouched.
  auto signedWith = [&](const std::string& signingKey, Json changed) {
    return http::signToken(signingKey, changed.dump());
  };
  Json otherPerson = payload;
  otherPerson["p"] = zhang_ + 1;
  Json expired = payload;
  // Expiry is set sixty seconds in the past, far enough that clock differences between test and
  // server do not matter.
  expired["e"] = platform::utcIso(platform::nowSeconds() - 60);
  Json confirmFlow = payload;
  // The flow claim is switched from "rel" to "dc", keeping the correct family key.
  confirmFlow["u"] = "dc";
  struct Case {
    const char* what;
    std::string token;
  };
  // The first case keeps the old signature on a changed payload. The other flow and expired cases
  // are validly signed with the right key. The last three use a wrong key or no structure at all.
  const Case refused[] = {
      {"changed payload", platform::base64UrlEncode(otherPerson.dump()) + selection.substr(dot)},
      {"other flow", signedWith(key, confirmFlow)},
      {"expired", signedWith(key, expired)},
      {"signed with the shared secret alone", signedWith(sharedSecret(), payload)},
      {"administrator key", signedWith(familyKey(""), payload)},
      {"garbage", "not-a-token"},
  };
  // Every kind of failure gets the same 400 message, so the response does not reveal which check
  // refused the token.
  for (const auto& c : refused) {
    expectRefused(selfService({{"selectionToken", c.token}}), 400, "员工匹配凭证无效或已过期", c.what);
  }
  // The same payload signed with the family key is accepted: the refusals above are about what they changed.
  EXPECT_EQ(selfService({{"selectionToken", signedWith(key, payload)}}).status, 201);
  // The unchanged token is still accepted, so the refusals above came only from what each case
  // changed.
  EXPECT_EQ(selfService({{"selectionToken", selection}}).status, 201);

  // A new shared secret ends every selection token.
  settings({{"sharedSecret", "rotated-secret"}});
  // The family key mixes in the shared secret, so a token signed before rotation no longer
  // verifies.
  expectRefused(selfService({{"selectionToken", selection}}), 400, "员工匹配凭证无效或已过期",
                "after rotation");
}

// Self-service trusts only a signed selection token and then rechecks its claims against the
// directory. It issues a one-day release token bound to the person and their department.
TEST_F(PublicReleaseTest, SelfServiceTakesOnlyASelectionTokenAndChecksTheDirectory) {
  const auto other = company("分部");
  const auto otherDept = department(other, "信息部");
  // Ids in the body name nobody: without a selection token every body is refused alike.
  const Json rawBodies[] = {
      Json::object(),
      {{"organizationId", org_}, {"personId", zhang_}},
      {{"organizationId", org_}, {"personId", zhang_}, {"departmentId", east_}},
      {{"selectionToken", ""}, {"organizationId", org_}, {"personId", zhang_}},
      {{"selectionToken", 7}, {"organizationId", org_}, {"personId", zhang_}},
      {{"organizationId", 4294967296LL}, {"personId", zhang_}},
  };
  // All six bodies are refused with the selection-token message, including an empty or numeric
  // selection token and an organization id past 32 bits. The body's ids are never consulted.
  for (const auto& body : rawBodies) {
    expectRefused(selfService(body), 400, "员工匹配凭证无效或已过期", body.dump());
  }
  // No refused body wrote a release token.
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens"), "0");

  // A selection signed here whose person no longer fits the directory is refused by the directory check.
  const std::string selection = selectionFor("张三");
  // These are the claims of a token the server really issued, reused as the base for each validly
  // re-signed variant.
  const auto claimed = Json::parse(*platform::base64UrlDecode(selection.substr(0, selection.find('.'))));
  const std::string key = familyKey("selection:");
  const char* refused = "员工绑定采集器生成失败，请检查组织、部门和员工是否匹配且处于在职状态";
  // Each change is merged into those claims and re-signed with the real family key, so the
  // signature passes and only the directory check can refuse it.
  const std::pair<const char*, Json> changes[] = {
      {"other company", {{"o", other}}},
      {"not his department", {{"d", sales_}}},
      {"department of another company", {{"d", otherDept}}},
      {"no such person", {{"p", 9999}}},
  };
  // update() overwrites just the listed claim and keeps the rest, including the unexpired e.
  for (const auto& [what, change] : changes) {
    Json changed = claimed;
    changed.update(change);
    expectRefused(selfService({{"selectionToken", http::signToken(key, changed.dump())}}), 409, refused,
                  what);
  }
  // A 409 from the directory check also leaves the table empty.
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens"), "0");

  const auto r = selfService({{"selectionToken", selection}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(r.rawHeaders.find("201 Created"), std::string::npos);
  const auto view = r.json()["data"];
  // Self-service tokens belong to no batch or plan item. Batch id 0 and the fixed public batch
  // name and code stand in their place.
  EXPECT_EQ(view["batchId"], 0);
  EXPECT_TRUE(view["planItemId"].is_null());
  EXPECT_EQ(view["organizationName"], "总部");
  EXPECT_EQ(view["departmentName"], "华东组");
  EXPECT_EQ(view["employeeNo"], "E01");
  EXPECT_EQ(view["personName"], "张三");
  EXPECT_EQ(view["batchName"], "公开登记");
  EXPECT_EQ(view["batchCode"], "PUBLIC");
  EXPECT_EQ(view["status"], "active");
  EXPECT_EQ(view["note"], "public-self-service");
  EXPECT_EQ(view["downloadCount"], 0);
  // One day from its creation.
  const auto created = platform::parseTimestamp(view["createdAt"].get<std::string>());
  const auto expires = platform::parseTimestamp(view["expiresAt"].get<std::string>());
  ASSERT_TRUE(created && expires);
  // Expiry is exactly 24 × 3600 = 86400 seconds after creation, compared as parsed timestamps
  // instead of strings.
  EXPECT_EQ(*expires - *created, 24 * 3600);

  // The token text is signed with the release family's key and carries a nonce.
  const std::string text = view["token"];
  // Only the "release:" family key verifies the token text, the same key scheme as for selection
  // tokens under a different label.
  const auto payload = http::verifyToken(familyKey("release:"), text);
  ASSERT_TRUE(payload) << text;
  const auto claims = Json::parse(*payload);
  EXPECT_EQ(keysOf(claims), (std::vector<std::string>{"mode", "organizationId", "departmentId", "personId",
                                                      "createdAt", "expiresAt", "nonce"}));
  EXPECT_EQ(claims["mode"], "public-self-service");
  EXPECT_EQ(claims["departmentId"], east_);
  // The nonce is 32 characters long, so two tokens with otherwise equal claims still differ.
  EXPECT_EQ(claims["nonce"].get<std::string>().size(), 32u);
}

// Asking again before any download returns the same token. After a download a new one is issued,
// and the old one is marked superseded and answers 410 everywhere.
TEST_F(PublicReleaseTest, TokenIsReusedUntilDownloadedThenSuperseded) {
  const std::string selection = selectionFor("张三");
  const std::string first = tokenFor(selection);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(tokenFor(selection), first);

  // The download is simulated by setting the counter directly, without calling the download route.
  exec("UPDATE release_tokens SET download_count = 1 WHERE token = '" + first + "'");
  const std::string second = tokenFor(selection);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // Status and note are concatenated so one query checks both.
  EXPECT_EQ(one("SELECT status || ' ' || note FROM release_tokens WHERE token = '" + first + "'"),
            "superseded public-self-service-superseded");
  // After the swap, this person has exactly one active token.
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens WHERE person_id = " + std::to_string(zhang_) +
                " AND status = 'active'"),
            "1");

  // The view, config and package routes of the superseded token all answer 410 with the Gone
  // status line.
  for (const std::string suffix : {"", "/collector-config.json", "/collector-package.exe"}) {
    const auto gone = anonymous_.get("/api/public/release/" + first + suffix);
    expectRefused(gone, 410, "发布令牌已失效", "old token" + suffix);
    EXPECT_NE(gone.rawHeaders.find("410 Gone"), std::string::npos);
  }
  EXPECT_EQ(anonymous_.get("/api/public/release/" + second).status, 200);

  // A download recorded only by its time counts as well.
  exec("UPDATE release_tokens SET last_downloaded_at = '2026-01-01 00:00:00' WHERE token = '" + second + "'");
  // download_count is still 0 here, yet a set last-download time alone is enough to make the next
  // request issue a new token.
  EXPECT_NE(tokenFor(selection), second);
}

// Issuing has its own per-address counter, separate from the search counter. A refused issue
// counts toward it and changes no rows.
TEST_F(PublicReleaseTest, IssuingIsLimitedPerAddressApartFromTheSearch) {
  const std::string selection = selectionFor("张三");
  const auto issue = [&](const Json& body, const std::string& address) {
    return publicPost("/api/public/release/self-service-token", body, address);
  };
  // Refused requests count as well.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(issue(Json::object(), "203.0.113.7").status, 400) << i;
  // Ten more succeed, bringing the count to twenty. They return one reused token because nothing
  // was downloaded between them.
  for (int i = 11; i <= 20; ++i)
    ASSERT_EQ(issue({{"selectionToken", selection}}, "203.0.113.7").status, 201) << i;
  // Marking every token downloaded means an accepted 21st request would have superseded one, so an
  // unchanged snapshot proves the refusal came first.
  exec("UPDATE release_tokens SET download_count = 1");
  // The snapshot joins each id with its status, so any supersession or new row would change the
  // string.
  const std::string before = one("SELECT group_concat(id || status) FROM release_tokens");

  const auto limited = issue({{"selectionToken", selection}}, "203.0.113.7");
  expectRefused(limited, 429, "请求过于频繁，请稍后再试", "21st issue");
  EXPECT_NE(limited.rawHeaders.find("429 Too Many Requests"), std::string::npos) << limited.rawHeaders;
  // The refusal superseded nothing.
  EXPECT_EQ(one("SELECT group_concat(id || status) FROM release_tokens"), before);

  // The same address can still search, because the search counter never saw these issue requests.
  EXPECT_EQ(search("张三", "203.0.113.7").status, 200);
  // A fresh address can still issue, which supersedes the downloaded token.
  EXPECT_EQ(issue({{"selectionToken", selection}}, "203.0.113.8").status, 201);
}

// A new request supersedes only unclaimed tokens of the selected person. A claimed token of that
// person, and another person's downloaded token, are left alone.
TEST_F(PublicReleaseTest, AskingAgainTouchesOnlyTheSelectedPersonsUnclaimedTokens) {
  const auto li = person(org_, east_, "李四", {{"employeeNo", "E02"}});
  const std::string liToken = tokenFor(selectionFor("李四"));
  const std::string selection = selectionFor("张三");
  const std::string claimed = tokenFor(selection);
  // The handshake moves this token to claimed before it is marked downloaded.
  ASSERT_EQ(anonymous_.post("/api/public/release/" + claimed + "/handshake", "").status, 200);
  // Every row is marked downloaded, including 李四's, so only the person filter can spare his token.
  exec("UPDATE release_tokens SET download_count = 1");

  const std::string fresh = tokenFor(selection);
  EXPECT_NE(fresh, claimed);
  // A package that already ran keeps its claim (its upload still works); 李四's download is not his to end.
  EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = '" + claimed + "'"), "claimed");
  EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = '" + liToken + "'"), "active");
  // 李四 still has exactly one row: nothing was issued or superseded for him.
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens WHERE person_id = " + std::to_string(li)), "1");
}

// The token view builds public URLs from the configured base and reports whether a collector and
// runtime are available. The path rules separate an unknown token from an unknown resource under a
// known one.
TEST_F(PublicReleaseTest, TokenViewAndPathRules) {
  const std::string token = tokenFor(selectionFor("张三"));
  const std::string path = "/api/public/release/" + token;

  // A loopback public base URL is replaced by this machine's address and the web port.
  settings({{"publicBaseUrl", "http://localhost:3018"}});
  // The view is read right after the base URL is set, so it reflects the new setting.
  auto r = anonymous_.get(path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto view = r.json()["data"];
  EXPECT_EQ(keysOf(view), testsupport::kReleaseTokenViewKeys);
  // The expected base comes from primaryIPv4 and the port of the running server process, matching
  // the loopback rewrite.
  const std::string base =
      "http://" + platform::primaryIPv4() + ":" + std::to_string(server().process().webPort());
  EXPECT_EQ(view["publicUrl"], base + "/release?token=" + token);
  EXPECT_EQ(view["packageDownloadUrl"], base + path + "/collector-package.exe");
  EXPECT_EQ(view["configDownloadUrl"], base + path + "/collector-config.json");
  EXPECT_EQ(view["runtimeManifestUrl"], base + "/api/public/runtime/manifest");
  // No collector file exists yet, so the view is not ready, reports an empty runtime version, and
  // asks the user to contact an administrator.
  EXPECT_EQ(view["downloadReady"], false);
  EXPECT_EQ(view["runtimeVersion"], "");
  EXPECT_EQ(view["message"], "当前采集器尚未构建，请联系管理员。");

  // Another host is kept; a published collector and an active runtime package show up.
  settings({{"publicBaseUrl", "https://assets.example.test"}});
  // The collector directory under the server root is created first so the file below can be
  // written into it.
  std::filesystem::create_directories(server().root().file("collector"));
  // Once this file exists, the view reports the download as ready.
  testsupport::writeText(server().root().file("collector/dodav.exe"), std::string(100001, 'x'));
  // Of the two runtime packages, only the active one's version is reported. The inactive one is
  // never picked.
  exec(
      "INSERT INTO runtime_packages (version, stored_file_name, original_file_name, status, activated_at) "
      "VALUES "
      "('3.1.0', 'a', 'a', 'active', '2026-01-01T00:00:00Z'), ('3.2.0', 'b', 'b', 'inactive', NULL)");
  // The view is fetched again without restarting, so these settings and files are read when the
  // request arrives.
  view = anonymous_.get(path).json()["data"];
  EXPECT_EQ(view["publicUrl"], "https://assets.example.test/release?token=" + token);
  EXPECT_EQ(view["downloadReady"], true);
  EXPECT_EQ(view["runtimeVersion"], "3.1.0");
  EXPECT_EQ(view["message"],
            "请直接下载并运行最新生成的专属采集 EXE。若重新生成，之前已下载未运行的旧包会立即失效。");

  struct Case {
    const char* method;
    std::string path;
    long status;
    const char* message;
  };
  // A path with no token, an unknown token, or search-person under GET gets the missing-token
  // message. A known token with an extra, empty or unknown segment, a GET handshake, or a POST on
  // the view gets the missing-resource message.
  const Case cases[] = {
      {"GET", "/api/public/release/", 404, "发布令牌不存在"},
      {"GET", "/api/public/release/no-such-token", 404, "发布令牌不存在"},
      {"GET", "/api/public/release/no-such-token/handshake", 404, "发布令牌不存在"},
      {"GET", "/api/public/release/search-person", 404, "发布令牌不存在"},
      {"GET", path + "/unknown", 404, "发布资源不存在"},
      {"GET", path + "/", 404, "发布资源不存在"},
      {"GET", path + "/handshake", 404, "发布资源不存在"},
      {"POST", path, 404, "发布资源不存在"},
  };
  for (const auto& c : cases)
    expectRefused(anonymous_.request(c.method, c.path), c.status, c.message, c.path);

  // Past its expiry an active token is gone.
  exec("UPDATE release_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE token = '" + token + "'");
  // Once expired, the view answers 410 and the handshake answers 409, yet the stored status stays
  // active: expiry is checked on each request, not written back.
  expectRefused(anonymous_.get(path), 410, "发布令牌已失效", "expired");
  expectRefused(anonymous_.post(path + "/handshake", ""), 409, "该采集包已被领取或已失效",
                "expired handshake");
  EXPECT_EQ(one("SELECT status FROM release_tokens WHERE token = '" + token + "'"), "active");
}

// The first handshake claims the token and returns a collector access token signed under its own
// family key. Any later handshake or view of that token is refused.
TEST_F(PublicReleaseTest, HandshakeClaimsTheTokenOnce) {
  const std::string token = tokenFor(selectionFor("张三"));
  const std::string path = "/api/public/release/" + token + "/handshake";
  const auto r = anonymous_.post(path, "");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = r.json()["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"collectorAccessToken", "expiresAt", "postSuccessAction",
                                                    "successMessage"}));
  // These fixed values tell the collector to clean up its executable after a successful upload.
  EXPECT_EQ(data["postSuccessAction"], "cleanup-executable");
  EXPECT_EQ(data["successMessage"], "采集成功后将提示清理当前采集包");
  // Claiming sets both the status and a note naming the handshake.
  EXPECT_EQ(one("SELECT status || ' ' || note FROM release_tokens WHERE token = '" + token + "'"),
            "claimed public-handshake-issued");

  // The access token names the release token and is signed with its own family's key.
  const auto payload =
      http::verifyToken(familyKey("collector-access:"), data["collectorAccessToken"].get<std::string>());
  ASSERT_TRUE(payload);
  const auto claims = Json::parse(*payload);
  EXPECT_EQ(keysOf(claims),
            (std::vector<std::string>{"mode", "releaseTokenId", "releaseToken", "expiresAt"}));
  EXPECT_EQ(claims["mode"], "public-collector-session");
  // releaseTokenId equals the row's id in the database, and the token text is carried alongside
  // it.
  EXPECT_EQ(claims["releaseTokenId"].get<std::int64_t>(),
            std::stoll(one("SELECT id FROM release_tokens WHERE token = '" + token + "'")));
  EXPECT_EQ(claims["releaseToken"], token);
  // The expiry claim inside the token matches the expiry returned next to it.
  EXPECT_EQ(claims["expiresAt"], data["expiresAt"]);
  const auto expires = platform::parseTimestamp(data["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  // Access expires about a day after the handshake, within 120 seconds to allow for request time.
  EXPECT_NEAR(static_cast<double>(*expires - platform::nowSeconds()), 24 * 3600, 120);
  // The release family key does not verify an access token, so the two families cannot stand in
  // for each other.
  EXPECT_FALSE(http::verifyToken(familyKey("release:"), data["collectorAccessToken"].get<std::string>()));

  // A second handshake gets 409, and the now-claimed token's view gets 410.
  expectRefused(anonymous_.post(path, ""), 409, "该采集包已被领取或已失效", "second handshake");
  expectRefused(anonymous_.get("/api/public/release/" + token), 410, "发布令牌已失效", "claimed view");
}

// Eight concurrent handshakes on one token must produce exactly one 200 and seven 409s, with no
// other status such as an error or a lock failure.
TEST_F(PublicReleaseTest, SimultaneousHandshakesLeaveOneWinner) {
  const std::string token = tokenFor(selectionFor("张三"));
  std::atomic<int> ok{0}, conflict{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread gets its own client through the init-capture, while the counters are shared by
    // reference and are atomic.
    threads.emplace_back([&, c = server().newClient()] {
      const auto r = c.post("/api/public/release/" + token + "/handshake", "");
      (r.status == 200 ? ok : r.status == 409 ? conflict : other)++;
    });
  }
  // All threads are joined before the counters are read, so every increment is counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 7);
  EXPECT_EQ(other.load(), 0);
}

// After a download, each of eight concurrent requests would supersede and issue. The server must
// leave exactly one new active token, and every successful caller must receive that same token.
TEST_F(PublicReleaseTest, SimultaneousSelfServiceRequestsLeaveOneActiveToken) {
  const std::string selection = selectionFor("张三");
  const std::string downloaded = tokenFor(selection);
  // After a download every request wants to supersede and issue; only one may.
  exec("UPDATE release_tokens SET download_count = 1");
  // Each thread writes only its own slot, tokens[i]. A slot stays empty if its request did not get
  // 201.
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i, c = server().newClient()] {
      const auto r =
          c.post("/api/public/release/self-service-token", Json({{"selectionToken", selection}}).dump());
      if (r.status == 201) tokens[i] = r.json()["data"]["token"];
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one distinct value, and it is not empty, means all eight requests got 201 with the
  // same token.
  const std::set<std::string> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_FALSE(distinct.count(""));
  // The previously downloaded token is not handed out again.
  EXPECT_FALSE(distinct.count(downloaded));
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens WHERE status = 'active'"), "1");
  // Two rows in total: the downloaded token, now superseded, and the single new one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM release_tokens"), "2");
}

// Adds a second employee in sales_ and creates a batch for the company. The tests then expect one
// plan item per active person, so two items.
class BatchReleaseTokensTest : public PublicReleaseTest {
 protected:
  void SetUp() override {
    PublicReleaseTest::SetUp();
    li_ = person(org_, sales_, "李四", {{"employeeNo", "E02"}});
    const auto r = client().post("/api/collection/batches",
                                 Json({{"organizationId", org_}, {"batchName", "春季盘点"}}).dump());
    ASSERT_EQ(r.status, 201) << r.body;
    // The batch id and its generated code are kept so issued tokens can be compared against them.
    batch_ = r.json()["data"]["id"];
    code_ = r.json()["data"]["batchCode"];
  }
  std::string tokensPath() const {
    // All batch token routes hang under this path. A PUT appends a token id.
    return "/api/collection/batches/" + std::to_string(batch_) + "/release-tokens";
  }

  std::int64_t li_ = 0, batch_ = 0;
  std::string code_;
};

// Issuing creates a token for each plan item that has no usable token. Claimed or active ones
// count as usable. Revoked or expired items get new tokens, and an expired active token is
// superseded with a reissue note.
TEST_F(BatchReleaseTokensTest, IssueOnePerPlanItemWithoutAUsableToken) {
  auto r = client().get(tokensPath());
  ASSERT_EQ(r.status, 200) << r.body;
  // A new batch starts with no tokens.
  EXPECT_TRUE(r.json()["data"].empty());

  // An empty body is accepted and gives the default one-day expiry checked in the loop below.
  r = client().post(tokensPath(), "");
  ASSERT_EQ(r.status, 201) << r.body;
  auto tokens = r.json()["data"];
  ASSERT_EQ(tokens.size(), 2u);
  // Plan items are read in id order, and the tokens are expected to come back in the same order.
  const auto items =
      query("SELECT id, person_id FROM collection_plan_items WHERE batch_id = " + std::to_string(batch_) +
            " ORDER BY id");
  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tokens[i]["batchId"], batch_);
    EXPECT_EQ(std::to_string(tokens[i]["planItemId"].get<std::int64_t>()), items[i][0]);
    EXPECT_EQ(std::to_string(tokens[i]["personId"].get<std::int64_t>()), items[i][1]);
    EXPECT_EQ(tokens[i]["batchName"], "春季盘点");
    EXPECT_EQ(tokens[i]["batchCode"], code_);
    EXPECT_EQ(tokens[i]["organizationName"], "总部");
    EXPECT_EQ(tokens[i]["status"], "active");
    EXPECT_EQ(tokens[i]["note"], "batch-release");
    const auto created = platform::parseTimestamp(tokens[i]["createdAt"].get<std::string>());
    const auto expires = platform::parseTimestamp(tokens[i]["expiresAt"].get<std::string>());
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(*expires - *created, 24 * 3600);
  }
  EXPECT_EQ(tokens[0]["personName"], "张三");  // plan items follow the employee number
  EXPECT_EQ(tokens[0]["departmentName"], "华东组");
  // The second token belongs to the sales_ employee, so its department is sales, not east.
  EXPECT_EQ(tokens[1]["departmentName"], "销售部");

  // A batch token works on the public page like any other.
  const std::string first = tokens[0]["token"];
  EXPECT_EQ(anonymous_.get("/api/public/release/" + first).status, 200);
  // Claiming the first token here is what makes it "claimed" in the next issuing call.
  ASSERT_EQ(anonymous_.post("/api/public/release/" + first + "/handshake", "").status, 200);

  // Claimed and active tokens are still usable: nothing new.
  r = client().post(tokensPath(), "{}");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.json()["data"].size(), 2u);
  EXPECT_EQ(r.json()["data"][0]["status"], "claimed");

  // A revoked item gets a new token; so does an item whose active token expired, which then gives way.
  const auto second = tokens[1];
  // The revoked token's id is kept for the audit check at the end.
  const std::string secondId = std::to_string(second["id"].get<std::int64_t>());
  // Revocation sets the status to superseded through PUT, and the public view then answers 410.
  r = client().put(tokensPath() + "/" + secondId, R"({"status":"superseded"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["status"], "superseded");
  expectRefused(anonymous_.get("/api/public/release/" + second["token"].get<std::string>()), 410,
                "发布令牌已失效", "revoked");
  // The claimed token's expiry is set in the past, to show that a claimed token is not treated as
  // expired.
  exec("UPDATE release_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE token = '" + first + "'");
  // An explicit expiry in the body is copied verbatim onto the newly issued token.
  r = client().post(tokensPath(), R"({"expiresAt":"2099-06-01T08:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.body;
  tokens = r.json()["data"];
  // Three rows: the claimed one, the revoked one, and a new token for the revoked plan item.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0]["status"], "claimed");  // a claimed token does not expire
  EXPECT_EQ(tokens[2]["expiresAt"], "2099-06-01T08:00:00Z");
  EXPECT_EQ(tokens[2]["planItemId"], second["planItemId"]);

  // Now the new active token is expired, so the next call must supersede it before issuing.
  exec("UPDATE release_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE id = " +
       std::to_string(tokens[2]["id"].get<std::int64_t>()));
  r = client().post(tokensPath(), "");
  ASSERT_EQ(r.status, 201) << r.body;
  tokens = r.json()["data"];
  // Four rows: the expired token is superseded with a reissue note, and a fourth active token
  // takes over its plan item.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[2]["status"], "superseded");
  EXPECT_EQ(tokens[2]["note"], "batch-release-reissued");
  EXPECT_EQ(tokens[3]["status"], "active");
  EXPECT_EQ(tokens[3]["planItemId"], second["planItemId"]);

  const auto batches = client().get("/api/collection/batches").json()["data"];
  // Of the four rows only the last is active, and the batch list reports a tokenCount of 1.
  EXPECT_EQ(batches[0]["tokenCount"], 1);
  // Four POSTs were made, the second of which issued nothing. Three issue entries are expected in
  // the audit log.
  EXPECT_EQ(one("SELECT COUNT(*) FROM audit_operation_logs WHERE domain = 'collection' AND action = "
                "'签发批次发布令牌'"),
            "3");
  // The revocation audit entry records the token id and the batch id it was revoked under.
  EXPECT_EQ(
      one("SELECT entity_id || ' ' || batch_id FROM audit_operation_logs WHERE action = '作废发布令牌'"),
      secondId + " " + std::to_string(batch_));
}

// Validation and lookup refusals for the batch token routes, followed by state rules: a consumed
// token cannot be revoked, revoking twice is logged once, an inactive batch issues nothing, and
// anonymous callers are refused.
TEST_F(BatchReleaseTokensTest, RefusalsAndReservedPaths) {
  ASSERT_EQ(client().post(tokensPath(), "").status, 201);
  // The lowest id is the first plan item's token, used as the target for the PUT cases.
  const std::string tokenId = one("SELECT id FROM release_tokens ORDER BY id LIMIT 1");
  const std::string tokenPath = tokensPath() + "/" + tokenId;
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
    const char* message;
  };
  // An expiry must be a full UTC string ending in Z and must lie in the future. A batch id that is
  // unknown or not numeric gives the batch-missing message. PUT accepts only superseded, and the
  // offline-package route is not served.
  const Case cases[] = {
      {"POST", tokensPath(), R"({"expiresAt":"2099-06-01"})", 400,
       "过期时间格式无效，应为 YYYY-MM-DDTHH:MM:SSZ"},
      {"POST", tokensPath(), R"({"expiresAt":"2099-06-01 08:00:00"})", 400,
       "过期时间格式无效，应为 YYYY-MM-DDTHH:MM:SSZ"},
      {"POST", tokensPath(), R"({"expiresAt":20990601})", 400, "过期时间格式无效，应为 YYYY-MM-DDTHH:MM:SSZ"},
      {"POST", tokensPath(), R"({"expiresAt":"2020-06-01T08:00:00Z"})", 400, "过期时间必须晚于当前时间"},
      {"GET", "/api/collection/batches/999/release-tokens", "", 404, "采集批次不存在"},
      {"POST", "/api/collection/batches/999/release-tokens", "", 404, "采集批次不存在"},
      {"GET", "/api/collection/batches/abc/release-tokens", "", 404, "采集批次不存在"},
      {"PUT", tokenPath, R"({"status":"active"})", 400, "发布令牌状态只能改为 superseded"},
      {"PUT", tokenPath, "{}", 400, "发布令牌状态只能改为 superseded"},
      {"PUT", tokensPath() + "/99999", R"({"status":"superseded"})", 404, "发布令牌不存在"},
      {"PUT", "/api/collection/batches/999/release-tokens/" + tokenId, R"({"status":"superseded"})", 404,
       "采集批次不存在"},
      {"GET", "/api/collection/batches/" + std::to_string(batch_) + "/offline-package", "", 404,
       "发布资源不存在"},
  };
  for (const auto& c : cases) {
    // The method and path are joined into a label that identifies the failing case.
    expectRefused(client().request(c.method, c.path, c.body), c.status, c.message, c.method + (" " + c.path));
  }

  // A token of another batch is not found under this one.
  const auto other = client().post("/api/collection/batches",
                                   Json({{"organizationId", org_}, {"batchName", "秋季"}}).dump());
  ASSERT_EQ(other.status, 201);
  // The token exists but belongs to the first batch, so under another batch it is reported as not
  // found.
  expectRefused(client().put("/api/collection/batches/" +
                                 std::to_string(other.json()["data"]["id"].get<std::int64_t>()) +
                                 "/release-tokens/" + tokenId,
                             R"({"status":"superseded"})"),
                404, "发布令牌不存在", "other batch");

  // A consumed token stays consumed; revoking twice changes nothing the second time.
  exec("UPDATE release_tokens SET status = 'consumed' WHERE id = " + tokenId);
  // Once consumed, a token cannot be revoked, and the PUT answers 409.
  expectRefused(client().put(tokenPath, R"({"status":"superseded"})"), 409, "发布令牌已完成上传，不能作废",
                "consumed");
  // The highest id is the second plan item's token, still active at this point.
  const std::string second = one("SELECT id FROM release_tokens ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(client().put(tokensPath() + "/" + second, R"({"status":"superseded"})").status, 200);
  // The second identical revocation still answers 200, but it adds no second audit entry.
  EXPECT_EQ(client().put(tokensPath() + "/" + second, R"({"status":"superseded"})").status, 200);
  EXPECT_EQ(one("SELECT COUNT(*) FROM audit_operation_logs WHERE action = '作废发布令牌'"), "1");

  // An inactive batch issues nothing; the routes need a session.
  exec("UPDATE collection_batches SET status = 'inactive'");
  // With the batch marked inactive, issuing is refused with 409.
  expectRefused(client().post(tokensPath(), ""), 409, "采集批次已停用，不能签发发布令牌", "inactive batch");
  // The batch routes require a session, so the anonymous client gets 401.
  EXPECT_EQ(anonymous_.get(tokensPath()).status, 401);
}

}  // namespace
