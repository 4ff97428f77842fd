/*
 * Keeps the request context per thread, decides which peers are loopback, and picks the address a
 * request is limited under.
 */
#include "http/context.h"

#include "platform/text.h"

namespace http {
namespace {
// thread_local, so each worker sees only the request it is handling.
thread_local ThreadRequestInfo tInfo;
}

void setThreadRequestInfo(ThreadRequestInfo info) {
  tInfo = std::move(info);
}

const ThreadRequestInfo& threadRequestInfo() {
  return tInfo;
}

bool isLoopbackAddress(std::string_view address) {
  return address.substr(0, 4) == "127." || address == "::1" || address == "0:0:0:0:0:0:0:1" ||
         address.substr(0, 11) == "::ffff:127.";
}

std::string limitAddress(const HttpRequest& request) {
  const std::string address =
      platform::trimmed(isLoopbackAddress(request.peerAddress) ? request.clientAddress : request.peerAddress);
  return address.empty() ? "unknown" : address;
}

}  // namespace http
