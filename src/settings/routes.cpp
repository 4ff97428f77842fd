#include "settings/routes.h"

#include <cctype>
#include <limits>

#include "http/envelope.h"
#include "http/password.h"
#include "platform/text.h"

namespace settings {
namespace {

void applyText(const http::JsonBody& body, const char* key, std::string& field) {
  if (auto value = body.string(key); value && !value->empty()) field = *value;
}

core::Status applyPositive(const http::JsonBody& body, const char* key, std::uint32_t& field) {
  // The configuration file keeps numbers in the signed 32-bit range; larger ones are refused, not cut.
  const auto value =
      body.integer(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value) return value.status();
  if (*value && **value > 0) field = static_cast<std::uint32_t>(**value);
  return {};
}

}  // namespace

core::Result<core::RuntimeConfig> applySettingsUpdate(core::RuntimeConfig config,
                                                      const http::JsonBody& body) {
  applyText(body, "collectorListenHost", config.collectorListenHost);
  applyText(body, "sqlitePath", config.sqlitePath);
  applyText(body, "sharedSecret", config.sharedSecret);
  if (auto url = body.string("publicBaseUrl"); url && !url->empty()) {
    config.publicBaseUrl = core::normalizePublicBaseUrl(*url, config.appPort);
  }
  applyText(body, "telemetryEndpoint", config.telemetryEndpoint);
  applyText(body, "telemetryRegion", config.telemetryRegion);
  applyText(body, "templateVersion", config.templateVersion);
  applyText(body, "collectorChannel", config.collectorChannel);
  if (auto name = body.string("adminUsername")) {
    if (std::string clean = platform::trimmed(*name); !clean.empty()) config.adminUsername = clean;
  }
  // The settings document shows the password redacted; sending that text back keeps the stored one.
  if (auto password = body.string("adminPassword");
      password && !password->empty() && *password != core::kRedacted) {
    config.adminPassword = http::isPasswordHash(*password) ? *password : http::hashPassword(*password);
    config.adminPasswordMustChange = false;
  }
  if (auto applied = applyPositive(body, "appPort", config.appPort); !applied.ok()) return applied;
  if (auto applied = applyPositive(body, "collectorListenPort", config.collectorListenPort); !applied.ok())
    return applied;
  if (auto applied = applyPositive(body, "backupIntervalHours", config.backupIntervalHours); !applied.ok())
    return applied;
  if (auto applied = applyPositive(body, "backupRetentionCount", config.backupRetentionCount); !applied.ok())
    return applied;
  if (auto enabled = body.boolean("telemetryEnabled")) config.telemetryEnabled = *enabled;
  if (auto enabled = body.boolean("backupEnabled")) config.backupEnabled = *enabled;
  config.publicBaseUrl = core::normalizePublicBaseUrl(config.publicBaseUrl, config.appPort);
  return config;
}

http::HttpResponse getSettings(const http::RequestContext&) {
  return http::okJson(core::renderRuntimeConfigData(core::loadRuntimeConfig()));
}

http::HttpResponse putSettings(const http::RequestContext& ctx) {
  const auto updated =
      applySettingsUpdate(core::loadRuntimeConfig(), http::JsonBody::parse(ctx.request.body));
  if (!updated) return http::refuse(updated.status());
  std::string error;
  if (!core::saveRuntimeConfig(*updated, &error)) return http::failJson(409, "保存配置失败: " + error);
  return http::okJson(core::renderRuntimeConfigData(*updated));
}

}  // namespace settings
