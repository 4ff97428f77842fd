/*
 * Exercises the public release-token code: nonce text, effective token status, selection-token
 * payloads and signatures, public name checks, rate limiting, client URL rewriting, department
 * paths and scopes, and the JSON view of a token. Most tests are case tables, where each row
 * drives one call and names its expected result. The TokenStoreTest fixture points the install
 * root at a temporary directory, writes a configuration file holding the shared secret, and opens
 * a fresh SQLite database, so every store-backed test starts empty. The signing keys depend on
 * that secret, so a test can rewrite the file to change which tokens verify.
 */
#include "campaigns/release_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "campaigns/department_confirm.h"
#include "campaigns/public_release.h"
#include "campaigns/public_search.h"
#include "campaigns/token_view.h"
#include "core/paths.h"
#include "http/signing.h"
#include "platform/crypto.h"
#include "platform/time.h"
#include "support/files.h"
#include "support/json_shapes.h"
#include "support/temp_dir.h"

namespace {

using campaigns::SelectionClaims;

// The nonce is 32 lower-case hex digits: the time in the first 16, zero-padded, and the counter in
// the last 16. For example, counter 0xABC becomes "0000000000000abc". The UINT64_MAX row shows
// that neither half is truncated or overflows into the other.
TEST(ReleaseTokenNonce, IsTimeThenCounterInSixteenHexDigitsEach) {
  struct Case {
    std::uint64_t fileTime;
    std::uint64_t counter;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "00000000000000000000000000000001"},
      {0x01DAB1C2D3E4F506ULL, 0xABCULL, "01dab1c2d3e4f5060000000000000abc"},
      {UINT64_MAX, UINT64_MAX, "ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(campaigns::formatReleaseTokenNonce(c.fileTime, c.counter), c.text);

  // The two calls are back to back, so the counters differ by exactly one only while no other
  // thread takes a nonce between them.
  const std::string first = campaigns::nextReleaseTokenNonce();
  const std::string second = campaigns::nextReleaseTokenNonce();
  ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  ASSERT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  // One process-wide counter, one step per nonce.
  EXPECT_EQ(std::stoull(second.substr(16), nullptr, 16), std::stoull(first.substr(16), nullptr, 16) + 1);
  // The time part counts 100 ns steps since 1601: now, give or take a minute.
  const auto fileTime = std::stoull(first.substr(0, 16), nullptr, 16);
  // Multiplying by 10,000,000 turns whole seconds into 100 ns steps, and the addend moves the
  // count to the same epoch as the nonce. The tolerance 600,000,000 steps equals 60 seconds.
  const auto nowFileTime =
      static_cast<std::uint64_t>(platform::nowSeconds()) * 10000000ULL + 116444736000000000ULL;
  // The difference is taken in whichever order keeps it non-negative, because unsigned subtraction
  // would wrap around.
  EXPECT_LT(fileTime > nowFileTime ? fileTime - nowFileTime : nowFileTime - fileTime, 600000000ULL);
}

// Only a stored "active" or empty status can read as expired, and only when the expiry is strictly
// earlier than now. Any other stored status is returned unchanged, whatever its expiry. A missing
// or empty expiry never expires. For example, "2026-03-15 10:30:00" is after now and stays active.
TEST(ReleaseTokenStatus, ActiveTokensPastTheirExpiryReadExpired) {
  struct Case {
    const char* stored;
    std::optional<std::string> expiresAt;
    const char* effective;
  };
  // A fixed now keeps every row deterministic.
  const std::string now = "2026-03-15T10:00:00Z";
  const Case cases[] = {
      {"active", std::nullopt, "active"},
      {"active", "", "active"},
      {"active", "2026-03-15T10:00:01Z", "active"},
      {"active", "2026-03-15T10:00:00Z", "active"},  // not earlier than now
      {"active", "2026-03-15T09:59:59Z", "expired"},
      {"active", "2026-03-15 09:59:59", "expired"},  // the column-default form is read as well
      {"active", "2026-03-15 10:30:00", "active"},
      {"", "2026-03-14T00:00:00Z", "expired"},  // NULL status reads as active
      {"", std::nullopt, "active"},
      {"claimed", "2026-03-14T00:00:00Z", "claimed"},
      {"consumed", "2026-03-14T00:00:00Z", "consumed"},
      {"superseded", "2030-01-01T00:00:00Z", "superseded"},
  };
  for (const auto& c : cases) {
    campaigns::ReleaseToken token;
    token.status = c.stored;
    token.expiresAt = c.expiresAt;
    EXPECT_EQ(campaigns::effectiveReleaseTokenStatus(token, now), c.effective)
        << c.stored << " " << c.expiresAt.value_or("<none>");
  }
}

// Each field reads a short key ("u", "p", "o", "d", "s", "e") and falls back to its long name. A
// missing field becomes an empty string, 0 or nullopt. The scope array keeps only integer
// elements, so [4,"x",6.5,7] yields {4, 7}.
TEST(SelectionToken, PayloadReadsShortKeysWithLongNameFallbacks) {
  struct Case {
    const char* payload;
    const char* purpose;
    std::int64_t person;
    std::int64_t company;
    std::optional<std::int64_t> department;
    std::vector<std::int64_t> scope;
    const char* expiresAt;
  };
  const Case cases[] = {
      {R"({"u":"rel","p":7,"o":2,"d":5,"s":[5,9],"e":"2026-01-01T00:00:00Z"})",
       "rel",
       7,
       2,
       5,
       {5, 9},
       "2026-01-01T00:00:00Z"},
      {R"({"purpose":"dc","personId":7,"organizationId":2,"primaryDepartmentId":null,"scopeDepartmentIds":[3],)"
       R"("expiresAt":"x"})",
       "dc",
       7,
       2,
       std::nullopt,
       {3},
       "x"},
      // The short key wins over the long one.
      {R"({"u":"dc","purpose":"rel","p":1,"personId":2,"o":3,"organizationId":4,"e":"a","expiresAt":"b"})",
       "dc",
       1,
       3,
       std::nullopt,
       {},
       "a"},
      // A short key of the wrong type counts as absent, so the long name answers.
      {R"({"u":5,"purpose":"rel","p":"7","personId":8,"o":2,"s":"[1]","scopeDepartmentIds":[4,"x",6.5,7]})",
       "rel",
       8,
       2,
       std::nullopt,
       {4, 7},
       ""},
      {R"({})", "", 0, 0, std::nullopt, {}, ""},
  };
  // The "{}" row shows that a valid but empty object still parses, with every field at its
  // default.
  for (const auto& c : cases) {
    const auto claims = campaigns::parseSelectionPayload(c.payload);
    ASSERT_TRUE(claims) << c.payload;
    EXPECT_EQ(claims->purpose, c.purpose) << c.payload;
    EXPECT_EQ(claims->personId, c.person) << c.payload;
    EXPECT_EQ(claims->organizationId, c.company) << c.payload;
    EXPECT_EQ(claims->primaryDepartmentId, c.department) << c.payload;
    EXPECT_EQ(claims->scopeDepartmentIds, c.scope) << c.payload;
    EXPECT_EQ(claims->expiresAt, c.expiresAt) << c.payload;
  }
  // Input that is not a JSON object yields no claims at all, rather than default claims.
  EXPECT_FALSE(campaigns::parseSelectionPayload("[1,2]"));
  EXPECT_FALSE(campaigns::parseSelectionPayload("not json"));

  // The aggregate order is purpose, person, company, primary department, scope and expiry. The
  // writer emits only short keys in that order and writes an absent department as null.
  SelectionClaims written{"rel", 7, 2, std::nullopt, {3, 4}, "2026-01-01T00:00:00Z"};
  EXPECT_EQ(campaigns::selectionPayload(written),
            R"({"u":"rel","p":7,"o":2,"d":null,"s":[3,4],"e":"2026-01-01T00:00:00Z"})");
}

// A claim is valid only when its purpose equals the flow, both ids are positive, and the expiry
// parses and is not before now. The primary department is optional.
TEST(SelectionToken, ValidOnlyForItsFlowWithIdsAndAnExpiryNotPast) {
  const std::string now = "2026-03-15T10:00:00Z";
  const SelectionClaims good{"rel", 7, 2, 5, {5}, "2026-03-16T10:00:00Z"};
  struct Case {
    const char* what;
    SelectionClaims claims;
    std::string_view flow;
    bool valid;
  };
  // Each row copies the good claims and changes one field, so a refusal points at that field
  // alone.
  auto with = [&](auto change) {
    SelectionClaims c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"as issued", good, campaigns::kReleaseFlow, true},
      {"other flow", good, campaigns::kConfirmFlow, false},
      {"no flow", with([](auto& c) { c.purpose = ""; }), campaigns::kReleaseFlow, false},
      {"person 0", with([](auto& c) { c.personId = 0; }), campaigns::kReleaseFlow, false},
      {"company -1", with([](auto& c) { c.organizationId = -1; }), campaigns::kReleaseFlow, false},
      {"no expiry", with([](auto& c) { c.expiresAt = ""; }), campaigns::kReleaseFlow, false},
      {"expired", with([](auto& c) { c.expiresAt = "2026-03-15T09:59:59Z"; }), campaigns::kReleaseFlow,
       false},
      {"expires now", with([&](auto& c) { c.expiresAt = now; }), campaigns::kReleaseFlow, true},
      {"not a time", with([](auto& c) { c.expiresAt = "zzz"; }), campaigns::kReleaseFlow, false},
      {"no department", with([](auto& c) { c.primaryDepartmentId.reset(); }), campaigns::kReleaseFlow, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(campaigns::selectionClaimsValid(c.claims, c.flow, now), c.valid) << c.what;
  }
}

// A token is the encoded payload, a '.', then the signature, as the substring splits below rely
// on.
TEST(SelectionToken, SignatureCoversThePayloadAndTheKey) {
  const std::string now = "2026-03-15T10:00:00Z";
  const std::string key = platform::sha256("selection key");
  const SelectionClaims claims{"dc", 7, 2, 5, {5, 6}, "2026-03-16T10:00:00Z"};
  const std::string token = http::signToken(key, campaigns::selectionPayload(claims));

  const auto read = campaigns::readSelectionTokenWithKey(key, token, campaigns::kConfirmFlow, now);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->personId, 7);
  EXPECT_EQ(read->scopeDepartmentIds, (std::vector<std::int64_t>{5, 6}));

  // Another person under the old signature.
  SelectionClaims other = claims;
  other.personId = 8;
  // The payload for person 8 is re-encoded and joined to the original signature, so only the
  // signature check can refuse it.
  const std::string changed =
      platform::base64UrlEncode(campaigns::selectionPayload(other)) + token.substr(token.find('.'));
  EXPECT_FALSE(campaigns::readSelectionTokenWithKey(key, changed, campaigns::kConfirmFlow, now));
  EXPECT_FALSE(campaigns::readSelectionTokenWithKey(platform::sha256("other key"), token,
                                                    campaigns::kConfirmFlow, now));
  // A genuinely signed token is still refused for the release flow. It is also refused at
  // 2026-03-17, which is past its 2026-03-16 expiry.
  EXPECT_FALSE(campaigns::readSelectionTokenWithKey(key, token, campaigns::kReleaseFlow, now));
  EXPECT_FALSE(
      campaigns::readSelectionTokenWithKey(key, token, campaigns::kConfirmFlow, "2026-03-17T00:00:00Z"));
  // A payload with no signature part, and an empty string, are both refused.
  EXPECT_FALSE(campaigns::readSelectionTokenWithKey(key, token.substr(0, token.find('.')),
                                                    campaigns::kConfirmFlow, now));
  EXPECT_FALSE(campaigns::readSelectionTokenWithKey(key, "", campaigns::kConfirmFlow, now));
}

// utf16Length counts one unit for each character of up to three UTF-8 bytes and two units for a
// four-byte character. Each invalid byte counts as one unit. For example, F0 A0 80 80 is two units
// and E4 B8 89 is one, for three in all. Names under two units get the too-short refusal. Names
// containing %, *, ?, _ or the bracketed form get the wildcard refusal. Both refusals carry code
// 400.
TEST(PublicSearchName, CountsUtf16UnitsAndRefusesWildcards) {
  struct Case {
    const char* name;
    std::size_t units;
    const char* refusal;  // nullptr: accepted
  };
  // The refusal texts are compared exactly, so any change to the wording must be made here too.
  const char* tooShort = "至少输入 2 个字符后才能匹配";
  const char* wildcard = "不支持通配符或模糊匹配";
  const Case cases[] = {
      {"", 0, tooShort},
      {"a", 1, tooShort},
      {"张", 1, tooShort},
      {"张三", 2, nullptr},
      {"ab", 2, nullptr},
      {"\xF0\x9F\x98\x80", 2, nullptr},  // one character outside the basic plane is two units
      {"\xF0\xA0\x80\x80\xE4\xB8\x89", 3, nullptr},
      {"\xFF", 1, tooShort},     // a stray byte counts once
      {"\xE4\xB8", 2, nullptr},  // a cut sequence: two stray bytes
      {"张%", 2, wildcard},
      {"张三*", 3, wildcard},
      {"张?", 2, wildcard},
      {"张_三", 3, wildcard},
      {"[张三]", 4, wildcard},
      {"%", 1, tooShort},  // length is checked first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(campaigns::utf16Length(c.name), c.units) << c.name;
    const auto status = campaigns::validatePublicSearchName(c.name);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.message();
    } else {
      EXPECT_EQ(status.code(), 400) << c.name;
      EXPECT_EQ(status.message(), c.refusal) << c.name;
    }
  }
}

TEST(PublicRateLimit, TwentyPerWindowPerKeyAndEndedWindowsDropped) {
  campaigns::PublicRateLimiter limiter;
  const std::int64_t start = 1000;
  // The first call, at 1001, opens the window for this key. Calls 1 through 20 pass and the 21st
  // fails. Time 301000 still falls inside that window, but 301002 does not.
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(limiter.allow("search|10.0.0.1", start + i)) << i;
  EXPECT_FALSE(limiter.allow("search|10.0.0.1", start + 21));
  EXPECT_FALSE(limiter.allow("search|10.0.0.1", start + 300000));  // still the same window
  EXPECT_TRUE(limiter.allow("search|10.0.0.2", start + 22));
  EXPECT_TRUE(limiter.allow("confirm|10.0.0.1", start + 23));
  EXPECT_TRUE(limiter.allow("search|10.0.0.1", start + 300002));  // the window has passed
  // The three keys are the two search addresses and the confirm key. The key prefix keeps the
  // routes apart even for the same address.
  EXPECT_EQ(limiter.size(), 3u);

  // Five minutes later only the key seen again is kept.
  EXPECT_TRUE(limiter.allow("search|10.0.0.3", start + 700000));
  // At 701000 every earlier window has ended, so all three old keys are dropped and only the new
  // one is stored.
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(PublicRateLimit, ForwardedAddressCountsOnlyBehindALocalProxy) {
  struct Case {
    const char* peer;
    const char* client;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},  // a header of the client's own choosing
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"::1", "198.51.100.2", "198.51.100.2"},
      {"::ffff:127.0.0.1", "198.51.100.3", "198.51.100.3"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"", "", "unknown"},
      {"127.0.0.1", "  ", "unknown"},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    request.peerAddress = c.peer;
    request.clientAddress = c.client;
    EXPECT_EQ(campaigns::rateLimitAddress(request), c.key) << c.peer << " " << c.client;
  }
}

TEST(ClientBaseUrl, LoopbackHostsBecomeThisMachineAndTheWebPort) {
  struct Case {
    const char* configured;
    const char* client;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3018", "http://10.1.2.3:4020"},
      {"http://localhost", "http://10.1.2.3:4020"},
      {"https://LocalHost:8443/assets", "https://10.1.2.3:4020/assets"},
      {"http://assets.example.com:3018", "http://assets.example.com:3018"},
      {"http://10.9.9.9:3018", "http://10.9.9.9:3018"},
      {"http://localhost.example.com", "http://localhost.example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(campaigns::clientBaseUrlFor(c.configured, "10.1.2.3", 4020), c.client) << c.configured;
  }
}

// Five departments of company 1: a three-level chain 1→2→3 plus departments 4 and 5, each naming
// the other as its parent.
std::vector<directory::DepartmentRecord> sampleDepartments() {
  auto dept = [](std::int64_t id, std::int64_t org, std::optional<std::int64_t> parent, const char* name) {
    directory::DepartmentRecord d;
    d.id = id;
    d.organizationId = org;
    d.parentDepartmentId = parent;
    d.name = name;
    return d;
  };
  // 1 总部 ─ 2 销售部 ─ 3 华东组; 4 and 5 point at each other.
  return {dept(1, 1, std::nullopt, "总部"), dept(2, 1, 1, "销售部"), dept(3, 1, 2, "华东组"),
          dept(4, 1, 5, "甲"), dept(5, 1, 4, "乙")};
}

// The path lists names from the topmost ancestor down to the department, joined by " / ". An
// unknown or absent id gives "". Starting at 4, the walk visits 4 and then 5 and stops on seeing 4
// again, so the name of 5 comes first.
TEST(PublicCandidate, DepartmentPathRunsFromTheTopAndStopsOnACycle) {
  const auto departments = sampleDepartments();
  EXPECT_EQ(campaigns::departmentPath(departments, 3), "总部 / 销售部 / 华东组");
  EXPECT_EQ(campaigns::departmentPath(departments, 1), "总部");
  EXPECT_EQ(campaigns::departmentPath(departments, std::nullopt), "");
  EXPECT_EQ(campaigns::departmentPath(departments, 99), "");
  EXPECT_EQ(campaigns::departmentPath(departments, 4), "乙 / 甲");
}

// The scope is the integer managedDepartmentIds that name a listed department, plus the primary
// department, sorted and deduplicated. For example, [3,1,3] with primary 2 gives {1, 2, 3}. Id 77
// is dropped because it is not listed, yet the primary is added even when it is unlisted (88) or
// when the metadata is not JSON (5).
TEST(PublicCandidate, ScopeIsManagedPlusPrimaryDepartmentsOfTheCompany) {
  const auto departments = sampleDepartments();
  struct Case {
    const char* metadata;
    std::optional<std::int64_t> primary;
    std::vector<std::int64_t> scope;
  };
  const Case cases[] = {
      {R"({"managedDepartmentIds":[3,1,3]})", 2, {1, 2, 3}},
      {R"({"managedDepartmentIds":[77,"2",4.5]})", 1, {1}},  // another company's id and wrong types left out
      {R"({})", std::nullopt, {}},
      {R"(not json)", 5, {5}},
      {R"({"managedDepartmentIds":{"a":1}})", std::nullopt, {}},
      {R"({"managedDepartmentIds":[4]})", 88, {4}},
  };
  for (const auto& c : cases) {
    directory::PersonRecord person;
    person.metadata = c.metadata;
    person.primaryDepartmentId = c.primary;
    EXPECT_EQ(campaigns::departmentScopeForPerson(person, departments), c.scope) << c.metadata;
  }
}

// The view's effective status uses the context's now: an expiry of 09:00 against 10:00 reads
// "expired". Batch id 0 stays 0 rather than null. The unset planItemId and departmentName are
// null.
TEST(ReleaseTokenView, ShowsTheRowThenLinksReadinessAndMessage) {
  campaigns::ReleaseToken token;
  token.id = 4;
  token.batchId = 0;
  token.organizationId = 2;
  token.organizationName = "总部";
  token.personId = 9;
  token.token = "abc.def";
  token.status = "active";
  token.expiresAt = "2026-03-15T09:00:00Z";
  token.createdAt = "2026-03-14T09:00:00Z";
  token.updatedAt = "2026-03-14T09:00:00Z";
  // The context fields are the client base URL, whether the download is ready, the runtime version
  // and now.
  campaigns::TokenViewContext context{"http://10.0.0.5:3018", true, "2.1.0", "2026-03-15T10:00:00Z"};

  // ordered_json keeps the key order, so keysOf can check both the names and their order against
  // the expected list.
  const auto view = nlohmann::ordered_json::parse(campaigns::releaseTokenViewJson(token, context));
  EXPECT_EQ(testsupport::keysOf(view), testsupport::kReleaseTokenViewKeys);
  EXPECT_EQ(view["batchId"], 0);
  EXPECT_TRUE(view["planItemId"].is_null());
  EXPECT_TRUE(view["departmentName"].is_null());
  EXPECT_EQ(view["status"], "expired");
  EXPECT_EQ(view["publicUrl"], "http://10.0.0.5:3018/release?token=abc.def");
  EXPECT_EQ(view["downloadUrl"], "http://10.0.0.5:3018/api/public/release/abc.def/collector-package.exe");
  EXPECT_EQ(view["packageDownloadUrl"], view["downloadUrl"]);
  EXPECT_EQ(view["configDownloadUrl"],
            "http://10.0.0.5:3018/api/public/release/abc.def/collector-config.json");
  EXPECT_EQ(view["runtimeVersion"], "2.1.0");
  EXPECT_EQ(view["runtimeManifestUrl"], "http://10.0.0.5:3018/api/public/runtime/manifest");
  EXPECT_EQ(view["message"],
            "请直接下载并运行最新生成的专属采集 EXE。若重新生成，之前已下载未运行的旧包会立即失效。");

  // When the download is not ready, the flag is false and the message changes to the not-built
  // text.
  context.downloadReady = false;
  const auto notReady = nlohmann::json::parse(campaigns::releaseTokenViewJson(token, context));
  EXPECT_EQ(notReady["downloadReady"], false);
  EXPECT_EQ(notReady["message"], "当前采集器尚未构建，请联系管理员。");
}

// A database and a configuration file of their own: the signing keys come from both.
class TokenStoreTest : public ::testing::Test {
 protected:
  // The install root is set first so the code under test finds the configuration file and database
  // inside the temporary directory.
  void SetUp() override {
    core::setInstallRoot(dir_.path());
    setSecret("first-secret");
    // This drops any signing key cached by an earlier test, so keys come from this test's secret.
    http::forgetServerSigningKey();
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("t.sqlite"), &error)) << error;
  }
  // Closing the store and forgetting the key again keep state from leaking into the next test.
  void TearDown() override {
    storage::close();
    http::forgetServerSigningKey();
  }
  // Rewrites the whole configuration file with the given secret and a fixed public base URL.
  void setSecret(const std::string& secret) {
    testsupport::writeText(
        dir_.file("zazidarore.config.json"),
        nlohmann::json({{"sharedSecret", secret}, {"publicBaseUrl", "http://assets.local"}}).dump());
  }
  // The ASSERT inside the lambda only ends the lambda, so a failed statement is reported but the
  // test body carries on.
  void exec(const std::string& sql) {
    storage::withDb([&](storage::Db& db) {
      std::string error;
      ASSERT_TRUE(db.exec(sql, &error)) << error;
    });
  }
  std::string text(const std::string& sql) {
    return storage::withDb([&](storage::Db& db) {
      auto q = db.prepare(sql);
      return q.next() ? q.text(0) : std::string("<none>");
    });
  }

  testsupport::TempDir dir_;
};

// The access-token key is derived for its own label. A round trip returns every claim unchanged.
TEST_F(TokenStoreTest, CollectorAccessTokenVerifiesUntilTheSharedSecretChanges) {
  const auto key = campaigns::publicTokenKey(campaigns::kCollectorAccessTokenLabel);
  ASSERT_TRUE(key);
  const std::string later = campaigns::isoFromNow(3600);
  const std::string token = campaigns::signCollectorAccessToken(*key, 12, "release-text", later);
  const auto claims = campaigns::verifyCollectorAccessToken(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->mode, "public-collector-session");
  EXPECT_EQ(claims->releaseTokenId, 12);
  EXPECT_EQ(claims->releaseToken, "release-text");
  EXPECT_EQ(claims->expiresAt, later);

  struct Case {
    const char* what;
    std::string token;
  };
  // These payloads are signed with the right key, so each refusal below comes from the payload
  // content: the wrong mode, or an id given as text.
  auto signed_ = [&](const nlohmann::ordered_json& payload) { return http::signToken(*key, payload.dump()); };
  const Case refused[] = {
      {"expired", campaigns::signCollectorAccessToken(*key, 12, "release-text", campaigns::isoFromNow(-1))},
      {"no token id", campaigns::signCollectorAccessToken(*key, 0, "release-text", later)},
      {"no release token", campaigns::signCollectorAccessToken(*key, 12, "", later)},
      {"no expiry", campaigns::signCollectorAccessToken(*key, 12, "release-text", "")},
      {"other mode", signed_({{"mode", "public-self-service"},
                              {"releaseTokenId", 12},
                              {"releaseToken", "x"},
                              {"expiresAt", later}})},
      {"id as text", signed_({{"mode", "public-collector-session"},
                              {"releaseTokenId", "12"},
                              {"releaseToken", "x"},
                              {"expiresAt", later}})},
      {"selection key",
       http::signToken(
           *campaigns::publicTokenKey(campaigns::kSelectionTokenLabel),
           R"({"mode":"public-collector-session","releaseTokenId":12,"releaseToken":"x","expiresAt":")" +
               later + "\"}")},
      {"shared secret alone",
       http::signToken(
           "first-secret",
           R"({"mode":"public-collector-session","releaseTokenId":12,"releaseToken":"x","expiresAt":")" +
               later + "\"}")},
      {"garbage", "abc"},
  };
  // Tokens signed with the selection-label key or with the raw shared secret are refused, so each
  // label's key is distinct from the secret.
  for (const auto& c : refused) EXPECT_FALSE(campaigns::verifyCollectorAccessToken(c.token)) << c.what;

  // Verification reads the current secret, so changing it refuses the old token and restoring it
  // accepts the token again.
  setSecret("second-secret");
  EXPECT_FALSE(campaigns::verifyCollectorAccessToken(token));
  setSecret("first-secret");
  EXPECT_TRUE(campaigns::verifyCollectorAccessToken(token));
  // An empty secret signs nothing and accepts nothing.
  setSecret("");
  EXPECT_FALSE(campaigns::publicTokenKey(campaigns::kCollectorAccessTokenLabel));
  EXPECT_FALSE(campaigns::verifyCollectorAccessToken(token));
}

// Token 1 starts active and token 2 consumed.
TEST_F(TokenStoreTest, ConditionalTransitionAndDownloadCounter) {
  exec(
      "INSERT INTO release_tokens (id, token, status) VALUES (1, 'tok-1', 'active');"
      "INSERT INTO release_tokens (id, token, status) VALUES (2, 'tok-2', 'consumed');");
  storage::withDb([](storage::Db& db) {
    // The change to "claimed" happens only when the row exists and its current status equals the
    // expected "active". The same call a second time fails because the row is now claimed.
    EXPECT_TRUE(
        campaigns::transitionReleaseTokenStatus(db, 1, "claimed", "public-handshake-issued", "active"));
    EXPECT_FALSE(campaigns::transitionReleaseTokenStatus(db, 1, "claimed", "again", "active"));
    EXPECT_FALSE(campaigns::transitionReleaseTokenStatus(db, 2, "claimed", "x", "active"));
    EXPECT_FALSE(campaigns::transitionReleaseTokenStatus(db, 99, "claimed", "x", "active"));
    const auto one = campaigns::findReleaseTokenByToken(db, "tok-1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, "claimed");
    EXPECT_EQ(one->note, "public-handshake-issued");
    EXPECT_FALSE(campaigns::findReleaseTokenByToken(db, "tok-9"));
    EXPECT_FALSE(campaigns::findReleaseTokenByToken(db, ""));

    // The download counter increases even for a consumed token and stamps lastDownloadedAt. An
    // unknown id returns false.
    EXPECT_TRUE(campaigns::countReleaseTokenDownload(db, 2));
    EXPECT_TRUE(campaigns::countReleaseTokenDownload(db, 2));
    EXPECT_FALSE(campaigns::countReleaseTokenDownload(db, 99));
    const auto two = campaigns::findReleaseTokenById(db, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->downloadCount, 2);
    EXPECT_TRUE(two->lastDownloadedAt);
  });
}

// With no packages the result is "". Among the packages marked active, the one activated most
// recently wins. That is why 2.0.0 is ignored despite its newer date.
TEST_F(TokenStoreTest, ActiveRuntimeVersionIsTheNewestActivated) {
  EXPECT_EQ(storage::withDb([](storage::Db& db) { return campaigns::activeRuntimeVersion(db); }), "");
  exec(
      "INSERT INTO runtime_packages (version, stored_file_name, original_file_name, status, activated_at) "
      "VALUES "
      "('1.0.0', 'a', 'a', 'active', '2026-01-01T00:00:00Z'), ('1.2.0', 'b', 'b', 'active', "
      "'2026-02-01T00:00:00Z'), "
      "('2.0.0', 'c', 'c', 'inactive', '2026-03-01T00:00:00Z');");
  EXPECT_EQ(storage::withDb([](storage::Db& db) { return campaigns::activeRuntimeVersion(db); }), "1.2.0");
}

// Self-service issuing rules that the public route cannot reach easily: department changes and expiry.
TEST_F(TokenStoreTest, SelfServiceTokenIsReusedOnlyForTheSameDepartmentWhileUsable) {
  exec(
      "INSERT INTO organizations (id, name, code) VALUES (1, '总部', 'C01');"
      "INSERT INTO departments (id, organization_id, name) VALUES (10, 1, '销售部'), (11, 1, '信息部');"
      "INSERT INTO people (id, organization_id, employee_no, name, primary_department_id) VALUES "
      "(5, 1, 'E01', '张三', 10);");
  // Issues for company 1 and person 5. On failure it records the message and returns an empty
  // token, so later checks fail instead of crashing.
  auto issue = [](std::optional<std::int64_t> department) {
    auto outcome = campaigns::issueSelfServiceReleaseToken(1, department, 5);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.status().message());
    return outcome.ok() ? *outcome : campaigns::ReleaseToken{};
  };
  // With no department given, the primary department 10 is used. The token is tagged with the
  // PUBLIC batch and the self-service note.
  const auto first = issue(std::nullopt);
  EXPECT_EQ(first.departmentName, "销售部");  // the primary department when none is given
  EXPECT_EQ(first.batchCode, "PUBLIC");
  EXPECT_EQ(first.note, "public-self-service");
  // Asking again for the same department while the token is usable returns the same row instead of
  // creating one.
  EXPECT_EQ(issue(10).id, first.id);

  // An expired token is not handed out again; it is superseded with the others.
  exec("UPDATE release_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE id = " +
       std::to_string(first.id));
  // Once the stored token has expired, a new token is issued. The old one is marked superseded and
  // its note gains a "-superseded" suffix.
  const auto second = issue(10);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(text("SELECT status || ' ' || note FROM release_tokens WHERE id = " + std::to_string(first.id)),
            "superseded public-self-service-superseded");

  // The person moved: the token of the old department is not his any more.
  exec("UPDATE people SET primary_department_id = 11 WHERE id = 5");
  // After the move, issuing with no department uses department 11, and the earlier active token is
  // superseded, leaving one active token.
  const auto third = issue(std::nullopt);
  EXPECT_NE(third.id, second.id);
  EXPECT_EQ(third.departmentName, "信息部");
  EXPECT_EQ(text("SELECT COUNT(*) FROM release_tokens WHERE person_id = 5 AND status = 'active'"), "1");

  // Refusals: a department that is not his primary one, an inactive company.
  for (auto outcome :
       {campaigns::issueSelfServiceReleaseToken(1, 10, 5), campaigns::issueSelfServiceReleaseToken(2, {}, 5),
        campaigns::issueSelfServiceReleaseToken(1, {}, 6)}) {
    // Department 10 is no longer the primary department, company 2 and person 6 do not exist, and
    // each of these cases is refused with 409.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.status().code(), 409);
  }
  // An inactive company is also refused with 409, even though the person and primary department
  // still match.
  exec("UPDATE organizations SET status = 'inactive' WHERE id = 1");
  const auto refused = campaigns::issueSelfServiceReleaseToken(1, {}, 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), 409);
}

TEST_F(TokenStoreTest, ConfirmationChecksRunInOrder) {
  exec(
      "INSERT INTO organizations (id, name, code) VALUES (1, '总部', 'C01'), (2, '分部', 'C02');"
      "INSERT INTO departments (id, organization_id, parent_department_id, name) VALUES (10, 1, NULL, "
      "'销售部'), "
      "(11, 1, 10, '华东组'), (12, 1, NULL, '信息部'), (20, 2, NULL, '分部综合');"
      "INSERT INTO people (id, organization_id, employee_no, name, primary_department_id, employment_status) "
      "VALUES "
      "(1, 1, 'E01', '王经理', 10, 'active'), (2, 1, 'E02', '李四', 11, 'active'), (3, 1, 'E03', '赵六', 12, "
      "'active'), (4, 2, 'E04', '孙七', 20, 'active'), (5, 1, 'E05', '周八', 11, 'inactive');");
  // The confirmer is person 1 of company 1, scoped to department 10, and the claims expire in one
  // hour.
  const SelectionClaims manager{"dc", 1, 1, 10, {10}, campaigns::isoFromNow(3600)};
  struct Case {
    const char* what;
    SelectionClaims claims;
    std::int64_t target;
    std::string state;
    std::string note;
    const char* message;
  };
  SelectionClaims release = manager;
  release.purpose = "rel";
  SelectionClaims otherCompany = manager;
  otherCompany.organizationId = 2;
  const Case cases[] = {
      {"release flow", release, 2, "has-device", "", "部门确认凭证无效或已过期"},
      {"shared device", manager, 2, "shared-device", "", "确认结果无效"},
      {"long note", manager, 2, "no-device", std::string(201, 'x'), "备注不能超过 200 个字符"},
      {"unknown target", manager, 99, "no-device", "", "当前确认对象不存在或已停用"},
      {"inactive target", manager, 5, "no-device", "", "当前确认对象不存在或已停用"},
      {"other company's target", manager, 4, "no-device", "", "员工不在当前确认范围内"},
      {"confirmer of another company", otherCompany, 4, "no-device", "", "当前确认人不在当前确认范围内"},
      {"outside the scope", manager, 3, "no-device", "", "员工不在当前确认范围内"},
      {"sub-department", manager, 2, " has-device ", "  ", ""},
  };
  // Each row breaks one condition and expects its exact message with code 400. Claims for another
  // flow, the "shared-device" state and a 201-character note are refused before the target is
  // looked up. An inactive target reads the same as a missing one.
  for (const auto& c : cases) {
    const core::Status status = campaigns::confirmDepartmentPerson(c.claims, c.target, c.state, c.note);
    EXPECT_EQ(status.message(), c.message) << c.what;
    // An empty expected message means success, which must carry code 200.
    EXPECT_EQ(status.code(), *c.message ? 400 : 200) << c.what;
  }
  // Only the last row succeeds. Person 2 is in department 11, under scope 10. The state "
  // has-device " is stored trimmed, and the blank note is stored as NULL. The operator name comes
  // from the confirmer's person record.
  EXPECT_EQ(
      text(
          "SELECT person_id || ' ' || department_id || ' ' || device_state || ' ' || operator_name || ' ' || "
          "COALESCE(note, 'NULL') FROM agent_confirmations"),
      "2 11 has-device 王经理 NULL");
}

}  // namespace
