/*
 * Implements the settings endpoints. GET renders the stored runtime configuration; PUT merges a
 * JSON body into a copy of it, saves, and then records the change. applySettingsUpdate works on a
 * by-value copy, so a refused number leaves nothing half-applied. changedSettingKeys compares
 * before with after, and recordSettingsChange turns the key list into an audit entry and a
 * telemetry event. The audit and the event run only after the save succeeds, so a failed save
 * records nothing.
 */
#include "settings/routes.h"

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "core/json.h"
#include "http/envelope.h"
#include "http/password.h"
#include "platform/text.h"

namespace settings {
namespace {

void applyText(const http::JsonBody& body, const char* key, std::string& field) {
  // An absent or empty value leaves the field as it is, so these text fields cannot be cleared
  // through this helper.
  if (auto value = body.string(key); value && !value->empty()) field = *value;
}

core::Status applyPositive(const http::JsonBody& body, const char* key, std::uint32_t& field) {
  // The configuration file keeps numbers in the signed 32-bit range; larger ones are refused, not cut.
  const auto value =
      body.integer(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::max());
  // The lower bound is the smallest int64, so zero and negatives pass the range check and are then
  // ignored; only a value above 0 is stored. For example, 8080 is stored, while 0 or -5 leaves the
  // field. An absent key leaves the field as well.
  if (!value) return value.status();
  if (*value && **value > 0) field = static_cast<std::uint32_t>(**value);
  return {};
}

// Retention days: 0 keeps everything, so 0 is a value here; a negative or non-numeric value is refused.
core::Status applyDays(const http::JsonBody& body, const char* key, std::uint32_t& field) {
  // Only a present key is looked at. The range 0..INT32_MAX makes -1 fail inside body.integer.
  if (!body.has(key)) return {};
  const auto value = body.integer(key, 0, std::numeric_limits<std::int32_t>::max());
  if (!value) return value.status();
  // A present key that yields no number is refused here, whereas applyPositive would simply ignore
  // it.
  if (!*value) return core::Status::refuse(400, std::string("数值超出允许范围: ") + key);
  field = static_cast<std::uint32_t>(**value);
  return {};
}

bool isSecretKey(const std::string& key) {
  return key == "adminPassword" || key == "sharedSecret";
}

// The audit entry and the telemetry event of a save: which keys changed, never what the secrets became.
void recordSettingsChange(const std::vector<std::string>& changed) {
  // Keys are joined with newlines, and secret keys get their own suffix, so only the fact of their
  // change is logged. An empty list still writes an entry with a fixed no-change text and
  // affectedCount 0.
  std::string detail;
  for (const auto& key : changed) {
    if (!detail.empty()) detail += "\n";
    detail += key + (isSecretKey(key) ? "：已修改（不记录值）" : "：已修改");
  }
  audit::AuditEntry entry;
  entry.domain = "settings";
  entry.action = "修改系统设置";
  entry.entityType = "settings";
  entry.entityName = std::string(core::kConfigFileName);
  entry.operatorName = audit::currentOperator();
  entry.affectedCount = static_cast<std::int64_t>(changed.size());
  entry.detail = detail.empty() ? "未检测到字段变化" : detail;
  audit::writeAuditEntry(entry);

  // The event lists the same changed keys under properties.changedKeys, again without any values.
  core::JsonWriter w;
  w.beginObject();
  w.field("telemetryDomain", "settings");
  w.field("eventType", "settings-update");
  w.field("route", "/api/settings");
  w.field("operatorName", audit::currentOperator());
  w.key("properties").beginObject();
  w.key("changedKeys").beginArray();
  for (const auto& key : changed) w.value(key);
  w.endArray();
  w.endObject();
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

}  // namespace

core::Result<core::RuntimeConfig> applySettingsUpdate(core::RuntimeConfig config,
                                                      const http::JsonBody& body) {
  // The text and flag fields are applied first and cannot fail. The numeric fields follow and may
  // return early, which discards the whole copy.
  applyText(body, "collectorListenHost", config.collectorListenHost);
  applyText(body, "sqlitePath", config.sqlitePath);
  applyText(body, "sharedSecret", config.sharedSecret);
  // The port comes from the INI settings, not from the appPort in this body, so a port change sent
  // in the same request does not affect URL normalization.
  const std::uint32_t listenPort = core::currentNativeIniSettings().webPort;
  if (auto url = body.string("publicBaseUrl"); url && !url->empty()) {
    config.publicBaseUrl = core::normalizePublicBaseUrl(*url, listenPort);
  }
  // An explicit "" switches telemetry off (events carry personal data); an absent key keeps the endpoint.
  if (auto endpoint = body.string("telemetryEndpoint")) {
    // An explicit empty endpoint is stored as empty.
    config.telemetryEndpoint = *endpoint;
    if (endpoint->empty()) config.telemetryEnabled = false;
  }
  applyText(body, "telemetryRegion", config.telemetryRegion);
  applyText(body, "templateVersion", config.templateVersion);
  applyText(body, "collectorChannel", config.collectorChannel);
  if (auto name = body.string("adminUsername")) {
    // Surrounding white space is trimmed; a name that is blank after trimming keeps the stored
    // one.
    if (std::string clean = platform::trimmed(*name); !clean.empty()) config.adminUsername = clean;
  }
  // The settings document shows the password redacted; sending that text back keeps the stored one.
  if (auto password = body.string("adminPassword");
      password && !password->empty() && *password != core::kRedacted) {
    // A value already in password-hash form is stored as it is, and anything else is hashed first.
    // Either way the must-change flag clears.
    config.adminPassword = http::isPasswordHash(*password) ? *password : http::hashPassword(*password);
    config.adminPasswordMustChange = false;
  }
  // Fields are applied in turn, and the first refusal returns its status. Because config is a
  // local copy, nothing is saved.
  if (auto applied = applyPositive(body, "appPort", config.appPort); !applied.ok()) return applied;
  if (auto applied = applyPositive(body, "collectorListenPort", config.collectorListenPort); !applied.ok())
    return applied;
  if (auto applied = applyPositive(body, "backupIntervalHours", config.backupIntervalHours); !applied.ok())
    return applied;
  if (auto applied = applyPositive(body, "backupRetentionCount", config.backupRetentionCount); !applied.ok())
    return applied;
  if (auto applied = applyDays(body, "snapshotLayerRetentionDays", config.snapshotLayerRetentionDays);
      !applied.ok())
    return applied;
  if (auto applied = applyDays(body, "reportBodyRetentionDays", config.reportBodyRetentionDays);
      !applied.ok())
    return applied;
  if (auto enabled = body.boolean("telemetryEnabled")) config.telemetryEnabled = *enabled;
  // Runs after telemetryEnabled is read, so the body cannot switch telemetry on without an
  // endpoint, whether the endpoint is missing from the body or already stored empty.
  if (config.telemetryEndpoint.empty()) config.telemetryEnabled = false;
  if (auto enabled = body.boolean("backupEnabled")) config.backupEnabled = *enabled;
  // Normalizing again covers a stored URL that the body did not touch, such as an empty one.
  config.publicBaseUrl = core::normalizePublicBaseUrl(config.publicBaseUrl, listenPort);
  return config;
}

// Fields are compared in a fixed order, and each one that differs is appended. Fields not listed
// here never reach the audit. adminPassword differs whenever a new hash was stored.
std::vector<std::string> changedSettingKeys(const RuntimeConfig& before, const RuntimeConfig& after) {
  std::vector<std::string> keys;
  auto check = [&](const char* key, bool changed) {
    if (changed) keys.emplace_back(key);
  };
  check("appPort", before.appPort != after.appPort);
  check("collectorListenHost", before.collectorListenHost != after.collectorListenHost);
  check("collectorListenPort", before.collectorListenPort != after.collectorListenPort);
  check("sqlitePath", before.sqlitePath != after.sqlitePath);
  check("sharedSecret", before.sharedSecret != after.sharedSecret);
  check("publicBaseUrl", before.publicBaseUrl != after.publicBaseUrl);
  check("telemetryEndpoint", before.telemetryEndpoint != after.telemetryEndpoint);
  check("telemetryRegion", before.telemetryRegion != after.telemetryRegion);
  check("telemetryEnabled", before.telemetryEnabled != after.telemetryEnabled);
  check("templateVersion", before.templateVersion != after.templateVersion);
  check("collectorRulesVersion", before.collectorRulesVersion != after.collectorRulesVersion);
  check("collectorCapabilities", before.collectorCapabilities != after.collectorCapabilities);
  check("collectorChannel", before.collectorChannel != after.collectorChannel);
  check("backupEnabled", before.backupEnabled != after.backupEnabled);
  check("backupIntervalHours", before.backupIntervalHours != after.backupIntervalHours);
  check("backupRetentionCount", before.backupRetentionCount != after.backupRetentionCount);
  check("snapshotLayerRetentionDays", before.snapshotLayerRetentionDays != after.snapshotLayerRetentionDays);
  check("reportBodyRetentionDays", before.reportBodyRetentionDays != after.reportBodyRetentionDays);
  check("adminUsername", before.adminUsername != after.adminUsername);
  check("adminPassword", before.adminPassword != after.adminPassword);
  check("adminPasswordMustChange", before.adminPasswordMustChange != after.adminPasswordMustChange);
  return keys;
}

http::HttpResponse getSettings(const http::RequestContext&) {
  return http::okJson(core::renderRuntimeConfigData(core::loadRuntimeConfig()));
}

http::HttpResponse putSettings(const http::RequestContext& ctx) {
  const RuntimeConfig before = core::loadRuntimeConfig();
  const auto updated = applySettingsUpdate(before, http::JsonBody::parse(ctx.request.body));
  if (!updated) return http::refuse(updated.status());
  std::string error;
  // A failed save answers 409 with the save error, and nothing is audited.
  if (!core::saveRuntimeConfig(*updated, &error)) return http::failJson(409, "保存配置失败: " + error);
  // Before is the configuration loaded ahead of the edit and after is the saved copy, so an edit
  // with no effect still writes an entry, with no keys.
  recordSettingsChange(changedSettingKeys(before, *updated));
  // The response is rendered from the saved copy rather than from a fresh load.
  return http::okJson(core::renderRuntimeConfigData(*updated));
}

}  // namespace settings
