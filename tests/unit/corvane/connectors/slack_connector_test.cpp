// The Slack connector over a real client and the Slack fake: the tool
// table, the audited listings, the review cards of the reads with the
// privacy filter applied, the writes behind their cards, and the own-DM
// fields that the send-to-myself rule reads.
#include "corvane/connectors/slack/slack_connector.hpp"

#include <gtest/gtest.h>

#include <map>

#include "corvane/connectors/field_order.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;

// The filter puts this text in place of a blocked value and keeps the field, so a result has the
// same fields whether or not something is blocked.
constexpr const char* BLOCKED = "[BLOCKED BY PRIVACY FILTER]";

json message(const std::string& ts, const std::string& user, const std::string& text) {
  return {{"type", "message"}, {"ts", ts}, {"user", user}, {"text", text}};
}

// Puts a real connector and client between the HTTP fake and the scripted review UI of the base
// fixture. A test queues the reviewer's answer, makes the call, then looks at the card shown, the
// audit entries and what reached Slack.
class SlackConnectorTest : public policy::gate_testing::GateTest {
 protected:
  // The privacy filter is global state, so it is reset before anything else. The ids matter to the
  // tests: U9 is the signed-in user, C1 holds a root with four replies, and the two DMs differ in
  // whose id is in their user field.
  SlackConnectorTest() {
    init_privacy_filter(ordered_json::object());
    fake_.set_me("U9", "T1", "Team");
    fake_.add_user("U9", "me", "Me Myself", "me@example.com");
    fake_.add_user("U1", "ann", "Ann Archer");
    fake_.add_user("U2", "bob", "Bob Baker");
    fake_.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U1", "U2", "U9"},
                           {message("1700000000.000100", "U1", "root"), message("1700000009.000100", "U2", "later")},
                           {{"1700000000.000100",
                             {message("1700000001.000100", "U2", "r1"), message("1700000002.000100", "U1", "r2"),
                              message("1700000003.000100", "U2", "r3"), message("1700000004.000100", "U1", "r4")}}});
    // A DM whose user is the signed-in user: the conversation with oneself that the send-to-myself
    // rule must recognise.
    fake_.add_conversation({{"id", "DSELF"}, {"is_im", true}, {"user", "U9"}}, {"U9"});
    fake_.add_conversation({{"id", "DANN"}, {"is_im", true}, {"user", "U1"}}, {"U9", "U1"});
    slack::SlackClientOptions options;
    options.api_root = rest_.base_url();
    connector_ = std::make_shared<SlackConnector>(slack::SlackClient::create(fake_.token(), options));
    connector_->set_clock(clock_);
    connector_->set_gate_runtime(runtime());
    // Compared with the user of a DM to tell whether a message goes to oneself; one test clears it
    // to see the rule stop matching.
    connector_->set_my_user_id("U9");
  }
  // Returns the global filter to its empty settings, so categories blocked by one test do not
  // reach the next.
  ~SlackConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  // Replaces the whole configuration: the category given gets the policy and all others are
  // allowed. A second call therefore drops the category set by the first.
  static void privacy(const std::string& category, const std::string& policy) {
    init_privacy_filter(
        ordered_json{{"slack_privacy", {{"default_policy", "allow"}, {"categories", {{category, policy}}}}}});
  }

  fakes::RestFake rest_;
  fakes::SlackFake fake_{rest_};
  std::shared_ptr<SlackConnector> connector_;
};

// Rows are compared by position, so a tool that is moved, added or renamed fails here as well as
// one whose parameters change. The two tools that write are the ones not marked read-only.
TEST_F(SlackConnectorTest, DeclaresElevenToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  const std::vector<Row> table = {
      {"slack_list_channels", true, "exclude_archived,max_results,participant"},
      {"slack_list_dms", true, "max_results,participant"},
      {"slack_list_group_chats", true, "max_results,participant"},
      {"slack_resolve_permalink", true, "url"},
      {"slack_refresh_user_cache", true, ""},
      {"slack_refresh_channel_cache", true, ""},
      {"slack_get_channel_history", true, "channel_id,limit"},
      {"slack_get_thread_replies", true, "channel_id,thread_ts"},
      {"slack_search_messages", true, "query,count,participant,days"},
      {"slack_create_group_chat", false, "participants"},
      {"slack_send_message", false, "channel_id,text,thread_ts,mark_unread"},
  };
  const auto specs = connector_->tool_specs();
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // The loop stops one short of the end because the last parameter of every tool is the reason,
    // which is checked on its own below.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  EXPECT_EQ(connector_->name(), "slack");
  // A name outside the table is refused as an invalid value, with no tool run.
  EXPECT_THROW(connector_->call("slack_delete_everything", json::object()), InvalidValueError);
}

TEST_F(SlackConnectorTest, ListingsAreAuditedWithTheirCountsBeforeFiltering) {
  privacy("channel_list", "redact");
  // Redacting the channel list leaves nothing to return, yet the audit entry checked below says
  // one channel: the count is taken before the filter, so the log shows what was read and not what
  // was released.
  EXPECT_EQ(connector_->call("slack_list_channels", json{{"max_results", 5}}), json::array());
  // This also ends the redaction of the channel list, as the settings are replaced as a whole.
  privacy("user_identity", "block");
  const json dms = connector_->call("slack_list_dms", json::object());
  // The DMs with oneself and with Ann. Blocking identities keeps both rows and hides the id and
  // the name in them, unlike the redacted list above, which came back empty.
  ASSERT_EQ(dms.size(), 2u);
  EXPECT_EQ(dms[0]["user_id"], BLOCKED);
  EXPECT_EQ(dms[0]["user_name"], BLOCKED);
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].summary, "List channels (max 5)");
  EXPECT_EQ(all[0].sender, "1 channel(s)");
  EXPECT_EQ(all[0].decision, "auto_accepted");
  EXPECT_EQ(all[1].sender, "2 DM(s)");

  // A failing client call writes no entry.
  fake_.fail_method("conversations.list", "internal_error");
  // The entry is written after the client has answered, so a failed listing must leave the log at
  // two entries.
  EXPECT_THROW(connector_->call("slack_list_group_chats", json::object()), RuntimeError);
  EXPECT_EQ(entries().size(), 2u);
}

// The readers of these results see the fields in a fixed order. A plain nlohmann::json object
// would sort its keys by name, which is why the order is checked for reads and writes alike.
TEST_F(SlackConnectorTest, ResultsKeepTheirFieldOrder) {
  const std::vector<std::string> message = {"ts",        "channel_id", "channel_name", "user_id",
                                            "user_name", "text",       "thread_ts",    "reply_count"};
  // Paths are JSON pointers into the result: the empty one is the whole result, "/0" its first
  // element. The tools flagged true are those that other tests here answer with a scripted card.
  const std::vector<OrderCase> cases = {
      {"slack_list_channels", json::object(), false,
       {{"/0", {"id", "name", "is_private", "topic", "purpose", "member_count"}}}},
      {"slack_list_dms", json::object(), false, {{"/0", {"id", "user_id", "user_name"}}}},
      {"slack_get_channel_history", {{"channel_id", "C1"}}, true,
       {{"", {"messages", "has_more"}}, {"/messages/0", message}}},
      {"slack_search_messages", {{"query", "root"}}, true, {{"/0", message}}},
      {"slack_create_group_chat", {{"participants", "U1,U2"}}, true,
       {{"", {"id", "name", "member_ids", "member_names"}}}},
      {"slack_send_message", {{"channel_id", "C1"}, {"text", "hi"}}, true, {{"", {"channel_id", "ts", "text"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(*connector_, *ui_, cases);
}

TEST_F(SlackConnectorTest, ThreadOfARootAndFourRepliesWaitsForReview) {
  install(false);
  // The answer is queued before the call, because the call does not return until the review is
  // decided.
  ui_->script_card({"accept", std::nullopt});
  const json released =
      connector_->call("slack_get_thread_replies", json{{"channel_id", "C1"}, {"thread_ts", "1700000000.000100"}});
  // The root counts as a message of the thread, so one root and four replies give five. The card
  // counts only the replies and says 4, while the audit summary counts all the messages and says
  // 5; the difference is intended by these checks.
  ASSERT_EQ(released["messages"].size(), 5u);
  EXPECT_EQ(released["has_more"], false);
  EXPECT_FALSE(released.contains("note"));
  // The whole object is compared, so a field that is added or left out fails too. Fields that
  // Slack did not send are present with empty values: thread_ts is "" and reply_count is 0.
  EXPECT_EQ(released["messages"][1],
            json({{"ts", "1700000001.000100"}, {"channel_id", "C1"}, {"channel_name", "general"},
                  {"user_id", "U2"}, {"user_name", "Bob Baker"}, {"text", "r1"},
                  {"thread_ts", ""}, {"reply_count", 0}}));
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Slack Thread");
  EXPECT_EQ(card.preview, (PreviewFields{{"Channel", "#general"}}));
  EXPECT_EQ(card.new_info, (PreviewFields{{"Replies", "4"}}));
  EXPECT_EQ(card.visibility, (PreviewFields{{"Reply text", "allow"}, {"Usernames", "allow"}}));
  EXPECT_TRUE(card.table_only);
  // Finding the text at position 0 makes this a test of how the details begin: the thread's
  // timestamp, a blank line, then the root with its author's name.
  EXPECT_EQ(card.details_text.rfind("Thread: 1700000000.000100\n\n[1700000000.000100] Ann Archer: root", 0), 0u);
  EXPECT_EQ(entries().back().summary, "5 replies in #general");
}

TEST_F(SlackConnectorTest, HistoryCardsShowTheChannelAndWhatIsFiltered) {
  install(false);
  struct Case {
    std::string name;
    std::string channel;
    int limit;
    std::string category;  // user_identity blocked when set
    std::string summary;
    bool note;
  };
  // Added without a name, so nothing can be resolved: the summary must fall back to the bare id,
  // with no # in front.
  fake_.add_conversation({{"id", "C0123"}, {"is_channel", true}}, {"U1"},
                         {message("1.000001", "U1", "a"), message("2.000001", "U1", "b"), message("3.000001", "U1", "c")});
  // The middle case asks for one of the two messages in C1, so the result must carry a note that
  // more exist; the summary then also uses the singular. The last case asks for 50, gets both, and
  // has no note.
  const std::vector<Case> cases = {
      {"name does not resolve", "C0123", 50, "", "3 messages from C0123", false},
      {"more than asked", "C1", 1, "", "1 message from #general", true},
      {"authors blocked", "C1", 50, "user_identity", "2 messages from #general", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the category of the round before, which would otherwise still be blocked in the next
    // case.
    init_privacy_filter(ordered_json::object());
    if (!c.category.empty()) privacy(c.category, "block");
    // Empties the cards so that the one at index 0 belongs to this case.
    ui_->read_cards.clear();
    ui_->script_card({"accept", std::nullopt});
    const json released = connector_->call("slack_get_channel_history", json{{"channel_id", c.channel}, {"limit", c.limit}});
    EXPECT_EQ(entries().back().summary, c.summary);
    EXPECT_EQ(released.contains("note"), c.note);
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    const auto& card = ui_->read_cards[0];
    // One row is there in every case; a second is added when the history holds more than was asked
    // for, so the reviewer learns it as well as the caller.
    EXPECT_EQ(card.new_info->size(), c.note ? 2u : 1u);
    if (!c.category.empty()) {
      for (const auto& m : released["messages"]) {
        EXPECT_EQ(m["user_id"], BLOCKED);
        EXPECT_EQ(m["user_name"], BLOCKED);
      }
      // The first cell of the card's table is the author. The reviewer must see the same blocked
      // text as the caller gets, or the card would show what the filter holds back.
      EXPECT_EQ((*card.preview_tables)[0]["rows"][0][0], BLOCKED);
    }
  }
}

// The message texts hold no personal data; the author's display name alone does. A check that
// looked only at the texts would let the always_allow rule pass these reads without a card.
TEST_F(SlackConnectorTest, RuleHoldsReadsWhoseOnlyPersonalDataIsAnAuthorsName) {
  fake_.add_user("U7", "pay", "Payroll SSN 123-45-6789");
  fake_.add_conversation({{"id", "C7"}, {"name", "pay"}, {"is_channel", true}}, {"U7", "U9"},
                         {message("1700000100.000100", "U7", "hello")},
                         {{"1700000100.000100", {message("1700000101.000100", "U7", "again")}}});
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"slack.read_messages"})});
  // Both ways to read messages are tried, as each must hand the authors' names to the check.
  const std::vector<std::pair<std::string, json>> reads = {
      {"slack_get_channel_history", json{{"channel_id", "C7"}}},
      {"slack_get_thread_replies", json{{"channel_id", "C7"}, {"thread_ts", "1700000100.000100"}}},
  };
  for (const auto& [tool, args] : reads) {
    SCOPED_TRACE(tool);
    // Each round starts with an empty log and a newly installed gate, so the single card and
    // single entry expected below belong to this tool.
    clear_audit();
    install(false);
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    const json released = connector_->call(tool, args);
    // Approval releases the data in full: detection makes the read wait for a person, and since
    // the privacy filter allows everything here, nothing is cut out afterwards.
    EXPECT_NE(released.dump().find("123-45-6789"), std::string::npos) << released.dump();
    EXPECT_EQ(ui_->read_cards.size(), 1u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    // The entry keeps the finding next to a decision of approved, not auto_accepted, which shows
    // that a person and not the rule let the read through.
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].decision, "approved");
  }
}

TEST_F(SlackConnectorTest, SearchCardSaysTheWindow) {
  install(false);
  // With neither a query nor a participant the call is refused before the gate, so the reviewer is
  // not asked about a search that could not run.
  EXPECT_THROW(connector_->call("slack_search_messages", json::object()), InvalidValueError);
  EXPECT_TRUE(ui_->read_cards.empty());
  struct Case {
    int days;
    std::string since;
  };
  // The window shown is the one searched: the client holds days to 0...3650.
  for (const Case& c : {Case{0, "all time"}, Case{1, "last 1 day"}, Case{90, "last 90 days"}, Case{-3, "all time"},
                        Case{5000, "last 3650 days"}}) {
    SCOPED_TRACE(c.days);
    ui_->read_cards.clear();
    ui_->script_card({"accept", std::nullopt});
    connector_->call("slack_search_messages", json{{"query", "root"}, {"days", c.days}});
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    // The card must state the clamped window: -3 is searched as 0 and shown as "all time", 5000 as
    // 3650 days. Showing the number as given would have the reviewer approve something other than
    // what is read.
    EXPECT_EQ(ui_->read_cards[0].preview, (PreviewFields{{"Query", "root"}, {"Since", c.since}}));
  }
}

// A group DM's name spells its members' handles: with user_identity blocked
// it is blocked wherever the conversation is named.
TEST_F(SlackConnectorTest, GroupDmNamesPassTheIdentityFilter) {
  // The group's name is built from handles, so it gives its members away even when the user fields
  // are hidden.
  fake_.add_conversation({{"id", "G1"}, {"name", "mpdm-ann--bob--me-1"}, {"is_mpim", true}}, {"U1", "U2", "U9"},
                         {message("1700000100.000100", "U1", "lunch?")});
  install(false);
  privacy("user_identity", "block");
  // The listing needs no scripted answer; the blocked name is checked in its result first and then
  // in a read of the same chat.
  const json chats = connector_->call("slack_list_group_chats", json::object());
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["name"], BLOCKED);

  ui_->script_card({"accept", std::nullopt});
  const json released = connector_->call("slack_get_channel_history", json{{"channel_id", "G1"}});
  ASSERT_EQ(released["messages"].size(), 1u);
  EXPECT_EQ(released["messages"][0]["channel_name"], BLOCKED);
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  // The # is still put in front, so the card reads as a channel whose name is withheld.
  EXPECT_EQ(ui_->read_cards[0].preview, (PreviewFields{{"Channel", std::string("#") + BLOCKED}}));
  // The search is case-sensitive and so looks for the handle as spelled in the group's name. The
  // audit summary is checked too, since it names the conversation and outlives the card.
  EXPECT_EQ(ui_->read_cards[0].details_text.find("ann"), std::string::npos) << ui_->read_cards[0].details_text;
  EXPECT_EQ(entries().back().summary.find("mpdm"), std::string::npos) << entries().back().summary;

  // Allowed identities leave the name as Slack gives it.
  init_privacy_filter(ordered_json::object());
  // The same call without the filter returns the name unchanged, so the blocking above came from
  // the policy and not from the way the name is read.
  EXPECT_EQ(connector_->call("slack_list_group_chats", json::object())[0]["name"], "mpdm-ann--bob--me-1");
}

// The names of direct and group messages name people: with user_identity
// blocked they are blocked in a resolved permalink (which runs at once, with
// no card) and in search results, where a DM's channel name is the other
// person's user id. A channel's name stays as it is.
TEST_F(SlackConnectorTest, DirectAndGroupMessageNamesPassTheIdentityFilterInPermalinksAndSearch) {
  fake_.add_user("U024BE7LH", "carol", "Carol Clark");
  fake_.add_conversation({{"id", "G1"}, {"name", "mpdm-ann--bob--me-1"}, {"is_mpim", true}}, {"U1", "U2", "U9"},
                         {message("1700000100.000100", "U1", "payroll lunch")});
  // The name of this DM is the id of the other person, so hiding user_id alone would still show it
  // through channel_name.
  fake_.add_conversation({{"id", "D024BE7LJ"}, {"name", "U024BE7LH"}, {"is_im", true}, {"user", "U024BE7LH"}},
                         {"U9", "U024BE7LH"}, {message("1700000200.000100", "U024BE7LH", "payroll numbers")});
  // The control case: a named channel tells nothing about its members and must keep its name while
  // the authors in it are hidden.
  fake_.add_conversation({{"id", "C2"}, {"name", "finance"}, {"is_channel", true}}, {"U1", "U9"},
                         {message("1700000300.000100", "U1", "payroll due")});
  install(false);
  privacy("user_identity", "block");

  struct Permalink {
    std::string channel_id;
    std::string name;  // as released
  };
  // All three links use one timestamp, at which only G1 has a message. Resolving works on the link
  // and the conversation's name, and does not need the message to exist.
  for (const Permalink& p : std::vector<Permalink>{{"G1", BLOCKED}, {"D024BE7LJ", BLOCKED}, {"C2", "finance"}}) {
    SCOPED_TRACE(p.channel_id);
    const json target = connector_->call(
        "slack_resolve_permalink", json{{"url", "https://team.slack.com/archives/" + p.channel_id + "/p1700000100000100"}});
    EXPECT_EQ(target["channel_id"], p.channel_id);
    EXPECT_EQ(target["channel_name"], p.name);
    // The summary is built from the name as released, so the log does not keep what the caller was
    // refused.
    EXPECT_EQ(entries().back().summary, "Resolve permalink -> " + p.name);
  }
  // None of the three calls had an answer scripted, and none may have asked for one.
  EXPECT_EQ(ui_->cards_shown(), 0u);

  ui_->script_card({"accept", std::nullopt});
  const json found = connector_->call("slack_search_messages", json{{"query", "payroll"}});
  ASSERT_EQ(found.size(), 3u);
  // Collected by conversation, so the check does not depend on the order in which the matches come
  // back.
  std::map<std::string, std::string> names;
  for (const json& m : found) names[m["channel_id"]] = m["channel_name"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"G1", BLOCKED}, {"D024BE7LJ", BLOCKED}, {"C2", "finance"}}));
  // Authors are blocked in the channel's match as well; the exception made for channels covers
  // their name, not the people in them.
  for (const json& m : found) EXPECT_EQ(m["user_id"], BLOCKED);
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  // The three ways to give someone away here: the group's name, the DM name that is a user id, and
  // a display name. Each must be missing from the card's details and from the audit summary.
  for (const std::string hidden : {"mpdm", "U024BE7LH", "Carol"}) {
    EXPECT_EQ(ui_->read_cards[0].details_text.find(hidden), std::string::npos) << ui_->read_cards[0].details_text;
    EXPECT_EQ(entries().back().summary.find(hidden), std::string::npos) << entries().back().summary;
  }
}

TEST_F(SlackConnectorTest, GroupChatNeedsTwoDistinctPeopleBeforeAnyLookup) {
  install(false);
  // Clears the requests so far, so that the check below can show that the refusal used no lookup.
  rest_.clear_requests();
  try {
    // The same id twice is one person, so this is one participant short. The message repeats the
    // input as typed, to let the caller see the duplicate.
    connector_->call("slack_create_group_chat", json{{"participants", "U1,U1"}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "slack_create_group_chat requires at least 2 distinct participant user IDs besides your "
                           "own (you are in the chat anyway; with one other person Slack opens a direct message), "
                           "got 'U1,U1'");
  }
  EXPECT_TRUE(rest_.requests().empty());

  ui_->script_card({"accept", std::nullopt});
  // Spaces and a trailing comma are accepted and do not count as a participant.
  const json chat = connector_->call("slack_create_group_chat", json{{"participants", "U1, U2,"}});
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  // The card counts the signed-in user and says 3, as that many will be in the chat. The audit
  // summary speaks of the 2 people invited, and the member ids in the result are those two as
  // well.
  EXPECT_EQ(ui_->write_cards[0].destinations,
            (PreviewFields{{"Participants (3)", "Ann Archer (U1), Bob Baker (U2), and you"}}));
  EXPECT_EQ(chat["member_ids"], json({"U1", "U2"}));
  EXPECT_EQ(entries().back().summary,
            "New group chat with 2 people \u2014 Participants (3): Ann Archer (U1), Bob Baker (U2), and you");
}

// People are named by what tells them apart: two Ann Archers give two
// different cards, here and on the card of a message to their chat; naming
// oneself opens no group, so it is refused rather than shown as one.
TEST_F(SlackConnectorTest, GroupChatCardsTellPeopleOfOneNameApart) {
  // Same display name, different address: the name alone would give two equal cards for two
  // different people.
  fake_.add_user("UA1", "ann1", "Ann Archer", "ann@example.com");
  fake_.add_user("UA2", "ann2", "Ann Archer", "ann@competitor.example");
  install(false);
  std::vector<std::string> shown;
  for (const std::string other : {"UA1", "UA2"}) {
    // Denied, so no group is opened; the card is recorded all the same, and its text is all this
    // part needs.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(connector_->call("slack_create_group_chat", json{{"participants", other + ",U2"}}), GateDeniedError);
    shown.push_back(ui_->write_cards.back().destinations.at(0).second);
  }
  // A person with an email address is shown by it, and one without, like Bob, by id. The domain is
  // what tells the two cards apart here.
  EXPECT_EQ(shown[0], "Ann Archer <ann@example.com>, Bob Baker (U2), and you");
  EXPECT_EQ(shown[1], "Ann Archer <ann@competitor.example>, Bob Baker (U2), and you");

  try {
    // Two distinct ids, but one is the signed-in user's own, which leaves one other person and
    // therefore a direct message instead of a group.
    connector_->call("slack_create_group_chat", json{{"participants", "U9,UA2"}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("besides your own"), std::string::npos) << e.what();
  }

  // An existing group chat with the second Ann. The card of a message to it must name her in the
  // same way as the card that opens a chat.
  fake_.add_conversation({{"id", "G900"}, {"name", "mpdm-ann2--bob--me-1"}, {"is_mpim", true}}, {"UA2", "U2", "U9"});
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(connector_->call("slack_send_message", json{{"channel_id", "G900"}, {"text", "hi"}}), GateDeniedError);
  const auto& destinations = ui_->write_cards.back().destinations;
  // The first row is the channel and the second the people in it. The signed-in user is a member
  // too but is left out, as the row says who else will read the message.
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[1], (std::pair<std::string, std::string>{
                                 "People", "Ann Archer <ann@competitor.example>, Bob Baker (U2)"}));
}

TEST_F(SlackConnectorTest, DeniedSendSendsNothing) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  // A refusal reaches the caller as an exception, and the empty list of posts shows that the gate
  // decides before the client is asked to send.
  EXPECT_THROW(connector_->call("slack_send_message", json{{"channel_id", "C1"}, {"text", "hi"}}), GateDeniedError);
  EXPECT_TRUE(fake_.posted().empty());
}

TEST_F(SlackConnectorTest, FailedMarkUnreadAfterASendStillReturnsTheSend) {
  install(false);
  LogCapture log;
  // One failure is set, for the call that moves the read cursor. The message is already out by
  // then, so an error would make the caller think that it was not sent and send it again; the
  // failure goes to the log instead.
  fake_.fail_method("conversations.mark", "missing_scope", 1, "im:write");
  ui_->script_card({"accept", std::nullopt});
  const json sent = connector_->call("slack_send_message",
                                     json{{"channel_id", "DANN"}, {"text", std::string(100, 'x')}, {"mark_unread", true}});
  EXPECT_EQ(sent["channel_id"], "DANN");
  EXPECT_FALSE(sent["ts"].get<std::string>().empty());
  EXPECT_EQ(fake_.posted().size(), 1u);
  EXPECT_TRUE(log.contains("could not be marked unread"));
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  EXPECT_EQ(ui_->write_cards[0].preview.back(), (std::pair<std::string, std::string>{"Mark unread", "after sending"}));
  // The text of 100 characters is cut to 80 and an ellipsis in the summary. The DM has no name, so
  // its id stands for the channel, and the other person is named beside it.
  EXPECT_EQ(entries().back().summary, "To DANN: " + std::string(80, 'x') +
                                          "\u2026 \u2014 Channel: DANN; People: Ann Archer (U1)");

  ui_->script_card({"accept", std::nullopt});
  // The failure was used up by the first send, so this time the cursor is moved and one mark is
  // recorded.
  connector_->call("slack_send_message", json{{"channel_id", "DANN"}, {"text", "again"}, {"mark_unread", true}});
  ASSERT_EQ(fake_.marks().size(), 1u);
}

// Slack's codes in a message are spelled out on the card: who is notified,
// who is mentioned (by name) and where each link goes.
TEST_F(SlackConnectorTest, SendCardSaysWhoIsNotifiedMentionedAndWhereLinksGo) {
  install(false);
  using Row = std::pair<std::string, std::string>;
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> rows;  // after the "Channel" row
  };
  // A code is known by what follows the opening bracket, so the loose brackets of the first case
  // add no row. The channel broadcast appears twice but is listed once, in order of first use, and
  // a label after the bar does not change who is notified.
  const std::vector<Case> cases = {
      {"plain text adds nothing", "a < b > c", {}},
      {"broadcasts", "<!channel> and <!here|@here>, <!everyone> <!channel>",
       {{"Notifies", "everyone in the channel (@channel); everyone active in the channel (@here); everyone in the "
                     "workspace (@everyone)"}}},
      {"a user group", "<!subteam^S1|@oncall> please", {{"Notifies", "the user group @oncall"}}},
      {"mentions by name, unknown ids as they are", "hi <@U1>, <@U2|bob> and <@U404>",
       {{"Mentions", "Ann Archer (U1), Bob Baker (U2), U404 (no such user found)"}}},
      {"a label that looks like another link", "see <https://a.example|https://b.example> or <mailto:x@y.example>",
       {{"Links", "\"https://b.example\" goes to https://a.example; mailto:x@y.example"}}},
      {"a channel reference is not a link", "in <#C1|general>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cards pile up over the cases, so they are cleared to keep the one at index 0 current.
    ui_->write_cards.clear();
    ui_->script_card({"accept", std::nullopt});
    connector_->call("slack_send_message", json{{"channel_id", "C1"}, {"text", c.text}});
    ASSERT_EQ(ui_->write_cards.size(), 1u);
    const auto rows = testing::card_rows(ui_->write_cards[0]);
    // The first row is the channel, the same in every case, so the comparison starts after it. The
    // plain text and the channel reference must therefore leave nothing at all.
    EXPECT_EQ(std::vector<Row>(rows.begin() + 1, rows.end()), c.rows);
    // The rows explain the codes, but the details still show the text exactly as it will be sent.
    EXPECT_EQ(ui_->write_cards[0].details_text, c.text);
  }
  // The message goes out as written.
  EXPECT_EQ(fake_.posted().back()["text"], "in <#C1|general>");
}

TEST_F(SlackConnectorTest, SendToMyselfRuleMatchesOnlyMyOwnDm) {
  install(false);
  // The rule covers sending alone and names no recipient; whether it matches depends on the user
  // of the DM being the signed-in user.
  policy::set_policy_v2_store_rules({corvane::testing::make_rule("send_to_myself", nullptr, {"slack.send_message"})});
  // No answer is scripted: the rule has to accept this send by itself, without a card.
  connector_->call("slack_send_message", json{{"channel_id", "DSELF"}, {"text", "note to self"}});
  EXPECT_TRUE(ui_->write_cards.empty());
  EXPECT_EQ(decisions().back(), "auto_accepted");

  // The same rule is in force, but this DM belongs to Ann, so the send needs a reviewer's answer.
  ui_->script_card({"accept", std::nullopt});
  connector_->call("slack_send_message", json{{"channel_id", "DANN"}, {"text", "hello ann"}});
  EXPECT_EQ(ui_->write_cards.size(), 1u);

  // Without my own id the rule cannot tell, and does not match.
  connector_->set_my_user_id("");
  ui_->script_card({"accept", std::nullopt});
  connector_->call("slack_send_message", json{{"channel_id", "DSELF"}, {"text", "again"}});
  // An unknown own id must lead to a card, not to a match: the DM is the one that passed without a
  // card above.
  EXPECT_EQ(ui_->write_cards.size(), 2u);
  // All three messages went out, one through the rule and two through approval.
  EXPECT_EQ(fake_.posted().size(), 3u);
}

}  // namespace
}  // namespace corvane::connectors
