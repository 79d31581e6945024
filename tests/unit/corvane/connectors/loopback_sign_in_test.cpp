// The loopback sign-in runner against a real listener on 127.0.0.1; the
// "browser" is an opener that sends the redirect requests itself.
#include "corvane/connectors/loopback_sign_in.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/common/google_auth_flow.hpp"
#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "corvane/connectors/slack/slack_auth.hpp"
#include "corvane/connectors/loopback_listener.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/held_sockets.hpp"
#include "corvane/connectors/browser_threads.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binds a socket to 127.0.0.1 (port 0: any free one) and keeps it listening.
class HeldPort {
 public:
  // With port 0 the kernel picks the port at bind, and getsockname then writes the real number
  // back into `address`. The && chain stops at the first failure, so `bound_` is true only when
  // the socket is bound, listening and its port known; after a failed bind `port_` is just the
  // number asked for.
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
  // Can be called early: resetting `fd_` keeps the destructor from closing the same number again,
  // which by then might belong to another socket.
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

// The number is read before the probe's destructor closes the socket, so the caller can bind it.
// The port is found, not reserved.
int free_port() {
  HeldPort probe;
  return probe.port();
}

// Blocks until the answer is in. The answer to a good callback comes only after the code exchange,
// so a caller must not hold anything the exchange needs; the 30 seconds keep a stuck run from
// hanging the test for good.
HttpResponse browser_get(const std::string& url, const std::string& method = "GET") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = 30s;
  return HttpClient().send(request);
}

// A request sent on a socket of its own, so the test decides the order in
// which the listener meets several of them; the answer is read separately.
int send_raw(int port, const std::string& target) {
  // Returns once the request is written, without waiting for an answer, and leaves the descriptor
  // to the caller, who hands it to read_raw to be closed. A refused connection gives -1.
  // MSG_NOSIGNAL matters because a listener that has already closed would otherwise raise SIGPIPE
  // and end the whole test program.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // HTTP/1.0 without keep-alive: the server closes the connection after its answer, and that close
  // is what ends the loop in read_raw.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// The whole answer on `fd` (empty when the connection closed without one),
// then closes it.
std::string read_raw(int fd) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    // 0 means the peer closed and a negative value means an error, which includes a descriptor of
    // -1. Both end the loop with whatever has arrived so far.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// The PKCE S256 challenge worked out independently of the runner. It encodes the 32 raw digest
// bytes, not their hex text, which would give a different and longer string.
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
  std::mutex answers_mutex;  // the browser threads add answers
  std::vector<HttpResponse> answers;
  int exchanges = 0;
  // Set by the exchange itself, from whether an answer had already reached the browser at that
  // moment.
  bool answered_before_exchange = false;
  std::string code;
  std::string exchange_redirect_uri;
  std::string verifier;

  // Takes no lock, so it belongs between runs, when no browser thread can still be adding an
  // answer. Clearing `state` also lets a test tell afterwards whether the builder ran.
  void reset() {
    redirect_uri.clear();
    state.clear();
    challenge.clear();
    answers.clear();
    exchanges = 0;
    answered_before_exchange = false;
    code.clear();
  }
};

class LoopbackSignInTest : public ::testing::Test {
 protected:
  // The join comes first because the browser threads use this fixture's members, which are still
  // alive in the destructor's body. The opener is process-wide, so it is cleared lest the next
  // test inherit one that points into a destroyed fixture.
  ~LoopbackSignInTest() override {
    browser_.join();
    set_browser_opener(nullptr);
  }

  // The callback's path and query; "{state}" becomes the run's state.
  std::string target(const std::string& query, const std::string& path = "/callback") const {
    std::string q = query;
    // 7 is the length of "{state}", and only its first occurrence is replaced. `run_.state` is
    // filled in by builder(), so this must be called after the authorize URL was built, as it is
    // from within an opener.
    if (const auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, run_.state);
    return path + q;
  }
  std::string callback_url(const std::string& query, const std::string& path = "/callback") const {
    return "http://" + browser_host_ + ":" + std::to_string(port_) + target(query, path);
  }

  AuthorizeUrlBuilder builder() {
    // The runner calls this before the opener, which is how the opener side learns the state it
    // has to send back. The lambda holds `this` and must not outlive the fixture.
    return [this](const std::string& redirect_uri, const std::string& state, const std::string& challenge) {
      run_.redirect_uri = redirect_uri;
      run_.state = state;
      run_.challenge = challenge;
      return "https://provider.example/authorize?state=" + state;
    };
  }
  CodeExchange exchange() {
    // Stands in for the provider's token endpoint. The token is derived from the code, so a result
    // of "token-for-abc" proves which callback was exchanged.
    return [this](const std::string& code, const std::string& redirect_uri, const std::string& verifier) {
      ++run_.exchanges;
      {
        std::lock_guard lock(run_.answers_mutex);
        // At this point the browser should still be waiting. An answer already stored would mean
        // the page had spoken before the outcome was known.
        run_.answered_before_exchange = !run_.answers.empty();
      }
      run_.code = code;
      run_.exchange_redirect_uri = redirect_uri;
      run_.verifier = verifier;
      return json{{"access_token", "token-for-" + code}};
    };
  }
  // A browser that loads the callback address with this query ("{state}"
  // becomes the run's state) on a thread of its own, as a real one would.
  UrlOpener visiting(const std::string& query, const std::string& path = "/callback") {
    // The query and path are captured by value because the request runs on another thread and may
    // start after this call has returned. The address passed to the opener is ignored; the visit
    // goes straight to the callback, as if the provider had already redirected.
    return browser_.opener([this, query, path](const std::string&) { visit(query, path); });
  }
  // The lock is taken only after the answer is in. The exchange locks the same mutex while the
  // browser is still waiting, so holding it across browser_get would leave the two waiting for
  // each other until a timeout.
  void visit(const std::string& query, const std::string& path = "/callback") {
    HttpResponse answer = browser_get(callback_url(query, path));
    std::lock_guard lock(run_.answers_mutex);
    run_.answers.push_back(std::move(answer));
  }
  BrowserOAuthOptions options(UrlOpener opener, std::chrono::milliseconds timeout = 30s) {
    BrowserOAuthOptions o;
    o.port = port_;
    o.timeout = timeout;
    o.open_browser = std::move(opener);
    return o;
  }
  // The next sign-in on the same port can bind it again.
  void expect_port_free() {
    // The listener is a temporary that binds in its constructor and is gone at the end of the
    // statement, so the check leaves the port free for the next case.
    EXPECT_NO_THROW(LoopbackListener("127.0.0.1", port_, "/callback", [](const CallbackQuery&) { return std::nullopt; }))
        << "port " << port_ << " still held";
  }

  int port_ = free_port();
  std::string browser_host_ = "127.0.0.1";  // where the browser resolved the redirect's host
  Observed run_;
  // Declared last and so destroyed first, before `run_` and the other members its threads use.
  testing::BrowserThreads browser_;
};

TEST_F(LoopbackSignInTest, SuccessfulCallbackIsExchangedBeforeThePageSaysSo) {
  const json result = run_browser_oauth(builder(), exchange(), options(visiting("?code=abc&state={state}")));
  // The run can return before the browser thread has stored its answer, so `answers` may be read
  // only after the join.
  browser_.join();

  EXPECT_EQ(result, json({{"access_token", "token-for-abc"}}));
  EXPECT_EQ(run_.redirect_uri, "http://127.0.0.1:" + std::to_string(port_) + "/callback");
  EXPECT_EQ(run_.exchange_redirect_uri, run_.redirect_uri);
  EXPECT_EQ(run_.code, "abc");
  EXPECT_EQ(run_.state.size(), 32u);
  // 86 characters are what 64 bytes take in unpadded base64url (512 bits at 6 per character,
  // rounded up), within the 43 to 128 that PKCE allows.
  EXPECT_EQ(run_.verifier.size(), 86u);
  // The provider makes this same comparison, so a verifier that did not belong to the challenge
  // sent earlier would have its code refused.
  EXPECT_EQ(run_.challenge, sha256_url(run_.verifier));
  EXPECT_FALSE(run_.answered_before_exchange) << "the page was answered before the exchange ran";
  ASSERT_EQ(run_.answers.size(), 1u);
  EXPECT_EQ(run_.answers[0].status, 200);
  EXPECT_EQ(run_.answers[0].headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(run_.answers[0].body.find("You're connected."), std::string::npos);
  EXPECT_NE(run_.answers[0].body.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_EQ(run_.answers[0].body.find("<script"), std::string::npos);
  expect_port_free();
}

TEST_F(LoopbackSignInTest, CallbackOutcomesThatFailTheRunAndThePageThatNamesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> queries;  // sent in this order
    // An index into `queries`, with -1 for none. That request's answer comes only once the run is
    // over, so it cannot be read inside the opener.
    int held = -1;                     // the one carrying a good code, answered only at the end
    std::string expected;
    std::string page_reason;  // as the page shows it
  };
  // `expected` is the exception's raw text and `page_reason` the same text made fit for HTML. In
  // the escaped case "%3Cb%3Eno%3C%2Fb%3E%0D%0Asecond+line" decodes to "<b>no</b>\r\nsecond line"
  // for the exception, while the page turns the angle brackets into entities and the line break
  // into one blank.
  const std::vector<Case> cases = {
      {"description wins over error", {"?error=access_denied&error_description=The+user+said+no&state={state}"}, -1,
       "The user said no", "The user said no"},
      {"error alone", {"?error=access_denied&state={state}"}, -1, "access_denied", "access_denied"},
      {"provider text escaped and kept to one line",
       {"?error_description=%3Cb%3Eno%3C%2Fb%3E%0D%0Asecond+line&state={state}"}, -1, "<b>no</b>\r\nsecond line",
       "&lt;b&gt;no&lt;/b&gt; second line"},
      {"foreign state", {"?code=abc&state=forged"}, -1, "state mismatch (possible CSRF) — please retry",
       "state mismatch (possible CSRF) — please retry"},
      {"no state", {"?code=abc"}, -1, "state mismatch (possible CSRF) — please retry",
       "state mismatch (possible CSRF) — please retry"},
      {"no code", {"?state={state}"}, -1, "no authorization code in callback", "no authorization code in callback"},
      {"empty code counts as absent", {"?code=&state={state}"}, -1, "no authorization code in callback",
       "no authorization code in callback"},
      {"forged request after the genuine one", {"?code=abc&state={state}", "?code=evil&state=forged"}, 0,
       "state mismatch (possible CSRF) — please retry", "state mismatch (possible CSRF) — please retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture and its port, so each one starts from an empty record and leaves
    // the port free, which the last check of the loop confirms.
    run_.reset();
    std::vector<std::string> pages(c.queries.size());
    int held_fd = -1;
    // Sent in order on sockets of their own; every answer but the held one's
    // is read before the opener returns, so the listener has met them all.
    const UrlOpener opener = [&](const std::string&) {
      std::vector<int> fds;
      // The requests go out before any answer is read. In the last case the genuine request is
      // therefore already with the listener when the forged one arrives, and the forged one must
      // still spoil the run.
      for (const auto& query : c.queries) fds.push_back(send_raw(port_, target(query)));
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Reading this one here would block: its page waits for the end of the run, and the run
        // waits for this opener to return.
        if (static_cast<int>(i) == c.held) {
          held_fd = fds[i];
        } else {
          pages[i] = read_raw(fds[i]);
        }
      }
      return true;
    };
    try {
      run_browser_oauth(builder(), exchange(), options(opener));
      ADD_FAILURE() << "the run succeeded";
    } catch (const OAuthLoopbackError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    // The run has ended, so the held page has been written and can be read without blocking.
    if (held_fd >= 0) pages[static_cast<std::size_t>(c.held)] = read_raw(held_fd);
    // A code must not reach the provider once any callback of the run was bad, even if a good one
    // came first.
    EXPECT_EQ(run_.exchanges, 0);
    // Every page is the error page and names the reason on one line.
    for (const auto& page : pages) {
      // The status is 200 for failures too, so success and failure can be told apart only by the
      // page's text.
      EXPECT_NE(page.find("HTTP/1.0 200 OK"), std::string::npos) << page;
      EXPECT_NE(page.find("Something went wrong."), std::string::npos) << page;
      EXPECT_EQ(page.find("You're connected."), std::string::npos) << page;
      EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    }
    // The last query is the one that decides the reason: the only one in the single-request cases,
    // the forged one in the last case. The held genuine request must show that same reason rather
    // than a success.
    EXPECT_NE(pages.back().find("<p>" + c.page_reason + "</p>"), std::string::npos) << pages.back();
    if (c.held >= 0) {
      EXPECT_NE(pages[static_cast<std::size_t>(c.held)].find("<p>" + c.page_reason + "</p>"), std::string::npos);
    }
    expect_port_free();
  }
}

TEST_F(LoopbackSignInTest, GenuineRequestAfterAForgedOneStillFails) {
  int genuine = -1;
  std::string forged_page;
  const UrlOpener opener = [&](const std::string&) {
    // Reading the answer before sending the next request fixes the order: the listener has dealt
    // with the forged callback before the genuine one exists.
    forged_page = read_raw(send_raw(port_, "/callback?code=evil&state=forged"));
    genuine = send_raw(port_, "/callback?code=abc&state=" + run_.state);
    return true;
  };
  try {
    run_browser_oauth(builder(), exchange(), options(opener));
    ADD_FAILURE() << "the run succeeded";
  } catch (const OAuthLoopbackError& e) {
    EXPECT_STREQ(e.what(), "state mismatch (possible CSRF) — please retry");
  }
  EXPECT_EQ(run_.exchanges, 0);
  EXPECT_NE(forged_page.find("Something went wrong."), std::string::npos);
  // The listener may have stopped before it met the genuine request; if it
  // met it, its page reports the failure too.
  const std::string genuine_page = genuine >= 0 ? read_raw(genuine) : std::string();
  // An empty page passes, which covers both a refused connection and one closed without an answer.
  // What must not appear is a success.
  EXPECT_EQ(genuine_page.find("You're connected."), std::string::npos) << genuine_page;
}

TEST_F(LoopbackSignInTest, OtherPathsAndMethodsDoNotEndTheWait) {
  std::vector<HttpResponse> early;
  // `visit` is built once and captured. The three early requests run on the opener's own thread
  // and wait for their answers, so the listener must already be serving while the opener is still
  // running.
  const UrlOpener opener = [this, &early, visit = visiting("?code=good&state={state}")](const std::string& url) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    early.push_back(browser_get(base + "/favicon.ico"));
    // This request and the POST carry the run's true state with the code "x". A listener that was
    // lax about path or method would accept one of them, and the result would be "token-for-x"
    // instead of "token-for-good".
    early.push_back(browser_get(base + "/callback/extra?code=x&state=" + run_.state));
    early.push_back(browser_get(base + "/callback?code=x&state=" + run_.state, "POST"));
    return visit(url);
  };
  const json result = run_browser_oauth(builder(), exchange(), options(opener));
  browser_.join();

  EXPECT_EQ(result["access_token"], "token-for-good");
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[0].status, 404);
  EXPECT_TRUE(early[0].body.empty());
  EXPECT_EQ(early[1].status, 404);
  EXPECT_EQ(early[2].status, 501);
  ASSERT_EQ(run_.answers.size(), 1u);
  EXPECT_EQ(run_.answers[0].status, 200);
}

// A redirect to localhost is held at both loopbacks: the browser comes
// back to whichever one it resolves the name to, and no other program can
// take the other meanwhile.
TEST_F(LoopbackSignInTest, ALocalhostRedirectIsHeldAtEveryLoopback) {
  // Port 0 asks only whether ::1 can be bound at all. Without IPv6 the second loopback cannot be
  // tested, so the test is skipped rather than failed.
  if (corvane::testing::bind_error("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  browser_host_ = "[::1]";
  std::vector<std::string> held;
  // Through [::1]: a browser that resolved localhost there.
  const UrlOpener browser = browser_.opener([this](const std::string&) {
    // An exception that left a thread's function would end the whole program through
    // std::terminate, so it is turned into an ordinary test failure here.
    try {
      visit("?code=abc&state={state}", "/oauth/done");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the browser's way back failed: " << e.what();
    }
  });
  auto o = options([&](const std::string& url) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
      // Two separate facts are needed: that a listener answers at the address, and that a further
      // bind there is refused with EADDRINUSE. The check sits in the opener because the listeners
      // are up only during the run.
      if (corvane::testing::listening_here(address, port_) &&
          corvane::testing::bind_error(address, port_) == EADDRINUSE) {
        held.push_back(address);
      }
    }
    return browser(url);
  });
  o.redirect_host = "localhost";
  o.path = "/oauth/done";
  const json result = run_browser_oauth(builder(), exchange(), o);
  browser_.join();
  EXPECT_EQ(result["access_token"], "token-for-abc");
  // Both addresses must have passed before the browser was sent on its way, in the order in which
  // the loop tried them.
  EXPECT_EQ(held, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(run_.redirect_uri, "http://localhost:" + std::to_string(port_) + "/oauth/done");
  EXPECT_EQ(run_.exchange_redirect_uri, run_.redirect_uri);
  expect_port_free();
}

TEST_F(LoopbackSignInTest, AnAddressHeldElsewhereFailsBeforeAnythingElseNamingIt) {
  const struct {
    const char* held;
    const char* redirect_host;
    std::string named;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:"},
      {"127.0.0.1", "localhost", "127.0.0.1:"},
      {"::1", "localhost", "[::1]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " for " + c.redirect_host);
    run_.reset();
    // Occupies the address for the length of one case. For a localhost redirect one taken loopback
    // is enough to fail the run, even if the other is free.
    corvane::testing::ForeignListener holder(c.held, port_);
    if (!holder.ok()) {
      ASSERT_EQ(std::string(c.held), "::1") << "127.0.0.1:" << port_ << " is taken";
      continue;  // no IPv6 loopback here
    }
    auto o = options(visiting("?code=abc&state={state}"));
    o.redirect_host = c.redirect_host;
    try {
      run_browser_oauth(builder(), exchange(), o);
      ADD_FAILURE() << "the run succeeded";
    } catch (const OAuthLoopbackError& e) {
      const std::string prefix = "Could not bind " + c.named + std::to_string(port_) +
                                 " for the OAuth redirect — is another Corvane sign-in already in progress? (";
      // rfind with position 0 is a starts-with check. The text inside the parentheses depends on
      // the system, so only the fixed beginning and the closing parenthesis are compared.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).back(), ')');
    }
    // The builder is what fills in the state, so an empty one shows that the bind failed before
    // any authorize URL was made or browser opened.
    EXPECT_TRUE(run_.state.empty()) << "the authorize URL was built";
  }
}

// Without a browser and with nobody to show the address to, the run ends
// at once rather than wait for an address nobody saw.
TEST_F(LoopbackSignInTest, BrowserThatCannotOpenAndNoNoticeGivesTheManualText) {
  struct Case {
    const char* name;
    bool install_none;
  };
  for (const Case c : {Case{"opener says no", false}, Case{"no opener installed", true}}) {
    SCOPED_TRACE(c.name);
    // An empty opener in the options falls back to the installed one, so that has to be cleared
    // for "no opener installed" to hold.
    set_browser_opener(nullptr);
    auto o = options(c.install_none ? UrlOpener{} : UrlOpener([](const std::string&) { return false; }));
    try {
      run_browser_oauth(builder(), exchange(), o);
      ADD_FAILURE() << "the run succeeded";
    } catch (const OAuthLoopbackError& e) {
      // The message carries the full authorize URL with this run's state, so a person could still
      // use it by hand.
      EXPECT_EQ(std::string(e.what()),
                "Could not open a browser. Visit manually: https://provider.example/authorize?state=" + run_.state);
    }
    expect_port_free();
  }
}

// Without a browser here the address goes to whoever started the sign-in,
// and the listener keeps waiting for a browser elsewhere to bring it back.
TEST_F(LoopbackSignInTest, BrowserThatCannotOpenTellsTheAddressAndKeepsWaiting) {
  struct Case {
    const char* name;
    bool install_none;
  };
  for (const Case c : {Case{"opener says no", false}, Case{"no opener installed", true}}) {
    SCOPED_TRACE(c.name);
    run_.reset();
    set_browser_opener(nullptr);
    std::vector<SignInAddress> told;
    const UrlOpener elsewhere = visiting("?code=late&state={state}");
    // Having someone to tell is what changes the outcome: the same failing openers end the run at
    // once in the previous test. The callback only starts a browser thread and returns, so the run
    // can go on to wait for it.
    SignInAddressScope scope([&](const SignInAddress& address) {
      told.push_back(address);
      elsewhere(address.url);  // the person opens it in another browser
    });
    auto o = options(c.install_none ? UrlOpener{} : UrlOpener([](const std::string&) { return false; }), 45s);
    const json result = run_browser_oauth(builder(), exchange(), o);
    browser_.join();
    EXPECT_EQ(result["access_token"], "token-for-late");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].url, "https://provider.example/authorize?state=" + run_.state);
    EXPECT_EQ(told[0].port, port_);
    // 45 seconds differs from the fixture's default of 30, so this shows that the wait reported is
    // the one this run was given.
    EXPECT_EQ(told[0].wait, 45s);
    ASSERT_EQ(run_.answers.size(), 1u);
    EXPECT_NE(run_.answers[0].body.find("You're connected."), std::string::npos);
  }
}

TEST_F(LoopbackSignInTest, InstalledOpenerIsTheDefault) {
  // Installed for the process instead of passed in the options; the empty opener below leaves the
  // choice to it. Only the result is read here, so the join is left to the fixture's destructor.
  set_browser_opener(visiting("?code=viaseam&state={state}"));
  const json result = run_browser_oauth(builder(), exchange(), options(UrlOpener{}));
  EXPECT_EQ(result["access_token"], "token-for-viaseam");
}

TEST_F(LoopbackSignInTest, TimeoutReleasesThePortForTheNextRun) {
  try {
    // The opener claims success but nobody ever comes back, so only the 150 ms limit ends the run.
    run_browser_oauth(builder(), exchange(), options([](const std::string&) { return true; }, 150ms));
    ADD_FAILURE() << "the run succeeded";
  } catch (const OAuthLoopbackError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for sign-in to complete in the browser.");
  }
  EXPECT_EQ(run_.exchanges, 0);
  // Uses the same port as the run that timed out, so it would fail to bind if that listener were
  // still there.
  const json result = run_browser_oauth(builder(), exchange(), options(visiting("?code=again&state={state}")));
  EXPECT_EQ(result["access_token"], "token-for-again");
}

TEST_F(LoopbackSignInTest, ErrorsOfTheCallbacksPassThroughAndReleaseThePort) {
  // A type the runner cannot know. Catching exactly this one shows that the exception passes
  // through as it is and is not turned into an OAuthLoopbackError.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const AuthorizeUrlBuilder failing_builder = [](const std::string&, const std::string&,
                                                 const std::string&) -> std::string { throw Boom("no url"); };
  // The port is bound before the URL is built, so the listener already exists when the builder
  // throws and has to be torn down on the way out.
  EXPECT_THROW(run_browser_oauth(failing_builder, exchange(), options(UrlOpener([](const std::string&) {
                                   return true;
                                 }))),
               Boom);
  expect_port_free();

  const UrlOpener failing_opener = [](const std::string&) -> bool { throw Boom("no opener"); };
  EXPECT_THROW(run_browser_oauth(builder(), exchange(), options(failing_opener)), Boom);
  expect_port_free();
}

// A refused exchange is what the browser's page reports, not a success.
TEST_F(LoopbackSignInTest, RefusedExchangeFailsTheRunAndThePage) {
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The message has a line break inside it. The exception keeps its own text, while the page must
  // show the break as one blank.
  const CodeExchange failing_exchange = [](const std::string&, const std::string&, const std::string&) -> json {
    throw Boom("Slack OAuth exchange failed: The POST request to https://slack.example failed: Could not\nresolve host.");
  };
  try {
    run_browser_oauth(builder(), failing_exchange, options(visiting("?code=abc&state={state}")));
    ADD_FAILURE() << "the run succeeded";
  } catch (const Boom& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Slack OAuth exchange failed: ", 0), 0u);
  }
  // The page is written after the exchange has failed, so the browser may still be reading it when
  // the run throws; wait for it before looking at `answers`.
  browser_.join();
  ASSERT_EQ(run_.answers.size(), 1u);
  const std::string& page = run_.answers[0].body;
  EXPECT_NE(page.find("Something went wrong."), std::string::npos) << page;
  EXPECT_NE(page.find("<p>Slack OAuth exchange failed: The POST request to https://slack.example failed: Could not "
                      "resolve host.</p>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("You're connected."), std::string::npos);
  expect_port_free();
}

TEST_F(LoopbackSignInTest, SecondRunOnTheSamePortFailsAndLeavesTheFirstWaiting) {
  std::promise<std::string> state_promise;
  auto state_future = state_promise.get_future();
  // Builds its own URL instead of using builder(), so `run_.state` is left alone and the first
  // run's state reaches the test only through the promise.
  const AuthorizeUrlBuilder first_builder = [&](const std::string&, const std::string& state, const std::string&) {
    state_promise.set_value(state);
    return std::string("https://provider.example/first");
  };
  auto first = std::async(std::launch::async, [&] {
    return run_browser_oauth(first_builder, exchange(), options([](const std::string&) { return true; }, 60s));
  });
  // The builder runs after the bind, so once this returns the first run is known to hold the port.
  // Without that wait the second run might bind it first.
  const std::string first_state = state_future.get();

  Observed second;
  const AuthorizeUrlBuilder second_builder = [&](const std::string&, const std::string& state, const std::string&) {
    second.state = state;
    return std::string("https://provider.example/second");
  };
  EXPECT_THROW(run_browser_oauth(second_builder, exchange(), options([](const std::string&) { return true; })),
               OAuthLoopbackError);
  // The second run failed at the bind, before its builder was called, and so never produced a
  // state of its own.
  EXPECT_TRUE(second.state.empty());

  // Sent with the first run's state after the second has failed: the first listener must still be
  // there and still accept its own callback.
  const HttpResponse answer =
      browser_get("http://127.0.0.1:" + std::to_string(port_) + "/callback?code=first&state=" + first_state);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(first.get()["access_token"], "token-for-first");
}

// The redirect_uri a provider's authorize URL carries, decoded.
std::string redirect_of(const std::string& url) {
  const auto at = url.find("redirect_uri=");
  if (at == std::string::npos) return {};
  // 13 is the length of "redirect_uri=". When no '&' follows, the huge count that results is cut
  // by substr to the end of the string.
  const std::string encoded = url.substr(at + 13, url.find('&', at) - at - 13);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // A '%' counts only when two characters follow it. For "%3A" the two digits give ':', `i`
    // moves past them by 2, and the loop's own step moves on to the next character.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// Every service's browser sign-in, as the person's browser meets it: the
// redirect's host resolves, at the redirect's port, only to listeners of
// this process that no other program can take. Slack, Atlassian and Google
// name 127.0.0.1 alone; Salesforce's registered redirect names localhost,
// so both loopbacks are held.
TEST(LoopbackSignIns, EachHoldsEveryAddressItsRedirectLeadsTo) {
  corvane::testing::TempDir dir;
  struct Seen {
    std::string redirect;
    std::vector<std::string> not_held;
  };
  // Filled by the openers and keyed by service. It is declared before them because they hold a
  // reference to it.
  std::map<std::string, Seen> seen;
  auto browser = [&seen](const std::string& service) {
    return [&seen, service](const std::string& url) {
      // Indexing creates the entry, so a service appears in `seen` exactly when its opener was
      // called.
      Seen& mine = seen[service];
      mine.redirect = redirect_of(url);
      const auto host_start = mine.redirect.find("://") + 3;
      const auto colon = mine.redirect.find(':', host_start);
      const std::string host = mine.redirect.substr(host_start, colon - host_start);
      // Taken from the redirect rather than from `port` below, because the Google sign-in is not
      // given that number.
      const int port = std::stoi(mine.redirect.substr(colon + 1));
      // What a browser reaches for the host: localhost is both loopbacks
      // (where this machine has IPv6) whatever the resolver says.
      std::vector<std::string> reached = {host};
      if (host == "localhost") {
        reached = {"127.0.0.1"};
        if (corvane::testing::bind_error("::1", 0) == 0) reached.push_back("::1");
      }
      for (const auto& address : reached) {
        // Says which of the two failed, should it ever.
        if (!corvane::testing::listening_here(address, port)) {
          // Checked first, since a bind error alone would not say whose listener it is; the bind
          // is tried only once the address is known to answer here.
          mine.not_held.push_back(address + " (not listening here)");
        } else if (const int error = corvane::testing::bind_error(address, port); error != EADDRINUSE) {
          mine.not_held.push_back(address + " (another bind got " + std::to_string(error) + ")");
        }
      }
      return true;  // and nobody comes back: the run times out
    };
  };
  const int port = free_port();
  // Each sign-in is bound to end in an exception, as nobody returns to the callback. What counts
  // was recorded in `seen` by then, and a run that failed before opening a browser shows up as a
  // missing entry.
  auto quietly = [](const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception&) {
    }
  };
  // Each service's own options, on a free port and waiting briefly.
  auto on = [&](auto options, const std::string& service) {
    // Works for any options type with these three fields. The services run one after another on
    // the same port, so each has to release it before the next can bind.
    options.port = port;
    options.timeout = 100ms;
    options.open_browser = browser(service);
    return options;
  };
  quietly([&] {
    slack::authorize_interactive("id", "secret", dir / "slack.json", std::nullopt,
                                 on(slack::InteractiveOptions{}, "Slack"));
  });
  quietly([&] {
    atlassian::authorize_interactive("id", "secret", dir / "atlassian.json", {}, {},
                                     on(atlassian::InteractiveOptions{}, "Atlassian"));
  });
  quietly([&] {
    salesforce::authorize_interactive("key", "secret", dir / "salesforce.json", salesforce::DEFAULT_LOGIN_URL,
                                      on(salesforce::InteractiveOptions{}, "Salesforce"));
  });
  quietly([&] {
    InstalledAppSignIn config{"id", "secret", "https://accounts.example/auth", "https://token.example/token",
                              {"scope"}, 100ms};
    run_installed_app_sign_in(config, browser("Google"), [] { return GoogleCredentials::TimePoint(); });
  });
  const std::map<std::string, std::string> hosts = {
      {"Slack", "127.0.0.1"}, {"Atlassian", "127.0.0.1"}, {"Salesforce", "localhost"}, {"Google", "127.0.0.1"}};
  for (const auto& [service, host] : hosts) {
    SCOPED_TRACE(service);
    // Must come before the lookups below: indexing a missing service would add an entry with an
    // empty `not_held`, which would then pass the last check.
    ASSERT_TRUE(seen.contains(service)) << "no browser opened";
    EXPECT_EQ(seen[service].redirect.rfind("http://" + host + ":", 0), 0u) << seen[service].redirect;
    EXPECT_EQ(seen[service].not_held, std::vector<std::string>{});
  }
}

TEST(LoopbackPage, SaysConnectedOrNamesTheFailureOnOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::string shown;  // the failure line as the page carries it
  };
  const std::string long_text(400, 'x');
  // 299 ASCII characters, then a two-byte character across the cut.
  const std::string straddling = std::string(299, 'y') + "\xc3\xa9" + "tail";
  // The limit counts the text before the mark: 400 characters become 300 followed by an ellipsis,
  // which is three bytes in UTF-8. Runs of blanks and control characters shrink to one blank, and
  // those at the end disappear.
  const std::vector<Case> cases = {
      {"connected", std::nullopt, ""},
      {"plain", std::string("The user said no"), "The user said no"},
      {"controls become one blank", std::string("first\r\n\tsecond  third "), "first second third"},
      {"markup escaped", std::string("<img src=x onerror=alert(1)> & 'q'"),
       "&lt;img src=x onerror=alert(1)&gt; &amp; &#x27;q&#x27;"},
      {"long text cut and marked", long_text, std::string(300, 'x') + "\xe2\x80\xa6"},
      {"cut never splits a character", straddling, std::string(299, 'y') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = loopback_page(c.failure);
    EXPECT_NE(page.find("<title>Corvane</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    if (!c.failure) {
      EXPECT_NE(page.find("<h1>You're connected.</h1><p>You can close this window and return to Corvane.</p>"),
                std::string::npos);
      // The success page has no failure line, so the check below does not apply to it.
      continue;
    }
    // Heading, reason and closing line are compared as one piece, so any extra text or unescaped
    // markup between them fails the test.
    EXPECT_NE(page.find("<h1>Something went wrong.</h1><p>" + c.shown +
                        "</p><p>Close this window and try again from Corvane.</p>"),
              std::string::npos)
        << page;
  }
}

TEST(PkcePairTest, VerifierAndChallengeAreFreshAndMatch) {
  const PkcePair a = make_pkce_pair();
  const PkcePair b = make_pkce_pair();
  // A verifier shared between two sign-ins would let one that leaked redeem the other's code, so
  // each call must draw a new one.
  EXPECT_NE(a.code_verifier, b.code_verifier);
  for (const auto& pair : {a, b}) {
    EXPECT_EQ(pair.code_verifier.size(), 86u);
    // This is the base64url alphabet without '='. PKCE does not allow the padding character in a
    // verifier.
    EXPECT_EQ(pair.code_verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(pair.code_challenge, sha256_url(pair.code_verifier));
  }
}

}  // namespace
}  // namespace corvane::connectors
