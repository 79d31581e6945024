// Tests of the attempt cookie: only the value handed out matches its
// digest, each attempt has a cookie of its own, and the cookie's attributes
// keep it to this site's /oauth returns.
#include "corvane/org/attempt_binding.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(AttemptBinding, OnlyTheValueHandedOutMatches) {
  const AttemptBinding binding = bind_attempt("state-1");
  const AttemptBinding other = bind_attempt("state-1");
  EXPECT_EQ(binding.cookie_name, attempt_cookie_name("state-1"));
  EXPECT_EQ(binding.cookie_value.size(), 43u);
  EXPECT_EQ(binding.digest.find(binding.cookie_value), std::string::npos) << "the value is never kept";
  EXPECT_TRUE(attempt_cookie_matches(binding.cookie_value, binding.digest));

  struct Case {
    const char* name;
    std::optional<std::string> presented;
    std::string digest;
  };
  const std::vector<Case> refused = {
      {"no cookie", std::nullopt, binding.digest},
      {"an empty cookie", "", binding.digest},
      {"another attempt's value", other.cookie_value, binding.digest},
      {"the value with a character changed", binding.cookie_value.substr(1) + "x", binding.digest},
      {"the digest itself", binding.digest, binding.digest},
      {"an attempt that kept no digest", binding.cookie_value, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(attempt_cookie_matches(c.presented, c.digest));
  }
}

TEST(AttemptBinding, EachStateHasItsOwnCookieName) {
  const std::string name = attempt_cookie_name("state-1");
  EXPECT_TRUE(name.starts_with("cv_attempt_")) << name;
  EXPECT_EQ(name.find("state-1"), std::string::npos);
  EXPECT_NE(name, attempt_cookie_name("state-2"));
  for (const char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << name;
}

TEST(AttemptBinding, CookiesAreHttpOnlyLaxAndSecureOnlyOverHttps) {
  const AttemptBinding binding = bind_attempt("s");
  EXPECT_EQ(attempt_set_cookie(binding, 300, true),
            binding.cookie_name + "=" + binding.cookie_value + "; Max-Age=300; Path=/oauth; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(attempt_set_cookie(binding, 600, false),
            binding.cookie_name + "=" + binding.cookie_value + "; Max-Age=600; Path=/oauth; HttpOnly; SameSite=Lax");
  EXPECT_EQ(attempt_clear_cookie("s", true), binding.cookie_name +
                                                 "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/oauth; "
                                                 "HttpOnly; SameSite=Lax; Secure");

  const std::vector<std::pair<std::string, bool>> origins = {
      {"https://corvane.example.com", true}, {"HTTPS://corvane.example.com", true},
      {"http://localhost:8765", false},      {"https:", false},
      {"", false},
  };
  for (const auto& [origin, https] : origins) EXPECT_EQ(is_https_origin(origin), https) << origin;
}

}  // namespace
}  // namespace corvane
