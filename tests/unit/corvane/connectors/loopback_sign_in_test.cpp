// The loopback sign-in runner against a real listener on 127.0.0.1; the
// "browser" is an opener that sends the redirect requests itself.
#include "corvane/connectors/loopback_sign_in.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "corvane/connectors/google/google_auth.hpp"
#include "corvane/connectors/loopback_listener.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/http_client.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binds a socket to 127.0.0.1 (port 0: any free one) and keeps it listening.
class HeldPort {
 public:
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 1) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

int free_port() {
  HeldPort probe;
  return probe.port();
}

HttpResponse browser_get(const std::string& url, const std::string& method = "GET") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = 5s;
  return HttpClient().send(request);
}

std::string sha256_url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// What one run saw: the builder's arguments, the browser's answers, the
// exchange's arguments.
struct Observed {
  std::string redirect_uri;
  std::string state;
  std::string challenge;
  std::vector<HttpResponse> answers;
  int exchanges = 0;
  std::string code;
  std::string exchange_redirect_uri;
  std::string verifier;
};

class LoopbackSignInTest : public ::testing::Test {
 protected:
  ~LoopbackSignInTest() override { set_browser_opener(nullptr); }

  AuthorizeUrlBuilder builder() {
    return [this](const std::string& redirect_uri, const std::string& state, const std::string& challenge) {
      run_.redirect_uri = redirect_uri;
      run_.state = state;
      run_.challenge = challenge;
      return "https://provider.example/authorize?state=" + state;
    };
  }
  CodeExchange exchange() {
    return [this](const std::string& code, const std::string& redirect_uri, const std::string& verifier) {
      ++run_.exchanges;
      run_.code = code;
      run_.exchange_redirect_uri = redirect_uri;
      run_.verifier = verifier;
      return json{{"access_token", "token-for-" + code}};
    };
  }
  // An opener that sends these callback queries ("{state}" is replaced by
  // the run's state) to the callback address, in order.
  UrlOpener sending(std::vector<std::string> queries, std::string path = "/callback") {
    return [this, queries, path](const std::string&) {
      for (std::string query : queries) {
        if (const auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, run_.state);
        run_.answers.push_back(browser_get("http://127.0.0.1:" + std::to_string(port_) + path + query));
      }
      return true;
    };
  }
  BrowserOAuthOptions options(UrlOpener opener, std::chrono::milliseconds timeout = 5s) {
    BrowserOAuthOptions o;
    o.port = port_;
    o.timeout = timeout;
    o.open_browser = std::move(opener);
    return o;
  }
  // The next sign-in on the same port can bind it again.
  void expect_port_free() {
    EXPECT_NO_THROW(LoopbackListener(port_, "/callback", [](const CallbackQuery&) { return true; }))
        << "port " << port_ << " still held";
  }

  int port_ = free_port();
  Observed run_;
};

TEST_F(LoopbackSignInTest, SuccessfulCallbackIsExchangedWithTheVerifier) {
  const json result = run_browser_oauth(builder(), exchange(), options(sending({"?code=abc&state={state}"})));

  EXPECT_EQ(result, json({{"access_token", "token-for-abc"}}));
  EXPECT_EQ(run_.redirect_uri, "http://127.0.0.1:" + std::to_string(port_) + "/callback");
  EXPECT_EQ(run_.exchange_redirect_uri, run_.redirect_uri);
  EXPECT_EQ(run_.code, "abc");
  EXPECT_EQ(run_.state.size(), 32u);
  EXPECT_EQ(run_.verifier.size(), 86u);
  EXPECT_EQ(run_.challenge, sha256_url(run_.verifier));
  ASSERT_EQ(run_.answers.size(), 1u);
  EXPECT_EQ(run_.answers[0].status, 200);
  EXPECT_EQ(run_.answers[0].headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(run_.answers[0].body.find("You're connected."), std::string::npos);
  EXPECT_NE(run_.answers[0].body.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_EQ(run_.answers[0].body.find("<script"), std::string::npos);
  expect_port_free();
}

TEST_F(LoopbackSignInTest, CallbackOutcomesThatFailTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> queries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"description wins over error", {"?error=access_denied&error_description=The+user+said+no&state={state}"},
       "The user said no"},
      {"error alone", {"?error=access_denied&state={state}"}, "access_denied"},
      {"foreign state", {"?code=abc&state=forged"}, "state mismatch (possible CSRF) — please retry"},
      {"no state", {"?code=abc"}, "state mismatch (possible CSRF) — please retry"},
      {"no code", {"?state={state}"}, "no authorization code in callback"},
      {"empty code counts as absent", {"?code=&state={state}"}, "no authorization code in callback"},
      {"forged request after the genuine one", {"?code=abc&state={state}", "?code=evil&state=forged"},
       "state mismatch (possible CSRF) — please retry"},
      {"genuine request after a forged one", {"?code=evil&state=forged", "?code=abc&state={state}"},
       "state mismatch (possible CSRF) — please retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_ = Observed{};
    try {
      run_browser_oauth(builder(), exchange(), options(sending(c.queries)));
      ADD_FAILURE() << "the run succeeded";
    } catch (const OAuthLoopbackError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_EQ(run_.exchanges, 0);
    ASSERT_FALSE(run_.answers.empty());
    // The page is the error page and never shows the provider's text.
    const auto& last = run_.answers.back();
    EXPECT_EQ(last.status, 200);
    EXPECT_NE(last.body.find("Something went wrong."), std::string::npos);
    EXPECT_EQ(last.body.find("The user said no"), std::string::npos);
    expect_port_free();
  }
}

TEST_F(LoopbackSignInTest, OtherPathsAndMethodsDoNotEndTheWait) {
  const UrlOpener opener = [this](const std::string&) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    run_.answers.push_back(browser_get(base + "/favicon.ico"));
    run_.answers.push_back(browser_get(base + "/callback/extra?code=x&state=" + run_.state));
    run_.answers.push_back(browser_get(base + "/callback?code=x&state=" + run_.state, "POST"));
    run_.answers.push_back(browser_get(base + "/callback?code=good&state=" + run_.state));
    return true;
  };
  const json result = run_browser_oauth(builder(), exchange(), options(opener));

  EXPECT_EQ(result["access_token"], "token-for-good");
  ASSERT_EQ(run_.answers.size(), 4u);
  EXPECT_EQ(run_.answers[0].status, 404);
  EXPECT_TRUE(run_.answers[0].body.empty());
  EXPECT_EQ(run_.answers[1].status, 404);
  EXPECT_EQ(run_.answers[2].status, 501);
  EXPECT_EQ(run_.answers[3].status, 200);
}

TEST_F(LoopbackSignInTest, RedirectHostOnlyChangesTheRedirectUri) {
  auto o = options(sending({"?code=abc&state={state}"}));
  o.redirect_host = "localhost";
  o.path = "/oauth/done";
  const UrlOpener opener = sending({"?code=abc&state={state}"}, "/oauth/done");
  o.open_browser = opener;
  run_browser_oauth(builder(), exchange(), o);
  EXPECT_EQ(run_.redirect_uri, "http://localhost:" + std::to_string(port_) + "/oauth/done");
  EXPECT_EQ(run_.exchange_redirect_uri, run_.redirect_uri);
}

TEST_F(LoopbackSignInTest, PortHeldElsewhereFailsBeforeAnythingElse) {
  HeldPort holder(port_);
  ASSERT_TRUE(holder.bound());
  try {
    run_browser_oauth(builder(), exchange(), options(sending({"?code=abc&state={state}"})));
    ADD_FAILURE() << "the run succeeded";
  } catch (const OAuthLoopbackError& e) {
    const std::string prefix = "Could not bind 127.0.0.1:" + std::to_string(port_) +
                               " for the OAuth redirect — is another Corvane sign-in already in progress? (";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).back(), ')');
  }
  EXPECT_TRUE(run_.state.empty()) << "the authorize URL was built";
}

TEST_F(LoopbackSignInTest, BrowserThatCannotOpenGivesTheManualText) {
  struct Case {
    const char* name;
    bool install_none;
  };
  for (const Case c : {Case{"opener says no", false}, Case{"no opener installed", true}}) {
    SCOPED_TRACE(c.name);
    set_browser_opener(nullptr);
    auto o = options(c.install_none ? UrlOpener{} : UrlOpener([](const std::string&) { return false; }));
    try {
      run_browser_oauth(builder(), exchange(), o);
      ADD_FAILURE() << "the run succeeded";
    } catch (const OAuthLoopbackError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not open a browser. Visit manually: https://provider.example/authorize?state=" + run_.state);
    }
    expect_port_free();
  }
}

TEST_F(LoopbackSignInTest, InstalledOpenerIsTheDefault) {
  set_browser_opener(sending({"?code=viaseam&state={state}"}));
  const json result = run_browser_oauth(builder(), exchange(), options(UrlOpener{}));
  EXPECT_EQ(result["access_token"], "token-for-viaseam");
}

TEST_F(LoopbackSignInTest, TimeoutReleasesThePortForTheNextRun) {
  try {
    run_browser_oauth(builder(), exchange(), options([](const std::string&) { return true; }, 150ms));
    ADD_FAILURE() << "the run succeeded";
  } catch (const OAuthLoopbackError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for sign-in to complete in the browser.");
  }
  EXPECT_EQ(run_.exchanges, 0);
  const json result = run_browser_oauth(builder(), exchange(), options(sending({"?code=again&state={state}"})));
  EXPECT_EQ(result["access_token"], "token-for-again");
}

TEST_F(LoopbackSignInTest, ErrorsOfTheCallbacksPassThroughAndReleaseThePort) {
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const AuthorizeUrlBuilder failing_builder = [](const std::string&, const std::string&,
                                                 const std::string&) -> std::string { throw Boom("no url"); };
  EXPECT_THROW(run_browser_oauth(failing_builder, exchange(), options(sending({}))), Boom);
  expect_port_free();

  const UrlOpener failing_opener = [](const std::string&) -> bool { throw Boom("no opener"); };
  EXPECT_THROW(run_browser_oauth(builder(), exchange(), options(failing_opener)), Boom);
  expect_port_free();

  const CodeExchange failing_exchange = [](const std::string&, const std::string&, const std::string&) -> json {
    throw Boom("refused");
  };
  try {
    run_browser_oauth(builder(), failing_exchange, options(sending({"?code=abc&state={state}"})));
    ADD_FAILURE() << "the run succeeded";
  } catch (const Boom& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  expect_port_free();
}

TEST_F(LoopbackSignInTest, SecondRunOnTheSamePortFailsAndLeavesTheFirstWaiting) {
  std::promise<std::string> state_promise;
  auto state_future = state_promise.get_future();
  const AuthorizeUrlBuilder first_builder = [&](const std::string&, const std::string& state, const std::string&) {
    state_promise.set_value(state);
    return std::string("https://provider.example/first");
  };
  auto first = std::async(std::launch::async, [&] {
    return run_browser_oauth(first_builder, exchange(), options([](const std::string&) { return true; }, 10s));
  });
  const std::string first_state = state_future.get();

  Observed second;
  const AuthorizeUrlBuilder second_builder = [&](const std::string&, const std::string& state, const std::string&) {
    second.state = state;
    return std::string("https://provider.example/second");
  };
  EXPECT_THROW(run_browser_oauth(second_builder, exchange(), options([](const std::string&) { return true; })),
               OAuthLoopbackError);
  EXPECT_TRUE(second.state.empty());

  const HttpResponse answer =
      browser_get("http://127.0.0.1:" + std::to_string(port_) + "/callback?code=first&state=" + first_state);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(first.get()["access_token"], "token-for-first");
}

TEST(PkcePairTest, VerifierAndChallengeAreFreshAndMatch) {
  const PkcePair a = make_pkce_pair();
  const PkcePair b = make_pkce_pair();
  EXPECT_NE(a.code_verifier, b.code_verifier);
  for (const auto& pair : {a, b}) {
    EXPECT_EQ(pair.code_verifier.size(), 86u);
    EXPECT_EQ(pair.code_verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(pair.code_challenge, sha256_url(pair.code_verifier));
  }
}

}  // namespace
}  // namespace corvane::connectors
