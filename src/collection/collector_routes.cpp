#include "collection/collector_routes.h"

#include "audit/telemetry.h"
#include "campaigns/release_tokens.h"
#include "collection/ingestion.h"
#include "collection/scheduler.h"
#include "core/config.h"
#include "core/json.h"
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
constexpr std::string_view kReleaseTokenGone = "发布令牌已失效或已完成上传";

HttpResponse gone() {
  return http::withStatusLine(http::failJson(410, kReleaseTokenGone), 410, "410 Gone");
}

// Another upload with the same access token consumed the release token first.
struct ReleaseTokenTaken {};

bool insertCollectorLog(Db& db, const std::string& stage, const std::string& status,
                        const std::string& message, const std::string& payloadJson, std::string& error) {
  auto st = db.cached(
      "INSERT INTO collector_logs (stage, status, message, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
  st.bind(1, stage).bind(2, status).bind(3, message).bind(4, payloadJson);
  return st.run(&error);
}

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

std::string resultPayload(const IngestResult& result) {
  core::JsonWriter w;
  w.beginObject()
      .field("assetId", result.assetId)
      .field("snapshotId", result.snapshotId)
      .field("deviceKey", result.deviceKey)
      .endObject();
  return w.take();
}

struct PublicUpload {
  std::string releaseToken;
  std::int64_t releaseTokenId = 0;
};

// Everything of a successful upload is one transaction: the report row, the ingestion, the release token's
// consumption (public uploads) and the log row. A failure keeps only the report row and a "failed" log row.
HttpResponse upload(const http::RequestContext& ctx, const core::RuntimeConfig& config,
                    const std::optional<PublicUpload>& publicUpload) {
  const EnvelopeDefaults defaults{config.collectorRulesVersion, config.collectorCapabilities, ""};
  const std::string& body = ctx.request.body;
  const CollectorReportRecord report = parseCollectorReport(body, defaults);
  BindingSource source;
  if (publicUpload) source.releaseTokenOnly = publicUpload->releaseToken;

  IngestResult result;
  std::string failure;
  bool tokenTaken = false;
  try {
    storage::DbGuard guard;
    std::string error;
    const bool committed = storage::runTransaction(
        guard.db(), storage::TxMode::Immediate,
        [&](Db& db, std::string& err) {
          // Uploads with one access token queue on the lock; those after the first find the token consumed.
          if (publicUpload) {
            const auto token = campaigns::findReleaseTokenById(db, publicUpload->releaseTokenId);
            if (!token || token->status != "claimed") throw ReleaseTokenTaken{};
          }
          if (!insertReportRow(db, body, report, err)) return false;
          result = ingestReport(db, report, source);
          if (publicUpload &&
              !campaigns::transitionReleaseTokenStatus(db, publicUpload->releaseTokenId, "consumed",
                                                       "public-upload-completed", "claimed")) {
            throw ReleaseTokenTaken{};
          }
          completeSchedulerTask(db, result.deviceKey, "completed", std::nullopt, std::nullopt,
                                platform::utcNowIso());
          return insertCollectorLog(db, "upload-report", "success",
                                    publicUpload ? "公开采集结果已入库" : "采集结果已入库",
                                    resultPayload(result), err);
        },
        &error);
    if (!committed) failure = error.empty() ? "数据库操作失败" : error;
  } catch (const ReleaseTokenTaken&) {
    tokenTaken = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (tokenTaken) return gone();

  if (!failure.empty()) {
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
    return http::failJson(400, failure);
  }

  core::JsonWriter w;
  w.beginObject()
      .field("accepted", true)
      .field("assetId", result.assetId)
      .field("snapshotId", result.snapshotId)
      .field("deviceKey", result.deviceKey);
  if (publicUpload) {
    w.field("postSuccessAction", "cleanup-executable").field("successMessage", "采集成功，结果已回传");
  }
  w.endObject();
  return http::createdJson(w.take());
}

HttpResponse sharedSecretUpload(const http::RequestContext& ctx) {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  // An empty configured secret authenticates nobody.
  if (config.sharedSecret.empty() ||
      !platform::constantTimeEquals(ctx.request.header("x-shared-secret"), config.sharedSecret)) {
    return http::failJson(401, "shared secret 不匹配");
  }
  return upload(ctx, config, std::nullopt);
}

HttpResponse publicUpload(const http::RequestContext& ctx) {
  const auto token = http::bearerToken(ctx.request);
  const auto claims = token ? campaigns::verifyCollectorAccessToken(*token) : std::nullopt;
  if (!claims) return http::failJson(401, kPublicTokenInvalidOrExpired);
  const auto row =
      storage::withDb([&](Db& db) { return campaigns::findReleaseTokenByToken(db, claims->releaseToken); });
  if (!row || row->id != claims->releaseTokenId) return http::failJson(401, kPublicTokenInvalid);
  const std::string now = platform::utcNowIso();
  if (row->status != "claimed" || (row->expiresAt && !row->expiresAt->empty() && *row->expiresAt < now)) {
    return gone();
  }
  return upload(ctx, core::loadRuntimeConfig(), PublicUpload{claims->releaseToken, claims->releaseTokenId});
}

HttpResponse listLogs() {
  return storage::withDb([](Db& db) {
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

HttpResponse postLog(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  std::string stage = platform::trimmed(body.text("stage"));
  std::string status = platform::trimmed(body.text("status"));
  const std::string message = platform::trimmed(body.text("message"));
  if (stage.empty()) stage = "collector";
  if (status.empty()) status = "info";
  writeCollectorLog(stage, status, message, ctx.request.body);
  return http::createdJson(R"({"accepted":true})");
}

}  // namespace

void writeCollectorLog(const std::string& stage, const std::string& status, const std::string& message,
                       const std::string& payloadJson) {
  std::string error;
  storage::withDb([&](Db& db) { return insertCollectorLog(db, stage, status, message, payloadJson, error); });
  emitLogTelemetry(stage, status, message, payloadJson);
}

std::optional<HttpResponse> handleCollectorRoutes(const http::RequestContext& ctx) {
  const auto& request = ctx.request;
  if (request.path == "/api/collector/report" && request.method == "POST") return sharedSecretUpload(ctx);
  if (request.path == "/api/public/collector/report" && request.method == "POST") return publicUpload(ctx);
  if (request.path == "/api/collector/logs") {
    if (request.method == "GET") return listLogs();
    if (request.method == "POST") return postLog(ctx);
  }
  return std::nullopt;
}

}  // namespace collection
