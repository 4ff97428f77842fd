/*
 * Receives collector uploads and collector log rows over HTTP. Both upload routes end in upload(),
 * which parses the body into a report record and hands it to storeUpload. storeUpload runs the
 * report row, the ingestion, the release token's consumption and the success log row as one
 * immediate transaction, so any refusal inside rolls all of them back. Afterwards upload() decides
 * from the status code whether to record the failure in a separate transaction. A public upload
 * that moved an asset between holders writes an audit entry. Log rows go through
 * insertCollectorLog, and the statuses warn, error and failed also emit a telemetry event.
 */
#include "collection/collector_routes.h"

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "campaigns/release_tokens.h"
#include "collection/ingestion.h"
#include "collection/scheduler.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "http/auth.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"

namespace collection {
namespace {

using http::HttpResponse;
using storage::Db;

constexpr std::string_view kPublicTokenInvalidOrExpired = "公开采集上传凭证无效或已过期";
constexpr std::string_view kPublicTokenInvalid = "公开采集上传凭证无效";

// An upload the server cannot store; the uploader is told why.
constexpr int kUploadRefused = 400;
// The access token's release token is used up, lapsed, or consumed by another upload first.
constexpr int kReleaseTokenGone = 410;
// The database cannot be written for now (disk full, read-only, I/O error, locked by another program): the
// collector keeps its report and tries again.
constexpr int kCannotStoreNow = 503;

// The 410 refusal is used both by the early check in postPublicCollectorReport and by the
// re-checks inside the transaction. This shared code lets upload() recognise it and leave no trace
// of the upload.
core::Status releaseTokenGone() {
  return core::Status::refuse(kReleaseTokenGone, "发布令牌已失效或已完成上传");
}

// The statement is cached, so each call rebinds all four parameters. created_at comes from
// SQLite's clock, not from the caller. The insert joins whatever transaction the caller holds.
bool insertCollectorLog(Db& db, const std::string& stage, const std::string& status,
                        const std::string& message, const std::string& payloadJson, std::string& error) {
  auto st = db.cached(
      "INSERT INTO collector_logs (stage, status, message, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
  st.bind(1, stage).bind(2, status).bind(3, message).bind(4, payloadJson);
  return st.run(&error);
}

// Statuses other than warn, error and failed return before anything is built, so info and success
// rows emit no event.
void emitLogTelemetry(const std::string& stage, const std::string& status, const std::string& message,
                      const std::string& payloadJson) {
  std::string severity;
  std::string outcome;
  if (status == "warn") {
    severity = "warn";
    outcome = "warning";
  } else if (status == "error" || status == "failed") {
    severity = outcome = "error";
  } else {
    return;
  }
  // Trimmed so that a payload of only white space counts as empty and is sent as an empty object.
  const std::string properties = platform::trimmed(payloadJson);
  core::JsonWriter w;
  w.beginObject()
      .field("telemetryDomain", "observability")
      .field("eventType", "collector-error")
      .field("serviceName", "ZazidAroreCollectorBridge")
      .field("serviceArea", stage)
      .field("severity", severity)
      .field("outcome", outcome)
      .field("message", message)
      .key("properties")
      .rawOrString(properties.empty() ? "{}" : properties)
      .endObject();
  audit::EmitTelemetryEvent(w.str());
}

// Stores the full request body next to the parsed fields. received_at is set by SQLite, and
// rulesVersion is wrapped so it is always bound with its text.
bool insertReportRow(Db& db, const std::string& body, const CollectorReportRecord& report,
                     std::string& error) {
  auto st = db.cached(
      "INSERT INTO collector_reports (payload_json, collector_version, runtime_version, rules_version, "
      "failure_reason_code, capabilities_json, collected_at, received_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  st.bind(1, body)
      .bindOptional(2, report.collectorVersion)
      .bindOptional(3, report.runtimeVersion)
      .bindOptional(4, std::optional<std::string>(report.rulesVersion))
      .bindOptional(5, report.failureReasonCode)
      .bind(6, report.capabilitiesJson)
      .bind(7, report.collectedAt);
  return st.run(&error);
}

// The payload of the success log row: the asset id, snapshot id and device key as one JSON object.
std::string resultPayload(const IngestResult& result) {
  core::JsonWriter w;
  w.beginObject()
      .field("assetId", result.assetId)
      .field("snapshotId", result.snapshotId)
      .field("deviceKey", result.deviceKey)
      .endObject();
  return w.take();
}

// The token text limits which binding the ingestion may use. The id is used to re-read and consume
// the token row inside the transaction.
struct PublicUpload {
  std::string releaseToken;
  std::int64_t releaseTokenId = 0;
};

// Everything of a successful upload is one transaction: the report row, the ingestion, the release token's
// consumption (public uploads) and the log row. Takes the lock; refused when any of them is.
core::Result<IngestResult> storeUpload(const std::string& body, const CollectorReportRecord& report,
                                       const std::optional<PublicUpload>& publicUpload) {
  // A managed upload keeps the default binding source. A public upload is bound only through its
  // release token.
  BindingSource source;
  if (publicUpload) source.releaseTokenOnly = publicUpload->releaseToken;
  IngestResult result;
  core::Status refusal;
  storage::DbGuard guard;
  std::string error;
  // Immediate mode takes the write lock before the first read, so uploads with the same token run
  // one after another. The second one re-reads the row below and finds it no longer claimed.
  const bool committed = storage::runTransaction(
      guard.db(), storage::TxMode::Immediate,
      [&](Db& db, std::string& err) {
        // Uploads with one access token queue on the lock; those after the first find the token consumed.
        if (publicUpload) {
          // Checked again although postPublicCollectorReport already checked the token, because
          // that check ran before this transaction and without the lock.
          const auto token = campaigns::findReleaseTokenById(db, publicUpload->releaseTokenId);
          if (!token || token->status != "claimed") {
            refusal = releaseTokenGone();
            return false;
          }
        }
        if (!insertReportRow(db, body, report, err)) return false;
        auto ingested = ingestReport(db, report, source);
        if (!ingested) {
          refusal = ingested.status();
          return false;
        }
        result = std::move(*ingested);
        // The transition expects the prior status "claimed". If the row changed after the read
        // above, the call fails and the whole upload rolls back with 410.
        if (publicUpload &&
            !campaigns::transitionReleaseTokenStatus(db, publicUpload->releaseTokenId, "consumed",
                                                     "public-upload-completed", "claimed")) {
          refusal = releaseTokenGone();
          return false;
        }
        // Nothing here depends on this call's outcome, so it does not decide whether the upload
        // commits.
        completeSchedulerTask(db, result.deviceKey, "completed", std::nullopt, std::nullopt,
                              platform::utcNowIso());
        return insertCollectorLog(db, "upload-report", "success",
                                  publicUpload ? "公开采集结果已入库" : "采集结果已入库",
                                  resultPayload(result), err);
      },
      &error);
  // The order of these checks decides the status. A database that cannot be written gives 503 even
  // when ingestion also refused. Next comes a refusal set inside the transaction. Any other failed
  // commit gives 400 with the database's message.
  if (!committed && storage::cannotWrite(guard.db().writeFailure()))
    return core::Status::refuse(kCannotStoreNow, "服务器暂时无法保存数据，请稍后重试");
  if (!refusal.ok()) return refusal;
  if (!committed) return core::Status::databaseFailure(kUploadRefused, error);
  return result;
}

// A refused upload keeps only its report row and a "failed" log row.
void recordFailedUpload(const std::string& body, const CollectorReportRecord& report,
                        const std::string& failure) {
  // The outcome of this transaction is not checked, and the telemetry event is emitted either way.
  std::string ignored;
  storage::withDb([&](Db& db) {
    return storage::runTransaction(
        db, storage::TxMode::Immediate,
        [&](Db& tx, std::string& err) {
          return insertReportRow(tx, body, report, err) &&
                 insertCollectorLog(tx, "upload-report", "failed", failure, "{}", err);
        },
        &ignored);
  });
  emitLogTelemetry("upload-report", "failed", failure, "{}");
}

// A public upload that took an asset from one holder to another leaves an entry naming both: nobody signed
// in made that change.
void auditHolderMove(const IngestResult& result) {
  // holderMove is set only when ingestion changed the holder. This runs after the commit, so a
  // rolled-back upload writes no audit entry.
  if (!result.holderMove) return;
  audit::AuditEntry entry;
  entry.domain = "asset";
  entry.action = "采集变更使用人";
  entry.entityType = "asset";
  entry.entityId = result.assetId;
  entry.entityName = result.holderMove->assetName;
  entry.source = "public-collector";
  entry.detail = "原使用人：" + result.holderMove->from + "；新使用人：" + result.holderMove->to +
                 "；设备标识：" + result.deviceKey;
  audit::writeAuditEntry(entry);
}

HttpResponse upload(const http::RequestContext& ctx, const core::RuntimeConfig& config,
                    const std::optional<PublicUpload>& publicUpload) {
  // The configured rules version and capabilities are passed to parsing as its defaults.
  const EnvelopeDefaults defaults{config.collectorRulesVersion, config.collectorCapabilities, ""};
  const std::string& body = ctx.request.body;
  const CollectorReportRecord report = parseCollectorReport(body, defaults);
  const auto stored = storeUpload(body, report, publicUpload);
  if (!stored) {
    // A token taken by another upload leaves no trace of this one, nor does an upload the database could not
    // take (it will come again); any other refusal is recorded.
    const int code = stored.status().code();
    if (code == kCannotStoreNow) {
      core::appendLog("Collector upload not stored: the database cannot be written");
    } else if (code != kReleaseTokenGone) {
      recordFailedUpload(body, report, stored.status().message());
    }
    return http::refuse(stored.status());
  }
  // Audited only after a successful commit and only for public uploads.
  if (publicUpload) auditHolderMove(*stored);

  core::JsonWriter w;
  w.beginObject()
      .field("accepted", true)
      .field("assetId", stored->assetId)
      .field("snapshotId", stored->snapshotId)
      .field("deviceKey", stored->deviceKey);
  // Only public uploads are told to remove the collector's executable and are given a message to
  // show.
  if (publicUpload) {
    w.field("postSuccessAction", "cleanup-executable").field("successMessage", "采集成功，结果已回传");
  }
  w.endObject();
  return http::createdJson(w.take());
}

// A missing bearer token and a failed verification both give nullopt, so callers answer 401 in
// either case.
std::optional<campaigns::CollectorAccessClaims> accessClaims(const http::HttpRequest& request) {
  const auto token = http::bearerToken(request);
  return token ? campaigns::verifyCollectorAccessToken(*token) : std::nullopt;
}

}  // namespace

std::optional<HttpResponse> sharedSecretRefusal(const http::HttpRequest& request) {
  const std::string secret = core::loadRuntimeConfig().sharedSecret;
  // An empty configured secret authenticates nobody.
  if (secret.empty() || !platform::constantTimeEquals(request.header("x-shared-secret"), secret)) {
    return http::failJson(401, "shared secret 不匹配");
  }
  return std::nullopt;
}

std::optional<HttpResponse> accessTokenRefusal(const http::HttpRequest& request) {
  // Checks only the token's signature and lifetime. The release token row is checked later in the
  // handler.
  if (!accessClaims(request)) return http::failJson(401, kPublicTokenInvalidOrExpired);
  return std::nullopt;
}

HttpResponse postCollectorReport(const http::RequestContext& ctx) {
  if (auto refusal = sharedSecretRefusal(ctx.request)) return std::move(*refusal);
  return upload(ctx, core::loadRuntimeConfig(), std::nullopt);
}

HttpResponse postPublicCollectorReport(const http::RequestContext& ctx) {
  // Repeats the header check, then ties the claims to a stored release token row.
  const auto claims = accessClaims(ctx.request);
  if (!claims) return http::failJson(401, kPublicTokenInvalidOrExpired);
  const auto row =
      storage::withDb([&](Db& db) { return campaigns::findReleaseTokenByToken(db, claims->releaseToken); });
  // Both the token text and the id must match the row. A claim naming another row's id is refused
  // with 401, not 410.
  if (!row || row->id != claims->releaseTokenId) return http::failJson(401, kPublicTokenInvalid);
  const std::string now = platform::utcNowIso();
  // A missing or empty expiry never lapses. The expiry is compared as text, which orders correctly
  // only when the stored value has the same UTC ISO form as utcNowIso. This early 410 comes before
  // the body is parsed, and storeUpload checks the status again under the lock.
  if (row->status != "claimed" || (row->expiresAt && !row->expiresAt->empty() && *row->expiresAt < now)) {
    return http::refuse(releaseTokenGone());
  }
  return upload(ctx, core::loadRuntimeConfig(), PublicUpload{claims->releaseToken, claims->releaseTokenId});
}

HttpResponse listCollectorLogs(const http::RequestContext& /*ctx*/) {
  return storage::withDb([](Db& db) {
    // Newest first by id, at most 300 rows. A read failure discards the partly built array and
    // answers 500.
    auto q = db.prepare(
        "SELECT id, stage, status, message, payload_json, created_at FROM collector_logs "
        "ORDER BY id DESC LIMIT 300");
    core::JsonWriter w;
    w.beginArray();
    while (q.next()) {
      w.beginObject()
          .field("id", q.int64(0))
          .field("stage", q.text(1))
          .field("status", q.text(2))
          .field("message", q.text(3))
          .key("payload")
          .rawOrString(q.text(4))
          .field("createdAt", q.text(5))
          .endObject();
    }
    w.endArray();
    if (q.failed()) return http::failJson(500, q.error());
    return http::okJson(w.take());
  });
}

HttpResponse postCollectorLog(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  // Missing fields become empty after trimming and then take the defaults "collector" and "info".
  // The whole raw body, not only these fields, is stored as the row's payload.
  std::string stage = platform::trimmed(body.text("stage"));
  std::string status = platform::trimmed(body.text("status"));
  const std::string message = platform::trimmed(body.text("message"));
  if (stage.empty()) stage = "collector";
  if (status.empty()) status = "info";
  writeCollectorLog(stage, status, message, ctx.request.body);
  // Answers 201 whatever the insert did, because writeCollectorLog returns nothing.
  return http::createdJson(R"({"accepted":true})");
}

void writeCollectorLog(const std::string& stage, const std::string& status, const std::string& message,
                       const std::string& payloadJson) {
  std::string error;
  // The insert's error is collected but not used. Telemetry is emitted whether or not the row was
  // written.
  storage::withDb([&](Db& db) { return insertCollectorLog(db, stage, status, message, payloadJson, error); });
  emitLogTelemetry(stage, status, message, payloadJson);
}

}  // namespace collection
