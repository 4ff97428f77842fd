// The administrator web application's files under the web root. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

std::string mimeTypeFor(std::string_view path);
// "web" under the root, or under its parent, whichever holds "index.html" (the root's when neither does).
std::string webRoot();
// The file for a GET, "index.html" for client-side routes; nullopt when this handler does not answer.
std::optional<HttpResponse> serveStaticFile(const HttpRequest& request);

}  // namespace http
