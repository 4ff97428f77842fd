/*
 * Serves the published collector executable and the personal packages built from it. Status and
 * readiness replies combine the runtime configuration with four checks: the public base URL, the
 * configuration file, the database file and a collector source. A build copies the found source
 * over the published path, and answers 409 with the blocking issues when no source is found. A
 * token download renders that token's configuration, joins launcher, collector and configuration
 * into one package, and counts the download under the database lock before replying.
 */
#include "campaigns/collector_package.h"

#include "campaigns/package_format.h"
#include "campaigns/publication_files.h"
#include "campaigns/publication_readiness.h"
#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "http/envelope.h"
#include "platform/fs.h"
#include "storage/database.h"

namespace campaigns {
namespace {

// Plain-text 404 bodies for the package download. kLauncherMissing is also used when the collector
// file cannot be read or the parts cannot be assembled.
constexpr const char* kCollectorMissing = "采集器文件不存在，请联系管理员重新构建发布包";
constexpr const char* kLauncherMissing = "专属采集包启动壳不存在，请联系管理员重新构建发布包";

// The version of the active runtime package; empty when there is none.
std::string runtimeVersion() {
  // withDb takes the database lock itself, so callers must not already hold it.
  return storage::withDb([](storage::Db& db) { return activeRuntimeVersion(db); });
}

// Combines four checks: the public base URL, the configuration-file existence measured by the
// caller, the database file at the configured path, and whether a collector source can be found.
ReleaseReadiness currentReadiness(const core::RuntimeConfig& config, bool configFileExists) {
  return assessReleaseReadiness(config.publicBaseUrl, configFileExists,
                                platform::fileExists(core::currentNativeIniSettings().databasePath),
                                findCollectorSource().has_value());
}

// Loading the configuration creates a missing file, so whether it existed is asked first.
bool configFileExists() {
  return platform::fileExists(core::rootFile(core::kConfigFileName));
}

std::string publicationStatusJson(const core::RuntimeConfig& config, const ReleaseReadiness& readiness) {
  const std::string path = publishedCollectorPath();
  // The collector counts as present only when usableExecutableSize returns a size; every field
  // below that depends on the file keys off this one value.
  const auto size = usableExecutableSize(path);
  const std::string kernelVersion = runtimeVersion();
  const std::string& base = config.publicBaseUrl;

  core::JsonWriter w;
  w.beginObject();
  w.field("exists", size.has_value());
  w.field("published", size.has_value());
  w.key("fileName");
  if (size) {
    // Takes the name after the last '/'. With no '/', find_last_of gives npos, and npos + 1 wraps
    // to 0, so the whole path is used.
    w.value(path.substr(path.find_last_of('/') + 1));
  } else {
    w.null();
  }
  // Reports 0 when nothing is published.
  w.field("sizeBytes", static_cast<std::int64_t>(size.value_or(0)));
  w.key("updatedAt").null();
  w.field("collectorPath", path);
  // Both addresses are built from the configured base URL whether or not a collector is published,
  // and {token} stays literal text.
  w.field("downloadUrl", base + "/release/collector-package.exe");
  w.field("publishUrl", base + "/release?token={token}");
  w.field("currentBuildMode", "windows-collector");
  w.field("collectorVersion", config.templateVersion);
  w.field("rulesVersion", config.collectorRulesVersion);
  w.key("organizationReadiness").beginObject();
  w.field("status", readiness.ready() ? "ready" : "blocked");
  w.field("summary", readiness.ready() ? "发布地址与数据存储已就绪" : "发布前仍存在阻断项");
  w.key("issues").beginArray();
  for (const auto& issue : readiness.issues) w.value(issue);
  w.endArray();
  w.endObject();
  w.key("kernelResolution").beginObject();
  // "missing" when no runtime package is active, and package is then written as null.
  w.field("status", kernelVersion.empty() ? "missing" : "ready");
  w.key("package");
  if (!kernelVersion.empty()) {
    w.beginObject().field("version", kernelVersion).endObject();
  } else {
    w.null();
  }
  w.endObject();
  w.key("capabilities").rawOrString(config.collectorCapabilities);
  w.endObject();
  return w.take();
}

std::string readinessJson(const ReleaseReadiness& readiness) {
  core::JsonWriter w;
  w.beginObject();
  w.field("status", readiness.ready() ? "ready" : "blocked");
  w.field("publicBaseUrlOk", readiness.publicBaseUrlOk);
  w.field("configFileOk", readiness.configFileOk);
  w.field("sqliteOk", readiness.sqliteOk);
  w.field("collectorTemplateOk", readiness.collectorTemplateOk);
  w.field("blockingMessage",
          readiness.ready() ? "" : "publicBaseUrl / 配置文件 / SQLite / 采集器模板 仍存在阻断项");
  w.endObject();
  return w.take();
}

// Copies the found collector source to the published path, then reports status. Readiness is
// measured after the copy, so the reply reflects the new file.
http::HttpResponse handleBuild() {
  const bool configExisted = configFileExists();
  const auto source = findCollectorSource();
  // A file-system failure here propagates: the connection answers 500 and the published file is unchanged.
  if (source) publishCollectorFile(*source, publishedCollectorPath());

  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const ReleaseReadiness readiness = currentReadiness(config, configExisted);
  const std::string status = publicationStatusJson(config, readiness);
  // A found source answers 200 even when other readiness checks still block.
  if (source) return http::okJson(status);

  std::string message = "采集包重建失败";
  // The message lists every issue, the first after a full-width colon and the rest after
  // full-width semicolons: issues A and B give the prefix + "：A；B".
  for (std::size_t i = 0; i < readiness.issues.size(); ++i) {
    message += (i == 0 ? "：" : "；") + readiness.issues[i];
  }
  http::HttpResponse response;
  response.status = 409;
  // The body is built by hand so the 409 carries the full status object as data beside success
  // false and the message.
  response.body = "{\"success\":false,\"data\":" + status + ",\"message\":" + core::jsonQuote(message) + "}";
  return response;
}

// The body is the bare message as UTF-8 text, with no JSON envelope.
http::HttpResponse plainNotFound(const char* message) {
  http::HttpResponse response;
  response.status = 404;
  response.contentType = "text/plain; charset=utf-8";
  response.body = message;
  return response;
}

}  // namespace

std::optional<http::HttpResponse> serveReleaseTokenFile(const ReleaseToken& token,
                                                        const std::string& suffix) {
  const bool wantsConfig = suffix == "/collector-config.json";
  // Only these two exact suffixes are served; nullopt hands any other path back to the caller.
  if (!wantsConfig && suffix != "/collector-package.exe") return std::nullopt;

  const core::RuntimeConfig config = core::loadRuntimeConfig();
  // The configuration alone is served without checking the published collector and without
  // counting a download; its content type is the response default.
  if (wantsConfig) {
    http::HttpResponse response;
    response.body = renderCollectorConfig(token, config, runtimeVersion());
    return response;
  }

  // The published check runs before any file is read, so a missing collector never reaches the
  // launcher lookup.
  if (!collectorPublished()) return plainNotFound(kCollectorMissing);
  const std::string configuration = renderCollectorConfig(token, config, runtimeVersion());
  const auto launcherPath = findPackageLauncher();
  const auto launcher = launcherPath ? platform::readFile(*launcherPath) : std::nullopt;
  const auto collector = platform::readFile(publishedCollectorPath());
  // A missing launcher and an unreadable collector both answer with the launcher message.
  if (!launcher || !collector) return plainNotFound(kLauncherMissing);
  auto package = assemblePackage(*launcher, *collector, configuration);
  if (!package) return plainNotFound(kLauncherMissing);

  // Counted before the bytes leave: the reply cannot report back once sent, and a counted download only
  // makes the next self-service request hand out a fresh token.
  storage::withDb([&](storage::Db& db) { return countReleaseTokenDownload(db, token.id); });

  http::HttpResponse response;
  response.contentType = "application/octet-stream";
  // The download name comes from the template version, not from the token.
  response.fileName = packageFileName(config.templateVersion);
  response.body = std::move(*package);
  return response;
}

http::HttpResponse getReleaseReadiness(const http::RequestContext&) {
  // As in handleBuild, the file's existence is read before loadRuntimeConfig can create it.
  const bool configExisted = configFileExists();
  return http::okJson(readinessJson(currentReadiness(core::loadRuntimeConfig(), configExisted)));
}

http::HttpResponse getPublication(const http::RequestContext&) {
  const bool configExisted = configFileExists();
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  return http::okJson(publicationStatusJson(config, currentReadiness(config, configExisted)));
}

http::HttpResponse buildPublication(const http::RequestContext&) {
  return handleBuild();
}

// Both shared routes answer 403 without reading the request.
http::HttpResponse refuseSharedDownload(const http::RequestContext&) {
  return http::failJson(403, "请先完成姓名匹配并领取专属采集包");
}

http::HttpResponse refuseSharedConfig(const http::RequestContext&) {
  return http::failJson(403, "公开配置已关闭，请先完成姓名匹配并下载专属采集包");
}

}  // namespace campaigns
