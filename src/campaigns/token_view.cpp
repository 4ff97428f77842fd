/*
 * Renders release tokens as JSON for the public page and the batch routes. readTokenViewContext
 * gathers, once, the values shared by every token in a reply: the client base URL, whether the
 * collector is published, the active runtime version and the current time. writeReleaseTokenView
 * then writes the stored row, the status judged against that time, and links built from the base
 * URL and the token text.
 */
#include "campaigns/token_view.h"

#include "campaigns/collector_package.h"
#include "platform/time.h"

namespace campaigns {

TokenViewContext readTokenViewContext() {
  TokenViewContext context;
  context.baseUrl = clientBaseUrl();
  context.downloadReady = collectorPublished();
  context.runtimeVersion = storage::withDb([](storage::Db& db) { return activeRuntimeVersion(db); });
  // One timestamp serves the whole context, so every token in a listing is judged expired or not
  // against the same moment.
  context.nowIso = platform::utcNowIso();
  return context;
}

void writeReleaseTokenView(core::JsonWriter& w, const ReleaseToken& token, const TokenViewContext& context) {
  // A row without token text still gets links, which end where the token would be.
  const std::string text = token.token.value_or("");
  const std::string base = context.baseUrl;
  w.beginObject();
  w.field("id", token.id);
  w.field("batchId", token.batchId);
  w.field("planItemId", token.planItemId);
  w.field("organizationId", token.organizationId);
  w.field("organizationName", token.organizationName);
  w.field("departmentName", token.departmentName);
  w.field("personId", token.personId);
  w.field("employeeNo", token.employeeNo);
  w.field("personName", token.personName);
  w.field("batchName", token.batchName);
  w.field("batchCode", token.batchCode);
  w.field("token", token.token);
  w.field("status", effectiveReleaseTokenStatus(token, context.nowIso));
  w.field("note", token.note);
  w.field("expiresAt", token.expiresAt);
  w.field("downloadCount", token.downloadCount);
  w.field("lastDownloadedAt", token.lastDownloadedAt);
  w.field("createdAt", token.createdAt);
  w.field("updatedAt", token.updatedAt);
  w.field("publicUrl", base + "/release?token=" + text);
  const std::string packageUrl = base + "/api/public/release/" + text + "/collector-package.exe";
  w.field("downloadUrl", packageUrl);
  // Both keys carry the same package link.
  w.field("packageDownloadUrl", packageUrl);
  w.field("configDownloadUrl", base + "/api/public/release/" + text + "/collector-config.json");
  w.field("downloadReady", context.downloadReady);
  w.field("runtimeVersion", context.runtimeVersion);
  w.field("runtimeManifestUrl", base + "/api/public/runtime/manifest");
  // The message follows downloadReady: download instructions when the collector is published, and
  // a notice to contact the administrator otherwise.
  w.field("message",
          context.downloadReady
              ? "请直接下载并运行最新生成的专属采集 EXE。若重新生成，之前已下载未运行的旧包会立即失效。"
              : "当前采集器尚未构建，请联系管理员。");
  w.endObject();
}

std::string releaseTokenViewJson(const ReleaseToken& token, const TokenViewContext& context) {
  core::JsonWriter w;
  writeReleaseTokenView(w, token, context);
  // take() hands over the finished text.
  return w.take();
}

}  // namespace campaigns
