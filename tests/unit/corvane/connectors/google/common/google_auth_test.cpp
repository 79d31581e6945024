// The shared Google client base against the fake OAuth endpoints: the
// loopback sign-in with its refusals and time-out, loading the token file
// with refresh (once, under races), each client's texts, and the per-thread
// API handles.
#include "corvane/connectors/google/common/google_auth.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "corvane/connectors/browser_threads.hpp"
#include "corvane/connectors/google/common/google_auth_flow.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"
#include "writes_refused.hpp"

namespace corvane::connectors {
namespace {

using fakes::GoogleOAuthFake;
using fakes::RestFake;
using fakes::RestReply;
using fakes::RestRequest;
using nlohmann::json;
using testing::LogCapture;
using testing::TempDir;

// Runs whole sign-ins inside one process. The client hands its authorization URL to a replaceable
// opener, a thread playing the browser visits the fake consent endpoint and follows the redirect
// to the client's loopback listener, and the client exchanges the code and writes the token file.
// Results are read from that file, the page, the logs, the error texts and the fake's counters,
// after joining the browser thread where its page matters. The later cases start from a prepared
// token file and cover loading, refreshing, failed writes and per-thread handles.
class TestClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};
using TestClient = GoogleClient<TestClientError>;

// What the person's browser did with the authorization URL. The visit
// runs on a thread of its own; wait() before reading what it saw.
struct BrowserVisit {
  int calls = 0;
  // Set before the visit starts, whereas callback_url and page are filled in by the visiting
  // thread and need the wait.
  std::string authorize_url;
  std::string callback_url;
  std::string page;
  testing::BrowserThreads threads;  // last, so it joins before the rest goes
  void wait() { threads.join(); }
};

// Follows `url` as a browser would: to the fake's consent endpoint, then
// (after `tamper`) to the redirect it answers with.
void follow(BrowserVisit& visit, const std::string& url, const std::function<std::string(std::string)>& tamper) {
  HttpRequest consent;
  consent.url = url;
  // The redirect must come back as it is and not be followed, because its location is what tamper
  // gets to change before the second request.
  const HttpResponse redirect = HttpClient().send(consent);
  // Without a redirect there is no callback to make, so callback_url and page stay empty.
  if (redirect.status != 302) return;
  visit.callback_url = tamper(redirect.headers.at("location"));
  HttpRequest callback;
  callback.url = visit.callback_url;
  // The sign-in page is not sent until the code exchange is over, so this request gets ample time.
  callback.timeout = std::chrono::seconds(60);
  visit.page = HttpClient().send(callback).body;
}

BrowserOpener following_browser(BrowserVisit& visit,
                                std::function<std::string(std::string)> tamper = [](std::string url) { return url; }) {
  // The opener keeps a reference to visit, so visit must outlive both the opener and the thread it
  // starts; tamper is copied.
  return [&visit, tamper](const std::string& url) {
    ++visit.calls;
    visit.authorize_url = url;
    return visit.threads.opener([&visit, tamper](const std::string& u) { follow(visit, u, tamper); })(url);
  };
}

// Changes or removes one parameter, which must be present. With key "state", the query
// "state=a&code=b" becomes "state=forged&code=b" for the value "forged" and "code=b" for an empty
// value.
std::string replace_param(const std::string& url, const std::string& key, const std::string& value) {
  const auto at = url.find(key + "=");
  const auto end = url.find('&', at);
  // A removed parameter takes the "&" behind it along, hence end + 1; a replaced one keeps it.
  // When the parameter is the last one, nothing follows it.
  return url.substr(0, at) + (value.empty() ? "" : key + "=" + value) +
         (end == std::string::npos ? "" : url.substr(value.empty() ? end + 1 : end));
}

class GoogleAuthTest : public ::testing::Test {
 protected:
  // The opener a test installs refers to a local BrowserVisit, which no longer exists at this
  // point, so it must not stay installed for the next test.
  ~GoogleAuthTest() override { set_browser_opener(nullptr); }

  json client_config() const { return {{"installed", oauth_.google_section()}}; }
  // The file sits one level below the temporary directory, so the sign-in has to provide the
  // parent and its access mode can be checked too.
  std::filesystem::path token_path() const { return dir_.path() / "credentials" / "token.json"; }

  // A token file as a sign-in would have left it.
  void write_token(const std::filesystem::path& path, const std::string& token, const std::string& refresh_token,
                   std::chrono::system_clock::time_point expiry) {
    // Endpoint, client id and secret are those of the fake, so whether a refresh succeeds depends
    // on the refresh token alone. An expiry in the past makes the next load try one, and an empty
    // refresh token makes that impossible.
    GoogleCredentials credentials;
    credentials.token = token;
    credentials.refresh_token = refresh_token;
    credentials.token_uri = oauth_.token_uri();
    credentials.client_id = oauth_.client_id();
    credentials.client_secret = oauth_.client_secret();
    credentials.scopes = GMAIL_SCOPES;
    credentials.expiry = expiry;
    testing::write_file(path, credentials.to_file_text());
  }

  testing::ScopedNoProxy no_proxy_;
  TempDir dir_;
  RestFake rest_;
  // Built on top of rest_, so it has to be declared after it.
  GoogleOAuthFake oauth_{rest_};
};

TEST_F(GoogleAuthTest, WithoutRegistrationRefusesAndOpensNoBrowser) {
  BrowserVisit visit;
  set_browser_opener(following_browser(visit));
  // No configuration, an empty one and an empty "installed" section must all be treated as a
  // missing registration.
  for (const json& config : {json(), json::object(), json{{"installed", json::object()}}}) {
    SCOPED_TRACE(config.dump());
    TestClient client(GMAIL_PROFILE, config, token_path());
    try {
      client.authorize_interactive();
      ADD_FAILURE() << "no error";
    } catch (const TestClientError& e) {
      EXPECT_STREQ(e.what(), NO_GOOGLE_CONFIG_TEXT);
      EXPECT_EQ(std::string(e.what()).find("Settings"), std::string::npos) << "no page to send anyone to";
    }
  }
  // The refusal comes before the opener is called, so nobody is sent to a consent page that could
  // not work.
  EXPECT_EQ(visit.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(token_path()));
}

TEST_F(GoogleAuthTest, LoopbackSignInWritesOwnerOnlyTokenFile) {
  BrowserVisit visit;
  set_browser_opener(following_browser(visit));
  LogCapture logs;
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  // Taken before the sign-in to give a lower bound for the expiry checked further down.
  const auto before = std::chrono::system_clock::now();
  client.authorize_interactive();

  // The consent request as Google expects it.
  const auto consents = rest_.requests_to("GET", GoogleOAuthFake::AUTH_PATH);
  ASSERT_EQ(consents.size(), 1u);
  const auto& query = consents[0].query;
  EXPECT_EQ(query.at("client_id"), oauth_.client_id());
  EXPECT_TRUE(query.at("redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(query.at("redirect_uri").ends_with("/"));
  // Several scopes travel as one parameter, separated by a blank.
  EXPECT_EQ(query.at("scope"), GMAIL_SCOPES[0] + " " + GMAIL_SCOPES[1]);
  // Google issues a refresh token for offline access, and asking for consent again makes it do so
  // for an account that has already agreed. Without one the client could not renew its token after
  // an hour.
  EXPECT_EQ(query.at("access_type"), "offline");
  EXPECT_EQ(query.at("prompt"), "consent");
  EXPECT_EQ(query.at("state").size(), 32u);
  // The client may return before the browser thread has stored the page, so the join has to come
  // first.
  visit.wait();
  EXPECT_NE(visit.page.find("You're connected."), std::string::npos);
  EXPECT_EQ(oauth_.code_exchanges(), 1);

  // Owner-only file in an owner-only directory, in the authorized-user form.
  EXPECT_EQ(testing::mode_of(token_path()), 0600u);
  EXPECT_EQ(testing::mode_of(token_path().parent_path()), 0700u);
  const json file = json::parse(testing::read_file(token_path()));
  // Asks the fake whether it issued this token, which shows that the answer of the exchange was
  // stored.
  EXPECT_TRUE(oauth_.is_valid_access_token(file.at("token")));
  EXPECT_TRUE(file.at("refresh_token").get<std::string>().starts_with("1//fake-"));
  EXPECT_EQ(file.at("token_uri"), oauth_.token_uri());
  EXPECT_EQ(file.at("client_id"), oauth_.client_id());
  EXPECT_EQ(file.at("client_secret"), oauth_.client_secret());
  EXPECT_EQ(file.at("scopes"), json(GMAIL_SCOPES));
  const auto expiry = parse_rfc3339(file.at("expiry").get<std::string>());
  ASSERT_TRUE(expiry.has_value());
  // The file stores whole seconds, so the lower bound is cut down as well. A sign-in begun at
  // 12:00:00.7 may store 13:00:00, which lies before the uncut bound of 13:00:00.7.
  EXPECT_GE(*expiry, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(3600));
  EXPECT_LE(*expiry, std::chrono::system_clock::now() + std::chrono::seconds(3600));

  EXPECT_TRUE(logs.contains("Starting interactive OAuth flow"));
  EXPECT_TRUE(logs.contains("OAuth token saved to '" + token_path().string() + "'"));
  // Logs name the path of the file but must not contain the token.
  EXPECT_FALSE(logs.contains(file.at("token").get<std::string>()));

  // The same client reads it back as usable, without a refresh.
  EXPECT_EQ(client.load_credentials().token, file.at("token"));
  EXPECT_EQ(oauth_.refreshes(), 0);
}

TEST_F(GoogleAuthTest, RefusedCallbacksWriteNothing) {
  struct Case {
    std::string name;
    bool consent;
    std::function<std::string(std::string)> tamper;
    std::string expected;
  };
  // A missing state is answered like a wrong one, since neither ties the callback to this sign-in.
  // In the denied case the URL is left alone, because the error comes from the fake itself.
  const std::vector<Case> cases = {
      {"state mismatch", true, [](std::string url) { return replace_param(url, "state", "forged"); },
       "Google sign-in was refused: the browser's answer does not belong to this sign-in (state mismatch). "
       "Please try again."},
      {"state missing", true, [](std::string url) { return replace_param(url, "state", ""); },
       "Google sign-in was refused: the browser's answer does not belong to this sign-in (state mismatch). "
       "Please try again."},
      {"access denied", false, [](std::string url) { return url; },
       "Google sign-in was not completed: access_denied."},
      {"no code", true, [](std::string url) { return replace_param(url, "code", ""); },
       "Google sign-in failed: the browser's answer carried no authorization code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all the cases, so its consent is set anew for each one; otherwise the
    // denial would carry over to the case after it.
    oauth_.set_consent(c.consent);
    BrowserVisit visit;
    set_browser_opener(following_browser(visit, c.tamper));
    TestClient client(GMAIL_PROFILE, client_config(), token_path());
    try {
      client.authorize_interactive();
      ADD_FAILURE() << "no error";
    } catch (const TestClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    visit.wait();
    EXPECT_NE(visit.page.find("Something went wrong."), std::string::npos);
    // The first 30 characters are enough to tie the page to the thrown error, and they end before
    // the apostrophe in "browser's", which a page might write in another form.
    EXPECT_NE(visit.page.find(c.expected.substr(0, 30)), std::string::npos) << visit.page;
    EXPECT_FALSE(std::filesystem::exists(token_path()));
  }
  // Each of these callbacks has to be turned away before its code is used, so the token endpoint
  // sees no request at all.
  EXPECT_EQ(oauth_.code_exchanges(), 0);
  EXPECT_TRUE(rest_.requests_to("POST", GoogleOAuthFake::TOKEN_PATH).empty());
}

TEST_F(GoogleAuthTest, OtherPathsDoNotEndTheWait) {
  BrowserVisit visit;
  // Wraps the usual browser: the extra request runs first, inside the opener, and the normal visit
  // follows through inner.
  set_browser_opener([&visit, inner = following_browser(visit)](const std::string& url) {
    // A favicon request first; the sign-in must still complete.
    const auto at = url.find("redirect_uri=") + 13;
    // 13 is the length of "redirect_uri=". The value is escaped inside the authorization URL and
    // has to be decoded before use; it ends with a slash, so a file name can be appended directly.
    const std::string redirect = fakes::url_decode(url.substr(at, url.find('&', at) - at));
    HttpRequest icon;
    icon.url = redirect + "favicon.ico";
    // The request is sent while the opener is still running, so the listener must already be
    // answering when the opener is called. A 404 keeps the sign-in waiting, where treating this as
    // the callback would end it without a code.
    EXPECT_EQ(HttpClient().send(icon).status, 404);
    return inner(url);
  });
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  client.authorize_interactive();
  EXPECT_TRUE(std::filesystem::exists(token_path()));
}

TEST_F(GoogleAuthTest, BrowserSilenceTimesOutAndFreesThePort) {
  std::string authorize_url;
  set_browser_opener([&authorize_url](const std::string& url) {
    authorize_url = url;
    return true;  // a browser that never comes back
  });
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  // Short enough for a test run, and it shows a fraction in the text: 300 milliseconds are
  // reported as 0.3 seconds.
  client.set_sign_in_timeout(std::chrono::milliseconds(300));
  try {
    client.authorize_interactive();
    ADD_FAILURE() << "no error";
  } catch (const TestClientError& e) {
    EXPECT_STREQ(e.what(), "Google sign-in timed out: no answer from the browser within 0.3 seconds.");
  }
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  const auto at = authorize_url.find("redirect_uri=") + 13;
  HttpRequest late;
  // A callback that comes after the time-out, sent to the very port the sign-in had used.
  late.url = fakes::url_decode(authorize_url.substr(at, authorize_url.find('&', at) - at)) + "?code=x&state=y";
  late.timeout = std::chrono::milliseconds(2000);
  // Any HTTP answer, even an error page, would return normally here. The exception shows that the
  // listener is gone and the port is free.
  EXPECT_THROW(HttpClient().send(late), HttpClientError);
}

TEST_F(GoogleAuthTest, NoBrowserAndRefusedExchange) {
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  set_browser_opener(nullptr);
  // The inner block checks the text and throws again, so the outer macro can check the type of the
  // same exception.
  EXPECT_THROW(
      {
        try {
          client.authorize_interactive();
        } catch (const TestClientError& e) {
          EXPECT_STREQ(e.what(), "Could not open a browser for Google sign-in.");
          throw;
        }
      },
      TestClientError);

  // The client that has just failed is used again, so a failed attempt must not prevent a second
  // one.
  BrowserVisit visit;
  set_browser_opener(following_browser(visit));
  // Consent and callback go through as usual; only the exchange that follows gets the queued 400
  // answer.
  rest_.fail_next("POST", GoogleOAuthFake::TOKEN_PATH, 400,
                  R"({"error":"invalid_grant","error_description":"Bad Request"})");
  try {
    client.authorize_interactive();
    ADD_FAILURE() << "no error";
  } catch (const TestClientError& e) {
    EXPECT_STREQ(e.what(), "Google sign-in failed: the code exchange was refused: HTTP 400: invalid_grant: Bad Request.");
  }
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  // The browser's page waited for the exchange and names its refusal.
  visit.wait();
  // The page repeats the error the client throws, so the person in front of the browser learns the
  // outcome there as well.
  EXPECT_NE(visit.page.find("<h1>Something went wrong.</h1><p>Google sign-in failed: the code exchange was refused: "
                            "HTTP 400: invalid_grant: Bad Request.</p>"),
            std::string::npos)
      << visit.page;
  EXPECT_EQ(visit.page.find("You're connected."), std::string::npos);
}

// A token endpoint out of reach is said to be so, not to have refused the
// code; the reason is quoted once, with one full stop after it.
TEST_F(GoogleAuthTest, UnreachableTokenEndpointIsSaidToBeOutOfReach) {
  struct Case {
    std::string name;
    std::string token_uri;
    std::string reason;  // what the transport said, within the parentheses
  };
  // Two ways of getting no answer: a refused connection and a name under .invalid, a domain
  // reserved so that it never resolves. The second reason stops at the host because what follows
  // is not pinned down.
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:1/token", "The POST request to http://127.0.0.1:1 failed: "},
      {"the name does not resolve", "https://corvane-sign-in.invalid/token",
       "The POST request to https://corvane-sign-in.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = client_config();
    // Only the token endpoint is redirected. Consent still reaches the fake, so the browser's part
    // succeeds and the failure can come only from the exchange.
    config["installed"]["token_uri"] = c.token_uri;
    BrowserVisit visit;
    set_browser_opener(following_browser(visit));
    TestClient client(GMAIL_PROFILE, config, token_path());
    try {
      client.authorize_interactive();
      ADD_FAILURE() << "no error";
    } catch (const TestClientError& e) {
      const std::string text = e.what();
      // rfind with position 0 looks only at the start, which makes this a prefix test that leaves
      // the transport's own words open.
      EXPECT_EQ(text.rfind("Google sign-in failed: Google could not be reached (" + c.reason, 0), 0u) << text;
      EXPECT_TRUE(text.ends_with(").")) << text;
      EXPECT_EQ(text.find("refused"), std::string::npos) << text;
      // A full stop at the end of the transport's message would show up as two in a row if it were
      // quoted without trimming.
      EXPECT_EQ(text.find(".."), std::string::npos) << text;
    }
    visit.wait();
    EXPECT_FALSE(std::filesystem::exists(token_path()));
  }
}

// No browser here: the address goes to whoever started the sign-in, which
// still completes when a browser elsewhere opens it within the wait.
TEST_F(GoogleAuthTest, NoBrowserTellsTheAddressAndWaitsForIt) {
  // Returning false reports that no browser could be opened, which leads to the address being told
  // instead of an immediate error.
  set_browser_opener([](const std::string&) { return false; });
  BrowserVisit elsewhere;
  std::vector<SignInAddress> told;
  // The callback is in force for the life of this object. It refers to told and elsewhere, so both
  // are declared before it and outlive it.
  SignInAddressScope scope([&](const SignInAddress& address) {
    told.push_back(address);
    const auto visit = [&elsewhere](const std::string& url) { follow(elsewhere, url, [](std::string u) { return u; }); };
    // The visit is handed to a thread of its own, so the callback can return and let the sign-in
    // go on.
    elsewhere.threads.opener(visit)(address.url);
  });
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  client.set_sign_in_timeout(std::chrono::seconds(90));
  client.authorize_interactive();
  elsewhere.wait();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].url.starts_with(oauth_.auth_uri() + "?"));
  // The port that was told must be the one in the redirect. The "/&" after it pins the whole
  // number, so that 4100 would not be found inside 41000.
  EXPECT_NE(fakes::url_decode(told[0].url).find("redirect_uri=http://127.0.0.1:" + std::to_string(told[0].port) + "/&"),
            std::string::npos)
      << told[0].url;
  // The wait handed over is the configured time-out, so the person can be told how long the
  // address remains useful.
  EXPECT_EQ(told[0].wait, std::chrono::seconds(90));
  EXPECT_TRUE(std::filesystem::exists(token_path()));
  EXPECT_NE(elsewhere.page.find("You're connected."), std::string::npos);
}

// Each client's texts, written out here as the person sees them.
TEST_F(GoogleAuthTest, PerClientTexts) {
  struct Case {
    std::string name;
    const GoogleClientProfile& profile;
    std::string missing;  // "{path}" stands for the token path
    std::string refresh_failed;
    std::string invalid;
    std::string refresh_line;
  };
  // The token path differs from case to case, so the texts hold a placeholder that the loop fills
  // in.
  const std::string use_settings = "No OAuth token found at '{path}'. Use Authenticate\u2026 in Corvane Settings to sign in.";
  const std::string cause = "HTTP 400: invalid_grant: Token has been expired or revoked";
  const std::vector<Case> cases = {
      {"Gmail", GMAIL_PROFILE, use_settings,
       "Failed to refresh OAuth token: " + cause + ". Re-run with '--gmail-oauth' to re-authorize.",
       "Cached OAuth token is invalid and cannot be refreshed. Re-run with '--gmail-oauth' to re-authorize.",
       "Refreshing expired OAuth token"},
      {"Drive", DRIVE_PROFILE, use_settings,
       "Failed to refresh OAuth token: " + cause + ". Re-run with '--drive-oauth' to re-authorize.",
       "Cached OAuth token is invalid and cannot be refreshed. Re-run with '--drive-oauth' to re-authorize.",
       "Refreshing expired OAuth token"},
      {"Calendar", CALENDAR_PROFILE, use_settings,
       "Failed to refresh Calendar OAuth token: " + cause + ". Re-run with '--calendar-oauth' to re-authorize.",
       "Cached Calendar OAuth token is invalid. Re-run with '--calendar-oauth'.",
       "Refreshing expired Calendar OAuth token"},
      {"Contacts", CONTACTS_PROFILE, use_settings,
       "Failed to refresh Contacts OAuth token: " + cause + ". Re-run with '--contacts-oauth' to re-authorize.",
       "Cached Contacts OAuth token is invalid and cannot be refreshed. Re-run with '--contacts-oauth' to "
       "re-authorize.",
       "Refreshing expired Contacts OAuth token"},
      {"Tasks", TASKS_PROFILE, use_settings,
       "Failed to refresh Tasks OAuth token: " + cause + ". Re-run with '--tasks-oauth' to re-authorize.",
       "Cached Tasks OAuth token is invalid. Re-run with '--tasks-oauth'.", "Refreshing expired Tasks OAuth token"},
      {"Apps Script", APPS_SCRIPT_PROFILE,
       "No OAuth token found at '{path}'. Run the application once with '--apps-script-oauth' to authorize.",
       "Failed to refresh OAuth token: " + cause + ". Re-run with '--apps-script-oauth' to re-authorize.",
       "Cached OAuth token is invalid and cannot be refreshed. Re-run with '--apps-script-oauth' to re-authorize.",
       "Refreshing expired Apps Script OAuth token"},
  };
  // Loading has to fail with the client's own error type and exactly this text; a different
  // exception type would not be caught here and would fail the test.
  const auto expect_error = [](TestClient& client, const std::string& expected) {
    try {
      client.load_credentials();
      ADD_FAILURE() << "no error";
    } catch (const TestClientError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  };
  const auto an_hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per client keeps the files apart, so each case really starts without a token
    // file.
    const auto path = dir_.path() / c.name / c.profile.token_file;
    TestClient client(c.profile, client_config(), path);
    std::string missing = c.missing;
    // 6 is the length of "{path}".
    missing.replace(missing.find("{path}"), 6, path.string());
    expect_error(client, missing);

    // Expired and without a refresh token: there is nothing to try, so the text must speak of an
    // invalid token and not of a failed refresh.
    write_token(path, "old-token", "", an_hour_ago);
    expect_error(client, c.invalid);

    // A refresh token the fake does not know: the grant is refused and the
    // file stays exactly as it was.
    write_token(path, "old-token", "1//revoked", an_hour_ago);
    const std::string before = testing::read_file(path);
    // Started only now, so the refresh line can come from no earlier step of this case.
    LogCapture logs;
    expect_error(client, c.refresh_failed);
    EXPECT_TRUE(logs.contains(c.refresh_line));
    // A refused refresh must not touch the file, since a later attempt may succeed with what it
    // holds.
    EXPECT_EQ(testing::read_file(path), before);
  }
}

// The start and saved lines of a sign-in, per client: a line holds exactly
// the text, so Gmail's "OAuth token saved to" is not met by Calendar's.
TEST_F(GoogleAuthTest, EachClientNamesItselfInItsSignInLines) {
  struct Case {
    std::string name;
    const GoogleClientProfile& profile;
    std::string start_line;
    std::string saved_word;  // in front of "OAuth token saved to"
  };
  const std::vector<Case> cases = {
      {"Gmail", GMAIL_PROFILE, "Starting interactive OAuth flow", ""},
      {"Drive", DRIVE_PROFILE, "Starting interactive OAuth flow", ""},
      {"Calendar", CALENDAR_PROFILE, "Starting Calendar interactive OAuth flow", "Calendar "},
      {"Contacts", CONTACTS_PROFILE, "Starting interactive OAuth flow for Contacts", "Contacts "},
      {"Tasks", TASKS_PROFILE, "Starting Tasks interactive OAuth flow", "Tasks "},
      {"Apps Script", APPS_SCRIPT_PROFILE, "Starting Apps Script interactive OAuth flow", "Apps Script "},
  };
  // Compares the message through to the end of the line and requires the "] " that closes the log
  // prefix in front of it. "Calendar OAuth token saved to" also ends with Gmail's text, but has
  // "Calendar " before it instead of "] ", so it does not count.
  const auto logged = [](const LogCapture& logs, const std::string& text) {
    // Each line is copied so that its line end can be stripped before comparing.
    for (std::string line : logs.lines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.ends_with("] " + text)) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new visit and opener for each client. The visit's thread is joined when it goes out of
    // scope, so no explicit wait is needed where the page is not read.
    BrowserVisit visit;
    set_browser_opener(following_browser(visit));
    const auto path = dir_.path() / c.name / c.profile.token_file;
    TestClient client(c.profile, client_config(), path);
    LogCapture logs;
    client.authorize_interactive();
    EXPECT_TRUE(logged(logs, c.start_line));
    EXPECT_TRUE(logged(logs, c.saved_word + "OAuth token saved to '" + path.string() + "'"));
    EXPECT_EQ(testing::mode_of(path), 0600u);
  }
}

TEST_F(GoogleAuthTest, UnreadableTokenFilesAreTheClientsError) {
  // Covers text that does not parse, a wrong top level and wrong types in single fields. All of
  // them have to surface as the client's error, not as an exception of the JSON library.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{token"},
      {"not an object", "[1]"},
      {"expiry not a time", R"({"token":"t","expiry":"yesterday"})"},
      {"scopes of numbers", R"({"token":"t","scopes":[1]})"},
      {"token not a text", R"({"token":5})"},
  };
  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The client stays the same while the file changes, so each load has to read the file again.
    testing::write_file(token_path(), text);
    try {
      client.load_credentials();
      ADD_FAILURE() << "no error";
    } catch (const TestClientError& e) {
      // Only the start is compared; after the colon comes the parser's own reason, which differs
      // from case to case.
      EXPECT_TRUE(std::string(e.what()).starts_with("The OAuth token file at '" + token_path().string() +
                                                    "' cannot be read: "))
          << e.what();
    }
  }
}

TEST_F(GoogleAuthTest, RacingThreadsRefreshOnce) {
  // Granted for the first scope only, while the file written next lists all of GMAIL_SCOPES. That
  // difference shows at the end whether the scopes of the refresh answer were stored.
  oauth_.add_refresh_token("1//seeded", GMAIL_SCOPES[0]);
  write_token(token_path(), "stale", "1//seeded", std::chrono::system_clock::now() - std::chrono::minutes(5));
  // Readable by others on purpose, to show that rewriting the file after the refresh narrows it to
  // the owner.
  std::filesystem::permissions(token_path(), std::filesystem::perms(0644));
  rest_.route("GET", "/gmail/v1/users/me/profile", [this](const RestRequest& request) {
    // The stale token gets a 401, so both answers can arrive only if both threads ended up with
    // the new one.
    if (!oauth_.authorized(request)) return RestReply::google_error(401, "Invalid Credentials");
    return RestReply::json({{"emailAddress", "me@example.com"}});
  });

  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  // Holds each thread until both have arrived, so that both find the expired token at about the
  // same time.
  std::latch start(2);
  std::vector<std::string> answers(2);
  std::vector<GoogleApi*> apis(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes to its own index of vectors that already have their size, so no lock is
      // needed; the results are read after the join.
      apis[i] = &client.thread_api();
      answers[i] = apis[i]->get("/gmail/v1/users/me/profile").at("emailAddress");
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(answers, (std::vector<std::string>{"me@example.com", "me@example.com"}));
  EXPECT_NE(apis[0], apis[1]);  // one handle per thread
  // The thread that comes second has to find the token the first one obtained. A second refresh
  // would be wasted, and the two could overwrite each other's file.
  EXPECT_EQ(oauth_.refreshes(), 1);
  EXPECT_EQ(rest_.requests_to("POST", GoogleOAuthFake::TOKEN_PATH).size(), 1u);
  EXPECT_EQ(testing::mode_of(token_path()), 0600u);
  const json file = json::parse(testing::read_file(token_path()));
  EXPECT_NE(file.at("token"), "stale");
  EXPECT_EQ(file.at("refresh_token"), "1//seeded");  // kept: the refresh answer carries none
  EXPECT_EQ(file.at("client_secret"), oauth_.client_secret());
  // The stored scopes shrink to what the refresh really granted.
  EXPECT_EQ(file.at("scopes"), json::array({GMAIL_SCOPES[0]}));
}

TEST_F(GoogleAuthTest, ARefusedWriteKeepsTheRefreshedTokenInUseAndSavesItLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "refusing root's writes to a directory needs root";
  // Time moves only when the test advances it, and both clients share it, so they agree on when a
  // token has expired.
  auto clock = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  oauth_.add_refresh_token("1//seeded");
  write_token(token_path(), "stale", "1//seeded", clock->now() - std::chrono::minutes(5));
  const std::string signed_in = testing::read_file(token_path());
  // Two clients on one path: what one of them keeps after a failed write must be visible to the
  // other.
  TestClient first(GMAIL_PROFILE, client_config(), token_path());
  TestClient second(GMAIL_PROFILE, client_config(), token_path());
  first.set_clock(clock);
  second.set_clock(clock);
  LogCapture logs;
  std::string refreshed;
  {
    // Writes to the directory are refused until the end of this block, so a new token can be
    // obtained but not stored.
    testing::WritesRefused refused(token_path().parent_path());
    ASSERT_TRUE(refused.active());
    // A failed save is logged, not thrown, since the refreshed token itself is good and the caller
    // can go on.
    ASSERT_NO_THROW(refreshed = first.load_credentials().token);
    EXPECT_NE(refreshed, "stale");
    EXPECT_TRUE(logs.contains("Could not save the refreshed Google token to " + token_path().string()));
    EXPECT_EQ(testing::read_file(token_path()), signed_in) << "the write went through";
    // Every client of the file uses the kept token; nothing refreshes again.
    EXPECT_EQ(second.load_credentials().token, refreshed);
    EXPECT_EQ(oauth_.refreshes(), 1);
  }
  // The next refresh writes the file at last.
  clock->advance(2 * 3600);
  // Two hours exceed the token's life of one hour, so the kept token has expired too. The other
  // client refreshes this time, and its write succeeds.
  const std::string renewed = second.load_credentials().token;
  EXPECT_NE(renewed, refreshed);
  EXPECT_EQ(oauth_.refreshes(), 2);
  EXPECT_EQ(json::parse(testing::read_file(token_path())).at("token"), renewed);
  EXPECT_EQ(testing::mode_of(token_path()), 0600u);

  // A sign-in's file is newer than anything kept in memory.
  {
    testing::WritesRefused refused(token_path().parent_path());
    ASSERT_TRUE(refused.active());
    clock->advance(2 * 3600);
    // Leaves another refreshed token in memory that never reached the file, which sets up the
    // comparison below.
    first.load_credentials();
  }
  const std::string fresh = oauth_.issue_access_token();
  // The expiry is taken from the manual clock, hours ahead of real time by now; one based on the
  // system clock would already look expired to the client.
  write_token(token_path(), fresh, "1//seeded", clock->now() + std::chrono::hours(1));
  // The kept token has not expired either, so age alone does not decide: the changed file has to
  // win, or a new sign-in would be ignored.
  EXPECT_EQ(first.load_credentials().token, fresh);
}

TEST_F(GoogleAuthTest, ThreadHandleIsReusedAndRenewsItsToken) {
  auto clock = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  oauth_.add_refresh_token("1//seeded");
  const std::string first = oauth_.issue_access_token();
  write_token(token_path(), first, "1//seeded", clock->now() + std::chrono::hours(1));
  // Echoes the header without checking it, so the test sees exactly which token each request
  // carried.
  rest_.route("GET", "/gmail/v1/users/me/profile", [](const RestRequest& request) {
    return RestReply::json({{"auth", request.header("authorization")}});
  });

  TestClient client(GMAIL_PROFILE, client_config(), token_path());
  client.set_clock(clock);
  // Lets debug lines through, so that the message about the new handle can be captured; the level
  // is put back after the join.
  ASSERT_TRUE(set_log_level("DEBUG"));
  LogCapture logs;
  std::thread worker([&] {
    // Linux limits thread names to 15 characters, which this one respects. The name comes back in
    // the log line checked at the end.
    pthread_setname_np(pthread_self(), "cv-worker-7");
    GoogleApi& api = client.thread_api();
    // A second call on the same thread must return the same object and not build another handle.
    EXPECT_EQ(&api, &client.thread_api());
    EXPECT_EQ(api.root(), rest_.base_url());
    EXPECT_EQ(api.get("/gmail/v1/users/me/profile").at("auth"), "Bearer " + first);
    EXPECT_EQ(oauth_.refreshes(), 0);

    // Past the hour the handle renews its token through the client.
    clock->advance(2 * 3600);
    // Sent through the reference obtained before the clock moved, so the handle has to ask for its
    // token on each request and cannot hold on to the first one.
    const std::string renewed = api.get("/gmail/v1/users/me/profile").at("auth");
    EXPECT_NE(renewed, "Bearer " + first);
    EXPECT_EQ(oauth_.refreshes(), 1);
    // The renewal also went to the file, so other clients and later runs start from the same
    // token.
    EXPECT_EQ("Bearer " + json::parse(testing::read_file(token_path())).at("token").get<std::string>(), renewed);
  });
  worker.join();
  // The level outlasts this test, so it is set back for the ones that follow.
  set_log_level("INFO");
  EXPECT_TRUE(logs.contains("Gmail API service initialized for thread cv-worker-7"));
}

TEST_F(GoogleAuthTest, SlotsUseTheirOwnRoots) {
  // Valid for an hour, so the handles can be created without a refresh, which the missing refresh
  // token would not allow.
  write_token(token_path(), oauth_.issue_access_token(), "", std::chrono::system_clock::now() + std::chrono::hours(1));
  // An empty configuration leaves the built-in roots in place. Only the roots are read, so no
  // request leaves for the real services.
  TestClient drive(DRIVE_PROFILE, json::object(), token_path());
  EXPECT_EQ(drive.thread_api(0).root(), "https://www.googleapis.com");
  EXPECT_EQ(drive.thread_api(1).root(), "https://docs.googleapis.com");
  EXPECT_EQ(drive.thread_api(2).root(), "https://sheets.googleapis.com");
  // Drive has slots 0 to 2; an index beyond them throws and does not fall back to another service.
  EXPECT_THROW(drive.thread_api(3), LookupFailureError);
  TestClient pointed(DRIVE_PROFILE, client_config(), token_path());
  // With the fake's section in the configuration, the Sheets slot points at the fake instead of
  // its built-in root.
  EXPECT_EQ(pointed.thread_api(2).root(), rest_.base_url());
}

}  // namespace
}  // namespace corvane::connectors
