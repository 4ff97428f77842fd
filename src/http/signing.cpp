/*
 * Keeps one process-wide server key, loaded from or created in the database meta table on first
 * use, and derives per-label token keys from it by HMAC; signToken and verifyToken work with any
 * such key. The cached key, guarded by a function-local mutex, lasts until forgetServerSigningKey
 * clears it.
 */
#include "http/signing.h"

#include <mutex>

#include "platform/crypto.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace http {
namespace {

constexpr const char* kMetaKey = "auth.tokenSigningKey";

std::mutex& keyMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& cachedKey() {
  static std::optional<std::string> key;
  return key;
}

}  // namespace

std::optional<std::string> serverSigningKey() {
  // The lock is held across the database call, so two first callers cannot each create and store a
  // different key.
  std::lock_guard lock(keyMutex());
  if (cachedKey()) return cachedKey();
  auto key = storage::withDb([](storage::Db& db) -> std::optional<std::string> {
    if (!db.isOpen()) return std::nullopt;
    if (auto stored = storage::metaGet(db, kMetaKey)) {
      // A stored value that does not decode to exactly 32 bytes is ignored and overwritten by a
      // fresh key below.
      if (auto bytes = platform::hexDecode(*stored); bytes && bytes->size() == 32) return bytes;
    }
    const std::string fresh = platform::randomBytes(32);
    if (fresh.size() != 32 || !storage::metaPut(db, kMetaKey, platform::hexEncode(fresh)))
      return std::nullopt;
    return fresh;
  });
  // Only a success is remembered, so a closed database is asked again on the next call.
  if (key) cachedKey() = key;
  return key;
}

void forgetServerSigningKey() {
  std::lock_guard lock(keyMutex());
  cachedKey().reset();
}

std::optional<std::string> tokenKey(std::string_view label, std::string_view sharedSecret) {
  if (sharedSecret.empty()) return std::nullopt;
  auto server = serverSigningKey();
  if (!server) return std::nullopt;
  std::string message(label);
  message += sharedSecret;
  return platform::hmacSha256(*server, message);
}

std::string signToken(std::string_view key, std::string_view payload) {
  const std::string encoded = platform::base64UrlEncode(payload);
  return encoded + "." + platform::base64UrlEncode(platform::hmacSha256(key, encoded));
}

std::optional<std::string> verifyToken(std::string_view key, std::string_view token) {
  // Base64url text has no dot, so the first dot ends the payload.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = token.substr(0, dot);
  const std::string expected = platform::base64UrlEncode(platform::hmacSha256(key, encoded));
  if (!platform::constantTimeEquals(expected, token.substr(dot + 1))) return std::nullopt;
  return platform::base64UrlDecode(encoded);
}

}  // namespace http
