// Administrator sign-in: tokens, principals and role names, and the two sign-in routes.
// Sessions are stateless: every check uses the current configuration, so a saved password or secret applies
// to the next request, and a token is signed with a key covering both, so changing either ends every
// session. Failed sign-ins are throttled per client address (login_throttle.h). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/message.h"

namespace http {

struct IssuedToken {
  std::string token;
  std::string expiresAt;
};
struct TokenClaims {
  std::string userName;
  std::string expiresAt;
};

// HMAC of the administrator family key (signing.h) over the stored password: nullopt without a shared secret
// or server key.
std::optional<std::string> adminTokenKey();
// A token for the administrator, valid 7 days; nullopt when no signing key is available.
std::optional<IssuedToken> issueToken(const std::string& userName);
std::optional<TokenClaims> validateToken(std::string_view token);
// The token of an "authorization: Bearer <token>" header.
std::optional<std::string> bearerToken(const HttpRequest& request);
Principal resolvePrincipal(const HttpRequest& request);
std::string normalizeRoleName(std::string_view text);
Role roleFor(const std::string& roleText);
// The configured administrator name (exact) and password (either stored form).
bool checkAdminCredentials(const std::string& userName, const std::string& password);

// POST /api/auth/login (429 while the caller's address is throttled) and GET /api/auth/session.
HttpResponse postLogin(const RequestContext& ctx);
HttpResponse getSession(const RequestContext& ctx);

}  // namespace http
