// The server-redirect Google sign-in against the fake OAuth endpoints: the
// web client configuration, the authorization URL, wider and narrower
// grants, and a written token file that the Gmail client loads as it loads
// one from the loopback sign-in.
#include "corvane/connectors/google/common/google_oauth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/org/org_identity.hpp"
#include "fakes/gmail_fake.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Nothing has to listen at this address: consent() reads it from the Location header and does not
// follow it.
const std::string REDIRECT = "http://localhost:9/oauth/callback/gmail";

// The percent-decoded value of query parameter `name` of `url`; "".
std::string url_query_value(const std::string& url, const std::string& name) {
  // Without a question mark there is no query, and the answer is the same "" as for a parameter
  // that is not there.
  const auto query = url.find('?');
  if (query == std::string::npos) return "";
  for (std::size_t at = query + 1; at < url.size();) {
    // For the last pair find returns npos, which min cuts down to the length of the URL; the next
    // position is then past the end and the loop stops.
    const std::size_t end = std::min(url.find('&', at), url.size());
    const std::string pair = url.substr(at, end - at);
    at = end + 1;
    // The equals sign is part of the match, so that looking for "code" does not stop at
    // "code_challenge=...".
    if (pair.rfind(name + "=", 0) != 0) continue;
    std::string value;
    for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
      // An escape needs two more characters: in "a=%3A" the percent sign is at 2 and 2 + 2 < 5
      // holds, giving ':'. A cut-off escape such as "%3" at the end is copied as it stands. Two
      // characters that do not start a hexadecimal number make stoi throw.
      if (pair[i] == '%' && i + 2 < pair.size()) {
        value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        // Together with the loop's own step this passes the percent sign and both digits.
        i += 2;
      } else {
        value += pair[i] == '+' ? ' ' : pair[i];
      }
    }
    return value;
  }
  return "";
}

// Holds the steps of a sign-in so that a test can run all of it with sign_in(), or take consent()
// alone and alter what goes into the exchange.
class GoogleOAuthTest : public testing::GoogleClientTest<fakes::GmailFake> {
 protected:
  GoogleOAuthTest() : GoogleClientTest(GMAIL_SCOPES, "credentials/token.json") {
    service_.set_email("me@example.com");
  }

  json web_config() const { return web_client_config(oauth_.google_section()); }
  // Kept apart from token_path_, whose file the fixture seeds, so that a test can tell whether a
  // sign-in wrote a file and can compare the two.
  std::filesystem::path web_token() const { return dir_ / "web" / "credentials" / "token.json"; }

  // The browser at Google's consent page: the code its redirect carries.
  std::string consent(const std::string& authorization_url) {
    HttpRequest request;
    request.url = authorization_url;
    // The client hands back the 302 itself, which is what lets the code be read from its header.
    const HttpResponse redirect = HttpClient().send(request);
    EXPECT_EQ(redirect.status, 302) << redirect.body;
    // The count check keeps at() from throwing when there is no Location header; the empty text
    // then fails the next expectation with the response already reported.
    const std::string location = redirect.headers.count("location") ? redirect.headers.at("location") : "";
    EXPECT_TRUE(location.starts_with(REDIRECT + "?")) << location;
    return url_query_value(location, "code");
  }

  // A whole sign-in for the Gmail scopes; the exchange's credentials.
  GoogleCredentials sign_in() {
    // One verifier has to serve both steps: the authorization URL carries the challenge made from
    // it, and the exchange sends the verifier itself.
    const std::string verifier = generate_pkce_pair().verifier;
    return exchange_code(web_config(), GMAIL_SCOPES, REDIRECT,
                         consent(authorize_url(web_config(), GMAIL_SCOPES, REDIRECT, "state-1", verifier)), verifier);
  }

  // A member, so that it lasts through the whole test body, from the consent request to the token
  // exchange.
  testing::ScopedNoProxy no_proxy_;
};

// An incomplete section is answered with an empty object, not an exception. The complete section
// comes back unchanged under the key "web".
TEST_F(GoogleOAuthTest, IncompleteSectionGivesAnEmptyConfiguration) {
  const json full = oauth_.google_section();
  EXPECT_EQ(web_client_config(full), (json{{"web", full}}));
  struct Case {
    const char* name;
    json section;
  };
  std::vector<Case> cases = {{"absent", json::object()}, {"not an object", json::array()}};
  // Each of the four keys is tried absent, empty and as a number, which with the two cases above
  // makes 14.
  for (const char* key : {"client_id", "client_secret", "auth_uri", "token_uri"}) {
    json without = full;
    without.erase(key);
    cases.push_back({key, without});
    json empty = full;
    empty[key] = "";
    cases.push_back({key, empty});
    json number = full;
    number[key] = 7;
    cases.push_back({key, number});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.section.dump());
    EXPECT_EQ(web_client_config(c.section), json::object());
  }
}

TEST_F(GoogleOAuthTest, AuthorizationUrlAsksForOfflineAccessConsentAndS256) {
  const std::string verifier = generate_pkce_pair().verifier;
  const std::string url = authorize_url(web_config(), GMAIL_SCOPES, REDIRECT, "the-state", verifier);
  EXPECT_TRUE(url.starts_with(oauth_.auth_uri() + "?")) << url;
  EXPECT_EQ(url_query_value(url, "response_type"), "code");
  EXPECT_EQ(url_query_value(url, "client_id"), oauth_.client_id());
  EXPECT_EQ(url_query_value(url, "redirect_uri"), REDIRECT);
  // Scopes are joined by one space in the order of the list, and the exact comparison leaves no
  // room for extra ones.
  EXPECT_EQ(url_query_value(url, "scope"), GMAIL_SCOPES[0] + " " + GMAIL_SCOPES[1]);
  EXPECT_EQ(url_query_value(url, "state"), "the-state");
  EXPECT_EQ(url_query_value(url, "access_type"), "offline");
  EXPECT_EQ(url_query_value(url, "prompt"), "consent");
  EXPECT_EQ(url_query_value(url, "code_challenge_method"), "S256");
  // The challenge has to be derived from the same verifier that the exchange later presents, or
  // the exchange cannot match the two.
  EXPECT_EQ(url_query_value(url, "code_challenge"), s256_challenge(verifier));
  EXPECT_EQ(url.find(verifier), std::string::npos) << "only the challenge leaves";

  // The section stays complete, with just its authorization endpoint replaced by a plain http one,
  // and that alone must end in a ConfigurationError.
  json plain_http = oauth_.google_section();
  plain_http["auth_uri"] = "http://accounts.example.com/auth";
  EXPECT_THROW(authorize_url(web_client_config(plain_http), GMAIL_SCOPES, REDIRECT, "s", verifier), ConfigurationError);
}

TEST_F(GoogleOAuthTest, WiderGrantKeepsTheRequestedScopesAndRecordsTheGrant) {
  // The grant holds both requested scopes in reversed order, mixed with two extra ones, so the
  // comparison has to disregard order.
  const std::string wider = GMAIL_SCOPES[1] + " openid " + GMAIL_SCOPES[0] +
                            " https://www.googleapis.com/auth/userinfo.email";
  oauth_.set_granted_scope(wider);
  testing::LogCapture logs;
  const GoogleCredentials credentials = sign_in();
  save_credentials(web_token(), credentials);

  const json written = json::parse(testing::read_file(web_token()));
  EXPECT_EQ(written.at("scopes"), json(GMAIL_SCOPES));
  EXPECT_EQ(written.at("granted_scopes"),
            (json{GMAIL_SCOPES[1], "openid", GMAIL_SCOPES[0], "https://www.googleapis.com/auth/userinfo.email"}));
  EXPECT_FALSE(written.at("refresh_token").get<std::string>().empty());
  EXPECT_TRUE(logs.contains("Google granted a wider scope than requested (extra: ['https://www.googleapis.com/auth/"
                            "userinfo.email', 'openid']) -- accepting"));
}

TEST_F(GoogleOAuthTest, GrantMissingARequestedScopeFailsAndWritesNothing) {
  oauth_.set_granted_scope(GMAIL_SCOPES[0] + " openid");
  try {
    // sign_in() is evaluated as the argument, so its exception arrives before save_credentials is
    // entered and no file can appear.
    save_credentials(web_token(), sign_in());
    FAIL() << "a narrower grant was accepted";
  } catch (const GoogleOAuthError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Google OAuth exchange failed: the granted scopes are missing ['" + GMAIL_SCOPES[1] + "']");
  }
  EXPECT_FALSE(std::filesystem::exists(web_token()));
}

TEST_F(GoogleOAuthTest, RefusedExchangesAreGoogleOAuthErrors) {
  const std::string verifier = generate_pkce_pair().verifier;
  // A code that was really issued, so that the last two cases fail over the verifier or the
  // redirect address and not over an unknown code.
  const std::string code = consent(authorize_url(web_config(), GMAIL_SCOPES, REDIRECT, "s", verifier));
  struct Case {
    const char* name;
    std::string redirect;
    std::string code;
    std::string verifier;
  };
  const std::vector<Case> cases = {
      {"unknown code", REDIRECT, "4/not-issued", verifier},
      {"wrong verifier", REDIRECT, code, generate_pkce_pair().verifier},
      {"another redirect URI", REDIRECT + "x", code, verifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      exchange_code(web_config(), GMAIL_SCOPES, c.redirect, c.code, c.verifier);
      ADD_FAILURE() << "no error";
    } catch (const GoogleOAuthError& e) {
      // Just the common start is compared, so the test does not depend on the reason the endpoint
      // gives.
      EXPECT_TRUE(std::string(e.what()).starts_with("Google OAuth exchange failed: ")) << e.what();
    }
  }
  // The empty object is what web_client_config gives for an incomplete section; exchanging with it
  // must end in the same error type as a refusal by the endpoint.
  EXPECT_THROW(exchange_code(json::object(), GMAIL_SCOPES, REDIRECT, code, verifier),
               GoogleOAuthError);
}

TEST_F(GoogleOAuthTest, WrittenFileLoadsInTheGmailClientLikeALoopbackOne) {
  save_credentials(web_token(), sign_in());
  struct stat info {};
  // An assertion, because info holds nothing useful if stat fails. The mask below drops the file
  // type bits and leaves the permissions: read and write for the owner, nothing for others.
  ASSERT_EQ(::stat(web_token().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const json written = json::parse(testing::read_file(web_token()));
  const json seeded = json::parse(testing::read_file(token_path_));
  // Compared in one direction and by key alone: the written file may hold more than the seeded
  // one, and the values differ between sign-ins.
  for (const auto& [key, value] : seeded.items()) EXPECT_TRUE(written.contains(key)) << key;
  // This grant was not widened, so the key that the wider grant adds stays out of the file.
  EXPECT_FALSE(written.contains("granted_scopes"));

  GmailClient client(client_config(), web_token());
  EXPECT_EQ(client.check_connection(), "me@example.com");
  // A token inside the expiry margin: the client refreshes it with what the
  // file holds.
  oauth_.set_token_lifetime(std::chrono::seconds(30));
  // The shorter lifetime needs a new sign-in to reach the file, and a new client to load that
  // file.
  save_credentials(web_token(), sign_in());
  GmailClient refreshing(client_config(), web_token());
  EXPECT_EQ(refreshing.check_connection(), "me@example.com");
  EXPECT_GE(oauth_.refreshes(), 1);
}

}  // namespace
}  // namespace corvane::connectors
