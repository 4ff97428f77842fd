/*
 * Checks the platform crypto helpers against fixed expected outputs: SHA-256, HMAC-SHA256 and
 * PBKDF2-SHA256 digests compared as hex, standard and URL-safe base64 in both directions, the
 * shape and variety of random hex, whole-text comparison, and hex decoding. Each test stands alone
 * and looks only at return values.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(platform::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::hexEncode(platform::hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // One and two iterations with a 32-byte output must give different keys, so the iteration count
  // is applied.
  EXPECT_EQ(platform::hexEncode(platform::pbkdf2Sha256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(platform::hexEncode(platform::pbkdf2Sha256("password", "salt", 2, 32)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

TEST(Crypto, Base64RoundTripsAndRejectsGarbage) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // URL-safe encoding drops padding and uses - and _ where standard base64 uses + and /, as the
  // last case shows.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::base64Encode(c.bytes), c.standard);
    EXPECT_EQ(platform::base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(platform::base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(platform::base64UrlDecode(c.url), c.bytes) << c.url;
  }
  // Rejected inputs: a length that is not a multiple of four, a character outside the alphabet,
  // too much padding, and padding at the start.
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "=Zm8"}) {
    EXPECT_FALSE(platform::base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(platform::base64UrlDecode("Zm9v+").has_value());
  // A single leftover character cannot hold a whole byte, so even the unpadded decoder refuses it.
  EXPECT_FALSE(platform::base64UrlDecode("Z").has_value());
}

TEST(Crypto, RandomHexHasTheRequestedShapeAndVaries) {
  // 24 random bytes give 48 lowercase hex characters.
  const std::regex hex("[0-9a-f]{48}");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    const std::string value = platform::randomHex(24);
    EXPECT_TRUE(std::regex_match(value, hex)) << value;
    seen.insert(value);
  }
  // Five draws must give five distinct values.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Crypto, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(platform::constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(platform::constantTimeEquals("", ""));
  EXPECT_FALSE(platform::constantTimeEquals("abc", "abd"));
  // A prefix is not equal, so the lengths must match too.
  EXPECT_FALSE(platform::constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(platform::constantTimeEquals("", "a"));
}

TEST(Crypto, HexDecodeRejectsOddOrForeignText) {
  // Upper-case digits are accepted and the zero byte is kept, hence the explicit length of 3.
  EXPECT_EQ(platform::hexDecode("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(platform::hexDecode("abc").has_value());
  EXPECT_FALSE(platform::hexDecode("zz").has_value());
}

}  // namespace
