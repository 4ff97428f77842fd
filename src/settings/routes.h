// GET and PUT "/api/settings": the runtime configuration as the administrator sees and edits it.
// Request worker threads; the configuration file is read and written without the database lock.
#pragma once

#include <optional>

#include "core/config.h"
#include "core/status.h"
#include "http/body.h"
#include "http/context.h"

namespace settings {

using core::RuntimeConfig;

// Applies an edit to the stored configuration (unchanged where the body says nothing usable). Refused (400)
// for a number outside its field's range.
core::Result<RuntimeConfig> applySettingsUpdate(RuntimeConfig config, const http::JsonBody& body);

http::HttpResponse getSettings(const http::RequestContext& ctx);
http::HttpResponse putSettings(const http::RequestContext& ctx);

}  // namespace settings
