/*
 * Produces and checks the stored administrator password text. hashPassword draws a random hex salt
 * and derives a 32-byte PBKDF2-SHA256 key with kPasswordIterations rounds. verifyPassword splits
 * the stored text at "$", derives again with the stored count and salt, and compares the hex keys.
 * A stored value without the prefix is compared directly with the given password.
 */
#include "http/password.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "platform/crypto.h"

namespace http {
namespace {
constexpr std::string_view kPrefix = "pbkdf2-sha256$";

std::string deriveHex(std::string_view password, std::string_view salt, unsigned iterations) {
  // The salt is passed as its hex text, not as decoded bytes, so verification must use the same
  // text, which parts[2] is.
  return platform::hexEncode(platform::pbkdf2Sha256(password, salt, iterations, 32));
}
}  // namespace

bool isPasswordHash(std::string_view stored) {
  return stored.size() >= 14 && stored.substr(0, 14) == kPrefix;
}

std::string hashPassword(std::string_view password) {
  const std::string salt = platform::randomHex(16);
  return std::string(kPrefix) + std::to_string(kPasswordIterations) + "$" + salt + "$" +
         deriveHex(password, salt, kPasswordIterations);
}

bool verifyPassword(std::string_view stored, std::string_view password) {
  if (!isPasswordHash(stored)) return platform::constantTimeEquals(stored, password);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dollar = stored.find('$', start);
    parts.push_back(
        stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  // A missing or extra "$" field gives a count other than four and fails the login instead of
  // throwing.
  if (parts.size() != 4) return false;
  unsigned long long iterations = 0;
  const auto& count = parts[1];
  auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // Trailing characters such as "100000x" count as invalid, as do an empty or negative count,
  // which from_chars rejects.
  if (ec != std::errc() || ptr != count.data() + count.size()) {
    throw std::runtime_error("stored password hash has no valid iteration count");
  }
  // Bounded so a damaged file cannot make one login run for hours.
  if (iterations == 0 || iterations > 10'000'000ULL) return false;
  return platform::constantTimeEquals(deriveHex(password, parts[2], static_cast<unsigned>(iterations)),
                                      parts[3]);
}

}  // namespace http
