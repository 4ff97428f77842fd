// The reply envelope every JSON route answers with, and the rendering of a refusal or an outcome into it.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "http/message.h"

namespace http {

// {"success":true,"data":<dataJson>}
HttpResponse okJson(std::string_view dataJson, int status = 200);
// The same with a status line of its own ("201 Created").
HttpResponse createdJson(std::string_view dataJson);
// {"success":false,"message":"..."}
HttpResponse failJson(int status, std::string_view message);
// {"success":false,"data":<dataJson>}
HttpResponse failDataJson(int status, std::string_view dataJson);
// {"success":false,"error":"not-found"}
HttpResponse notFoundJson();
// A reply with a status line outside the table ("410 Gone").
HttpResponse withStatusLine(HttpResponse response, int status, std::string statusLineText);

// The failure envelope of a refusal. Codes outside the status line table that handlers use ("410 Gone",
// "429 Too Many Requests", "503 Service Unavailable") get their own status line.
HttpResponse refuse(const core::Status& status);
// The envelope of an operation's outcome: 200 or "201 Created" with its data, else the refusal.
HttpResponse render(core::Outcome outcome);

}  // namespace http
