// GET and PUT "/api/settings": the runtime configuration as the administrator sees and edits it. Every save
// is audited (domain "settings") and sent as a telemetry event, naming the changed keys but never a secret's
// value. Request worker threads; the configuration is read and written without the database lock, the
// audit entry takes it afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "http/body.h"
#include "http/context.h"

namespace settings {

using core::RuntimeConfig;

// Applies an edit to the stored configuration (unchanged where the body says nothing usable). Refused (400)
// for a number outside its field's range.
// An empty `publicBaseUrl` becomes the address the server listens on (the INI webPort); an explicit empty
// `telemetryEndpoint` switches telemetry off.
core::Result<RuntimeConfig> applySettingsUpdate(RuntimeConfig config, const http::JsonBody& body);
// The keys whose values differ, in the settings document's order.
std::vector<std::string> changedSettingKeys(const RuntimeConfig& before, const RuntimeConfig& after);

http::HttpResponse getSettings(const http::RequestContext& ctx);
http::HttpResponse putSettings(const http::RequestContext& ctx);

}  // namespace settings
