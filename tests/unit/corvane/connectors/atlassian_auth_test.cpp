// Atlassian sign-in against the Atlassian fake: the authorize URL, the code
// exchange, the site choice, the token record and its file, and the whole
// browser sign-in through the loopback runner.
#include "corvane/connectors/atlassian/atlassian_auth.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane/net/http_client.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "corvane/connectors/browser_threads.hpp"
#include "test_support.hpp"

namespace corvane::connectors::atlassian {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::mode_of;
using corvane::testing::read_file;
using corvane::testing::TempDir;

// Port 0 in the zeroed address lets the kernel pick an unused loopback port, and getsockname reads
// the choice back into the same struct. The socket is closed again before returning so that the
// sign-in's own listener can bind the number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The kernel fills in the port in network byte order, so it is turned round before it is used as
  // an option.
  return ntohs(address.sin_port);
}

// Follows the authorize URL and its redirect to the loopback listener, as
// the person's browser would after consenting.
void follow(const std::string& url) {
  HttpRequest request;
  request.url = url;
  // The authorize endpoint answers with a redirect to the loopback callback. Without following it
  // the code would never reach the waiting listener.
  request.follow_redirects = true;
  // The callback page is held until the code exchange has run, so this wait has to cover the
  // exchange as well as the redirect. It equals the timeout that interactive() sets for the
  // sign-in.
  request.timeout = 60s;
  HttpClient().send(request);
}

json site(const std::string& id, const std::string& url) { return {{"id", id}, {"url", url}, {"name", id}}; }

class AtlassianAuthTest : public ::testing::Test {
 protected:
  // The fake's section goes through the same parser as a real configuration, so its loopback roots
  // must pass the rule that AcceptsHttpsOrLoopbackOnly checks.
  AtlassianEndpoints endpoints() const { return atlassian_endpoints(fake_.atlassian_section()); }

  InteractiveOptions interactive() {
    InteractiveOptions options;
    // Asked for anew on each call, so several sign-ins in one test do not depend on the port of
    // the one before.
    options.port = free_port();
    options.endpoints = endpoints();
    options.timeout = 60s;
    // The person's browser, which follows the authorize URL on its own.
    options.open_browser = browser_.opener(follow);
    return options;
  }

  // Runs the whole browser flow and saves to token_file_. The default empty picker is enough only
  // while the fake lists a single site; with two sites the sign-in would end in the error that
  // SiteChoice expects.
  AtlassianTokenRecord sign_in(const SitePicker& pick = {}) {
    return authorize_interactive(fake_.client_id(), fake_.client_secret(), token_file_, {}, pick, interactive());
  }

  fakes::RestFake rest_;
  // Built from rest_, which therefore has to be declared first.
  fakes::AtlassianFake fake_{rest_};
  TempDir dir_;
  // Nothing in this fixture creates the credentials folder, so code that saves the token has to
  // make it.
  std::filesystem::path token_file_ = dir_ / "credentials/atlassian_token.json";
  // Declared last so that it is destroyed first: its destructor joins the visiting threads while
  // the fake they talk to still exists.
  testing::BrowserThreads browser_;
};

TEST(AtlassianAuthorizeUrlTest, CarriesTheNineParametersInOrder) {
  const std::string url = build_authorize_url("cid", "http://127.0.0.1:53684/callback", "st+ate", "chal");
  const std::string prefix = "https://auth.atlassian.com/authorize?";
  // An assertion rather than an expectation, because the parsing below cuts off exactly this
  // prefix and would read nonsense from any other URL.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const auto pairs = fakes::parse_form(url.substr(prefix.size()));
  // A vector of pairs, not a map, so that the comparison covers the order of the parameters and
  // would notice a repeated one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"audience", "api.atlassian.com"},
      {"client_id", "cid"},
      {"scope",
       "read:jira-work write:jira-work read:jira-user read:space:confluence read:page:confluence "
       "write:page:confluence read:content:confluence read:content-details:confluence write:content:confluence "
       "read:attachment:confluence offline_access"},
      {"redirect_uri", "http://127.0.0.1:53684/callback"},
      {"state", "st+ate"},
      {"response_type", "code"},
      {"prompt", "consent"},
      {"code_challenge", "chal"},
      {"code_challenge_method", "S256"},
  };
  EXPECT_EQ(pairs, expected);
  // Blanks are written as "+", a "+" of a value stays escaped.
  EXPECT_NE(url.find("scope=read%3Ajira-work+write%3Ajira-work+"), std::string::npos) << url;
  EXPECT_NE(url.find("state=st%2Bate&"), std::string::npos) << url;
  // Scopes passed in replace the default list. Index 2 is the place of "scope" in the order
  // checked above, and the two entries come back joined by one blank.
  EXPECT_EQ(fakes::parse_form(build_authorize_url("c", "r", "s", "x", {"a", "b"}).substr(prefix.size()))[2].second,
            "a b");
}

TEST(AtlassianEndpointsTest, AcceptsHttpsOrLoopbackOnly) {
  struct Case {
    const char* name;
    json section;
    std::string auth;  // empty: ConfigurationError
    std::string api;
  };
  // The first root of the loopback case ends in a slash and is expected back without it, so
  // callers can append paths directly. A root with a real path, such as "/ex", is refused instead
  // of being cut.
  const std::vector<Case> cases = {
      {"defaults", json::object(), "https://auth.atlassian.com", "https://api.atlassian.com"},
      {"loopback fake", {{"auth_root", "http://127.0.0.1:9/"}, {"api_root", "http://localhost:9"}},
       "http://127.0.0.1:9", "http://localhost:9"},
      {"remote http", {{"auth_root", "http://auth.example.com"}}, "", ""},
      {"with a path", {{"api_root", "https://api.example.com/ex"}}, "", ""},
      {"not text", {{"api_root", 7}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty auth marks a refused section. The loop moves on at once, as there are no endpoints
    // to compare.
    if (c.auth.empty()) {
      EXPECT_THROW(atlassian_endpoints(c.section), ConfigurationError);
      continue;
    }
    const auto endpoints = atlassian_endpoints(c.section);
    EXPECT_EQ(endpoints.auth_root, c.auth);
    EXPECT_EQ(endpoints.api_root, c.api);
  }
}

TEST_F(AtlassianAuthTest, SignInSavesTheRecordInOrderOwnerOnly) {
  // Set before signing in, because the record's email comes from the account lookup made during
  // the sign-in.
  fake_.set_account("pat@example.com", "Pat");
  const AtlassianTokenRecord record = sign_in();
  EXPECT_EQ(record.cloud_id, "cloud-1");
  EXPECT_EQ(record.site_url, "https://example.atlassian.net");
  EXPECT_EQ(record.account_email, "pat@example.com");
  EXPECT_FALSE(record.access_token.empty());
  EXPECT_FALSE(record.refresh_token.empty());
  EXPECT_EQ(mode_of(token_file_), 0600u);
  const std::string text = read_file(token_file_);
  // Compared as text, since parsing would hide the order of the keys and the blanks after the
  // separators, both of which are pinned here.
  EXPECT_EQ(text, "{\"access_token\": \"" + record.access_token + "\", \"refresh_token\": \"" +
                      record.refresh_token +
                      "\", \"cloud_id\": \"cloud-1\", \"site_url\": \"https://example.atlassian.net\", "
                      "\"account_email\": \"pat@example.com\"}");
  EXPECT_EQ(load_token_file(token_file_), json::parse(text));

  // The exchange carried the verifier of the challenge the URL named (the
  // fake refuses a mismatch) as a JSON body.
  const auto exchanges = rest_.requests_to("POST", "/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].json()["grant_type"], "authorization_code");
  // Only the start is compared, as free_port() gives a different port on each run.
  EXPECT_EQ(exchanges[0].json()["redirect_uri"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(AtlassianAuthTest, SiteChoice) {
  struct Case {
    const char* name;
    json sites;
    bool with_picker;
    int picker_calls;
    // Selects the branch below: a site means the save must succeed, an empty text means it must
    // throw the message in error.
    std::string expected_site;  // empty: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one site skips the picker", json::array({site("c1", "https://one.atlassian.net")}), true, 0,
       "https://one.atlassian.net", ""},
      {"the same URL twice goes to the picker",
       json::array({site("c1", "https://one.atlassian.net"), site("c1", "https://one.atlassian.net")}), true, 1,
       "https://one.atlassian.net", ""},
      {"two sites without a picker",
       json::array({site("c1", "https://one.atlassian.net"), json{{"id", "c2"}}}), false, 0, "",
       "Multiple Atlassian sites are accessible (https://one.atlassian.net, ?); pass pick_resource to choose one."},
      {"no site", json::array(), true, 0, "", "No accessible Atlassian sites were returned for this account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file saved by an earlier case would break the check that a failing case leaves none, and
    // would let a succeeding case pass without writing.
    std::filesystem::remove(token_file_);
    fake_.set_sites(c.sites);
    // Tokens are taken straight from the fake, so the test starts at the step after the code
    // exchange and needs no browser.
    const auto [access, refresh] = fake_.issue_tokens();
    int calls = 0;
    const SitePicker pick = [&](const json& sites) {
      ++calls;
      // The picker must get the list as the service sent it, duplicates included. Two equal
      // entries still count as two sites, which is why that case expects one call.
      EXPECT_EQ(sites, c.sites);
      return sites.back();
    };
    if (c.expected_site.empty()) {
      try {
        // An empty SitePicker stands for a caller that cannot ask. The second site of that case
        // has no URL, so the message shows "?" in its place.
        resolve_resource_and_save(token_file_, access, refresh, c.with_picker ? pick : SitePicker{},
                                  endpoints().api_root);
        ADD_FAILURE() << "no error";
      } catch (const AtlassianOAuthError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_FALSE(std::filesystem::exists(token_file_));
    } else {
      const auto record = resolve_resource_and_save(token_file_, access, refresh, c.with_picker ? pick : SitePicker{},
                                                    endpoints().api_root);
      EXPECT_EQ(record.site_url, c.expected_site);
      EXPECT_TRUE(std::filesystem::exists(token_file_));
    }
    // Checked after both branches: with no site at all the picker is available but must not be
    // called.
    EXPECT_EQ(calls, c.picker_calls);
  }
}

TEST_F(AtlassianAuthTest, FailedAccountLookupSavesAnEmptyEmail) {
  // Only the account lookup is refused. The sign-in must still complete and save, because the
  // tokens and the site are already known by then.
  rest_.fail_next("GET", "/ex/jira/cloud-1/rest/api/3/myself", 403, R"({"message":"Forbidden"})");
  const AtlassianTokenRecord record = sign_in();
  EXPECT_EQ(record.account_email, "");
  EXPECT_EQ(load_token_file(token_file_)["account_email"], "");
}

TEST_F(AtlassianAuthTest, SignInFailuresSaveNothingAndShowNoSecret) {
  struct Case {
    const char* name;
    // A function, so that a failure is armed only when its case runs. Arming them all while the
    // table is built would let one case meet another's failure.
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"answer without access_token",
       [&] { fake_.set_exchange_answer(json{{"refresh_token", "secret-refresh"}, {"token_type", "Bearer"}}); },
       "Atlassian OAuth did not return an access token"},
      {"token endpoint refuses",
       [&] { rest_.fail_next("POST", "/oauth/token", 401, R"({"error":"access_denied"})"); },
       "Atlassian OAuth exchange failed: HTTP 401: access_denied"},
      {"site listing refuses",
       [&] { rest_.fail_next("GET", "/oauth/token/accessible-resources", 500, "oops"); },
       "Could not list accessible Atlassian sites: HTTP 500"},
      {"consent refused", [&] { fake_.set_consent(false); }, "Atlassian sign-in failed: access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, alive across the sign-in, so the checks on secrets below see
    // what this case logged.
    LogCapture logs;
    // The exchange answer and the consent stay set on the fake, so both go back to normal before
    // the case arranges its own failure.
    fake_.set_exchange_answer(std::nullopt);
    fake_.set_consent(true);
    c.arrange();
    try {
      sign_in();
      ADD_FAILURE() << "no error";
    } catch (const AtlassianOAuthError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    // The cases fail at different stages: at consent, at the exchange, and at the site listing
    // after tokens were already received. None of them may leave a file, so no case has to clean
    // up for the next.
    EXPECT_FALSE(std::filesystem::exists(token_file_));
    EXPECT_FALSE(logs.contains("secret-refresh"));
    EXPECT_FALSE(logs.contains(fake_.client_secret()));
  }
}

TEST_F(AtlassianAuthTest, MissingTokenFileSaysHowToSignIn) {
  try {
    load_token_file(token_file_);
    ADD_FAILURE() << "no error";
  } catch (const AtlassianOAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "No Atlassian token found at '" + token_file_.string() +
                                         "'. Use Authenticate\u2026 in Corvane Settings to sign in.");
  }
}

TEST_F(AtlassianAuthTest, RefreshGrantRotatesAndRefusesReuse) {
  const auto [access, refresh_token] = fake_.issue_tokens();
  const std::string root = endpoints().auth_root;
  const json answer = refresh(fake_.client_id(), fake_.client_secret(), refresh_token, root);
  EXPECT_NE(answer.value("refresh_token", ""), refresh_token);
  try {
    // The same arguments that just worked: the first call spent this refresh token, so the fake
    // now refuses it. A caller therefore has to keep the token from the answer and drop the one it
    // sent.
    refresh(fake_.client_id(), fake_.client_secret(), refresh_token, root);
    ADD_FAILURE() << "no error";
  } catch (const AtlassianOAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "Atlassian token refresh failed: HTTP 403: Unknown or invalid refresh token.");
  }
}

}  // namespace
}  // namespace corvane::connectors::atlassian
