// The Slack client against the Slack fake: counts, permalinks, the read
// cursor, rate limits, error texts, message parsing with directory names,
// participant filters and searches, sends and opened conversations.
#include "corvane/connectors/slack/slack_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/call/call_budget.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/net/service_retry.hpp"
#include "fakes/rest_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "fakes/slack_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors::slack {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// The two kind flags are opposites: a private conversation gets is_channel false, so a test that
// passes true here builds something that is not marked as a public channel.
json channel(const std::string& id, const std::string& name, bool is_private = false) {
  return {{"id", id}, {"name", name}, {"is_channel", !is_private}, {"is_private", is_private}};
}

// The ts is text, as the client demands; the wrong-shape test below has a history refused because
// its ts is a JSON number. No thread_ts is set, so what this builds stands at the top level of its
// conversation.
json message(const std::string& ts, const std::string& user, const std::string& text) {
  return {{"type", "message"}, {"ts", ts}, {"user", user}, {"text", text}};
}

// Runs the real client against an HTTP fake. Time comes from a manual clock and retry pauses are
// recorded instead of slept, so waits and expiry can be checked exactly and at once.
class SlackClientTest : public ::testing::Test {
 protected:
  // Several tests count on this data. The handles bob and bobby share the start "bo", which makes
  // that text ambiguous as a participant filter, and C0123 holds exactly two messages, the number
  // a full history read must return.
  SlackClientTest() {
    fake_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    fake_.add_user("U2", "bob", "Bob Baker", "bob@example.com");
    fake_.add_user("U3", "bobby", "Bobby Tables", "bobby@example.com");
    fake_.add_conversation(channel("C0123", "general"), {"U1", "U2"},
                           {message("1700000001.000100", "U1", "hello"), message("1700000002.000200", "U2", "hi")});
  }

  // A client with both directory files in `dir_` (or none).
  void SetUp() override {
    // The hook takes the place of the real pause for as long as the test runs. Delays are kept in
    // the order asked for, under the lock, so a pause requested from another thread would be
    // recorded without a race.
    set_retry_pause_for_tests([this](std::chrono::milliseconds delay) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(delay);
    });
  }
  // The hook captures this fixture, so it must be removed before the fixture is destroyed; left in
  // place, a later retry would write into a dead object.
  void TearDown() override { set_retry_pause_for_tests({}); }

  // With files, both directory caches live in the temporary folder of this test, so no test sees
  // names cached by another. Each call makes a new client with nothing remembered in memory, while
  // the fake and the clock are shared between clients of one test.
  std::shared_ptr<SlackClient> client(bool with_files = false) {
    SlackClientOptions options;
    options.api_root = rest_.base_url();
    options.clock = clock_;
    if (with_files) {
      options.user_cache_file = dir_ / "slack_user_cache.json";
      options.channel_cache_file = dir_ / "slack_channel_cache.json";
    }
    return SlackClient::create(fake_.token(), options);
  }

  // Must stay declared ahead of fake_, which is built on a reference to it: members are
  // initialised in declaration order and destroyed in reverse.
  fakes::RestFake rest_;
  fakes::SlackFake fake_{rest_};
  // The wall time 1750000000 is 2025-06-15 15:06:40 UTC. The message times near 1749990000 and the
  // after: date in the search test are chosen against it, so changing it changes what they expect.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));
  TempDir dir_;
  // Guards sleeps_, which the pause hook fills.
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// The arguments after the value are the fallback, the lowest and the highest count. A value that
// cannot be read gives the fallback, while one that can be read but lies outside the range gives
// the nearer bound.
TEST(SlackClampTest, CountsFallBackAndStayInRange) {
  struct Case {
    json value;
    int expected;
  };
  // A JSON number is cut to its whole part, 2.9 to 2, but text must be a whole number, so "2.9"
  // falls back to 100 like "abc". Spaces around the digits are ignored, and 5000 becomes 1000, not
  // 100.
  const std::vector<Case> cases = {
      {"abc", 100}, {0, 1}, {5000, 1000}, {"7", 7}, {" 12 ", 12}, {2.9, 2}, {"2.9", 100}, {nullptr, 100}, {-3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(clamp_count(c.value, 100, 1, 1000), c.expected);
  }
  // The search window may be 0 (no cutoff); below that is 0 too.
  EXPECT_EQ(clamp_count(-3, 90, 0, 3650), 0);
}

// Marking a conversation read up to just before a message leaves that message unread, so the
// cursor must be the closest earlier timestamp.
TEST(SlackReadCursorTest, OneMicrosecondEarlierInIntegerArithmetic) {
  struct Case {
    std::string ts;
    std::string expected;
  };
  // The borrow has to cross the point: .000000 becomes .999999 of the second before. A short
  // fraction is filled up on the right to six digits, so .5 means 500000 microseconds and gives
  // .499999; reading it as 5 would give .000004.
  const std::vector<Case> cases = {
      {"1700000000.123456", "1700000000.123455"},
      {"1700000000.000000", "1699999999.999999"},
      {"1700000000", "1699999999.999999"},
      {"1700000000.5", "1700000000.499999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(read_cursor_before(c.ts), c.expected);
  }
  // These must be refused, not read in part: "17e9" is a number to a floating-point parser, and
  // "1.2.3" starts like a good timestamp.
  for (const char* bad : {"abc", "17e9", "1.2.3", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_cursor_before(bad), InvalidValueError);
  }
}

// The refusal comes from create itself, so no client without a token ever exists and the user is
// told how to sign in before a request could fail.
TEST_F(SlackClientTest, EmptyTokenIsNotSignedIn) {
  try {
    SlackClient::create("");
    ADD_FAILURE() << "a client without a token was made";
  } catch (const SlackClientError& e) {
    EXPECT_STREQ(e.what(), "No Slack user token available. Use Authenticate\u2026 in the Corvane Settings to sign in.");
  }
}

TEST_F(SlackClientTest, ListingsClampTheirCountBeforeAsking) {
  auto slack = client();
  struct Case {
    json max_results;
    std::string limit;
  };
  // The page size sent to Slack stops at 200 here, lower than the 1000 of the clamp test above.
  // Text that is no number gives the default of 100, and 0 is raised to 1.
  for (const Case& c : {Case{"abc", "100"}, Case{0, "1"}, Case{5000, "200"}}) {
    SCOPED_TRACE(c.max_results.dump());
    // Requests pile up in the fake, so they are cleared each round to make calls[0] the first
    // request of this case.
    rest_.clear_requests();
    slack->list_channels(true, c.max_results);
    const auto calls = fake_.calls("conversations.list");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].form().at("limit"), c.limit);
  }
}

// The digits after the p are the timestamp without its point, the last six being the fraction:
// p1700000000123456 gives 1700000000.123456. Spaces around the link are ignored, the thread comes
// from the query string, and the channel name is looked up.
TEST_F(SlackClientTest, PermalinksGiveChannelTimestampAndThread) {
  auto slack = client();
  const auto plain = slack->resolve_permalink(" https://team.slack.com/archives/C0123/p1700000000123456 ");
  EXPECT_EQ(plain.channel_id, "C0123");
  EXPECT_EQ(plain.ts, "1700000000.123456");
  EXPECT_EQ(plain.thread_ts, "");
  EXPECT_EQ(plain.channel_name, "general");

  const auto reply =
      slack->resolve_permalink("https://team.slack.com/archives/C0123/p1700000001000100?thread_ts=1700000000.123456&cid=C0123");
  EXPECT_EQ(reply.ts, "1700000001.000100");
  EXPECT_EQ(reply.thread_ts, "1700000000.123456");

  struct Bad {
    std::string url;
    std::string expected;
  };
  // In order: no link, too few digits, a lower-case channel id, another path than archives, and a
  // letter among the digits. An empty expected text means that the link must be refused but the
  // wording is not checked.
  const std::vector<Bad> bad = {
      {"", "resolve_permalink requires a url"},
      {"https://team.slack.com/archives/C0123/p123456", "Not a recognizable Slack message permalink: "
                                                         "'https://team.slack.com/archives/C0123/p123456'"},
      {"https://team.slack.com/archives/c0123/p1700000000123456", ""},
      {"https://team.slack.com/messages/C0123/p1700000000123456", ""},
      {"https://team.slack.com/archives/C0123/p17000000001234x6", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    try {
      slack->resolve_permalink(b.url);
      ADD_FAILURE() << "parsed";
    } catch (const SlackClientError& e) {
      if (!b.expected.empty()) {
        EXPECT_EQ(std::string(e.what()), b.expected);
      }
    }
  }
}

TEST_F(SlackClientTest, RateLimitedCallsAreRetriedThreeTimes) {
  auto slack = client();
  // Three refusals, each asking for a wait of 2 seconds: the first attempt and two retries are
  // refused, the third retry succeeds. That makes four calls and three pauses of 2000 ms.
  fake_.rate_limit("auth.test", 3, 2);
  EXPECT_EQ(slack->check_connection(), "Fake Workspace");
  EXPECT_EQ(fake_.call_count("auth.test"), 4);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, 2000ms));

  // Still refused after the third retry: the call says which service kept
  // it waiting, not a generic failure.
  fake_.rate_limit("auth.test", 4, 0);
  try {
    // The scope puts the call under a time budget in the name of Slack, as a call made for the
    // user would have. The check is then on the public message, the text fit for the user, and not
    // on what().
    const call_budget_scope budget("Slack", CALL_SERVICE_TIME);
    slack->check_connection();
    ADD_FAILURE() << "the fourth rate limit was not a failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(public_message(e),
              "Slack still asked Corvane to wait after 3 retries, so this call was stopped. Try again in a few "
              "minutes.");
  }
  // Four calls from the first half and four from this one: one attempt and three retries, with no
  // fifth attempt.
  EXPECT_EQ(fake_.call_count("auth.test"), 8);
}

// Blocks and rich text nest; an answer nesting deeper than the reader's
// bound fails that call whole, and the next call goes on as before.
TEST_F(SlackClientTest, AnAnswerNestingTooDeepFailsOnlyThatCall) {
  auto slack = client();
  // The queued answer has status 200 and ok true, so nothing but its depth can make the read fail:
  // 40,000 levels against the bound of 128.
  rest_.fail_next("POST", "/api/conversations.history", 200,
                  R"({"ok": true, "messages": [{"ts": "1", "blocks": )" + testing::nested_json_text(40'000) + "}]}");
  try {
    slack->get_channel_history("C0123");
    ADD_FAILURE() << "the deep answer was read";
  } catch (const SlackClientError& e) {
    EXPECT_STREQ(e.what(), "get_channel_history(C0123) failed: The Slack API's answer to conversations.history could "
                           "not be read: the JSON nests more than 128 levels deep");
  }
  // The canned answer served one request. This read gets the fake's own two messages, which shows
  // that the failure left nothing behind in the client.
  EXPECT_EQ(slack->get_channel_history("C0123").messages.size(), 2u);
}

// Each error is put together from the operation with its main argument, Slack's error code and the
// scope named in Slack's answer. The fake names channels:read even for a send, so the scope must
// be copied from the answer and not chosen by operation.
TEST_F(SlackClientTest, RefusalsNameTheOperationAndTheScope) {
  auto slack = client();
  struct Case {
    std::string method;
    std::function<void()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"conversations.list", [&] { slack->list_channels(); },
       "list_channels failed: missing_scope (needed scope: channels:read)"},
      {"conversations.history", [&] { slack->get_channel_history("C0123"); },
       "get_channel_history(C0123) failed: missing_scope (needed scope: channels:read)"},
      {"conversations.open", [&] { slack->open_conversation({"U1", "U2"}); },
       "open_conversation(['U1', 'U2']) failed: missing_scope (needed scope: channels:read)"},
      {"chat.postMessage", [&] { slack->send_message("C0123", "x"); },
       "send_message(C0123) failed: missing_scope (needed scope: channels:read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The failure is set for one call of this method, so it is used up by this case and cannot
    // reach the next.
    fake_.fail_method(c.method, "missing_scope", 1, "channels:read");
    try {
      c.run();
      ADD_FAILURE() << "succeeded";
    } catch (const SlackClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  // Argument checks refuse before any call.
  rest_.clear_requests();
  // An empty text, an empty thread timestamp and an empty member list are errors of the caller.
  // They raise the same exception type as Slack's refusals, so the request log is what proves that
  // nothing was sent.
  EXPECT_THROW(slack->send_message("C0123", ""), SlackClientError);
  EXPECT_THROW(slack->get_thread_replies("C0123", ""), SlackClientError);
  EXPECT_THROW(slack->open_conversation({}), SlackClientError);
  EXPECT_TRUE(rest_.requests().empty());
}

TEST_F(SlackClientTest, HistoryNamesAuthorsAndKeepsSlacksMoreFlag) {
  fake_.add_conversation(channel("C0BOTS", "alerts"), {"U1"},
                         {message("1700000003.000300", "U1", "a"),
                          {{"type", "message"}, {"ts", "1700000004.000400"}, {"bot_id", "B0BOT"}, {"text", "beep"}}});
  auto slack = client();
  // Asking for one of two messages gives the newest, the bot's, and has_more must be true because
  // the older one is left. With no user field in the message, the bot_id takes the place of
  // user_id, and the name stays empty.
  const MessagePage page = slack->get_channel_history("C0BOTS", 1);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.messages[0].user_id, "B0BOT");
  EXPECT_EQ(page.messages[0].user_name, "");
  EXPECT_EQ(page.messages[0].channel_name, "alerts");
  // The fraction .000400 is 400 microseconds, so the time must be read to the microsecond;
  // dropping the fraction would give the whole second.
  EXPECT_EQ(page.messages[0].timestamp, std::chrono::system_clock::time_point(1700000004'000400us));
  // A bot id never reaches users.info.
  EXPECT_EQ(fake_.call_count("users.info"), 0);
  EXPECT_THROW(slack->get_user_info("B0BOT"), SlackClientError);
  EXPECT_EQ(fake_.call_count("users.info"), 0);

  // A limit above the number of messages reads them all, so the flag is false. Index 1 is the
  // older message, written by a person, whose name is looked up.
  const MessagePage full = slack->get_channel_history("C0BOTS", 10);
  EXPECT_FALSE(full.has_more);
  EXPECT_EQ(full.messages[1].user_name, "Ann Archer");
}

// A user that cannot be found gives an empty name, not an error, and the miss is remembered so
// that a page full of messages by that user does not ask again each time.
TEST_F(SlackClientTest, FailedUserLookupIsNotRepeatedWithinTheHour) {
  auto slack = client();
  EXPECT_EQ(slack->resolve_user_name("U404"), "");
  EXPECT_EQ(slack->resolve_user_name("U404"), "");
  EXPECT_EQ(fake_.call_count("users.info"), 1);
  // One second more than an hour: the remembered miss has expired, and the next lookup asks Slack
  // a second time. The last check shows that a miss for one user does not stand in the way of
  // another.
  clock_->advance(3601);
  EXPECT_EQ(slack->resolve_user_name("U404"), "");
  EXPECT_EQ(fake_.call_count("users.info"), 2);
  EXPECT_EQ(slack->resolve_user_name("U1"), "Ann Archer");
}

TEST_F(SlackClientTest, HistoryOfFiftyAuthorsWithFreshDirectoriesMakesNoPerMessageCall) {
  std::vector<json> messages;
  std::vector<std::string> members;
  for (int author = 0; author < 50; ++author) {
    const std::string id = "UA" + std::to_string(author);
    fake_.add_user(id, "author" + std::to_string(author), "Author " + std::to_string(author));
    members.push_back(id);
  }
  for (int i = 0; i < 200; ++i) {
    // Authors take turns, so each of the 50 writes four of the 200 messages. Starting the fraction
    // at 100000 keeps it at six digits and gives every message its own timestamp.
    messages.push_back(message("1700001000." + std::to_string(100000 + i), members[i % 50], "m" + std::to_string(i)));
  }
  fake_.add_conversation(channel("CBIG", "big"), members, messages);
  auto slack = client(true);
  // Loads the directories first; the requests this takes are cleared below, so only those of the
  // history read are counted.
  slack->ensure_directories_fresh();
  rest_.clear_requests();

  const MessagePage page = slack->get_channel_history("CBIG", 200);
  ASSERT_EQ(page.messages.size(), 200u);
  for (const auto& m : page.messages) ASSERT_FALSE(m.user_name.empty()) << m.user_id;
  std::vector<std::string> methods;
  for (const auto& request : rest_.requests()) methods.push_back(request.path);
  // The whole list of paths is compared, so one extra request of any kind fails the test, not just
  // a users.info call.
  EXPECT_EQ(methods, std::vector<std::string>{"/api/conversations.history"});
}

TEST_F(SlackClientTest, ParticipantFiltersFindChannelsBeyondTheFirstPage) {
  // Bob is in every room, Ann only in the one with i equal to 149, which is CP1149. It is the
  // 151st conversation added, counting C0123, so a filter applied to the first 100 channels alone
  // would miss it.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "CP" + std::to_string(1000 + i);
    fake_.add_conversation(channel(id, "room" + std::to_string(i)), i == 149 ? std::vector<std::string>{"U1", "U2"}
                                                                               : std::vector<std::string>{"U2"});
  }
  // The directory (from its file's walk) is what names resolve against.
  auto slack = client(true);
  struct Case {
    std::string participant;
    std::vector<std::string> expected;
    bool fell_back;
  };
  // Everyone named must be a member: Bob is in all 301 channels, yet "Ann Archer, bob" finds just
  // the two that Ann is in too. A person may be given by handle, id or full name, and an exact
  // handle wins, so "bob" is not confused with bobby.
  const std::vector<Case> cases = {
      {"ann", {"C0123", "CP1149"}, false},
      {"U1", {"C0123", "CP1149"}, false},
      {"Ann Archer, bob", {"C0123", "CP1149"}, false},
      // "bo" names bob and bobby, so members are checked one channel at a time.
      {"bo,ann", {"C0123", "CP1149"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.participant);
    rest_.clear_requests();
    std::vector<std::string> ids;
    for (const auto& found : slack->list_channels(true, 100, c.participant)) ids.push_back(found.id);
    EXPECT_EQ(ids, c.expected);
    // The results are the same either way; only the requests show which path was taken. A call to
    // conversations.members is expected for the ambiguous name and for no other case.
    EXPECT_EQ(fake_.call_count("conversations.members") > 0, c.fell_back);
  }
}

// The filter is typed in capitals and the query in small letters, each the other way round from
// the stored text. Lower-casing ASCII letters alone would leave the accented ones different and
// find nothing.
TEST_F(SlackClientTest, ParticipantAndQueryIgnoreCaseBeyondAscii) {
  fake_.add_user("U4", "zoe", "Zo\u00eb \u00dcnal");
  fake_.add_conversation({{"id", "D4"}, {"is_im", true}, {"user", "U4"}}, {"U4"},
                         {message("1749990000.000100", "U4", "\u00c9T\u00c9 plans")});
  auto slack = client();
  const auto dms = slack->list_dms(100, "ZO\u00cb");
  ASSERT_EQ(dms.size(), 1u);
  EXPECT_EQ(dms[0].id, "D4");
  EXPECT_EQ(slack->search_messages("\u00e9t\u00e9", 20, "zo\u00eb", 0).size(), 1u);
}

// With a participant given, the client reads that person's conversations itself and matches the
// text without regard to case, instead of asking Slack's search. Bob's own DM also says lunch, but
// Ann is not in it, so it must not appear.
TEST_F(SlackClientTest, SearchByParticipantReadsDmsThenGroupChatsNewestFirst) {
  fake_.set_me("U9", "T0FAKE1", "Fake Workspace");
  fake_.add_user("U9", "me", "Me Myself");
  fake_.add_conversation({{"id", "D1"}, {"is_im", true}, {"user", "U1"}}, {"U9", "U1"},
                         {message("1749990000.000100", "U1", "lunch today?"), message("1749990100.000100", "U9", "yes")});
  fake_.add_conversation({{"id", "G1"}, {"name", "mpdm-ann--bob"}, {"is_mpim", true}}, {"U9", "U1", "U2"},
                         {message("1749990050.000100", "U2", "Lunch plans")});
  fake_.add_conversation({{"id", "D2"}, {"is_im", true}, {"user", "U2"}}, {"U9", "U2"},
                         {message("1749990200.000100", "U2", "lunch elsewhere")});
  auto slack = client();

  std::vector<std::string> texts;
  for (const auto& m : slack->search_messages("lunch", 20, "ann", 0)) texts.push_back(m.text);
  // Matches from different conversations are merged by time: the group message at 1749990050 comes
  // before the DM at 1749990000, although the DMs are read first.
  EXPECT_EQ(texts, (std::vector<std::string>{"Lunch plans", "lunch today?"}));
  EXPECT_EQ(fake_.call_count("search.messages"), 0);

  // An empty query is allowed when people are named and then matches every text. Both must be in
  // the conversation, so Ann's DM is left out and the group chat remains.
  texts.clear();
  for (const auto& m : slack->search_messages("", 20, "ann,bob", 0)) texts.push_back(m.text);
  EXPECT_EQ(texts, std::vector<std::string>{"Lunch plans"});

  // Slack's own index, with the window as an after: date.
  rest_.clear_requests();
  // One day back from the clock's 2025-06-15 gives after:2025-06-14, added to the query text, and
  // the count is passed on as given.
  slack->search_messages("hello", 5, "", 1);
  const auto searches = fake_.calls("search.messages");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].form().at("query"), "hello after:2025-06-14");
  EXPECT_EQ(searches[0].form().at("count"), "5");
  // With neither a query nor a participant there is nothing to search by, so the call is refused.
  EXPECT_THROW(slack->search_messages("", 20, "", 90), SlackClientError);
}

TEST_F(SlackClientTest, WritesSendOpenAndMark) {
  auto slack = client();
  const SentMessage sent = slack->send_message("C0123", "ship it", "1700000001.000100");
  EXPECT_EQ(sent.channel_id, "C0123");
  EXPECT_FALSE(sent.ts.empty());
  EXPECT_EQ(sent.text, "ship it");
  ASSERT_EQ(fake_.posted().size(), 1u);
  EXPECT_EQ(fake_.posted()[0]["thread_ts"], "1700000001.000100");

  // The cursor sent is one microsecond before the message given, which leaves the message itself
  // unread.
  slack->mark_channel_unread_before("C0123", "1700000000.123456");
  ASSERT_EQ(fake_.marks().size(), 1u);
  EXPECT_EQ(fake_.marks()[0]["ts"], "1700000000.123455");

  const SlackGroupChat chat = slack->open_conversation({"U1", "U2"});
  EXPECT_FALSE(chat.id.empty());
  EXPECT_EQ(chat.member_ids, (std::vector<std::string>{"U1", "U2"}));
  // Names come back in the order of the ids, so the two lists can be read side by side.
  EXPECT_EQ(chat.member_names, (std::vector<std::string>{"Ann Archer", "Bob Baker"}));

  // A message that is not there is an empty optional, not an exception, so callers must test it
  // before use.
  EXPECT_FALSE(slack->get_message("C0123", "1600000000.000000").has_value());
  EXPECT_EQ(slack->get_message("C0123", "1700000001.000100")->text, "hello");
}

TEST_F(SlackClientTest, DmOtherMemberComesFromTheConversation) {
  fake_.add_conversation({{"id", "DSELF"}, {"is_im", true}, {"user", "U1"}}, {"U1"});
  auto slack = client();
  EXPECT_EQ(slack->dm_other_member("DSELF"), "U1");
  EXPECT_EQ(slack->dm_other_member("DSELF"), "U1");
  // Two questions, one request: the answer is remembered. The count is checked here because the
  // two lookups below may ask Slack again.
  EXPECT_EQ(fake_.call_count("conversations.info"), 1);
  // A channel has no other member and DGONE does not exist; both give an empty string, which
  // callers must take as "not known".
  EXPECT_EQ(slack->dm_other_member("C0123"), "");
  EXPECT_EQ(slack->dm_other_member("DGONE"), "");
}

TEST_F(SlackClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingSlack) {
  auto slack = client();
  // Every body says ok, so only its shape is wrong: the list is missing, is not an array, or holds
  // a record without a usable id or ts. Each must be an error, since counting it as an empty
  // result would tell the user that there are no messages.
  testing::expect_wrong_shapes_refused(
      rest_, "Slack",
      {{"get_channel_history", "POST", "/api/conversations.history",
        [&] { return slack->get_channel_history("C0123").messages.size(); }, false,
        {R"({"ok": true})", R"({"ok": true, "messages": "none"})", R"({"ok": true, "messages": null})",
         R"({"ok": true, "messages": {}})", R"({"ok": true, "messages": [{"text": "no ts"}]})",
         R"({"ok": true, "messages": [{"ts": null}]})", R"({"ok": true, "messages": [{"ts": 1700000000.1}]})"}},
       {"list_channels", "POST", "/api/conversations.list", [&] { return slack->list_channels().size(); }, false,
        {R"({"ok": true, "channels": "general"})", R"({"ok": true, "channels": [{"name": "no id"}]})",
         R"({"ok": true, "channels": [{"id": 7, "name": "n"}]})"}},
       {"search_messages", "POST", "/api/search.messages",
        [&] { return slack->search_messages("budget", 5, "", 0).size(); }, false,
        {R"({"ok": true, "messages": "none"})", R"({"ok": true, "messages": {"matches": [{"text": "no ts"}]}})"}}});
}

// Each list read keeps at most what it asked for.
TEST_F(SlackClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  auto slack = client();
  const nlohmann::json ok = {{"ok", true}};
  // Each row gives the call with its count, the key of the list in the answer, a builder for the
  // record at an index, and the rest of the answer.
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"slack_list_channels", "POST", "/api/conversations.list",
               [&](std::int64_t asked) { return slack->list_channels(true, asked).size(); }, "channels",
               [](std::size_t i) { return nlohmann::json{{"id", "C" + std::to_string(i)}, {"name", "general"}}; }, ok},
              {"slack_get_channel_history", "POST", "/api/conversations.history",
               [&](std::int64_t asked) { return slack->get_channel_history("C0123", asked).messages.size(); },
               "messages",
               [](std::size_t i) {
                 // The index completes the fraction to six digits, which holds for a single-digit
                 // index.
                 return nlohmann::json{{"ts", "1700000000.00000" + std::to_string(i)}, {"text", "hello"}};
               },
               ok}});
  // A search holds its matches one level down.
  rest_.fail_next("POST", "/api/search.messages", 200,
                  nlohmann::json{{"ok", true},
                                 {"messages",
                                  {{"matches", nlohmann::json::array({{{"ts", "1700000000.000001"},
                                                                       {"text", "budget"},
                                                                       {"channel", {{"id", "C0123"}}}},
                                                                      42, 42})}}}}
                      .dump());
  // The answer queued above has one good match followed by two bare numbers. Asked for one, the
  // client must stop after the first; reading on would meet a record of the wrong shape and fail.
  EXPECT_EQ(testing::public_error_of([&] { return slack->search_messages("budget", 1, "", 0).size(); }), "(no error)");
}

// Every read of the client is held to the one retry policy.
TEST_F(SlackClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // A new client is made inside the call, so each round of the helper starts without anything
  // remembered from the one before.
  testing::expect_retry_policy(
      rest_, "Slack",
      {{"get_channel_history", "POST", "/api/conversations.history",
        [&] { return client()->get_channel_history("C0123").messages.size(); }}});
}

}  // namespace
}  // namespace corvane::connectors::slack
