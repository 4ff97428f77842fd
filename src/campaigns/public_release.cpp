#include "campaigns/public_release.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "campaigns/collector_package.h"
#include "campaigns/public_search.h"
#include "campaigns/token_view.h"
#include "core/json.h"
#include "directory/records.h"
#include "http/body.h"
#include "http/envelope.h"
#include "http/signing.h"
#include "platform/time.h"

namespace campaigns {
namespace {

constexpr std::string_view kPrefix = "/api/public/release/";
constexpr const char* kSelfServiceNote = "public-self-service";
constexpr const char* kIssueRefused = "员工绑定采集器生成失败，请检查组织、部门和员工是否匹配且处于在职状态";
constexpr std::int64_t kOneDay = std::int64_t{24} * 3600;

std::string selfServiceTokenText(std::string_view key, std::int64_t organizationId,
                                 std::optional<std::int64_t> departmentId, std::int64_t personId,
                                 const std::string& createdAt, const std::string& expiresAt) {
  core::JsonWriter w;
  w.beginObject();
  w.field("mode", "public-self-service");
  w.field("organizationId", organizationId);
  w.field("departmentId", departmentId);
  w.field("personId", personId);
  w.field("createdAt", createdAt);
  w.field("expiresAt", expiresAt);
  w.field("nonce", nextReleaseTokenNonce());
  w.endObject();
  return http::signToken(key, w.str());
}

std::vector<ReleaseToken> activeSelfServiceTokens(storage::Db& db, std::int64_t personId) {
  std::vector<std::int64_t> ids;
  {
    auto q = db.prepare(
        "SELECT id FROM release_tokens WHERE person_id = ? AND note = ? AND COALESCE(status, 'active') = "
        "'active' ORDER BY created_at DESC, id DESC");
    q.bind(1, personId).bind(2, kSelfServiceNote);
    while (q.next()) ids.push_back(q.int64(0));
  }
  std::vector<ReleaseToken> tokens;
  for (std::int64_t id : ids) {
    if (auto token = findReleaseTokenById(db, id)) tokens.push_back(std::move(*token));
  }
  return tokens;
}

http::HttpResponse tokenView(const ReleaseToken& token, bool created) {
  std::string json = releaseTokenViewJson(token, readTokenViewContext());
  return created ? http::createdJson(std::move(json)) : http::okJson(std::move(json));
}

}  // namespace

http::HttpResponse postSelfServiceToken(const http::RequestContext& ctx) {
  // Issuing supersedes a downloaded package, so it is limited per address like the search that leads here.
  if (!checkPublicRateLimit("public-release-self-service-token", ctx.request)) {
    return http::refuse(core::Status::refuse(429, "请求过于频繁，请稍后再试"));
  }
  // Only the search's signed selection names a person: raw ids would let anyone walk the directory.
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  const auto claims = readSelectionToken(trimmedText(body.text("selectionToken")), kReleaseFlow);
  if (!claims) return http::failJson(400, "员工匹配凭证无效或已过期");
  const auto token =
      issueSelfServiceReleaseToken(claims->organizationId, claims->primaryDepartmentId, claims->personId);
  if (!token) return http::refuse(token.status());
  return tokenView(*token, true);
}

namespace {

http::HttpResponse handshake(const ReleaseToken& token) {
  // The key comes first: a token is never claimed when no access token can be signed for it.
  const auto key = publicTokenKey(kCollectorAccessTokenLabel);
  if (!key) return http::refuse(signingUnavailable());
  const auto claimed = storage::withDb([&](storage::Db& db) -> std::optional<ReleaseToken> {
    if (!transitionReleaseTokenStatus(db, token.id, "claimed", "public-handshake-issued", "active")) {
      return std::nullopt;
    }
    return findReleaseTokenById(db, token.id);
  });
  if (!claimed) return http::failJson(409, "该采集包已被领取或已失效");
  const std::string expiresAt = isoFromNow(kOneDay);
  core::JsonWriter w;
  w.beginObject();
  w.field("collectorAccessToken",
          signCollectorAccessToken(*key, claimed->id, claimed->token.value_or(""), expiresAt));
  w.field("expiresAt", expiresAt);
  w.field("postSuccessAction", "cleanup-executable");
  w.field("successMessage", "采集成功后将提示清理当前采集包");
  w.endObject();
  return http::okJson(w.take());
}

// "/api/public/release/<token>[/<resource>]": the token must exist and be active before any resource.
}  // namespace

http::HttpResponse releaseTokenRoute(const http::RequestContext& ctx) {
  const std::string& text = ctx.path.key;
  const std::string& suffix = ctx.path.rest;
  std::optional<ReleaseToken> token;
  if (!text.empty())
    token = storage::withDb([&](storage::Db& db) { return findReleaseTokenByToken(db, text); });
  if (!token) return http::failJson(404, "发布令牌不存在");
  const bool active = effectiveReleaseTokenStatus(*token, platform::utcNowIso()) == "active";
  const std::string& method = ctx.request.method;
  // A collector repeating its handshake learns that the package was already claimed (or has lapsed), in the
  // handshake's own words, rather than the generic gone answer.
  if (suffix == "/handshake" && method == "POST") {
    return active ? handshake(*token) : http::failJson(409, "该采集包已被领取或已失效");
  }
  if (!active) return http::refuse(core::Status::refuse(410, "发布令牌已失效"));
  if (suffix.empty() && method == "GET") return tokenView(*token, false);
  if ((suffix == "/collector-config.json" || suffix == "/collector-package.exe") && method == "GET") {
    if (auto file = serveReleaseTokenFile(*token, suffix)) return std::move(*file);
  }
  return http::failJson(404, "发布资源不存在");
}

core::Result<ReleaseToken> issueSelfServiceReleaseToken(std::int64_t organizationId,
                                                        std::optional<std::int64_t> departmentId,
                                                        std::int64_t personId) {
  const auto key = publicTokenKey(kReleaseTokenLabel);
  if (!key) return signingUnavailable();
  const std::string createdAt = platform::utcNowIso();
  const std::string expiresAt = isoFromNow(kOneDay);
  const std::string text =
      selfServiceTokenText(*key, organizationId, departmentId, personId, createdAt, expiresAt);

  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto company = directory::findCompany(db, organizationId);
  if (!company || company->status != "active") return core::Status::refuse(409, kIssueRefused);
  std::optional<std::string> departmentName;
  if (departmentId) {
    const auto department = directory::findDepartment(db, *departmentId);
    if (!department || department->organizationId != organizationId || department->status != "active") {
      return core::Status::refuse(409, kIssueRefused);
    }
    departmentName = department->name;
  }
  const auto person = directory::findPerson(db, personId);
  if (!person || person->organizationId != organizationId || person->employmentStatus != "active" ||
      (departmentId && person->primaryDepartmentId != departmentId)) {
    return core::Status::refuse(409, kIssueRefused);
  }
  if (!departmentId && person->primaryDepartmentId) {
    if (const auto primary = directory::findDepartment(db, *person->primaryDepartmentId)) {
      departmentName = primary->name;
    }
  }

  std::optional<ReleaseToken> reusable;
  bool downloaded = false;
  for (auto& token : activeSelfServiceTokens(db, personId)) {
    if (effectiveReleaseTokenStatus(token, createdAt) != "active") continue;
    if (token.departmentName != departmentName) continue;
    if (token.downloadCount > 0 || token.lastDownloadedAt) {
      downloaded = true;
      break;
    }
    if (!reusable) reusable = std::move(token);
  }
  if (reusable && !downloaded) return std::move(*reusable);

  std::optional<std::int64_t> id;
  const bool stored =
      storage::runTransaction(db, storage::TxMode::Immediate, [&](storage::Db& tx, std::string& error) {
        auto supersede = tx.prepare(
            "UPDATE release_tokens SET status = 'superseded', note = 'public-self-service-superseded', "
            "updated_at = CURRENT_TIMESTAMP WHERE person_id = ? AND note = ? AND COALESCE(status, 'active') "
            "= 'active'");
        supersede.bind(1, personId).bind(2, kSelfServiceNote);
        if (!supersede.run(&error)) return false;
        NewReleaseToken row;
        row.batchId = 0;
        row.organizationId = organizationId;
        row.organizationName = company->name;
        row.departmentName = departmentName;
        row.personId = personId;
        row.employeeNo = person->employeeNo;
        row.personName = person->name;
        row.batchName = "公开登记";
        row.batchCode = "PUBLIC";
        row.token = text;
        row.note = kSelfServiceNote;
        row.expiresAt = expiresAt;
        row.createdAt = createdAt;
        id = insertReleaseToken(tx, row, &error);
        return id.has_value();
      });
  // One text whatever the database said.
  if (!stored || !id) return core::Status::refuse(409, kIssueRefused);
  auto token = findReleaseTokenById(db, *id);
  if (!token) return core::Status::refuse(409, kIssueRefused);
  return std::move(*token);
}

http::HttpResponse searchReleasePerson(const http::RequestContext& ctx) {
  return handlePublicSearch(ctx, "public-release-search", kReleaseFlow);
}

http::HttpResponse refuseCatalog(const http::RequestContext&) {
  return http::failJson(403, "公开页已改为姓名精确匹配，不再下发全量组织架构");
}

}  // namespace campaigns
