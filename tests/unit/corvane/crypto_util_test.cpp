#include "corvane/crypto_util.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CryptoUtil, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoUtil, RandomHexHasTheAskedLengthAndVaries) {
  const auto a = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_hex(16));
}

TEST(CryptoUtil, Base64RoundTripsAndDecodesStrictly) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10 binary", 10)}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The URL-safe form swaps the two symbols and drops the padding.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64url_encode("foob"), "Zm9vYg");
  const char* rejected[] = {"Zm9vYg=", "Zm9vYg", "Zm9v Yg==", "Zm9v\nYg==", "Zm9vYg===", "Zm9vY*==",
                            "Zm=vYg==", "Zm9vYh==", "-_8=", "===="};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode_strict(text), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane
