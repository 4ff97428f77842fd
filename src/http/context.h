// Who is asking: the principal resolved for a request, and the per-thread request context that audit logging
// reads. Set by the dispatcher on the worker thread before any handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

struct Principal {
  int roleCode =
      0;  // 3 super administrator, 2 organization administrator, 1 asset administrator, 0 read-only
  std::string roleText = "read-only";
  std::string userName;
  std::optional<std::int64_t> organizationId;
  std::string expiresAt;  // token principals only
};

struct RequestContext {
  const HttpRequest& request;
  Principal principal;
};

// The context of the request being handled on this thread (audit entries read operator and address).
struct ThreadRequestInfo {
  Principal principal;
  std::string clientAddress;
};
void setThreadRequestInfo(ThreadRequestInfo info);

// A socket peer on this machine (127.0.0.0/8, ::1, or an IPv4-mapped 127 address).
bool isLoopbackAddress(std::string_view address);
const ThreadRequestInfo& threadRequestInfo();

}  // namespace http
