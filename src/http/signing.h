// Signed tokens: base64url(payload) + "." + base64url(HMAC-SHA-256). Keys are derived from a server key that
// never leaves the database, so knowing the collectors' shared secret does not let anyone forge a token,
// while changing the shared secret still ends every token. Any thread; takes the database lock on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// 32 random bytes kept in the runtime meta table under "auth.tokenSigningKey" (hex), created on first use.
// nullopt while the database is not open.
std::optional<std::string> serverSigningKey();
// Drops the remembered key (after the database was replaced).
void forgetServerSigningKey();

// HMAC-SHA-256(server key, label + sharedSecret). nullopt when the shared secret is empty (it then signs
// nothing) or the server key is unavailable. The administrator family uses the empty label.
std::optional<std::string> tokenKey(std::string_view label, std::string_view sharedSecret);

std::string signToken(std::string_view key, std::string_view payload);
// The decoded payload when the token has the form and its signature matches (compared in constant time).
std::optional<std::string> verifyToken(std::string_view key, std::string_view token);

}  // namespace http
