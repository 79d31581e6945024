// Tests of nonce minting and the content-security-policy header.
#include "corvane/web/http/csp_nonce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane::web {
namespace {

// The URL alphabet has "-" and "_" in place of "+" and "/", and padding with "=" is refused too.
bool is_base64url(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// Twenty-four characters of six bits hold exactly 18 bytes, which is why no padding is needed. A
// repeat shows up as a failed insert into the set.
TEST(CspNonce, NoncesAre24Base64urlCharactersAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string nonce = new_nonce();
    ASSERT_EQ(nonce.size(), 24u) << nonce;
    ASSERT_TRUE(is_base64url(nonce)) << nonce;
    ASSERT_TRUE(seen.insert(nonce).second) << "repeated nonce " << nonce;
  }
}

// Compares the whole header, so a directive added, dropped or reordered fails here. Without the
// second argument form-action is 'none'.
TEST(CspNonce, PolicyNamesTheNonceInBothPlaces) {
  EXPECT_EQ(build_csp("AbC-_123xyzAbC-_123xyz00"),
            "default-src 'none'; script-src 'nonce-AbC-_123xyzAbC-_123xyz00'; "
            "style-src-elem 'nonce-AbC-_123xyzAbC-_123xyz00'; style-src-attr 'unsafe-inline'; "
            "img-src data:; font-src data:; object-src data:; frame-src data:; "
            "connect-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(build_csp("n", true),
            "default-src 'none'; script-src 'nonce-n'; style-src-elem 'nonce-n'; style-src-attr 'unsafe-inline'; "
            "img-src data:; font-src data:; object-src data:; frame-src data:; connect-src 'self'; "
            "worker-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
}

TEST(CspNonce, FormsPostOnlyToTheOwnOriginWhenAdmitted) {
  const std::string refused = build_csp("n");
  const std::string admitted = build_csp("n", true);
  EXPECT_NE(refused.find("; form-action 'none'; "), std::string::npos) << refused;
  EXPECT_NE(admitted.find("; form-action 'self'; "), std::string::npos) << admitted;
  // Nothing else moves.
  std::string back = admitted;
  // The search text includes "; frame" because 'self' also follows connect-src and worker-src;
  // only the form-action one stands directly before frame-ancestors. Six is the length of 'self'
  // with its quotes.
  back.replace(back.find("'self'; frame"), 6, "'none'");
  EXPECT_EQ(back, refused);
}

}  // namespace
}  // namespace corvane::web
