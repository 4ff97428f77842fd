/*
 * Signs and checks administrator tokens and resolves who a request comes from. A token's key is
 * derived from the shared secret and the stored password, so signing and checking read the
 * configuration each time and need no session store. A request without a valid token falls back to
 * header-described local tools, accepted only from loopback with the shared secret. Sign-in counts
 * failures per address, for callers that are not loopback only.
 */
#include "http/auth.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json.h"
#include "core/status.h"
#include "http/body.h"
#include "http/envelope.h"
#include "http/login_throttle.h"
#include "http/password.h"
#include "http/signing.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"

namespace http {
namespace {

// Seven days in seconds: 7 * 24 * 3600 = 604800.
constexpr std::time_t kTokenLifetime = std::time_t{7} * 24 * 3600;

// Uses the steady clock, so throttle windows are not moved by wall-clock changes.
std::int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The stored password is hashed with a fresh salt by every change, so covering it ends the old sessions.
std::optional<std::string> adminTokenKey() {
  // When tokenKey gives no family key, the result is nullopt, and both issuing and checking then
  // fail.
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const auto family = tokenKey("", config.sharedSecret);
  if (!family) return std::nullopt;
  return platform::hmacSha256(*family, "admin-password\n" + config.adminPassword);
}

std::optional<IssuedToken> issueToken(const std::string& userName) {
  const auto key = adminTokenKey();
  if (!key) return std::nullopt;
  IssuedToken issued;
  issued.expiresAt = platform::utcIso(platform::nowSeconds() + kTokenLifetime);
  // The user name is JSON-quoted, so quotes inside it cannot add members to the payload.
  const std::string payload = "{\"username\":" + core::jsonQuote(userName) +
                              ",\"role\":\"super-admin\",\"expiresAt\":" + core::jsonQuote(issued.expiresAt) +
                              "}";
  issued.token = signToken(*key, payload);
  return issued;
}

std::optional<TokenClaims> validateToken(std::string_view token) {
  const auto key = adminTokenKey();
  if (!key) return std::nullopt;
  const auto payload = verifyToken(*key, token);
  if (!payload) return std::nullopt;
  const JsonBody claims = JsonBody::parse(*payload);
  // A claim that is missing or not a string reads as "" through JsonBody, so a payload without a
  // username fails the check below.
  TokenClaims result{platform::trimmed(claims.text("username")), claims.text("expiresAt")};
  if (result.userName.empty() || platform::trimmed(claims.text("role")) != "super-admin") return std::nullopt;
  // Both sides are UTC ISO texts, so comparing the text orders them by time; a token is refused
  // once its expiry sorts before now.
  if (result.expiresAt < platform::utcNowIso()) return std::nullopt;
  return result;
}

std::optional<std::string> bearerToken(const HttpRequest& request) {
  const std::string_view value = platform::trimmedView(request.header("authorization"));
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  // 7 is the length of "Bearer "; a header of "Bearer" followed only by spaces trims to empty and
  // gives nullopt.
  std::string token = platform::trimmed(value.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

std::string normalizeRoleName(std::string_view text) {
  std::string role = platform::trimmed(text);
  // The text is lowercased first, so "Super_Admin" and "ORG-ADMIN" match below; anything
  // unrecognised, empty included, becomes "read-only".
  std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return std::tolower(c); });
  if (role == "superadmin" || role == "super_admin" || role == "super-admin" || role == "admin")
    return "super-admin";
  if (role == "organizationadmin" || role == "organization_admin" || role == "organization-admin" ||
      role == "org-admin") {
    return "organization-admin";
  }
  if (role == "assetadmin" || role == "asset_admin" || role == "asset-admin") return "asset-admin";
  return "read-only";
}

Role roleFor(const std::string& roleText) {
  if (roleText == "super-admin") return Role::SuperAdmin;
  if (roleText == "organization-admin") return Role::OrganizationAdmin;
  if (roleText == "asset-admin") return Role::AssetAdmin;
  return Role::ReadOnly;
}

Principal resolvePrincipal(const HttpRequest& request) {
  Principal principal;
  // A valid token always makes the principal super-admin, whatever role headers the request also
  // carries.
  if (auto token = bearerToken(request)) {
    if (auto claims = validateToken(*token)) {
      principal.role = Role::SuperAdmin;
      principal.roleText = "super-admin";
      principal.userName = claims->userName;
      principal.expiresAt = claims->expiresAt;
      return principal;
    }
  }
  // Local tools describe themselves by headers, but only when they prove they hold the shared secret.
  if (!isLoopbackAddress(request.peerAddress)) return principal;
  const std::string secret = core::loadRuntimeConfig().sharedSecret;
  // An empty configured secret turns off header principals entirely.
  if (secret.empty() || !platform::constantTimeEquals(request.header("x-shared-secret"), secret))
    return principal;
  principal.roleText = normalizeRoleName(request.header("x-tavikasset-role"));
  principal.role = roleFor(principal.roleText);
  principal.userName = platform::trimmed(request.header("x-tavikasset-operator"));
  const std::string org = platform::trimmed(request.header("x-tavikasset-organization-id"));
  std::int64_t id = 0;
  // The whole text must parse as an integer: "12" sets the organization, while "12a" or an empty
  // header leaves it unset.
  auto [ptr, ec] = std::from_chars(org.data(), org.data() + org.size(), id);
  if (!org.empty() && ec == std::errc() && ptr == org.data() + org.size()) principal.organizationId = id;
  return principal;
}

bool checkAdminCredentials(const std::string& userName, const std::string& password) {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  // Both comparisons run before the results are combined, so a wrong name still costs a password
  // check.
  const bool nameMatches = platform::constantTimeEquals(userName, config.adminUsername);
  const bool passwordMatches = verifyPassword(config.adminPassword, password);
  return nameMatches && passwordMatches;
}

HttpResponse postLogin(const RequestContext& ctx) {
  const JsonBody body = JsonBody::parse(ctx.request.body);
  const std::string userName = platform::trimmed(body.text("username"));
  const std::string password = body.text("password");
  // Local tools and recovery sign in from this machine without a proxy in between: they are not counted.
  const std::string address = limitAddress(ctx.request);
  // The throttle is checked before the body fields, so a throttled address gets 429 even for an
  // empty request.
  const bool counted = !isLoopbackAddress(address);
  if (counted && loginThrottle().refused(address, monotonicMs())) {
    return refuse(core::Status::refuse(429, "登录尝试过于频繁，请稍后再试"));
  }
  // Empty fields answer 400 without recording a failure against the address.
  if (userName.empty() || password.empty()) return failJson(400, "用户名和密码不能为空");
  if (!checkAdminCredentials(userName, password)) {
    if (counted) loginThrottle().recordFailure(address, monotonicMs());
    return failJson(401, "管理员用户名或密码错误");
  }
  if (counted) loginThrottle().recordSuccess(address);
  const auto issued = issueToken(userName);
  // The credentials have already passed here, so a missing key means no shared secret or server
  // key; the status line is set to 503 explicitly.
  if (!issued) {
    return withStatusLine(failJson(503, "无法签发管理员会话：共享密钥为空或数据库不可用"), 503,
                          "503 Service Unavailable");
  }
  core::JsonWriter w;
  w.beginObject();
  w.field("authenticated", true);
  w.field("username", userName);
  w.field("role", "super-admin");
  w.field("token", issued->token);
  w.field("expiresAt", issued->expiresAt);
  // The flag is read from the configuration when the answer is built; the token is issued either
  // way.
  w.field("passwordChangeRequired", core::loadRuntimeConfig().adminPasswordMustChange);
  w.endObject();
  return okJson(w.take());
}

HttpResponse getSession(const RequestContext& ctx) {
  const auto token = bearerToken(ctx.request);
  // A missing header and an invalid or expired token both answer 401.
  const auto claims = token ? validateToken(*token) : std::nullopt;
  if (!claims) return failJson(401, "管理员会话无效或已过期");
  core::JsonWriter w;
  w.beginObject();
  w.field("authenticated", true);
  w.field("username", claims->userName);
  w.field("role", "super-admin");
  w.field("expiresAt", claims->expiresAt);
  w.endObject();
  return okJson(w.take());
}

}  // namespace http
