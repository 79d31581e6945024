// The one reading of a redirect URI: what the consent page names, and the
// redirect built from the same reading.
#include "corvane/mcp/redirect_uri.hpp"

#include <gtest/gtest.h>

#include "corvane/mcp/oauth_errors.hpp"

namespace corvane::web {
namespace {

TEST(RedirectUri, TheLabelNamesSchemeAndHostAsTheBrowserReadsThem) {
  const struct {
    std::string uri;
    std::string label;
  } cases[] = {
      {"https://app.example.com/callback", "https://app.example.com"},
      {"https://App.Example.COM:8443/cb", "https://app.example.com:8443"},
      {"https://app.example.com:443/cb", "https://app.example.com"},
      {"http://127.0.0.1:4000/cb", "http://127.0.0.1:4000"},
      {"http://[::1]:4000/cb", "http://[::1]:4000"},
      {"HTTP://LOCALHOST/cb", "http://localhost"},
      // Not "127.0.0.1": the whole host is the remote name.
      {"https://127-0-0-1.evil.example/cb", "https://127-0-0-1.evil.example"},
      {"http://127.0.0.1?.evil.example/cb", "http://127.0.0.1"},
      // A private-use scheme goes to whichever app claims it: the host part
      // names nothing the browser checks.
      {"com.example.evil://claude.ai/cb", "com.example.evil:"},
      {"com.example.app:/oauth2redirect", "com.example.app:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(parse_redirect_uri(c.uri).label(), c.label);
  }
}

TEST(RedirectUri, TheRedirectKeepsTheRegisteredQueryAndAppendsParameters) {
  const RedirectUri uri = parse_redirect_uri("http://localhost:33418/callback?from=test");
  EXPECT_EQ(uri.with_params({{"code", "a b&c"}, {"state", "s"}}),
            "http://localhost:33418/callback?from=test&code=a%20b%26c&state=s");
}

TEST(RedirectUri, RefusalsNameTheUri) {
  try {
    parse_redirect_uri("http://[::1]:9@evil.example/cb");
    FAIL() << "accepted";
  } catch (const OAuthError& error) {
    EXPECT_EQ(error.code(), "invalid_redirect_uri");
    EXPECT_NE(error.description().find("http://[::1]:9@evil.example/cb"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::web
