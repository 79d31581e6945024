/*
 * Checks the digest, random and base64 helpers against fixed vectors, refused inputs and round
 * trips. The strict decoders return an optional, so a successful decode of empty text and a
 * refusal stay distinct results. Round trips alone would let an encoder and decoder share the same
 * mistake, so literal encodings are compared as well.
 */
#include "corvane/crypto_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(CryptoUtil, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The argument counts bytes, and each byte becomes two lower-case hex digits, so 16 gives 32
// characters. Two equal draws of 128 random bits are too unlikely to make the last check flaky.
TEST(CryptoUtil, RandomHexHasTheAskedLengthAndVaries) {
  const auto a = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_hex(16));
}

TEST(CryptoUtil, Base64RoundTripsAndDecodesStrictly) {
  // Lengths 0 to 3 reach every remainder modulo three, and so each padding form. The last input
  // needs its explicit length of 10, because its leading zero byte would end a C string at once.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10 binary", 10)}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The URL-safe form swaps the two symbols and drops the padding.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64url_encode("foob"), "Zm9vYg");
  // Zm9vYh== differs from the valid Zm9vYg== only in bits that decoding discards: g is 32 (100000)
  // and h is 33 (100001), while just the top two bits belong to the byte.
  const char* rejected[] = {"Zm9vYg=", "Zm9vYg", "Zm9v Yg==", "Zm9v\nYg==", "Zm9vYg===", "Zm9vY*==",
                            "Zm=vYg==", "Zm9vYh==", "-_8=", "===="};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode_strict(text), std::nullopt);
  }
}

TEST(CryptoUtil, Base64UrlDecodesPaddedAndBareFormsStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Padding may be complete or absent, never partial. Zm9vY has an impossible length because its
  // fifth character carries six bits, too few for a byte.
  const Case cases[] = {
      {"empty", "", std::string()},
      {"bare", "Zm9vYg", std::string("foob")},
      {"padded", "Zm9vYg==", std::string("foob")},
      {"bare, one pad short", "Zm9vYmE", std::string("fooba")},
      {"padded, one pad", "Zm9vYmE=", std::string("fooba")},
      {"url-safe symbols", "-_-_", std::string("\xfb\xff\xbf", 3)},
      {"standard symbols", "+/+/", std::nullopt},
      {"partial padding", "Zm9vYg=", std::nullopt},
      {"too much padding", "Zm9vYg===", std::nullopt},
      {"padding inside", "Zm=vYg", std::nullopt},
      {"impossible length", "Zm9vY", std::nullopt},
      {"whitespace", "Zm9v Yg", std::nullopt},
      {"trailing newline", "Zm9vYg\n", std::nullopt},
      {"unused bits set", "Zm9vYh", std::nullopt},
      {"other character", "Zm9v*g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_decode(c.text), c.expected);
  }
  for (std::size_t length = 0; length < 8; ++length) {
    const std::string bytes = random_bytes(length);
    SCOPED_TRACE(length);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace corvane
