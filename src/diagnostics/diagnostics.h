// The diagnostics an operator sends to support: a one-line health summary, the export object, the bundle of
// twenty named files and the plain-text report. Everything is assembled per request from the status blocks of
// ops and console, the redacted configuration and bounded tails of the logs; nothing is written. Every text
// that could carry a secret passes through redactSecrets. Request worker threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/message.h"

namespace diagnostics {

// `text` with every occurrence of each non-empty secret (as written, and as it reads inside a JSON string)
// replaced by "***redacted***".
std::string redactSecrets(std::string text, const std::string& sharedSecret,
                          const std::string& adminPassword);

// The last `maxBytes` of `text`, starting at a line start: a partial first line is dropped.
std::string tailAtLineStart(std::string_view text, std::size_t maxBytes);

// GET .../diagnostics/summary
http::HttpResponse getSummary(const http::RequestContext& ctx);
// GET .../diagnostics
http::HttpResponse getDiagnostics(const http::RequestContext& ctx);
// GET .../diagnostics/bundle
http::HttpResponse getBundle(const http::RequestContext& ctx);
// GET .../diagnostics/report (text attachment)
http::HttpResponse getReport(const http::RequestContext& ctx);
// POST .../diagnostics:export and GET /api/diagnostics/export (JSON attachment)
http::HttpResponse exportDiagnostics(const http::RequestContext& ctx);

}  // namespace diagnostics
