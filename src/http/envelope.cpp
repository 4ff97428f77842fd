/*
 * Builds the JSON reply bodies that routes return. There is a success wrapper around already
 * serialised data, failure wrappers holding either a quoted message or raw data, and a fixed
 * not-found body. Codes that the statusLine table lacks (201, 410, 429, 503) go through
 * withStatusLine, so the status line that is written matches the code. render ties these together:
 * a failed outcome goes to refuse, a 201 outcome to createdJson, and anything else to okJson.
 */
#include "http/envelope.h"

#include "core/json.h"

namespace http {

HttpResponse okJson(std::string_view dataJson, int status) {
  HttpResponse response;
  response.status = status;
  // The wrapper adds 24 bytes around the data, so this one reservation covers the whole body.
  response.body.reserve(dataJson.size() + 25);
  // dataJson is spliced in unquoted, so the caller must pass one complete JSON value or the body
  // is malformed.
  response.body.append("{\"success\":true,\"data\":").append(dataJson).append("}");
  return response;
}

HttpResponse createdJson(std::string_view dataJson) {
  return withStatusLine(okJson(dataJson), 201, "201 Created");
}

HttpResponse failJson(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.body = "{\"success\":false,\"message\":" + core::jsonQuote(message) + "}";
  return response;
}

HttpResponse failDataJson(int status, std::string_view dataJson) {
  HttpResponse response;
  response.status = status;
  response.body.append("{\"success\":false,\"data\":").append(dataJson).append("}");
  return response;
}

HttpResponse notFoundJson() {
  HttpResponse response;
  response.status = 404;
  response.body = R"({"success":false,"error":"not-found"})";
  return response;
}

HttpResponse refuse(const core::Status& status) {
  // Every refusal gets the message body first; only the three codes below also need their own
  // status line.
  HttpResponse response = failJson(status.code(), status.message());
  switch (status.code()) {
    case 410:
      return withStatusLine(std::move(response), 410, "410 Gone");
    case 429:
      return withStatusLine(std::move(response), 429, "429 Too Many Requests");
    case 503:
      return withStatusLine(std::move(response), 503, "503 Service Unavailable");
    default:
      return response;
  }
}

HttpResponse render(core::Outcome outcome) {
  if (!outcome.ok()) return refuse(outcome.status());
  if (outcome.code() == 201) return createdJson(outcome.takeData());
  return okJson(outcome.takeData());
}

HttpResponse withStatusLine(HttpResponse response, int status, std::string statusLineText) {
  response.status = status;
  response.statusLineOverride = std::move(statusLineText);
  return response;
}

}  // namespace http
