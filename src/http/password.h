// The stored form of the administrator password: "pbkdf2-sha256$<iterations>$<salt>$<key hex>". A stored
// value not in that form is a clear-text password (the shipped default holds one). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace http {

inline constexpr unsigned kPasswordIterations = 100000;

bool isPasswordHash(std::string_view stored);
std::string hashPassword(std::string_view password);
// Compares in constant time. A hash whose iteration field is not a number throws std::runtime_error.
bool verifyPassword(std::string_view stored, std::string_view password);

}  // namespace http
