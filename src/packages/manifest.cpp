/*
 * Builds the public runtime manifest and its signed form. When the database holds an active
 * package, its fields and the configured collector settings are written; otherwise a template made
 * from configuration alone is written. The signed reply signs the complete manifest reply text,
 * envelope included, and splits the token into payload and signature fields.
 */
#include "packages/manifest.h"

#include "core/json.h"
#include "http/signing.h"
#include "packages/packages.h"

namespace packages {
namespace {

// The fixed path is appended to the configured base URL as it stands.
std::string signedManifestUrl(const std::string& baseUrl) {
  return baseUrl + "/api/public/runtime/manifest-signed";
}

// Package fields and configuration-level fields are mixed here: rules version, collector channel
// and capabilities come from config, everything else from the package row.
void writeActiveManifest(core::JsonWriter& w, const RuntimePackage& p, const core::RuntimeConfig& config) {
  const std::string& base = config.publicBaseUrl;
  w.field("version", p.version);
  w.field("sha256", p.sha256);
  w.field("fileName", p.storedFileName);
  w.field("downloadUrl", downloadUrl(base, p.id));
  w.field("manifestUrl", manifestUrl(base));
  w.field("signedManifestUrl", signedManifestUrl(base));
  w.field("activatedAt", p.activatedAt);
  w.field("rulesVersion", config.collectorRulesVersion);
  w.field("collectorChannel", config.collectorChannel);
  w.field("rolloutChannel", p.rolloutChannel);
  w.field("rolloutPhase", p.rolloutPhase);
  w.field("minimumCollectorVersion", p.minimumCollectorVersion);
  w.field("minimumSchemaVersion", p.minimumSchemaVersion);
  w.key("compatibilityMatrix").rawOrString(p.compatibilityMatrixJson);
  w.key("migrationScript").rawOrString(p.migrationScriptJson);
  w.field("rollbackPackageId", p.rollbackPackageId);
  w.key("capabilities").rawOrString(config.collectorCapabilities);
  w.key("components").rawOrString(p.componentsJson);
}

// Without an active package there is no sha256, file name, download URL or rollout data; version
// is the configured template version.
void writeTemplateManifest(core::JsonWriter& w, const core::RuntimeConfig& config) {
  const std::string& base = config.publicBaseUrl;
  w.field("version", config.templateVersion);
  w.field("manifestUrl", manifestUrl(base));
  w.field("signedManifestUrl", signedManifestUrl(base));
  w.field("rulesVersion", config.collectorRulesVersion);
  w.key("capabilities").rawOrString(config.collectorCapabilities);
  w.field("collectorChannel", config.collectorChannel);
}

}  // namespace

// The active package is read within one withDb call; the reply is written after that call has
// returned.
std::string manifestReply(const core::RuntimeConfig& config) {
  const auto active = storage::withDb([](storage::Db& db) { return activePackage(db); });
  core::JsonWriter w;
  w.beginObject().field("success", true).key("data").beginObject();
  if (active) {
    writeActiveManifest(w, *active, config);
  } else {
    writeTemplateManifest(w, config);
  }
  w.endObject().endObject();
  return w.take();
}

// The manifest is rebuilt on each call, so the signed payload shows the active package at that
// moment, and two calls may sign different texts.
std::optional<std::string> signedManifestReply(const core::RuntimeConfig& config) {
  if (config.sharedSecret.empty()) return std::nullopt;
  // A signed token is exactly base64url(payload) + "." + base64url(HMAC over that first part).
  const std::string token = http::signToken(config.sharedSecret, manifestReply(config));
  const auto dot = token.find('.');
  return std::string(R"({"success":true,"algorithm":"HMAC-SHA256","encoding":"base64url","payload":")") +
         token.substr(0, dot) + R"(","signature":")" + token.substr(dot + 1) + "\"}";
}

}  // namespace packages
