// Who is asking: the principal resolved for a request, and the per-thread request context that audit logging
// reads. Set by the dispatcher on the worker thread before any handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

enum class Role { ReadOnly, AssetAdmin, OrganizationAdmin, SuperAdmin };

struct Principal {
  Role role = Role::ReadOnly;
  std::string roleText = "read-only";
  std::string userName;
  std::optional<std::int64_t> organizationId;
  std::string expiresAt;  // token principals only
};

// What the route table read from the path of the row that matched: its `{id}` segments in order (each a valid
// id), its `{key}` segment and, for a row ending in "*", the rest of the path after the matched part with its
// leading "/" ("" when the path ends there).
struct PathArgs {
  std::vector<std::int64_t> ids;
  std::string key;
  std::string rest;
};

struct RequestContext {
  const HttpRequest& request;
  Principal principal;
  PathArgs path = {};

  std::int64_t id(std::size_t index = 0) const { return path.ids.at(index); }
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

// The address a request is limited under: the socket peer, or the forwarded client address when the peer is
// this machine (a reverse proxy), so a remote client cannot pick its own key; "unknown" when empty.
std::string limitAddress(const HttpRequest& request);

}  // namespace http
