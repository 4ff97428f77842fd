/*
 * Serves runtime packages over HTTP. The administrator handlers read rows through the packages
 * functions under withDb, or call upload, activation, rollback and sync. They render JSON with the
 * public base URL loaded from the runtime config on each request. An upload is parsed, checked by
 * readUpload, then handed to uploadPackage; a download finds the row, resolves its stored file and
 * streams it in pieces.
 */
#include "packages/routes.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/config.h"
#include "core/json.h"
#include "http/body.h"
#include "http/envelope.h"
#include "packages/archive.h"
#include "packages/manifest.h"
#include "packages/package_store.h"
#include "packages/packages.h"
#include "platform/text.h"

namespace packages {
namespace {

constexpr const char* kNotFound = "runtime 包不存在";
constexpr int kSyncLogLimit = 30;
// 256 KiB, that is 262144 bytes, read and sent per piece.
constexpr std::size_t kDownloadChunkBytes = std::size_t{256} * 1024;

// "null" when the written row could not be read back.
std::string packageJson(const std::optional<RuntimePackage>& p, const std::string& baseUrl) {
  if (!p) return "null";
  core::JsonWriter w;
  writePackageJson(w, *p, baseUrl);
  return w.take();
}

void writePackageList(core::JsonWriter& w, const std::vector<RuntimePackage>& list,
                      const std::string& baseUrl) {
  w.beginArray();
  for (const auto& p : list) writePackageJson(w, p, baseUrl);
  w.endArray();
}

// The local packages and the newest sync log entries, read under one lock.
struct Listing {
  std::vector<RuntimePackage> packages;
  std::vector<SyncLog> syncLogs;
};
// One lock for both reads, so the packages and the logs come from the same state.
Listing readListing() {
  return storage::withDb([](storage::Db& db) {
    return Listing{listPackages(db), recentSyncLogs(db, kSyncLogLimit)};
  });
}

void writeSyncLogList(core::JsonWriter& w, const std::vector<SyncLog>& logs) {
  w.beginArray();
  for (const auto& log : logs) writeSyncLogJson(w, log);
  w.endArray();
}

// A trimmed text member; nullopt when absent or empty.
std::optional<std::string> optionalText(const http::JsonBody& body, const char* key) {
  std::string text = platform::trimmed(body.text(key));
  if (text.empty()) return std::nullopt;
  return text;
}

// The content member without copying the (possibly large) text first.
std::string_view contentText(const http::JsonBody& body) {
  const auto& doc = body.json();
  const auto it = doc.find("contentBase64");
  if (it == doc.end() || !it->is_string()) return {};
  return platform::trimmedView(it->get_ref<const std::string&>());
}

// The checks of an upload in the order its refusals are answered; the decoded input on success.
core::Result<NewPackage> readUpload(const http::JsonBody& body) {
  NewPackage in;
  const auto schema = body.integer("minimumSchemaVersion");
  if (!schema) return schema.status();
  in.minimumSchemaVersion = *schema;
  in.version = platform::trimmed(body.text("version"));
  in.originalFileName = platform::trimmed(body.text("fileName"));
  const std::string_view content = contentText(body);
  in.note = optionalText(body, "note");
  in.rolloutChannel = optionalText(body, "rolloutChannel").value_or("stable");
  in.rolloutPhase = optionalText(body, "rolloutPhase").value_or("general");
  in.minimumCollectorVersion = optionalText(body, "minimumCollectorVersion");
  in.compatibilityMatrixJson = body.raw("compatibilityMatrix").value_or("[]");
  in.migrationScriptJson = body.raw("migrationScript").value_or("{}");

  if (in.version.empty() || in.originalFileName.empty() || content.empty()) {
    return core::Status::refuse(400, "runtime 版本、文件名、内容不能为空");
  }
  constexpr const char* kZipOnly = "当前首版 runtime 包仅支持 .zip 文件";
  if (!in.originalFileName.ends_with(".zip")) return core::Status::refuse(400, kZipOnly);
  // Takes the lock only for this lookup; uploadPackage repeats the check under its guard.
  if (versionExists(in.version)) return core::Status::refuse(409, "该 runtime 版本已存在");
  auto bytes = decodeArchiveContent(content);
  if (!bytes || bytes->empty()) return core::Status::refuse(400, "runtime 包内容不能为空");
  if (!looksLikeZipArchive(*bytes)) return core::Status::refuse(400, kZipOnly);
  in.bytes = std::move(*bytes);
  return in;
}

http::HttpResponse renderPackage(const core::Result<std::optional<RuntimePackage>>& result, bool created) {
  if (!result) return http::refuse(result.status());
  const std::string json = packageJson(*result, core::loadRuntimeConfig().publicBaseUrl);
  // Uploads answer through createdJson; activation and rollback answer through okJson.
  return created ? http::createdJson(json) : http::okJson(json);
}

// Sends the file piece by piece; the file stays open until the last piece is sent.
http::HttpResponse streamFile(const std::string& path, const std::string& fileName) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) return http::failJson(404, kNotFound);
  http::HttpResponse response;
  response.contentType = "application/octet-stream";
  response.fileName = fileName;
  // Called once per body piece and returns true while more may follow. The callback shares the
  // stream through the shared_ptr, which keeps it open between calls.
  response.bodyChunks = [in](std::string& out) {
    std::string buffer(kDownloadChunkBytes, '\0');
    in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in->gcount();
    // Throws rather than returning false, so a read error is not taken for the end of the file.
    if (in->bad()) throw std::runtime_error("runtime package read failed");
    out.append(buffer.data(), static_cast<std::size_t>(got));
    // Example: a 600 KiB file gives pieces of 256, 256 and 88 KiB, the last returning false. A 512
    // KiB file needs a third call that appends nothing and returns false.
    return !in->eof();
  };
  return response;
}

}  // namespace

http::HttpResponse listRuntimePackages(const http::RequestContext&) {
  const auto list = storage::withDb([](storage::Db& db) { return listPackages(db); });
  core::JsonWriter w;
  writePackageList(w, list, core::loadRuntimeConfig().publicBaseUrl);
  return http::okJson(w.str());
}

http::HttpResponse getRuntimeOverview(const http::RequestContext&) {
  const Listing listing = readListing();
  core::JsonWriter w;
  w.beginObject();
  w.key("localPackages");
  writePackageList(w, listing.packages, core::loadRuntimeConfig().publicBaseUrl);
  w.key("remoteCatalog");
  writeCatalogJson(w, listing.packages);
  w.key("syncLogs");
  writeSyncLogList(w, listing.syncLogs);
  w.key("compatibilityMatrix").raw(kDefaultCompatibilityMatrix);
  w.endObject();
  return http::okJson(w.str());
}

http::HttpResponse postRuntimePackage(const http::RequestContext& ctx) {
  auto input = readUpload(http::JsonBody::parse(ctx.request.body));
  if (!input) return http::refuse(input.status());
  return renderPackage(uploadPackage(*input), true);
}

http::HttpResponse postRuntimeSync(const http::RequestContext&) {
  const SyncResult result = syncCatalog();
  // Read after the sync so the returned logs include the entries it just wrote.
  const Listing listing = readListing();
  core::JsonWriter w;
  w.beginObject();
  w.field("created", result.created);
  w.field("skipped", result.skipped);
  w.key("remoteCatalog");
  writeCatalogJson(w, listing.packages);
  w.key("syncLogs");
  writeSyncLogList(w, listing.syncLogs);
  w.endObject();
  return http::okJson(w.str());
}

http::HttpResponse activateRuntimePackage(const http::RequestContext& ctx) {
  return renderPackage(activatePackage(ctx.id()), false);
}

http::HttpResponse rollbackRuntimePackage(const http::RequestContext& ctx) {
  return renderPackage(rollbackToPackage(ctx.id()), false);
}

http::HttpResponse getRuntimeManifest(const http::RequestContext&) {
  http::HttpResponse response;
  response.body = manifestReply(core::loadRuntimeConfig());
  return response;
}

http::HttpResponse getSignedRuntimeManifest(const http::RequestContext&) {
  http::HttpResponse response;
  if (auto body = signedManifestReply(core::loadRuntimeConfig())) {
    response.body = std::move(*body);
  } else {
    // 409 with a fixed message when signedManifestReply returns nothing.
    response.status = 409;
    response.body = R"({"success":false,"message":"sharedSecret is not configured"})";
  }
  return response;
}

http::HttpResponse downloadRuntimePackage(const http::RequestContext& ctx) {
  const auto package = storage::withDb([&](storage::Db& db) { return findPackage(db, ctx.id()); });
  // An unknown id and a stored name that resolveArchive rejects or cannot find both answer the
  // same 404.
  if (!package) return http::failJson(404, kNotFound);
  const auto path = resolveArchive(package->storedFileName);
  if (!path) return http::failJson(404, kNotFound);
  // The download is named by the stored file name, not the name given at upload.
  return streamFile(*path, package->storedFileName);
}

}  // namespace packages
