// Tests of the attempt cookies: a record sealed for one kind and state opens
// only for that kind and state, in this process, within its lifetime; a
// browser holds one bounded cookie per kind of round trip; a state is taken
// once; and the cookie's attributes keep it to this site (only this host
// over https).
#include "corvane/org/attempt_binding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The calls take the time as an argument, in seconds, so the tests can step past a lifetime
// without waiting.
constexpr double STARTED_AT = 1'800'000'000;

// The value a Set-Cookie header hands the browser.
std::string value_of(const std::string& set_cookie) {
  // Cuts from the first '=' to the first ';': "cv_attempt_login=abc; Max-Age=300" gives "abc".
  const auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

TEST(AttemptSeal, ARecordOpensOnlyForItsKindStateProcessAndLifetime) {
  const AttemptSeal seal;
  // nullopt stands for a browser that holds no cookie of this kind yet, 300 is the lifetime in
  // seconds, and false means not over https.
  const SealedAttempt started =
      seal.start(std::nullopt, AttemptKind::sign_in, "state-1", {{"next", "/settings"}}, STARTED_AT, 300, false);
  const std::string held = value_of(started.set_cookie);
  EXPECT_EQ(held.find("state-1"), std::string::npos);
  EXPECT_EQ(held.find("settings"), std::string::npos) << "sealed, not merely signed";
  // The lifetime is inclusive: the record still opens at exactly 300 seconds, and the table below
  // has it refused at 301.
  const auto opened = seal.open(held, AttemptKind::sign_in, "state-1", STARTED_AT + 300, 300);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->at("next"), "/settings");
  // Needs no seal: the digest returned by start is what ties this cookie to the state.
  EXPECT_TRUE(attempt_cookie_matches(held, "state-1", started.digest));

  std::string altered = held;
  // Replaces an 'A' by 'B' and anything else by 'A', so the character is sure to change whatever
  // the random value holds.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  // Each AttemptSeal has a key of its own, so a second object behaves like another process, or
  // like this one after a restart.
  const AttemptSeal other_process;
  struct Case {
    const char* name;
    const AttemptSeal* seal;
    std::optional<std::string> presented;
    AttemptKind kind;
    std::string state;
    double at;
  };
  // Each row spoils one part of a call that would otherwise succeed, so a row that opens points to
  // the check that is gone. open reports all of them alike, as nullopt, and does not throw.
  const std::vector<Case> refused = {
      {"no cookie", &seal, std::nullopt, AttemptKind::sign_in, "state-1", STARTED_AT},
      {"an empty cookie", &seal, "", AttemptKind::sign_in, "state-1", STARTED_AT},
      {"a byte changed", &seal, altered, AttemptKind::sign_in, "state-1", STARTED_AT},
      {"another state", &seal, held, AttemptKind::sign_in, "state-2", STARTED_AT},
      {"another kind", &seal, held, AttemptKind::step_up, "state-1", STARTED_AT},
      {"another process's key", &other_process, held, AttemptKind::sign_in, "state-1", STARTED_AT},
      {"past its lifetime", &seal, held, AttemptKind::sign_in, "state-1", STARTED_AT + 301},
      {"stamped ahead of the clock", &seal, held, AttemptKind::sign_in, "state-1", STARTED_AT - 3600},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seal->open(c.presented, c.kind, c.state, c.at, 300), std::nullopt);
  }
  // An empty digest must match nothing, or an attempt stored without one would accept any cookie.
  EXPECT_FALSE(attempt_cookie_matches(held, "state-1", ""));
  EXPECT_FALSE(attempt_cookie_matches(altered, "state-1", started.digest));
}

TEST(AttemptSeal, ABrowserHoldsTheLatestFewAttemptsOfAKindInOneBoundedCookie) {
  const AttemptSeal seal;
  std::optional<std::string> held;
  std::size_t largest = 0;
  // Far more attempts than any browser runs at once, as a page forcing
  // them from another site would start.
  for (int i = 0; i < 110; ++i) {
    // Passing the held value back in is what a browser does: start adds the new attempt to those
    // already in the cookie and drops the oldest ones that no longer fit.
    const std::string set_cookie = seal.start(held, AttemptKind::authorization, "state-" + std::to_string(i),
                                              {{"c", "client"}, {"s", std::string(40, 'x')}}, STARTED_AT, 600, true)
                                       .set_cookie;
    EXPECT_TRUE(set_cookie.starts_with("__Host-cv_attempt_mcp=")) << set_cookie;
    held = value_of(set_cookie);
    largest = std::max(largest, held->size());
  }
  EXPECT_LE(largest, MAX_ATTEMPT_COOKIE_BYTES) << "whatever the number of attempts";
  for (int i = 0; i < 110; ++i) {
    SCOPED_TRACE(i);
    // The newest MAX_ATTEMPTS_PER_COOKIE states survive. If that were 8, states 102 to 109 would
    // open and 0 to 101 would not.
    const bool kept = i >= 110 - static_cast<int>(MAX_ATTEMPTS_PER_COOKIE);
    EXPECT_EQ(seal.open(held, AttemptKind::authorization, "state-" + std::to_string(i), STARTED_AT, 600).has_value(), kept);
  }
  // Larger records: fewer of them fit, never more bytes.
  std::optional<std::string> large;
  for (int i = 0; i < 10; ++i) {
    large = value_of(seal.start(large, AttemptKind::authorization, "large-" + std::to_string(i),
                                {{"s", std::string(300, 'x')}}, STARTED_AT, 600, true)
                         .set_cookie);
    EXPECT_LE(large->size(), MAX_ATTEMPT_COOKIE_BYTES);
  }
  // The byte limit may push out older attempts before the count limit does, but the two latest
  // must still fit at this record size.
  EXPECT_TRUE(seal.open(large, AttemptKind::authorization, "large-9", STARTED_AT, 600).has_value());
  EXPECT_TRUE(seal.open(large, AttemptKind::authorization, "large-8", STARTED_AT, 600).has_value());
  // A record too big for the cookie is refused with an exception; dropping it silently would leave
  // the user with a round trip that cannot finish.
  EXPECT_THROW(seal.start(std::nullopt, AttemptKind::authorization, "huge", {{"s", std::string(1000, 'x')}}, STARTED_AT, 600,
                          true),
               InvalidValueError);

  // Ending one attempt leaves the others; ending the last expires the cookie.
  const std::string after = attempt_clear_cookie(held, AttemptKind::authorization, "state-109", true);
  EXPECT_FALSE(seal.open(value_of(after), AttemptKind::authorization, "state-109", STARTED_AT, 600).has_value());
  EXPECT_TRUE(seal.open(value_of(after), AttemptKind::authorization, "state-108", STARTED_AT, 600).has_value());
  // Other attempts remain, so the cookie is written again with them and must not be expired.
  EXPECT_EQ(after.find("Max-Age=0"), std::string::npos);
  const std::string only = value_of(seal.start(std::nullopt, AttemptKind::connection, "s", {}, STARTED_AT, 300, false).set_cookie);
  EXPECT_EQ(attempt_clear_cookie(only, AttemptKind::connection, "s", false),
            "cv_attempt_connect=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/oauth; HttpOnly; "
            "SameSite=Lax");
  // Garbage in the cookie is dropped, not carried forward.
  const std::string cleaned =
      value_of(seal.start(std::string(900, 'x') + ".y;z", AttemptKind::connection, "s", {}, STARTED_AT, 300, false).set_cookie);
  // The dot stands before the ';' in the garbage, so value_of would keep it if the old value had
  // been carried over. The value for one new attempt has no dot of its own.
  EXPECT_EQ(cleaned.find('.'), std::string::npos) << cleaned;
}

TEST(AttemptSeal, DerivedValuesDependOnPurposeStateAndProcess) {
  const AttemptSeal seal;
  const std::string verifier = seal.derive("verifier", "state-1", 32);
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding; the 16
  // bytes below take 22.
  EXPECT_EQ(verifier.size(), 43u);
  // The same purpose and state give the same value again, so it can be worked out anew when the
  // browser returns and need not be stored.
  EXPECT_EQ(seal.derive("verifier", "state-1", 32), verifier);
  EXPECT_NE(seal.derive("nonce", "state-1", 32), verifier);
  EXPECT_NE(seal.derive("verifier", "state-2", 32), verifier);
  EXPECT_NE(AttemptSeal().derive("verifier", "state-1", 32), verifier);
  EXPECT_EQ(seal.derive("nonce", "state-1", 16).size(), 22u);
}

TEST(SpentStates, AStateIsTakenOnceWithinItsLifetime) {
  // States are remembered for 300 seconds, and no more than 3 at a time.
  SpentStates spent(300, 3);
  EXPECT_TRUE(spent.spend("a", STARTED_AT));
  EXPECT_FALSE(spent.spend("a", STARTED_AT + 1));
  EXPECT_TRUE(spent.spend("b", STARTED_AT + 1));
  EXPECT_FALSE(spent.spend("a", STARTED_AT + 300)) << "still remembered at its lifetime";
  // Past the capacity the oldest go first.
  EXPECT_TRUE(spent.spend("c", STARTED_AT + 2));
  // a, b and c fill the three places, so d pushes out a, the oldest; c and d are still refused
  // after that.
  EXPECT_TRUE(spent.spend("d", STARTED_AT + 3));
  EXPECT_FALSE(spent.spend("d", STARTED_AT + 3));
  EXPECT_FALSE(spent.spend("c", STARTED_AT + 3));
}

TEST(AttemptSeal, AReturnSpendsItsStateThenTellsWhatTheBrowserHeld) {
  const AttemptSeal seal;
  // Gives a cookie holding just one attempt, as a browser with no other round trip open would have
  // it.
  const auto held = [&](const std::string& state) {
    return value_of(seal.start(std::nullopt, AttemptKind::connection, state, {{"principal", "ann-1"}}, STARTED_AT,
                               600, false)
                        .set_cookie);
  };
  std::string altered = held("altered");
  // The change sits near the end, so the cookie is still recognised as holding this attempt but no
  // longer opens: the expected outcome is stale, not missing.
  altered[altered.size() - 20] = altered[altered.size() - 20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string state;
    std::optional<std::string> presented;
    double at;
    AttemptReturn outcome;
  };
  // opened means that the record was read, stale that the cookie holds this attempt but it cannot
  // be used any more, and missing that it holds nothing for this state. The lifetime of 600 is
  // again inclusive.
  const std::vector<Case> cases = {
      {"its own browser", "own", held("own"), STARTED_AT + 600, AttemptReturn::opened},
      {"past its lifetime", "late", held("late"), STARTED_AT + 601, AttemptReturn::stale},
      {"altered", "altered", altered, STARTED_AT, AttemptReturn::stale},
      {"no cookie", "bare", std::nullopt, STARTED_AT, AttemptReturn::missing},
      {"another attempt's cookie", "elsewhere", held("other"), STARTED_AT, AttemptReturn::missing},
  };
  // Shared by all rows, so each row needs a state of its own; a repeated one would come back as
  // replayed.
  SpentStates spent(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // take spends the state before it looks at the cookie, so a failed return uses it up as well.
    // The record is an object only when the outcome is opened.
    const TakenAttempt taken = seal.take(spent, c.presented, AttemptKind::connection, c.state, c.at, 600);
    EXPECT_EQ(taken.outcome, c.outcome);
    EXPECT_EQ(taken.record.is_object(), c.outcome == AttemptReturn::opened);
    if (taken.record.is_object()) {
      EXPECT_EQ(taken.record.at("principal"), "ann-1");
    }
    // Spent whatever the outcome: not even the right cookie opens it again.
    EXPECT_EQ(seal.take(spent, held(c.state), AttemptKind::connection, c.state, STARTED_AT, 600).outcome,
              AttemptReturn::replayed);
  }
}

TEST(AttemptSeal, ALabelledStateCarriesItsLabelBeforeRandomBytes) {
  const std::string state = labelled_state("gmail");
  EXPECT_TRUE(state.starts_with("gmail.")) << state;
  // 6 for "gmail." and 43 for the random part, the length that 32 bytes have above.
  EXPECT_EQ(state.size(), 6u + 43u);
  EXPECT_NE(labelled_state("gmail"), state);
  EXPECT_EQ(state_label(state), "gmail");
  // The label ends at the last dot, so it may contain dots itself: "a.b.<random>" gives "a.b". A
  // state without a dot has an empty label.
  EXPECT_EQ(state_label(labelled_state("a.b")), "a.b") << "the random part holds no separator";
  EXPECT_EQ(state_label("no-label-here"), "");
  EXPECT_EQ(state_label(""), "");
}

TEST(AttemptSeal, EachKindHasItsOwnCookie) {
  const std::vector<std::pair<AttemptKind, std::string>> kinds = {
      {AttemptKind::sign_in, "cv_attempt_login"},
      {AttemptKind::authorization, "cv_attempt_mcp"},
      {AttemptKind::connection, "cv_attempt_connect"},
      {AttemptKind::step_up, "cv_attempt_stepup"},
  };
  for (const auto& [kind, name] : kinds) {
    // The https flag changes nothing but the prefix, so both forms of a name come from one table
    // entry.
    EXPECT_EQ(attempt_cookie_name(kind, false), name);
    EXPECT_EQ(attempt_cookie_name(kind, true), "__Host-" + name);
  }
}

TEST(AttemptSeal, OverHttpsCookiesAreHostOnlyElseKeptToTheOAuthReturns) {
  const AttemptSeal seal;
  // The value differs on each run, so it is cut out and put back into the expected text;
  // everything around it is compared exactly. Max-Age follows the lifetime passed in.
  const std::string secure = seal.start(std::nullopt, AttemptKind::sign_in, "s", {}, STARTED_AT, 300, true).set_cookie;
  // __Host-: Secure, Path=/ and no Domain, which no other site can set.
  EXPECT_EQ(secure, "__Host-cv_attempt_login=" + value_of(secure) + "; Max-Age=300; Path=/; HttpOnly; SameSite=Lax; Secure");
  // Browsers accept the __Host- prefix only with Secure and Path=/, so the plain form goes without
  // it and is limited to /oauth instead.
  const std::string plain = seal.start(std::nullopt, AttemptKind::sign_in, "s", {}, STARTED_AT, 600, false).set_cookie;
  EXPECT_EQ(plain, "cv_attempt_login=" + value_of(plain) + "; Max-Age=600; Path=/oauth; HttpOnly; SameSite=Lax");
  // A browser replaces a cookie only when name and path agree, so the clearing header has to
  // repeat those that start used.
  EXPECT_EQ(attempt_clear_cookie(value_of(secure), AttemptKind::sign_in, "s", true),
            "__Host-cv_attempt_login=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; HttpOnly; "
            "SameSite=Lax; Secure");

  // The scheme is matched without regard to case, but "https:" alone, with no "//" after it, does
  // not count.
  const std::vector<std::pair<std::string, bool>> origins = {
      {"https://corvane.example.com", true}, {"HTTPS://corvane.example.com", true},
      {"http://localhost:8765", false},      {"https:", false},
      {"", false},
  };
  for (const auto& [origin, https] : origins) EXPECT_EQ(is_https_origin(origin), https) << origin;
}

}  // namespace
}  // namespace corvane
