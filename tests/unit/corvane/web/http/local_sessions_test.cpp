// Tests of local sign-in: code and session lifetimes on a hand-moved clock,
// the cookie values, the anti-forgery and origin checks, the human-session
// refusal and the 401 page for each kind of install.
#include "corvane/web/http/local_sessions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "corvane/content/html_escape.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Length and alphabet are both checked: find_first_not_of returns npos only when no character lies
// outside the URL-safe base64 set. The length test comes first and also turns away the empty
// string, which has no foreign character either.
bool is_token(const std::string& text) {
  return text.size() == TOKEN_LENGTH &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

// GoogleTest builds a new fixture for each test, so both stores start empty and the clock starts
// at the same reading every time.
class SignInStores : public ::testing::Test {
 protected:
  // Declared before the stores because members are initialised in declaration order and both
  // stores take this pointer. Sharing one clock means a single advance() ages codes and sessions
  // together.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(seconds(1'700'000'000)));
  BootstrapStore codes_{clock_};
  LocalSessionStore sessions_{clock_};
};

// --- Sign-in codes ------------------------------------------------------------

TEST_F(SignInStores, CodesAndSessionIdsAreIndependentTokens) {
  // One set holds both kinds of token, so a session id that repeated a sign-in code would fail
  // just as two equal codes would. The 200 rounds put 400 tokens into it.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    for (const std::string& token : {codes_.mint(), sessions_.create()}) {
      ASSERT_TRUE(is_token(token)) << token;
      ASSERT_TRUE(seen.insert(token).second) << "repeated token " << token;
    }
  }
}

TEST_F(SignInStores, CodeYieldsItsProvenanceOnceThenNothing) {
  // An empty minted_with selects the mint() overload or default without an argument, so the
  // default provenance is tested apart from passing the same value explicitly.
  struct Case {
    const char* name;
    std::optional<std::string_view> minted_with;
    std::string expected;
  };
  const Case cases[] = {{"default", std::nullopt, "unattested"},
                        {"unattested", PROVENANCE_UNATTESTED, "unattested"},
                        {"human", PROVENANCE_HUMAN, "human"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = c.minted_with ? codes_.mint(*c.minted_with) : codes_.mint();
    // One second short of the 600 second lifetime. The clock is not reset between cases, but each
    // code is minted after the earlier advances, so it is 599 seconds old when presented.
    clock_->advance(599);
    EXPECT_EQ(codes_.consume(code), c.expected);
    EXPECT_EQ(codes_.consume(code), std::nullopt) << "second presentation";
  }
  // The codes are gone because they were consumed, not because they expired: the last one is still
  // only 599 seconds old here.
  EXPECT_EQ(codes_.code_count(), 0u);
}

// Pins the boundary as inclusive: an age of exactly 600 seconds is accepted, while the next test
// shows 601 refused. Changing the comparison to reject equality would break this one.
TEST_F(SignInStores, CodeIsLiveThroughItsLastSecond) {
  const std::string code = codes_.mint(PROVENANCE_HUMAN);
  clock_->advance(600);
  EXPECT_EQ(codes_.consume(code), "human");
}

TEST_F(SignInStores, ExpiredCodeYieldsNothingAndIsSpent) {
  const std::string code = codes_.mint(PROVENANCE_HUMAN);
  const std::string other = codes_.mint();
  clock_->advance(601);
  EXPECT_EQ(codes_.code_count(), 2u) << "nothing is swept until the store is used";
  // Presenting one expired code does two things: it yields nothing for that code and it triggers
  // the sweep that removes the other. The last sweep can be no later than the mints 601 seconds
  // ago, so the once-a-minute limit does not hold it back.
  EXPECT_EQ(codes_.consume(code), std::nullopt);
  EXPECT_EQ(codes_.code_count(), 0u) << "the presentation also swept the other expired code";
  EXPECT_EQ(codes_.consume(code), std::nullopt);
  EXPECT_EQ(codes_.consume(other), std::nullopt);
  EXPECT_EQ(codes_.code_count(), 0u);
}

// Timeline in seconds: the flood arrives at 0, the live code and session at 500, the code check
// runs at 601 and the session check at 1901. At 601 the flood's codes are past 600 while the live
// one is 101 old.
TEST_F(SignInStores, LaterUseSweepsOutWhatAFloodLeftBehind) {
  // As after a burst of MINT requests and sign-ins nobody used.
  for (int i = 0; i < 1000; ++i) codes_.mint();
  for (int i = 0; i < 50; ++i) sessions_.create();
  clock_->advance(500);
  const std::string live_code = codes_.mint(PROVENANCE_HUMAN);
  const std::string live_session = sessions_.create();
  clock_->advance(101);  // the flood's codes have lapsed, the last one has not
  // Still 1001, so the mint at 500 removed nothing: the flood's codes were only 500 seconds old
  // then.
  EXPECT_EQ(codes_.code_count(), 1001u);
  // Even a code the store does not know sets off the sweep, so clearing out leftovers does not
  // depend on a successful sign-in.
  EXPECT_EQ(codes_.consume("not-a-code"), std::nullopt);
  EXPECT_EQ(codes_.code_count(), 1u);
  EXPECT_EQ(codes_.consume(live_code), "human");

  // Moves to 1901: the 50 flood sessions have been idle for 1901 seconds, over the 1800 limit, and
  // the live one for 1401. The touch that follows keeps the live one and sweeps the rest.
  clock_->advance(1300);  // the flood's sessions have idled out, the last one has not
  EXPECT_TRUE(sessions_.touch(live_session));
  EXPECT_EQ(sessions_.session_count(), 1u);
}

TEST_F(SignInStores, SweepsRunAtMostOnceAMinute) {
  // The second argument is the code lifetime in seconds. Ten is shorter than the sweep interval,
  // which is what lets a code be expired and yet still counted.
  BootstrapStore codes(clock_, 10);
  codes.mint();  // sweeps an empty store
  clock_->advance(11);
  codes.mint();  // the first has lapsed, but the last sweep was 11 seconds ago
  EXPECT_EQ(codes.code_count(), 2u);
  // The last sweep was at 0, so the interval has now passed with 11 seconds to spare. The second
  // code has aged by a whole interval, well over its 10 seconds, so the next mint removes both old
  // codes and leaves only its own.
  clock_->advance(EXPIRY_SWEEP_INTERVAL_SECONDS);
  codes.mint();
  EXPECT_EQ(codes.code_count(), 1u);
}

TEST_F(SignInStores, EmptyOrUnknownCodeConsumesNothing) {
  const std::string code = codes_.mint();
  EXPECT_EQ(codes_.consume(""), std::nullopt);
  // A proper prefix of a live code has to miss, so lookup is by the whole value. This relies on
  // tokens being longer than 42 characters; with shorter ones substr would return the full code
  // and consume it.
  EXPECT_EQ(codes_.consume(code.substr(0, 42)), std::nullopt);
  EXPECT_EQ(codes_.code_count(), 1u);
  // The failed presentations above must not have spent or altered the real code, which still works
  // afterwards.
  EXPECT_EQ(codes_.consume(code), "unattested");
}

// --- Sessions -----------------------------------------------------------------

TEST_F(SignInStores, SessionUsedEvery29MinutesLivesUntilTheAbsoluteLimit) {
  const std::string id = sessions_.create(PROVENANCE_HUMAN);
  double elapsed = 0;
  // The condition looks at the time after the coming step, so no touch in the loop falls past the
  // limit. It runs 49 times and stops at 85260 seconds, since a fiftieth step would reach 87000.
  while (elapsed + 29 * 60 <= 86400) {
    clock_->advance(29 * 60);
    elapsed += 29 * 60;
    ASSERT_TRUE(sessions_.touch(id)) << "after " << elapsed << " s";
  }
  // Now at 87000 seconds of age but only 1740 idle, so the refusal can come only from the absolute
  // limit. The failed touch also evicts the session, hence the empty store and missing provenance.
  clock_->advance(29 * 60);
  EXPECT_FALSE(sessions_.touch(id));
  EXPECT_EQ(sessions_.session_count(), 0u);
  EXPECT_EQ(sessions_.provenance(id), std::nullopt);
}

// Both limits allow equality: 1800 seconds idle and 86400 seconds old still pass, and half a
// second more does not.
TEST_F(SignInStores, SessionLimitsAreStrict) {
  struct Case {
    const char* name;
    std::vector<double> touches_after;  // seconds since the previous touch
    bool live;
  };
  const Case cases[] = {
      {"idle exactly 1800 s", {1800}, true},
      {"idle 1800.5 s", {1800.5}, false},
      {"idle 31 minutes", {31 * 60}, false},
      {"exactly 86400 s old", std::vector<double>(48, 1800), true},
      {"86400.5 s old", [] {
         std::vector<double> gaps(48, 1800);
         gaps.push_back(0.5);
         return gaps;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store per case keeps session_count() limited to this case's single session. The shared
    // clock keeps moving forward, which does no harm as ages run from create().
    LocalSessionStore sessions(clock_);
    const std::string id = sessions.create();
    bool live = true;
    for (double gap : c.touches_after) {
      clock_->advance(gap);
      // Only the last result is kept. An earlier failure would not be hidden, because a failed
      // touch evicts the session and the later ones would then fail too.
      live = sessions.touch(id);
    }
    EXPECT_EQ(live, c.live);
    EXPECT_EQ(sessions.session_count(), c.live ? 1u : 0u);
  }
}

// provenance() still answers for a session that has idled out, so a caller that needs a live
// session must have touch() succeed first; it is touch() that applies the limits and evicts.
TEST_F(SignInStores, IdleSessionIsEvictedByTheNextTouch) {
  const std::string id = sessions_.create(PROVENANCE_HUMAN);
  clock_->advance(1801);
  EXPECT_EQ(sessions_.session_count(), 1u) << "nothing sweeps in the background";
  EXPECT_EQ(sessions_.provenance(id), "human") << "provenance checks no expiry";
  EXPECT_FALSE(sessions_.touch(id));
  EXPECT_EQ(sessions_.session_count(), 0u);
  EXPECT_EQ(sessions_.provenance(id), std::nullopt);
}

TEST_F(SignInStores, AskingForProvenanceNeverKeepsASessionAlive) {
  const std::string id = sessions_.create();
  clock_->advance(1000);
  EXPECT_EQ(sessions_.provenance(id), "unattested");
  // Total idle time is 1900 seconds, over the limit. Had provenance() counted as use, the idle
  // time would be only 900 and the touch would succeed.
  clock_->advance(900);
  EXPECT_FALSE(sessions_.touch(id));
}

TEST_F(SignInStores, DestroyEndsOnlyThatSession) {
  const std::string gone = sessions_.create();
  const std::string kept = sessions_.create();
  sessions_.destroy(gone);
  // Destroying an id the store does not hold has no effect; the count of one at the end shows that
  // nothing else was removed.
  sessions_.destroy("unknown");
  EXPECT_FALSE(sessions_.touch(gone));
  EXPECT_TRUE(sessions_.touch(kept));
  EXPECT_EQ(sessions_.session_count(), 1u);
}

TEST_F(SignInStores, RequestQuestionsFollowTheCookie) {
  const std::string human = sessions_.create(PROVENANCE_HUMAN);
  const std::string plain = sessions_.create();
  // Differs from the live id in its first character, whatever that is.
  const std::string unknown = (human.front() == 'x' ? "y" : "x") + human.substr(1);
  struct Case {
    const char* name;
    std::string cookie;
    bool authenticated;
    bool human;
  };
  const Case cases[] = {{"no cookie", "", false, false},
                        {"unknown id", unknown, false, false},
                        {"unattested session", plain, true, false},
                        {"human session", human, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_human_session(c.cookie, sessions_), c.human);
    EXPECT_EQ(authenticated(c.cookie, sessions_), c.authenticated);
  }
  clock_->advance(1801);
  // The order of these two checks matters. authenticated() touches the session, finds it 1801
  // seconds idle and evicts it, and only then is the human question asked; provenance alone does
  // not look at expiry.
  EXPECT_FALSE(authenticated(human, sessions_));
  EXPECT_FALSE(is_human_session(human, sessions_)) << "evicted by the failed touch";
}

// --- Cookie and checks ----------------------------------------------------------

TEST(SessionCookie, SetAndClearValues) {
  // The whole string is compared, so adding, dropping or reordering an attribute shows up here. It
  // carries no Max-Age or Expires, which makes it last for the browser session while the store
  // applies its own time limits.
  EXPECT_EQ(set_session_cookie_value("abc_DEF-123"),
            "cv_session=abc_DEF-123; HttpOnly; SameSite=Strict; Path=/");
  const std::string cleared = clear_session_cookie_value();
  // rfind with position 0 can match only at the start, so this is a starts-with test that the
  // value is empty.
  EXPECT_EQ(cleared.rfind("cv_session=;", 0), 0u) << cleared;
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
  // The path has to match the one used when setting the cookie; a browser treats a different path
  // as a different cookie and would keep the old one.
  EXPECT_NE(cleared.find("Path=/"), std::string::npos) << cleared;
}

TEST(SessionChecks, CsrfNeedsTwoEqualNonEmptyValues) {
  // Starts with Q and ends with X, so the R and Y put in by the cases below do change it. An edit
  // to this value must keep that true.
  const std::string id = "Qm9vdHN0cmFwU2Vzc2lvbklkRm9yQ3NyZlRlc3RpbmcX";
  struct Case {
    const char* name;
    std::string cookie;
    std::string submitted;
    bool expected;
  };
  const Case cases[] = {
      {"equal", id, id, true},
      {"no cookie", "", id, false},
      {"nothing submitted", id, "", false},
      {"both empty", "", "", false},
      {"last character differs", id, id.substr(0, id.size() - 1) + "Y", false},
      {"first character differs", id, "R" + id.substr(1), false},
      {"prefix", id, id.substr(0, 20), false},
      {"longer", id, id + "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_csrf(c.cookie, c.submitted), c.expected);
  }
}

TEST(SessionChecks, OriginMustBeTheRequestsOwn) {
  struct Case {
    const char* name;
    // Optional because a missing header and an empty one differ: the first is accepted, the second
    // refused.
    std::optional<std::string_view> origin;
    std::string_view host;
    bool expected;
  };
  // The header must equal scheme, "://" and host exactly, with no normalising: a trailing slash or
  // a missing port is enough to fail. Browsers send the literal text null for an opaque origin,
  // and that is refused like any other mismatch.
  const Case cases[] = {
      {"no Origin header", std::nullopt, "localhost:8765", true},
      {"own scheme, host and port", "http://localhost:8765", "localhost:8765", true},
      {"own host without port", "http://localhost", "localhost", true},
      {"same port, other host", "http://127.0.0.1:8765", "localhost:8765", false},
      {"same host, other port", "http://localhost:9000", "localhost:8765", false},
      {"port missing", "http://localhost", "localhost:8765", false},
      {"other scheme", "https://localhost:8765", "localhost:8765", false},
      {"null", "null", "localhost:8765", false},
      {"empty", "", "localhost:8765", false},
      {"trailing slash", "http://localhost:8765/", "localhost:8765", false},
      {"request without host", "http://", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_origin(c.origin, "http", c.host), c.expected);
  }
}

TEST(SessionChecks, HumanSessionRefusal) {
  const auto [body, status] = human_session_required_json("approve a decision");
  EXPECT_EQ(status, 403);
  // Compared as JSON values, so key order does not matter. The action passed in appears word for
  // word inside the message, so callers must phrase it to follow "cannot".
  EXPECT_EQ(body, nlohmann::json({
                      {"error", "human_session_required"},
                      {"message",
                       "This sign-in session cannot approve a decision. Corvane can only tell "
                       "that a person asked for a session when it was opened from the Corvane "
                       "companion (the menu-bar/tray icon, or the Corvane entry in your "
                       "applications menu) -- reopen Approvals from there and try again."},
                  }));
}

// --- The 401 page ---------------------------------------------------------------

constexpr std::string_view UNSEPARATED_SENTENCE =
    "Nothing installs or starts it automatically on this install, so you may have to launch it "
    "yourself first. ";
// The trailing space belongs to the sentence: the test joins the text that follows directly onto
// it, and without the space the two would not match the page.
constexpr std::string_view LINUX_SENTENCE = "This install has no tray icon -- the Applications-menu entry is the way in. ";
constexpr std::string_view AT_LOGIN_SENTENCE = "This install runs it at login for you, so it should already be there. ";

// The way in names what the install has: a packaged one its desktop entry
// or icon, a developer build the companion program it built; the link
// command names the daemon program of the same install.
TEST(UnauthorizedPage, NamesTheWayInThisInstallHas) {
  const std::string dev_companion = "/src/build/run/bin/corvane-companion";
  const std::string dev_app = "/src/build/run/bin/corvane-app";
  // The install is filled by position: separated, platform, packaged, daemon command, companion
  // command, then the settings page flag. Cases that leave the flag out expect Settings to be
  // mentioned, so it defaults to on.
  struct Case {
    const char* name;
    SignInInstall install;
    std::string way_in;
    std::string_view sentence;
    // Searched for in the finished HTML, so it must already be escaped. The developer paths hold
    // no special characters and can be used as they are; the markup case spells out its entities.
    std::string link_command;  // as escaped HTML text
  };
  // Two choices are covered. Packaging and platform pick the way in: menu entry, menu-bar icon,
  // tray icon or terminal command. Separation picks the sentence first, and the platform matters
  // only when separated, so the unseparated darwin case does not get the login sentence.
  const Case cases[] = {
      {"separated packaged linux",
       {true, "linux", true, "corvane-app", "corvane-companion"},
       "Open Corvane's companion app from its entry in your Applications menu and use its Open Approvals (or Open "
       "Settings) item to get back in. ",
       LINUX_SENTENCE, "corvane-app"},
      {"separated packaged macOS",
       {true, "darwin", true, "corvane-app", "corvane-companion"},
       "Open Corvane's companion app from its menu-bar icon and use its Open Approvals (or Open Settings) item to "
       "get back in. ",
       AT_LOGIN_SENTENCE, "corvane-app"},
      {"separated packaged windows",
       {true, "win32", true, "corvane-app", "corvane-companion"},
       "Open Corvane's companion app from its tray icon and use its Open Approvals (or Open Settings) item to get "
       "back in. ",
       AT_LOGIN_SENTENCE, "corvane-app"},
      {"developer build",
       {false, "linux", false, dev_app, dev_companion},
       "Open Corvane's companion app to get back in: in a terminal on this machine, run <code>" + dev_companion +
           " --action open-approvals</code> (or <code>--action open-settings</code>). ",
       UNSEPARATED_SENTENCE, dev_app},
      // The settings page off: no way to it is named, packaged or not.
      {"packaged linux, settings page off",
       {true, "linux", true, "corvane-app", "corvane-companion", false},
       "Open Corvane's companion app from its entry in your Applications menu and use its Open Approvals item to get "
       "back in. ",
       LINUX_SENTENCE, "corvane-app"},
      {"developer build, settings page off",
       {false, "linux", false, dev_app, dev_companion, false},
       "Open Corvane's companion app to get back in: in a terminal on this machine, run <code>" + dev_companion +
           " --action open-approvals</code>. ",
       UNSEPARATED_SENTENCE, dev_app},
      {"path with markup",
       {false, "darwin", false, "/Users/o'b<i>&/corvane-app", "/Users/o'b<i>&/corvane-companion"},
       "run <code>/Users/o&#x27;b&lt;i&gt;&amp;/corvane-companion --action open-approvals</code>",
       UNSEPARATED_SENTENCE, "/Users/o&#x27;b&lt;i&gt;&amp;/corvane-app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [html, status] = unauthorized_html(c.install);
    EXPECT_EQ(status, 401);
    // Only a separated install claims that a link from elsewhere cannot approve.
    const std::string after_sentence = c.install.separated ? "It is also the only way back" : "</p>";
    EXPECT_NE(html.find(c.way_in), std::string::npos) << html;
    // Joining the sentence to what follows checks that they are adjacent, so no second sentence
    // about starting the companion can slip in between.
    EXPECT_NE(html.find(std::string(c.sentence) + after_sentence), std::string::npos) << html;
    EXPECT_NE(html.find("run <code>" + c.link_command + " --print-sign-in-link</code> and open the link it prints"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<i>"), std::string::npos) << "markup from a path reached the page";
    if (!c.install.settings_page) {
      // The search is case sensitive on purpose of the wording: lower-case "settings" may still
      // appear, as in the web.settings.enabled hint, while the Open Settings item must not.
      EXPECT_EQ(html.find("Settings"), std::string::npos) << html;
    }
    // No command the machine may lack (nc) and nothing that yields a bare code.
    EXPECT_EQ(html.find("MINT"), std::string::npos) << html;
    EXPECT_EQ(html.find("<pre"), std::string::npos) << html;
  }
}

// The fixed paragraphs in order. Only on a separated install is an
// unconfirmed link limited to looking, so only there does the page say so.
TEST(UnauthorizedPage, FixedParagraphsInOrder) {
  const std::string_view no_companion =
      "<p>No companion you can reach right now? From a terminal on this machine, run "
      "<code>corvane-app --print-sign-in-link</code> and open the link it prints. Your AI client "
      "cannot do this for you: Corvane no longer issues a sign-in link to the program it "
      "governs.</p>";
  const std::string_view expired =
      "<p>This link has expired, was already used, or your session timed out. (Not the log file: "
      "<code>corvane.log</code> deliberately redacts this link's code for security, so it never "
      "contains a usable one \xe2\x80\x94 restarting Corvane doesn't change that. Corvane no "
      "longer writes the link to a file either: that file was readable by every program running "
      "as you.)</p>";
  struct Case {
    const char* name;
    SignInInstall install;
    // Views are enough here because each one refers to a string literal, which lives as long as
    // the program. A temporary std::string put in this list would leave a dangling view.
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"separated",
       {true, "linux", true, "corvane-app", "corvane-companion"},
       {"<body style=\"font:15px sans-serif;padding:40px;max-width:640px\">", "<p><strong>Not authorized.</strong> ",
        LINUX_SENTENCE,
        "It is also the only way back to a session that can <em>approve</em> what is waiting: a "
        "link from anywhere else signs you in to look, not to release.</p>",
        no_companion, expired, "</body>"}},
      {"not separated",
       {false, "linux", true, "corvane-app", "corvane-companion"},
       {"<body style=\"font:15px sans-serif;padding:40px;max-width:640px\">", "<p><strong>Not authorized.</strong> ",
        UNSEPARATED_SENTENCE, "</p>", no_companion, expired, "</body>"}},
      // Without the settings page, both ways the README names: the sign-in
      // from a terminal and the key that turns the page on, in its file.
      {"settings page off",
       {false, "linux", true, "corvane-app", "corvane-companion", false, "/srv/corvane/settings.yaml"},
       {"<p><strong>Not authorized.</strong> ", no_companion,
        "<p>Corvane&#x27;s settings page is off on this install. Sign in to a service from a terminal on this machine "
        "instead, for example with `corvane-app --gmail-oauth` (`corvane-app --help` lists the option for each "
        "service), or turn the page on by setting web.settings.enabled to true in /srv/corvane/settings.yaml and "
        "restarting Corvane.</p>",
        expired, "</body>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [html, status] = unauthorized_html(c.install);
    ASSERT_EQ(status, 401);
    // Marks the end of the last match. Each search starts there, which proves order without
    // overlap but allows other text in between; that is why the settings case can leave out the
    // sentence.
    std::size_t at = 0;
    for (std::string_view part : c.parts) {
      SCOPED_TRACE(std::string(part));
      const std::size_t found = html.find(part, at);
      // Has to stop the test: carrying on with npos would wrap around when the part's size is
      // added and make later searches start at a meaningless place.
      ASSERT_NE(found, std::string::npos) << html;
      at = found + part.size();
    }
    // Comparing two booleans checks both directions: the phrase must be present on a separated
    // install and absent on any other. The next line does the same for the settings hint.
    EXPECT_EQ(html.find("not to release") != std::string::npos, c.install.separated) << html;
    EXPECT_EQ(html.find("web.settings.enabled") != std::string::npos, !c.install.settings_page) << html;
    EXPECT_EQ(html.find("ADR"), std::string::npos) << html;
    EXPECT_EQ(html.find("#428"), std::string::npos) << html;
  }
}

// The page of the running (developer) build names the programs beside the
// test program, or their bare names when there are none.
TEST(UnauthorizedPage, ThisInstallNamesItsOwnPrograms) {
  const SignInInstall install = current_sign_in_install();
  EXPECT_FALSE(install.packaged);
  // Here the running program is the test executable itself, so the expected path is asked for at
  // run time and not written out.
  EXPECT_EQ(install.daemon_command, running_program().string());
  EXPECT_EQ(install.companion_command, program_command("corvane-companion"));
  // Called without an argument, the function describes the current install, so the page must show
  // the same daemon path as checked above.
  const auto [html, status] = unauthorized_html();
  EXPECT_EQ(status, 401);
  // The path is escaped before the search because the page escapes it too; a build directory with
  // an ampersand or quote in its name would otherwise fail here.
  EXPECT_NE(html.find(html_escape(running_program().string()) + " --print-sign-in-link"), std::string::npos) << html;
}

}  // namespace
}  // namespace corvane::web
