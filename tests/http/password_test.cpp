/*
 * Checks password hashing in the stored form "pbkdf2-sha256$iterations$salt$digest", and
 * verification against both that form and plain stored text.
 */
#include "http/password.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

TEST(Password, NewHashHasTheStoredFormAndVerifies) {
  const std::string hash = http::hashPassword("s3cret");
  // New hashes use 100000 iterations, a 32-hex-character salt and a 64-hex-character digest.
  EXPECT_TRUE(std::regex_match(hash, std::regex("pbkdf2-sha256\\$100000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
      << hash;
  EXPECT_TRUE(http::isPasswordHash(hash));
  EXPECT_TRUE(http::verifyPassword(hash, "s3cret"));
  EXPECT_FALSE(http::verifyPassword(hash, "s3cret "));
  EXPECT_NE(http::hashPassword("s3cret"), hash);  // fresh salt each time
}

TEST(Password, VerifiesAKnownHashAndClearTextValues) {
  // PBKDF2-HMAC-SHA-256("password", salt "salt", 2 iterations).
  const std::string known =
      "pbkdf2-sha256$2$salt$ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43";
  EXPECT_TRUE(http::verifyPassword(known, "password"));
  EXPECT_FALSE(http::verifyPassword(known, "Password"));
  // A stored value that is not in hash form is compared as clear text.
  EXPECT_TRUE(http::verifyPassword("zamek", "zamek"));
  EXPECT_FALSE(http::verifyPassword("zamek", "zame"));
  // Zero iterations or a missing digest field simply fail to verify, but a non-numeric iteration
  // count throws.
  EXPECT_FALSE(http::verifyPassword("pbkdf2-sha256$0$salt$00", "x"));
  EXPECT_FALSE(http::verifyPassword("pbkdf2-sha256$2$salt", "password"));
  EXPECT_THROW(http::verifyPassword("pbkdf2-sha256$many$salt$00", "x"), std::runtime_error);
}

}  // namespace
