/*
 * Serves the HTTP handlers for release tokens bound to a collection batch: listing them, issuing
 * one signed token per plan item that lacks a usable token, and revoking one. Each handler does
 * its reads and writes inside a storage::withDb scope. Only after that scope returns does it write
 * the audit entry and emit a telemetry event, and it skips both when nothing changed. Issuing
 * judges existing tokens by their effective status at one captured timestamp, supersedes expired
 * ones and inserts the new rows in one checked write, then re-reads the batch's tokens for the
 * response.
 */
#include "campaigns/batch_tokens.h"

#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "campaigns/public_search.h"
#include "campaigns/release_tokens.h"
#include "campaigns/token_view.h"
#include "core/checked_write.h"
#include "core/json.h"
#include "http/body.h"
#include "http/envelope.h"
#include "http/router.h"
#include "http/signing.h"
#include "platform/time.h"

namespace campaigns {
namespace {

// Messages answered with 404 when the batch or the token is missing; kBatchNote is stored as the
// note of every row issueTokens writes.
constexpr const char* kBatchNotFound = "采集批次不存在";
constexpr const char* kTokenNotFound = "发布令牌不存在";
constexpr const char* kBatchNote = "batch-release";

// A collection_batches row as findBatch reads it; issueTokens compares status with "active" before
// issuing.
struct Batch {
  std::int64_t id = 0;
  std::string name;
  std::string code;
  std::string status;
};

// Returns nullopt when no batch has this id; every caller turns that into a 404.
std::optional<Batch> findBatch(storage::Db& db, std::int64_t id) {
  auto q = db.prepare("SELECT id, batch_name, batch_code, status FROM collection_batches WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return Batch{q.int64(0), q.text(1), q.text(2), q.text(3)};
}

// The inner block finishes the id query before any per-token lookup starts. An id whose lookup
// returns nothing is dropped, so the result can be shorter than the id list, and it keeps
// ascending id order.
std::vector<ReleaseToken> batchTokens(storage::Db& db, std::int64_t batchId) {
  std::vector<std::int64_t> ids;
  {
    auto q = db.prepare("SELECT id FROM release_tokens WHERE batch_id = ? ORDER BY id");
    q.bind(1, batchId);
    while (q.next()) ids.push_back(q.int64(0));
  }
  std::vector<ReleaseToken> tokens;
  for (std::int64_t id : ids) {
    if (auto token = findReleaseTokenById(db, id)) tokens.push_back(std::move(*token));
  }
  return tokens;
}

// The view context is read once and shared by every element, so the whole array is rendered with
// the same context; an empty list gives [].
std::string tokenListJson(const std::vector<ReleaseToken>& tokens) {
  const TokenViewContext context = readTokenViewContext();
  core::JsonWriter w;
  w.beginArray();
  for (const auto& token : tokens) writeReleaseTokenView(w, token, context);
  w.endArray();
  return w.take();
}

// entityName may be absent, as for a token with no person name; the operator is whatever
// audit::currentOperator reports at call time.
void writeAudit(const std::string& action, const std::string& entityType, std::int64_t entityId,
                std::optional<std::string> entityName, std::int64_t batchId, std::int64_t count,
                const std::string& detail) {
  audit::AuditEntry entry;
  entry.domain = "collection";
  entry.action = action;
  entry.entityType = entityType;
  entry.entityId = entityId;
  entry.entityName = std::move(entityName);
  entry.operatorName = audit::currentOperator();
  entry.batchId = batchId;
  entry.affectedCount = count;
  entry.detail = detail;
  // A lost audit entry never undoes the change it describes.
  audit::writeAuditEntry(entry);
}

// Builds a partial event whose properties hold the batch id plus one number under countKey, e.g.
// {"batchId":7,"issuedCount":3}, and hands its JSON text to audit::EmitTelemetryEvent.
void emitEvent(const char* eventType, const std::string& route, std::int64_t batchId, const char* countKey,
               std::int64_t count) {
  core::JsonWriter event;
  event.beginObject();
  event.field("eventType", eventType);
  event.field("telemetryDomain", "collection");
  event.field("route", route);
  event.key("properties").beginObject();
  event.field("batchId", batchId).field(countKey, count);
  event.endObject();
  event.endObject();
  audit::EmitTelemetryEvent(event.str());
}

// The plan item's person and organization details as frozen into the plan item row; issueTokens
// copies them into each new token row.
struct PlanItem {
  std::int64_t id = 0;
  std::int64_t organizationId = 0;
  std::int64_t personId = 0;
  std::optional<std::string> employeeNo;
  std::optional<std::string> personName;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
};

std::vector<PlanItem> planItems(storage::Db& db, std::int64_t batchId) {
  auto q = db.prepare(
      "SELECT id, organization_id, person_id, employee_no, person_name, frozen_organization_name, "
      "frozen_department_name FROM collection_plan_items WHERE batch_id = ? ORDER BY id");
  q.bind(1, batchId);
  std::vector<PlanItem> items;
  while (q.next()) {
    items.push_back({q.int64(0), q.int64(1), q.int64(2), q.optionalText(3), q.optionalText(4),
                     q.optionalText(5), q.optionalText(6)});
  }
  return items;
}

// The payload names the batch, plan item, person and validity window, plus a nonce drawn from
// nextReleaseTokenNonce on each call, and is signed with the key issueTokens got from
// publicTokenKey.
std::string batchTokenText(std::string_view key, const Batch& batch, const PlanItem& item,
                           const std::string& createdAt, const std::string& expiresAt) {
  core::JsonWriter w;
  w.beginObject();
  w.field("mode", "batch-release");
  w.field("batchId", batch.id);
  w.field("planItemId", item.id);
  w.field("personId", item.personId);
  w.field("createdAt", createdAt);
  w.field("expiresAt", expiresAt);
  w.field("nonce", nextReleaseTokenNonce());
  w.endObject();
  return http::signToken(key, w.str());
}

// The body's "expiresAt" in the written form, or one day from now when it gives none.
core::Result<std::string> requestedExpiry(const http::JsonBody& body) {
  const auto raw = body.raw("expiresAt");
  // An absent key or an explicit JSON null both fall back to 24 * 3600 = 86400 seconds from now.
  if (!raw || *raw == "null") return isoFromNow(std::int64_t{24} * 3600);
  const auto text = body.string("expiresAt");
  const auto parsed = text ? platform::parseTimestamp(*text) : std::nullopt;
  // Printing the parsed time back and comparing it with the text accepts only text already in the
  // written form; a non-string value gives no text and is refused as well.
  if (!parsed || platform::utcIso(*parsed) != *text) {
    return core::Status::refuse(400, "过期时间格式无效，应为 YYYY-MM-DDTHH:MM:SSZ");
  }
  // An expiry equal to the current second is refused too.
  if (*parsed <= platform::nowSeconds()) return core::Status::refuse(400, "过期时间必须晚于当前时间");
  return *text;
}

// The batch check and the token read share one withDb scope. nullopt from the lambda means the
// batch is missing, while a batch with no tokens still answers an empty array.
http::HttpResponse listTokens(std::int64_t batchId) {
  auto tokens = storage::withDb([&](storage::Db& db) -> std::optional<std::vector<ReleaseToken>> {
    if (!findBatch(db, batchId)) return std::nullopt;
    return batchTokens(db, batchId);
  });
  if (!tokens) return http::failJson(404, kBatchNotFound);
  return http::okJson(tokenListJson(*tokens));
}

// count holds only the rows this call inserted; tokens is the full list re-read after the write,
// including tokens that existed before.
struct Issued {
  Batch batch;
  std::int64_t count = 0;
  std::vector<ReleaseToken> tokens;
};

// Expiry and signing key are checked before any database work, so a bad body or a missing key
// answers without touching storage.
http::HttpResponse issueTokens(const http::RequestContext& ctx, std::int64_t batchId) {
  const auto expiry = requestedExpiry(http::JsonBody::parse(ctx.request.body));
  if (!expiry) return http::refuse(expiry.status());
  const std::string& expiresAt = *expiry;
  const auto key = publicTokenKey(kReleaseTokenLabel);
  if (!key) return http::refuse(signingUnavailable());

  // Which items lack a usable token, and the new rows, decided and written under one lock scope.
  const auto outcome = storage::withDb([&](storage::Db& db) -> core::Result<Issued> {
    const auto batch = findBatch(db, batchId);
    if (!batch) return core::Status::refuse(404, kBatchNotFound);
    if (batch->status != "active") return core::Status::refuse(409, "采集批次已停用，不能签发发布令牌");
    // The same timestamp judges token status and becomes createdAt of every new row, so the
    // decision and the rows agree.
    const std::string now = platform::utcNowIso();
    // An item with any active or claimed token is skipped, and expired tokens are gathered per
    // item for supersession. Any other status neither blocks a new token nor is superseded.
    std::map<std::int64_t, bool> usable;
    std::map<std::int64_t, std::vector<std::int64_t>> replaced;
    for (const auto& token : batchTokens(db, batchId)) {
      // Tokens with no plan item enter neither map.
      if (!token.planItemId) continue;
      const std::string status = effectiveReleaseTokenStatus(token, now);
      if (status == "active" || status == "claimed") usable[*token.planItemId] = true;
      if (status == "expired") replaced[*token.planItemId].push_back(token.id);
    }
    Issued issued;
    issued.batch = *batch;
    const core::Status written = core::checkedWrite(
        db, core::kDatabaseFailed, [&](storage::Db& tx, const core::WriteFailure& failed) -> core::Status {
          for (const auto& item : planItems(tx, batchId)) {
            if (usable.count(item.id)) continue;
            // An expired token of the item gives way to the new one, so the batch counts one live token.
            for (std::int64_t old : replaced[item.id]) {
              // "active" is passed as the status the row must still hold for the change to apply.
              transitionReleaseTokenStatus(tx, old, "superseded", "batch-release-reissued", "active");
            }
            NewReleaseToken row;
            row.batchId = batchId;
            row.planItemId = item.id;
            row.organizationId = item.organizationId;
            row.organizationName = item.organizationName;
            row.departmentName = item.departmentName;
            row.personId = item.personId;
            row.employeeNo = item.employeeNo;
            row.personName = item.personName;
            row.batchName = batch->name;
            row.batchCode = batch->code;
            row.token = batchTokenText(*key, *batch, item, now, expiresAt);
            row.note = kBatchNote;
            row.expiresAt = expiresAt;
            row.createdAt = now;
            std::string message;
            // A failed insert ends the loop and returns the failure, so the outcome becomes a
            // refusal and no audit or event follows.
            if (!insertReleaseToken(tx, row, &message)) return failed(message);
            ++issued.count;
          }
          return {};
        });
    if (!written.ok()) return written;
    issued.tokens = batchTokens(db, batchId);
    return issued;
  });
  if (!outcome) return http::refuse(outcome.status());
  const Issued& issued = *outcome;
  // When every item is already covered, nothing is inserted and no audit entry or event is
  // written, yet the call still answers 201 with the current list.
  if (issued.count > 0) {
    writeAudit("签发批次发布令牌", "collection_batch", batchId, issued.batch.name, batchId, issued.count,
               "批次编码：" + issued.batch.code + "\n签发令牌数：" + std::to_string(issued.count) +
                   "\n过期时间：" + expiresAt);
    emitEvent("release-token-issue", ctx.request.path, batchId, "issuedCount", issued.count);
  }
  return http::createdJson(tokenListJson(issued.tokens));
}

// The target status is trimmed and must be exactly "superseded"; anything else, including an
// absent field, gets 400 before the database is touched.
http::HttpResponse revokeToken(const http::RequestContext& ctx, std::int64_t batchId, std::int64_t tokenId) {
  const std::string status = trimmedText(http::JsonBody::parse(ctx.request.body).text("status"));
  if (status != "superseded") return http::failJson(400, "发布令牌状态只能改为 superseded");
  struct Revoked {
    ReleaseToken token;
    bool changed = false;
  };
  const auto outcome = storage::withDb([&](storage::Db& db) -> core::Result<Revoked> {
    if (!findBatch(db, batchId)) return core::Status::refuse(404, kBatchNotFound);
    const auto token = findReleaseTokenById(db, tokenId);
    // A token of another batch gets the same 404 as a missing one, so one batch's path never
    // reaches another batch's token.
    if (!token || token->batchId != batchId) return core::Status::refuse(404, kTokenNotFound);
    // Revoking an already superseded token succeeds with changed false, so a repeat call writes no
    // audit entry and emits no event.
    if (token->status == "superseded") return Revoked{*token, false};
    if (token->status == "consumed") return core::Status::refuse(409, "发布令牌已完成上传，不能作废");
    // A claimed token is revoked too: its collector's upload then finds it no longer claimed.
    if (!transitionReleaseTokenStatus(db, tokenId, "superseded", "batch-release-revoked", token->status)) {
      // The transition fails when the stored status no longer equals the one just read, i.e. the
      // row changed in between, and that answers 409.
      return core::Status::refuse(409, "发布令牌状态已变化，请刷新后重试");
    }
    // Re-reads the row to return its new status; if that read finds nothing, the copy from before
    // the change is returned.
    return Revoked{findReleaseTokenById(db, tokenId).value_or(*token), true};
  });
  if (!outcome) return http::refuse(outcome.status());
  const Revoked& revoked = *outcome;
  if (revoked.changed) {
    writeAudit("作废发布令牌", "release_token", tokenId, revoked.token.personName, batchId, 1,
               "批次编码：" + revoked.token.batchCode.value_or("") + "\n员工：" +
                   revoked.token.personName.value_or("") + "\n状态：" + "superseded");
    emitEvent("release-token-revoke", ctx.request.path, batchId, "tokenId", tokenId);
  }
  return http::okJson(releaseTokenViewJson(revoked.token, readTokenViewContext()));
}

}  // namespace

http::HttpResponse listBatchTokens(const http::RequestContext& ctx) {
  return listTokens(ctx.id());
}

http::HttpResponse issueBatchTokens(const http::RequestContext& ctx) {
  return issueTokens(ctx, ctx.id());
}

http::HttpResponse revokeBatchToken(const http::RequestContext& ctx) {
  // The token segment is read here, by the table's id rule, so a malformed one can still say whether the
  // batch exists.
  const std::int64_t batchId = ctx.id();
  const auto tokenId = http::parsePathId(ctx.path.key);
  if (!tokenId) {
    const bool batchExists =
        storage::withDb([&](storage::Db& db) { return findBatch(db, batchId).has_value(); });
    return http::failJson(404, batchExists ? kTokenNotFound : kBatchNotFound);
  }
  return revokeToken(ctx, batchId, *tokenId);
}

// Always answers 404, whatever the method or body.
http::HttpResponse refuseOfflinePackage(const http::RequestContext&) {
  return http::failJson(404, "发布资源不存在");
}

}  // namespace campaigns
