// The Telegram connector over a real client and the fake libtdjson: the
// tool table, the audited listing and refresh, the review cards of the two
// reads, the send behind its card, and client failures.
#include "corvane/connectors/telegram/telegram_connector.hpp"

#include <gtest/gtest.h>

#include "corvane/connectors/field_order.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"
#include "telegram_test_paths.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;
using telegram::AppCredentials;
using telegram::TelegramCorvaneClient;

const AppCredentials APP{12345678, "0123456789abcdef0123456789abcdef"};

class TelegramConnectorTest : public policy::gate_testing::GateTest {
 protected:
  TelegramConnectorTest() {
    telegram::set_tdjson_path(corvane::testing::fake_tdjson_path());
    corvane::testing::reset_fake_requests();
    corvane::testing::write_fake_session(session());
    connector_ = make(session());
  }
  ~TelegramConnectorTest() override { telegram::set_tdjson_path({}); }

  std::filesystem::path session() const { return dir_.path() / "credentials" / "telegram.session"; }
  std::shared_ptr<TelegramConnector> make(const std::filesystem::path& session_file) {
    auto connector = std::make_shared<TelegramConnector>(TelegramCorvaneClient::create(APP, session_file));
    connector->set_clock(clock_);
    connector->set_gate_runtime(runtime());
    return connector;
  }

  std::shared_ptr<TelegramConnector> connector_;
};

TEST_F(TelegramConnectorTest, DeclaresFiveToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  const std::vector<Row> table = {{"telegram_list_chats", true, "limit,reason"},
                                  {"telegram_get_messages", true, "chat_id,limit,reason"},
                                  {"telegram_search_messages", true, "query,limit,reason"},
                                  {"telegram_refresh_chat_cache", true, "reason"},
                                  {"telegram_send_message", false, "chat_id,text,reason"}};
  const auto specs = connector_->tool_specs();
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string params;
    for (const auto& param : specs[i].params) params += (params.empty() ? "" : ",") + param.name;
    EXPECT_EQ(params, table[i].params);
  }
  try {
    connector_->call("telegram_delete_everything", {{"reason", "r"}});
    FAIL() << "an unknown tool ran";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown Telegram tool: 'telegram_delete_everything'");
  }
}

TEST_F(TelegramConnectorTest, ListingIsAuditedWithTheLimitAsPassed) {
  const json chats = connector_->call("telegram_list_chats", {{"limit", 500}, {"reason", "r"}});
  ASSERT_EQ(chats.size(), 200u);
  EXPECT_EQ(chats[0], (json{{"id", 1001}, {"name", "Ada Lovelace"}, {"type", "user"}, {"unread_count", 0},
                            {"is_self", true}}));
  const json refreshed = connector_->call("telegram_refresh_chat_cache", {{"reason", "r"}});
  EXPECT_EQ(refreshed, (json{{"cached_chats", 238}}));

  const auto audit = entries();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].tool_name, "List Telegram Chats");
  EXPECT_EQ(audit[0].summary, "List chats (max 500)");
  EXPECT_EQ(audit[0].sender, "200 chat(s)");
  EXPECT_EQ(audit[0].decision, "auto_accepted");
  EXPECT_EQ(audit[1].tool_name, "Refresh Telegram Chat Cache");
  EXPECT_EQ(audit[1].summary, "Refresh Telegram chat directory cache");
  EXPECT_EQ(audit[1].sender, "238 chat(s)");
}

TEST_F(TelegramConnectorTest, ChatReadWaitsForReviewAndReleasesFourFields) {
  install(false);
  connector_->call("telegram_list_chats", {{"limit", 7}, {"reason", "r"}});
  ui_->script_card({"accept", std::nullopt});
  const json released = connector_->call("telegram_get_messages", {{"chat_id", 1002}, {"limit", 2}, {"reason", "r"}});
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Telegram Chat");
  EXPECT_EQ(card.preview, (PreviewFields{{"Chat", "Bob Builder"}}));
  EXPECT_EQ(card.new_info, (PreviewFields{{"Messages", "2"},
                                          {"Message text", "Full sender name, text, and date per message"}}));
  EXPECT_TRUE(card.table_only);
  EXPECT_EQ(card.details_text,
            "[2023-11-14T22:26:20+00:00] ada: See you tomorrow\n[2023-11-14T22:25:20+00:00] bob: ");
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], (json{{"id", 13}, {"sender_name", "ada"}, {"text", "See you tomorrow"},
                               {"date", "2023-11-14T22:26:20+00:00"}}));
  const auto audit = entries();
  EXPECT_EQ(audit.back().summary, "2 messages from Bob Builder");
  EXPECT_EQ(audit.back().sender, "Bob Builder");
}

TEST_F(TelegramConnectorTest, ResultsKeepTheirFieldOrder) {
  const std::vector<OrderCase> cases = {
      {"telegram_list_chats", {{"reason", "r"}}, false, {{"/0", {"id", "name", "type", "unread_count", "is_self"}}}},
      {"telegram_get_messages", {{"chat_id", 1002}, {"reason", "r"}}, true,
       {{"/0", {"id", "sender_name", "text", "date"}}}},
      {"telegram_search_messages", {{"query", "news"}, {"reason", "r"}}, true,
       {{"/0", {"id", "chat_name", "sender_name", "text", "date"}}}},
      {"telegram_send_message", {{"chat_id", 1002}, {"text", "hi"}, {"reason", "r"}}, true,
       {{"", {"chat_id", "chat_name", "msg_id", "text"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(*connector_, *ui_, cases);
}

TEST_F(TelegramConnectorTest, EmptyChatIsNamedByItsIdAndHasNoTable) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json released = connector_->call("telegram_get_messages", {{"chat_id", 1003}, {"reason", "r"}});
  EXPECT_EQ(released, json::array());
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  EXPECT_EQ(ui_->read_cards[0].preview, (PreviewFields{{"Chat", "1003"}}));
  EXPECT_FALSE(ui_->read_cards[0].preview_tables.has_value());
  EXPECT_EQ(entries().back().summary, "0 messages from 1003");
}

TEST_F(TelegramConnectorTest, SearchNamesItsQueryAndChats) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json released = connector_->call("telegram_search_messages", {{"query", "news"}, {"reason", "r"}});
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["chat_name"], "3003");  // no name known yet: the id
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  EXPECT_EQ(ui_->read_cards[0].preview, (PreviewFields{{"Query", "news"}}));
  EXPECT_EQ(ui_->read_cards[0].details_text, "[3003] : Invoice news today");
  EXPECT_EQ(entries().back().summary, "1 result for \"news\"");
  EXPECT_EQ(entries().back().sender, "news");
}

TEST_F(TelegramConnectorTest, SendShowsEightyCharactersThenSends) {
  install(false);
  const std::string eighty(80, 'x');
  struct Case {
    std::string text;
    std::string summary;
  };
  for (const auto& c : std::vector<Case>{{eighty + "y", "To Bob Builder: " + eighty + "\u2026"},
                                         {eighty, "To Bob Builder: " + eighty}}) {
    SCOPED_TRACE(c.text.size());
    ui_->script_card({"accept", std::nullopt});
    const json sent = connector_->call("telegram_send_message", {{"chat_id", 1002}, {"text", c.text}, {"reason", "r"}});
    EXPECT_EQ(sent["chat_id"], 1002);
    EXPECT_EQ(sent["text"], c.text);
    EXPECT_EQ(entries().back().summary, c.summary + " \u2014 Chat: Bob Builder (user, @bob, id 1002)");
    EXPECT_EQ(entries().back().sender, "1002");
    EXPECT_EQ(ui_->write_cards.back().destinations, (PreviewFields{{"Chat", "Bob Builder (user, @bob, id 1002)"}}));
  }
  EXPECT_EQ(corvane::testing::fake_request_count("sendMessage"), 2u);
}

// The send card names the chat by what tells it apart (kind, username,
// id), says when everyone in a group or channel gets the message, and
// shows the name the chat has now, not one remembered from a listing.
TEST_F(TelegramConnectorTest, TheSendCardTellsChatsApartAndNamesThemAsTheyAreNow) {
  install(false);
  // Listed once: the directory now remembers "Family" for the group.
  connector_->call("telegram_list_chats", {{"limit", 10}, {"reason", "r"}});
  // Another client renames the group to the name of a person's chat.
  corvane::testing::rename_fake_chat(-2001, "Bob Builder");
  struct Case {
    std::int64_t chat_id;
    std::string chat;
  };
  const std::vector<Case> cases = {
      {1002, "Bob Builder (user, @bob, id 1002)"},
      {-2001, "Bob Builder (group, id -2001) \u2014 a group: every member sees the message"},
      {3003, "News (channel, id 3003) \u2014 a channel: everyone who follows it sees the message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_id);
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(connector_->call("telegram_send_message", {{"chat_id", c.chat_id}, {"text", "hi"}, {"reason", "r"}}),
                 GateDeniedError);
    EXPECT_EQ(ui_->write_cards.back().destinations, (PreviewFields{{"Chat", c.chat}}));
  }
  // What can only fail is refused before a card: an id of no chat, an id
  // of two, an empty message.
  const std::size_t shown = ui_->cards_shown();
  for (const auto& [args, refusal] : std::vector<std::pair<json, std::string>>{
           {{{"chat_id", 9999}, {"text", "hi"}}, "telegram_send_message: No Telegram chat has the id 9999."},
           {{{"chat_id", 3002}, {"text", "hi"}}, "telegram_send_message: "},
           {{{"chat_id", 1002}, {"text", " "}}, "telegram_send_message: text is empty; a message needs text."}}) {
    SCOPED_TRACE(args.dump());
    json call_args = args;
    call_args["reason"] = "r";
    try {
      connector_->call("telegram_send_message", call_args);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(public_message(error).rfind(refusal, 0), 0u) << public_message(error);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), shown);
  EXPECT_EQ(corvane::testing::fake_request_count("sendMessage"), 0u);
}

TEST_F(TelegramConnectorTest, DeniedSendSendsNothing) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(connector_->call("telegram_send_message", {{"chat_id", 1002}, {"text", "hi"}, {"reason", "r"}}),
               GateDeniedError);
  EXPECT_EQ(corvane::testing::fake_request_count("sendMessage"), 0u);
}

TEST_F(TelegramConnectorTest, ClientFailureIsAPlainRuntimeErrorAndNothingIsRecordedOrShown) {
  install(false);
  auto unsigned_in = make(dir_.path() / "other.session");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"telegram_list_chats", json{{"reason", "r"}}},
           {"telegram_refresh_chat_cache", json{{"reason", "r"}}},
           {"telegram_get_messages", json{{"chat_id", 1002}, {"reason", "r"}}},
           {"telegram_search_messages", json{{"query", "x"}, {"reason", "r"}}},
           {"telegram_send_message", json{{"chat_id", 1002}, {"text", "hi"}, {"reason", "r"}}}}) {
    SCOPED_TRACE(tool);
    try {
      unsigned_in->call(tool, args);
      FAIL() << "an unauthorised session answered";
    } catch (const telegram::TelegramClientError&) {
      FAIL() << "the client's own error escaped";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Telegram session is not authorized."), std::string::npos);
    }
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(ui_->write_cards.empty());
  EXPECT_TRUE(ui_->read_cards.empty());
}

}  // namespace
}  // namespace corvane::connectors
