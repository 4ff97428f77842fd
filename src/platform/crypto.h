// Random bytes, digests, HMAC, PBKDF2 and base64 on OpenSSL libcrypto. Thread-safe; callable from anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `count` random bytes; empty when the generator fails.
std::string randomBytes(std::size_t count);
// `count` random bytes as 2*count lowercase hex digits; the decimal text of a monotonic tick count when the
// generator fails.
std::string randomHex(std::size_t count);

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);

std::string sha256(std::string_view data);  // 32 raw bytes
// 20 raw bytes. Only where a protocol fixes it (the WebSocket handshake); never for security.
std::string sha1(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, unsigned iterations,
                         std::size_t length);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe alphabet, no padding, no line breaks. Decoding accepts padded and unpadded text.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace platform
