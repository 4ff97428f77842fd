// GET and PUT "/api/settings": the runtime configuration as the administrator sees and edits it.
// HTTP worker threads.
#pragma once

#include <optional>

#include "core/config.h"
#include "http/body.h"
#include "http/context.h"

namespace settings {

using core::RuntimeConfig;

// Applies an edit to the stored configuration (unchanged where the body says nothing usable). Raises
// http::BadRequest for a number outside its field's range.
RuntimeConfig applySettingsUpdate(RuntimeConfig config, const http::JsonBody& body);

http::HttpResponse getSettings(const http::RequestContext& ctx);
http::HttpResponse putSettings(const http::RequestContext& ctx);

}  // namespace settings
