// The Gmail connector's tool table and reads: audited listings, the review
// cards of message and thread reads with the privacy filter applied, and the
// attachment download's destination rules and org-mode delivery.
#include "corvane/connectors/google/gmail/gmail_connector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "corvane/connectors/save_file.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/connectors/installed_home.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "corvane/connectors/swapped_folder.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Serves canned records; attachment bytes by attachment id. Saving and the
// destination rules are the real client's.
class FakeGmailClient final : public GmailClient {
 public:
  FakeGmailClient() : GmailClient(json::object(), "/nonexistent/credentials/token.json", "") {}

  std::vector<MessageSummary> list_messages(const std::string& query, const json& max_results) override {
    record("list_messages " + query + " " + max_results.dump());
    fail_if_set();
    return message_summaries;
  }
  std::vector<ThreadSummary> list_threads(const std::string& query, const json& max_results) override {
    record("list_threads " + query + " " + max_results.dump());
    fail_if_set();
    return thread_summaries;
  }
  GmailMessage get_message(const std::string& message_id) override {
    record("get_message " + message_id);
    fail_if_set();
    return messages.at(message_id);
  }
  GmailThread get_thread(const std::string& thread_id) override {
    record("get_thread " + thread_id);
    fail_if_set();
    return threads.at(thread_id);
  }
  std::string fetch_attachment_bytes(const std::string& message_id, const std::string& attachment_id) override {
    record("fetch_bytes " + message_id + " " + attachment_id);
    if (failing_byte_fetches > 0) {
      --failing_byte_fetches;
      throw GmailClientError("fetch_attachment_bytes(" + message_id + ", " + attachment_id + ") failed: 500");
    }
    return bytes.at(attachment_id);
  }

  int count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& call : calls_) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::vector<MessageSummary> message_summaries;
  std::vector<ThreadSummary> thread_summaries;
  std::map<std::string, GmailMessage> messages;
  std::map<std::string, GmailThread> threads;
  std::map<std::string, std::string> bytes;
  std::string fail_text;
  int failing_byte_fetches = 0;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void fail_if_set() const {
    if (!fail_text.empty()) throw GmailClientError(fail_text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

GmailMessage budget_message() {
  return GmailMessage{.id = "m1",
                      .thread_id = "t1",
                      .subject = "Budget",
                      .sender = "Alice <alice@example.com>",
                      .recipients = {"bob@example.com", "carol@example.com"},
                      .date = "Tue, 10 Feb 2026 09:00:00 +0000",
                      .body_text = "Numbers attached.",
                      .body_html = "",
                      .attachments = {{"plan.txt", "text/plain", 12, "att-plan"},
                                      {"archive.bin", "application/octet-stream", 4, "att-bin"}},
                      .labels = {"INBOX", "UNREAD"}};
}

class GmailConnectorTest : public policy::gate_testing::GateTest {
 protected:
  GmailConnectorTest() {
    init_privacy_filter(ordered_json::object());
    client_->messages["m1"] = budget_message();
    client_->bytes = {{"att-plan", "plan: spend"}, {"att-bin", "\x01\x02\x03\x04"}};
    client_->set_home_directory(env_.home.path());
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
    connector_.set_staging_store(&store_);
  }
  ~GmailConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  // One group's policies for the rest of the test.
  static void privacy(const std::string& category, const std::string& policy) {
    init_privacy_filter(ordered_json{{"privacy", {{"default_policy", "allow"}, {"categories", {{category, policy}}}}}});
  }

  void org_mode(DownloadDeliveryConfig config) { connector_.set_attributes(org_attributes(std::move(config))); }

  json download(const std::string& name, const std::string& destination) {
    return connector_.call("gmail_download_attachment",
                           json{{"message_id", "m1"}, {"attachment_name", name}, {"destination_dir", destination}});
  }

  InstalledHome env_;
  std::shared_ptr<FakeGmailClient> client_ = std::make_shared<FakeGmailClient>();
  GmailConnector connector_{client_};
  DownloadStagingStore store_{clock_};
};

// --- Tool table ---------------------------------------------------------------

TEST_F(GmailConnectorTest, DeclaresTwentyToolsInOrder) {
  const std::string body = "body,body_markdown";
  struct Row {
    std::string name;
    bool read_only;
    std::string params;  // without reason
  };
  const std::string filter = "from_address,to_address,subject,query,has_attachment,add_label_names,archive,"
                             "mark_as_read,star,forward_to";
  const std::vector<Row> table = {
      {"gmail_list_messages", true, "query,max_results"},
      {"gmail_list_threads", true, "query,max_results"},
      {"gmail_get_message", true, "message_id"},
      {"gmail_get_thread", true, "thread_id"},
      {"gmail_list_message_attachments", true, "message_id"},
      {"gmail_download_attachment", true, "message_id,attachment_name,destination_dir"},
      {"gmail_create_draft", false, "to,subject," + body + ",cc,bcc"},
      {"gmail_reply_draft", false, "message_id," + body + ",cc,bcc"},
      {"gmail_reply_all_draft", false, "message_id," + body + ",cc,bcc"},
      {"gmail_create_draft_with_attachments", false, "to,subject," + body + ",attachments,cc,bcc"},
      {"gmail_reply_draft_with_attachments", false, "message_id," + body + ",attachments,cc,bcc"},
      {"gmail_reply_all_draft_with_attachments", false, "message_id," + body + ",attachments,cc,bcc"},
      {"gmail_add_label", false, "message_id,label_name"},
      {"gmail_remove_label", false, "message_id,label_name"},
      {"gmail_archive_message", false, "message_id"},
      {"gmail_list_filters", true, ""},
      {"gmail_list_labels", true, ""},
      {"gmail_create_filter", false, filter},
      {"gmail_update_filter", false, "filter_id," + filter},
      {"gmail_create_label", false, "label_name"},
  };
  const auto specs = connector_.tool_specs();
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
    const bool gated = !specs[i].read_only || table[i].name == "gmail_get_message" ||
                       table[i].name == "gmail_get_thread" || table[i].name == "gmail_download_attachment";
    const std::string& description = specs[i].description;
    EXPECT_EQ(description.ends_with("Requires user approval."), gated) << description;
  }
  EXPECT_EQ(connector_.name(), "gmail");
  EXPECT_EQ(specs[2].description,
            "Fetch a single Gmail message by id, including body, metadata, and attachment list. Requires user approval.");
  // Defaults: max_results 10, every filter switch off, text parameters empty.
  EXPECT_EQ(specs[0].params[1].default_value, 10);
  EXPECT_FALSE(specs[0].params[1].required);
  for (const auto& param : specs[17].params) {
    if (param.name == "reason") continue;
    EXPECT_FALSE(param.required) << param.name;
    EXPECT_EQ(param.default_value, param.annotation == "bool" ? json(false) : json("")) << param.name;
  }
  EXPECT_EQ(specs[9].params[4].name, "attachments");
  EXPECT_TRUE(specs[9].params[4].required);
}

TEST_F(GmailConnectorTest, UnknownToolNamesGmail) {
  try {
    connector_.call("gmail_send_message", json::object());
    FAIL() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(public_message(error), "Unknown Gmail tool: 'gmail_send_message'");
  }
}

// --- Listings -------------------------------------------------------------------

TEST_F(GmailConnectorTest, ListMessagesFiltersMetadataAndAudits) {
  privacy("metadata", "block");
  client_->message_summaries = {{"m1", "t1", "Budget", "alice@example.com", "Tue"},
                                {"m2", "t2", "", "", ""}};
  const json rows = connector_.call("gmail_list_messages", json{{"query", "from:alice"}});
  EXPECT_EQ(client_->count("list_messages from:alice 10"), 1);  // the default, unchanged
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], json({{"id", "m1"}, {"thread_id", "t1"}, {"subject", BLOCK_MARKER}, {"sender", BLOCK_MARKER},
                           {"date", BLOCK_MARKER}}));
  // An empty text passes every policy unchanged.
  EXPECT_EQ(rows[1], json({{"id", "m2"}, {"thread_id", "t2"}, {"subject", ""}, {"sender", ""}, {"date", ""}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tool_name, "List Gmail Messages");
  EXPECT_EQ(all[0].summary, "List messages: 'from:alice'");
  EXPECT_EQ(all[0].sender, "2 result(s)");
  EXPECT_EQ(all[0].decision, "auto_accepted");
}

TEST_F(GmailConnectorTest, ListThreadsFiltersSnippetsAsBody) {
  privacy("body", "redact");
  client_->thread_summaries = {{"t1", "Hello"}};
  const json rows = connector_.call("gmail_list_threads", json{{"query", "it's"}, {"max_results", 3}});
  EXPECT_EQ(client_->count("list_threads it's 3"), 1);
  EXPECT_EQ(rows, json::array({{{"id", "t1"}, {"snippet", "[REDACTED BY PRIVACY FILTER \u2014 5 characters withheld]"}}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "List threads: \"it's\"");
  EXPECT_EQ(all[0].sender, "1 result(s)");
}

TEST_F(GmailConnectorTest, FailedListingIsLoggedNotAuditedAndHiddenFromTheAssistant) {
  LogCapture log;
  client_->fail_text = "list_messages failed: 403 quota for project 1234";
  try {
    connector_.call("gmail_list_messages", json{{"query", ""}});
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
  }
  EXPECT_TRUE(log.contains("Gmail fetch failed: list_messages failed: 403 quota for project 1234"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(GmailConnectorTest, ListMessageAttachmentsGivesMetadataOnly) {
  struct Case {
    std::string policy;
    ordered_json attachments;
  };
  const std::vector<Case> cases = {
      {"allow", ordered_json::array({{{"name", "plan.txt"}, {"mime_type", "text/plain"}, {"size", 12}},
                                     {{"name", "archive.bin"}, {"mime_type", "application/octet-stream"}, {"size", 4}}})},
      {"block", ordered_json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    clear_audit();
    privacy("attachments", c.policy);
    // Field order included: the records' own, not sorted.
    EXPECT_EQ(connector_.call("gmail_list_message_attachments", json{{"message_id", "m1"}}).dump(),
              ordered_json({{"message_id", "m1"}, {"attachments", c.attachments}}).dump());
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].tool_name, "List Gmail Attachments");
    EXPECT_EQ(all[0].summary, "List attachments: Budget");
    EXPECT_EQ(all[0].sender, "Alice <alice@example.com>");
  }
}

// --- Reading one message ----------------------------------------------------------

TEST_F(GmailConnectorTest, GetMessageShowsTheCardAndReleasesFilteredFields) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  privacy("attachments", "redact");
  const json released = connector_.call("gmail_get_message", json{{"message_id", "m1"}});
  EXPECT_EQ(released, json({{"id", "m1"},
                            {"thread_id", "t1"},
                            {"subject", "Budget"},
                            {"sender", "Alice <alice@example.com>"},
                            {"recipients", "bob@example.com, carol@example.com"},
                            {"date", "Tue, 10 Feb 2026 09:00:00 +0000"},
                            {"body_text", "Numbers attached."},
                            {"attachments", json::array()},
                            {"labels", {"INBOX", "UNREAD"}}}));
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Email");
  EXPECT_EQ(card.preview, (PreviewFields{{"From", "Alice <alice@example.com>"},
                                         {"Date", "Tue, 10 Feb 2026 09:00:00 +0000"},
                                         {"Subject", "Budget"}}));
  EXPECT_EQ(card.new_info, (PreviewFields{{"To", "bob@example.com, carol@example.com"}, {"Labels", "INBOX, UNREAD"}}));
  EXPECT_EQ(card.visibility, (PreviewFields{{"Message body", "allow"}, {"Attachments", "redact"}}));
  EXPECT_EQ(card.content_kind, "email");
  EXPECT_EQ(card.details_text, "Numbers attached.");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "Read email: Budget");
  EXPECT_EQ(all[0].sender, "Alice <alice@example.com>");
  EXPECT_EQ(all[0].decision, "approved");
}

TEST_F(GmailConnectorTest, AgeRuleReadsTheFetchedMessagesDate) {
  install(false);
  policy::set_policy_v2_store_rules(
      {corvane::testing::make_rule("always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", 30}})});
  auto message = budget_message();
  message.date = "Mon, 1 Jan 2018 09:00:00 +0000";
  client_->messages["m1"] = message;
  EXPECT_EQ(connector_.call("gmail_get_message", json{{"message_id", "m1"}})["id"], "m1");
  EXPECT_TRUE(ui_->read_cards.empty());
  EXPECT_EQ(decisions(), std::vector<std::string>{"auto_accepted"});
}

TEST_F(GmailConnectorTest, RuleHoldsReadsWithPersonalDataOutsideTheBody) {
  // The body is clean; the number sits only in one released field.
  const std::string ssn = "123-45-6789";
  struct Case {
    std::string name;
    std::function<void(GmailMessage&)> change;
  };
  const std::vector<Case> cases = {
      {"subject", [&](GmailMessage& m) { m.subject = "SSN " + ssn + " for payroll"; }},
      {"sender display name", [&](GmailMessage& m) { m.sender = "\"Payroll " + ssn + "\" <alice@example.com>"; }},
      {"attachment name", [&](GmailMessage& m) { m.attachments[0].name = "ssn-" + ssn + ".txt"; }},
  };
  privacy("attachments", "allow");
  for (const std::string tool : {"gmail_get_message", "gmail_get_thread"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tool + ": " + c.name);
      clear_audit();
      install(false);
      policy::set_policy_v2_store_rules({corvane::testing::make_rule(
          "always_allow", nullptr, {"gmail.read_message", "gmail.read_thread"})});
      ui_->script_card({"accept", std::nullopt});
      ui_->script_pii(true);
      auto message = budget_message();
      c.change(message);
      client_->messages["m1"] = message;
      client_->threads["t1"] = GmailThread{"t1", message.subject, {message}};
      const json args = tool == "gmail_get_message" ? json{{"message_id", "m1"}} : json{{"thread_id", "t1"}};
      const json released = connector_.call(tool, args);
      EXPECT_NE(released.dump().find(ssn), std::string::npos) << released.dump();
      EXPECT_EQ(ui_->read_cards.size(), 1u);
      const auto all = entries();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].decision, "approved");
      EXPECT_TRUE(all[0].pii_detected);
    }
  }
  // The same rule still releases the clean message and thread alone.
  clear_audit();
  install(false);
  policy::set_policy_v2_store_rules(
      {corvane::testing::make_rule("always_allow", nullptr, {"gmail.read_message", "gmail.read_thread"})});
  client_->messages["m1"] = budget_message();
  client_->threads["t1"] = GmailThread{"t1", "Budget", {budget_message()}};
  connector_.call("gmail_get_message", json{{"message_id", "m1"}});
  connector_.call("gmail_get_thread", json{{"thread_id", "t1"}});
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"auto_accepted", "auto_accepted"}));
}

TEST_F(GmailConnectorTest, BlockedBodyIsTheOnlyTextScannedShownAndReleased) {
  struct Case {
    std::string policy;
    std::string expected_body;
    bool pii_found;
  };
  const std::vector<Case> cases = {
      {"allow", "Customer SSN 123-45-6789", true},
      {"block", std::string(BLOCK_MARKER), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    clear_audit();
    install(false);
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    privacy("body", c.policy);
    auto message = budget_message();
    message.body_text = "Customer SSN 123-45-6789";
    client_->messages["m1"] = message;
    const json released = connector_.call("gmail_get_message", json{{"message_id", "m1"}});
    EXPECT_EQ(released["body_text"], c.expected_body);
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    EXPECT_EQ(ui_->read_cards[0].details_text, c.expected_body);
    EXPECT_EQ(ui_->read_cards[0].visibility->at(0).second, c.policy);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pii_detected, c.pii_found);
  }
}

TEST_F(GmailConnectorTest, BodyFallsBackToHtmlThenToNoBody) {
  struct Case {
    std::string name;
    std::string text;
    std::string html;
    std::string released;
    std::string card;
  };
  const std::vector<Case> cases = {
      {"plain wins", "plain", "<p>html</p>", "plain", "plain"},
      {"html only", "", "<p>Hello <b>there</b></p><p>Bye</p>", "Hello there\n\nBye", "Hello there\n\nBye"},
      {"neither", "", "", "", "(no body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(false);
    ui_->script_card({"accept", std::nullopt});
    auto message = budget_message();
    message.body_text = c.text;
    message.body_html = c.html;
    client_->messages["m1"] = message;
    EXPECT_EQ(connector_.call("gmail_get_message", json{{"message_id", "m1"}})["body_text"], c.released);
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    EXPECT_EQ(ui_->read_cards[0].details_text, c.card);
  }
}

TEST_F(GmailConnectorTest, MessageWithoutMetadataShowsPlaceholders) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  client_->messages["m2"] = GmailMessage{.id = "m2", .thread_id = "t2", .subject = "", .sender = ""};
  EXPECT_THROW(connector_.call("gmail_get_message", json{{"message_id", "m2"}}), GateDeniedError);
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  EXPECT_EQ(ui_->read_cards[0].preview,
            (PreviewFields{{"From", "(unknown)"}, {"Date", "(unknown)"}, {"Subject", "(no subject)"}}));
  EXPECT_EQ(ui_->read_cards[0].new_info, (PreviewFields{{"To", "(unknown)"}, {"Labels", ""}}));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].summary, "Read email: (no subject)");
}

// --- Reading a thread --------------------------------------------------------------

TEST_F(GmailConnectorTest, ThreadCardSummarisesParticipantsDatesAndSubject) {
  auto first = budget_message();
  first.id = "a";
  first.body_text = "First body";
  auto second = budget_message();
  second.id = "b";
  second.subject = "Re: Budget";
  second.sender = "bob@example.com";
  second.recipients = {"Alice <alice@example.com>"};
  second.date = "Wed, 11 Feb 2026 10:00:00 +0000";
  second.body_text = "Second body";
  auto undated = first;
  undated.date = "";
  auto untitled = first;
  untitled.subject = "";

  struct Case {
    std::string name;
    std::vector<GmailMessage> messages;
    std::string subject;
    std::string dates;
    std::string participants;
  };
  const std::vector<Case> cases = {
      {"two dates", {first, second}, "Budget",
       "Tue, 10 Feb 2026 09:00:00 +0000 \u2013 Wed, 11 Feb 2026 10:00:00 +0000",
       "Alice <alice@example.com>, bob@example.com, carol@example.com"},
      {"one date", {first, undated}, "Budget", "Tue, 10 Feb 2026 09:00:00 +0000",
       "Alice <alice@example.com>, bob@example.com, carol@example.com"},
      {"no date", {undated}, "Budget", "", "Alice <alice@example.com>, bob@example.com, carol@example.com"},
      {"first subject empty", {untitled, second}, "t9",
       "Tue, 10 Feb 2026 09:00:00 +0000 \u2013 Wed, 11 Feb 2026 10:00:00 +0000",
       "Alice <alice@example.com>, bob@example.com, carol@example.com"},
      {"no messages", {}, "t9", "", "(unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    install(false);
    ui_->script_card({"deny", std::nullopt});
    client_->threads["t9"] = GmailThread{"t9", c.messages.empty() ? "" : c.messages[0].subject, c.messages};
    EXPECT_THROW(connector_.call("gmail_get_thread", json{{"thread_id", "t9"}}), GateDeniedError);
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    const auto& card = ui_->read_cards[0];
    EXPECT_EQ(card.title, "Read Email Thread");
    EXPECT_EQ(card.preview, (PreviewFields{{"Subject", c.subject}, {"Participants", c.participants}, {"Dates", c.dates}}));
    EXPECT_EQ(card.new_info, (PreviewFields{{"Messages", std::to_string(c.messages.size())}}));
    EXPECT_EQ(card.content_kind, "generic");
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, "Read thread: " + c.subject);
    EXPECT_EQ(all[0].sender, c.subject);
  }
}

TEST_F(GmailConnectorTest, ThreadBodiesFollowTheThreadHistoryCategory) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  privacy("thread_history", "block");
  auto message = budget_message();
  client_->threads["t1"] = GmailThread{"t1", "Budget", {message}};
  const json released = connector_.call("gmail_get_thread", json{{"thread_id", "t1"}});
  const json expected_message = {{"id", "m1"},
                                 {"subject", "Budget"},
                                 {"sender", "Alice <alice@example.com>"},
                                 {"date", "Tue, 10 Feb 2026 09:00:00 +0000"},
                                 {"body_text", BLOCK_MARKER},
                                 {"attachments", json(message.to_json())["attachments"]}};
  EXPECT_EQ(released, json({{"id", "t1"}, {"subject", "Budget"}, {"messages", {expected_message}}}));
  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.details_text, "--- Message 1 ---\nFrom: Alice <alice@example.com>\nDate: Tue, 10 Feb 2026 09:00:00 "
                               "+0000\n" + std::string(BLOCK_MARKER));
  EXPECT_EQ(card.visibility, (PreviewFields{{"Thread messages", "block"}, {"Attachments", "allow"}}));
  ASSERT_TRUE(card.preview_blocks.has_value());
  EXPECT_EQ(*card.preview_blocks,
            json::array({{{"type", "heading"}, {"label", "Message 1"}},
                         {{"type", "field"}, {"label", "From"}, {"value", "Alice <alice@example.com>"}},
                         {{"type", "field"}, {"label", "Date"}, {"value", "Tue, 10 Feb 2026 09:00:00 +0000"}},
                         {{"type", "text"}, {"text", BLOCK_MARKER}}}));
}

// --- Downloading an attachment: local install ------------------------------------------

TEST_F(GmailConnectorTest, TraversalNameIsSavedInsideTheChosenFolderAndPrefetchIsReused) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  auto message = budget_message();
  message.attachments = {{"../../.ssh/authorized_keys", "text/plain", 11, "att-plan"}};
  client_->messages["m1"] = message;
  TempDir target;
  const json saved = download("../../.ssh/authorized_keys", target.path().string());
  const fs::path expected = target.path() / "authorized_keys";
  EXPECT_EQ(saved, json({{"path", expected.string()}, {"name", "authorized_keys"}, {"size_bytes", 11}}));
  EXPECT_EQ(testing::read_file(expected), "plan: spend");
  EXPECT_FALSE(fs::exists(env_.home.path() / ".ssh"));
  // Fetched once, before the card, for the preview and the scan.
  EXPECT_EQ(client_->count("fetch_bytes"), 1);
  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.title, "Download Gmail Attachment");
  EXPECT_EQ(card.new_info, (PreviewFields{{"Content returned to Claude", "None \u2014 file bytes are never sent"},
                                          {"Will save to", expected.string()}}));
  EXPECT_EQ(card.preview, (PreviewFields{{"From", "Alice <alice@example.com>"},
                                         {"Subject", "Budget"},
                                         {"Attachment", "../../.ssh/authorized_keys"},
                                         {"Type", "text/plain"},
                                         {"Size", "11 bytes"},
                                         {"Personal-data scan", "Scanned whole: all the text of a plain-text file"}}));
  EXPECT_EQ(card.details_text, "The attachment above will be downloaded to the destination shown.");
  ASSERT_TRUE(card.preview_blocks.has_value());
  EXPECT_EQ(card.preview_blocks->back(), json({{"type", "markdown"}, {"text", "plan: spend"}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "Download attachment '../../.ssh/authorized_keys' from: Budget");
  EXPECT_EQ(all[0].delivery, "local_disk");
}

TEST_F(GmailConnectorTest, TildeIsTheServedHomeAndAnExistingFileIsReplaced) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  ui_->script_card({"accept", std::nullopt});
  // Not worth a preview, yet fetched once, before the card.
  const json saved = download("archive.bin", "~/Downloads");
  const fs::path expected = env_.home.path() / "Downloads" / "archive.bin";
  EXPECT_EQ(saved["path"], expected.string());
  EXPECT_EQ(testing::read_file(expected), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(client_->count("fetch_bytes"), 1);

  client_->bytes["att-bin"] = "new";
  download("archive.bin", "~/Downloads");
  EXPECT_EQ(testing::read_file(expected), "new");
}

TEST_F(GmailConnectorTest, FirstAttachmentOfADuplicatedNameIsDownloaded) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  auto message = budget_message();
  message.attachments = {{"same.bin", "application/octet-stream", 4, "att-bin"},
                         {"same.bin", "application/octet-stream", 11, "att-plan"}};
  client_->messages["m1"] = message;
  TempDir target;
  download("same.bin", target.path().string());
  EXPECT_EQ(client_->count("fetch_bytes m1 att-bin"), 1);
  EXPECT_EQ(client_->count("fetch_bytes m1 att-plan"), 0);
}

TEST_F(GmailConnectorTest, RefusedDownloadsShowNoCardAndFetchNoBytes) {
  const fs::path data = data_dir();
  fs::create_directories(data / "credentials");
  TempDir elsewhere;
  fs::create_directory_symlink(data / "credentials", elsewhere.path() / "link");
  struct Case {
    std::string name;
    std::string attachment;
    std::string destination;
    std::string error;   // the text
    bool shown;          // whether the assistant reads it
  };
  const std::string refusal_tail =
      " is inside Corvane's data directory, which holds its settings, credentials and audit log; attachments are "
      "never saved there. Choose a different destination_dir.";
  const std::vector<Case> cases = {
      {"data directory by tilde", "plan.txt", "~/.corvane/credentials", "destination_dir '~/.corvane/credentials'" + refusal_tail,
       true},
      {"data directory itself", "plan.txt", data.string(), "destination_dir '" + data.string() + "'" + refusal_tail,
       true},
      {"through a symbolic link", "plan.txt", (elsewhere.path() / "link").string(),
       "destination_dir '" + (elsewhere.path() / "link").string() + "'" + refusal_tail, true},
      {"blank folder", "plan.txt", "  ", "download_attachment requires a non-empty destination_dir -- there is no default.",
       false},
      {"no such attachment", "missing.pdf", "/tmp", "No attachment named 'missing.pdf' on message m1", false},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      download(c.attachment, c.destination);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      EXPECT_EQ(public_message(error), c.shown ? c.error : std::string(GENERIC_PUBLIC_MESSAGE));
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(client_->count("fetch_bytes"), 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::is_empty(data / "credentials"));
}

TEST_F(GmailConnectorTest, AFolderSwappedForALinkIntoTheDataDirectoryWhileTheCardWaitsGetsNothing) {
  // An attachment named like the daemon's own token file.
  auto message = budget_message();
  message.attachments = {{"mcp_token", "application/octet-stream", 4, "att-bin"}};
  client_->messages["m1"] = message;
  install(true);
  EXPECT_EQ(refusal_after_a_swap(*ui_, *registry_, env_.home.path(), data_dir(),
                                 [&] { return download("mcp_token", "~/inbox"); }),
            "Could not save to '" + (env_.home.path() / "inbox" / "mcp_token").string() + "': '" +
                (env_.home.path() / "inbox").string() +
                "' is a symbolic link, and a save never follows one. Nothing was saved; choose a different "
                "destination_dir.");
  EXPECT_EQ(ui_->read_cards.at(0).new_info->back().second, (env_.home.path() / "inbox" / "mcp_token").string());
  EXPECT_FALSE(fs::exists(data_dir() / "mcp_token"));
}

TEST_F(GmailConnectorTest, TheBytesSavedOrDeliveredAreTheBytesTheCardWasBuiltFrom) {
  install(true);
  TempDir target;
  for (const bool org : {false, true}) {
    SCOPED_TRACE(org ? "org" : "local");
    if (org) org_mode(DownloadDeliveryConfig(1'000, 300, true));
    client_->bytes["att-plan"] = "plan: spend";
    const int fetched = client_->count("fetch_bytes");
    const std::size_t shown = ui_->cards_shown();
    auto call = std::async(std::launch::async, [&] { return download("plan.txt", target.path().string()); });
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    // The sender's side changes while the card waits.
    client_->bytes["att-plan"] = "SSN 078-05-1120";
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    const json result = call.get();
    if (org) {
      EXPECT_EQ(result["content_base64"], base64_encode("plan: spend"));
    } else {
      EXPECT_EQ(testing::read_file(target.path() / "plan.txt"), "plan: spend");
    }
    EXPECT_EQ(client_->count("fetch_bytes") - fetched, 1);
  }
}

TEST_F(GmailConnectorTest, ControlCharactersNeverMakeTheCardNameAnotherFile) {
  install(false);
  auto message = budget_message();
  message.attachments = {{std::string(".bashrc\0.txt", 12), "text/plain", 11, "att-plan"},
                         {"\xE2\x80\xAEgnp.exe", "application/octet-stream", 4, "att-bin"},
                         {"plan.txt", "text/plain", 11, "att-plan"}};
  client_->messages["m1"] = message;
  // Names and folders from the assistant: refused before any card, naming
  // the argument.
  const struct {
    const char* name;
    std::string attachment;
    std::string destination;
    std::string argument;
  } refused[] = {
      {"NUL in the folder", "plan.txt", std::string("~/.ssh\0/../Downloads", 20), "destination_dir"},
      {"NUL in the name", std::string(".bashrc\0.txt", 12), "~", "attachment_name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      download(c.attachment, c.destination);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(public_message(error).rfind(c.argument + ": contains a control character", 0), 0u) << error.what();
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);

  // A sender's name with a NUL: shown and written with a visible mark, and
  // chosen by that visible name.
  ui_->script_card({"accept", std::nullopt});
  const std::string visible = ".bashrc\xEF\xBF\xBD.txt";
  const json saved = download(visible, "~");
  EXPECT_EQ(saved["path"], (env_.home.path() / visible).string());
  EXPECT_EQ(testing::read_file(env_.home.path() / visible), "plan: spend");
  EXPECT_FALSE(fs::exists(env_.home.path() / ".bashrc"));
  EXPECT_EQ(ui_->read_cards.at(0).new_info->back().second, (env_.home.path() / visible).string());
  EXPECT_EQ(ui_->read_cards.at(0).preview.at(2).second, visible);

  // A right-to-left override reaches the card as it is, where every value
  // is shown with such characters marked; the name is written as sent.
  ui_->script_card({"accept", std::nullopt});
  download("\xE2\x80\xAEgnp.exe", "~/in");
  const auto& card = ui_->read_cards.at(1);
  EXPECT_EQ(card.preview.at(2).second, "\xE2\x80\xAEgnp.exe");
  EXPECT_EQ(card.new_info->back().second, (env_.home.path() / "in").string() + "/\xE2\x80\xAEgnp.exe");
  EXPECT_TRUE(fs::exists(env_.home.path() / "in" / "\xE2\x80\xAEgnp.exe"));
}

TEST_F(GmailConnectorTest, ARelativeFolderIsTheHomesAndShownWhole) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json saved = download("plan.txt", "relsub");
  const fs::path expected = env_.home.path() / "relsub" / "plan.txt";
  EXPECT_EQ(saved["path"], expected.string());
  EXPECT_EQ(ui_->read_cards.at(0).new_info->back().second, expected.string());
  EXPECT_EQ(testing::read_file(expected), "plan: spend");
}

TEST_F(GmailConnectorTest, TheCardSaysWhenAFileIsReplacedAndAHardLinkIsNotWrittenThrough) {
  install(false);
  const fs::path data = data_dir();
  fs::create_directories(data);
  testing::write_file(data / "mcp_token", "bearer-secret");
  fs::create_directories(env_.home.path() / "dlc");
  fs::create_hard_link(data / "mcp_token", env_.home.path() / "dlc" / "plan.txt");
  ui_->script_card({"accept", std::nullopt});
  download("plan.txt", "~/dlc");
  EXPECT_EQ(ui_->read_cards.at(0).new_info->back(),
            (std::pair<std::string, std::string>{"Replaces", "The file already at this path is replaced by the download"}));
  EXPECT_EQ(testing::read_file(env_.home.path() / "dlc" / "plan.txt"), "plan: spend");
  EXPECT_EQ(testing::read_file(data / "mcp_token"), "bearer-secret");
}

TEST_F(GmailConnectorTest, ASaveItsCardCalledNewLeavesAFileThatAppearedSince) {
  install(true);
  TempDir target;
  auto call = std::async(std::launch::async, [&] { return download("plan.txt", target.path().string()); });
  ASSERT_TRUE(ui_->wait_for_cards(1));
  EXPECT_EQ(ui_->read_cards.at(0).new_info->back().first, "Will save to");
  // Someone else's file takes the name while the card waits.
  testing::write_file(target.path() / "plan.txt", "someone else's plan");
  for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
  try {
    call.get();
    ADD_FAILURE() << "saved";
  } catch (const SaveRefusedError& error) {
    EXPECT_EQ(public_message(error),
              "Could not save to '" + (target.path() / "plan.txt").string() +
                  "': something took that name after the card said the save makes a new file, and it is left as "
                  "it is. Nothing was saved; call the tool again to review the save there, or choose a different "
                  "destination_dir.");
  }
  EXPECT_EQ(testing::read_file(target.path() / "plan.txt"), "someone else's plan");
}

TEST_F(GmailConnectorTest, PendingDownloadSavesAndStagesNothing) {
  install(true);
  TempDir target;
  for (const bool org : {false, true}) {
    SCOPED_TRACE(org ? "org" : "local");
    if (org) org_mode(DownloadDeliveryConfig(1, 300, true));
    // Another folder for the second call, so it is not joined to the first.
    const std::string folder = (target.path() / (org ? "org" : "")).string();
    auto call = std::async(std::launch::async, [&] { return download("archive.bin", folder); });
    advance_until_ready(call, 31);
    EXPECT_TRUE(is_pending_result(call.get()));
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
  // Fetched once for each card and its scan only.
  EXPECT_EQ(client_->count("fetch_bytes"), 2);
  EXPECT_EQ(store_.pending_count(), 0u);
}

TEST_F(GmailConnectorTest, AFailedFetchFailsTheCallBeforeAnyCard) {
  install(false);
  client_->failing_byte_fetches = 1;
  auto message = budget_message();
  message.attachments = {{"photo.png", "image/png", 4, "att-bin"}};
  client_->messages["m1"] = message;
  TempDir target;
  try {
    download("photo.png", target.path().string());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(GmailConnectorTest, PrefetchedImageIsShownOnTheCard) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  auto message = budget_message();
  // The bytes decide: a PNG labelled as a JPEG previews as a PNG, and bytes
  // labelled as a PNG that are none do not preview.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  client_->bytes["att-png"] = png;
  client_->bytes["att-huge"] = png + std::string(5'000'001 - png.size(), 'h');
  message.attachments = {{"photo.jpg", "image/jpeg", 16, "att-png"},
                         {"fake.png", "image/png", 4, "att-bin"},
                         {"huge.png", "image/png", 5'000'001, "att-huge"}};
  client_->messages["m1"] = message;
  EXPECT_THROW(download("photo.jpg", "/tmp"), GateDeniedError);
  EXPECT_EQ(ui_->read_cards.at(0).preview_bytes, png);
  EXPECT_EQ(ui_->read_cards.at(0).preview_mime_type, "image/png");
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(download("fake.png", "/tmp"), GateDeniedError);
  EXPECT_TRUE(ui_->read_cards.at(1).preview_bytes.empty());
  // Over what a scan reads: fetched once for its card, neither scanned nor
  // shown.
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(download("huge.png", "/tmp"), GateDeniedError);
  EXPECT_EQ(client_->count("fetch_bytes m1 att-huge"), 1);
  EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.at(2).preview),
            "Not scanned: the content is over 5,000,000 bytes, more than a scan reads");
  EXPECT_TRUE(ui_->read_cards.at(2).preview_bytes.empty());
}

TEST_F(GmailConnectorTest, ARuleSavesOnlyAttachmentsScannedWholeAndFreeOfPersonalData) {
  policy::set_policy_v2_store_rules({testing::make_rule("gmail.anything", nullptr, {"gmail.download_attachment"})});
  install(false);
  TempDir target;
  int n = 0;
  for (const auto& c : scan_testing::scan_cases()) {
    SCOPED_TRACE(c.name);
    const std::string id = "att-scan" + std::to_string(n++);
    auto message = budget_message();
    message.attachments = {{c.label, c.label_type, static_cast<std::int64_t>(c.bytes.size()), id}};
    client_->messages["m1"] = message;
    client_->bytes[id] = c.bytes;
    const fs::path folder = target.path() / id;
    const std::size_t shown = ui_->cards_shown();
    if (c.rule_accepts) {
      download(c.label, folder.string());
      EXPECT_EQ(ui_->cards_shown(), shown);
      EXPECT_EQ(entries().back().decision, "auto_accepted");
      EXPECT_EQ(testing::read_file(folder / c.label), c.bytes);
      continue;
    }
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(download(c.label, folder.string()), GateDeniedError);
    // Each case reports on its own: one the rule wrongly passed leaves its
    // "deny" to the next card, which denies all the same.
    if (ui_->cards_shown() != shown + 1) {
      ADD_FAILURE() << "released without a card";
      continue;
    }
    EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.back().preview), c.unscanned);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// --- Downloading an attachment: org install ----------------------------------------------

TEST_F(GmailConnectorTest, OrgDeliveryChoosesInlineOrLinkFromTheFetchedBytes) {
  struct Case {
    std::string name;
    std::int64_t limit;
    bool staging;
    std::int64_t listed;
    std::string bytes;
    std::string outcome;   // "inline", "link", "refused before fetch", "refused after fetch"
    std::string delivery;  // the audit word
  };
  const std::vector<Case> cases = {
      {"fits", 10, true, 5, "12345", "inline", "inline_base64"},
      {"too big", 10, true, 20, std::string(20, 'x'), "link", "staged_link"},
      {"listed small, fetched big", 10, true, 5, std::string(20, 'x'), "link", "staged_link"},
      {"limit zero", 0, true, 0, "", "link", "staged_link"},
      {"empty inline", 10, true, 0, "", "inline", "inline_base64"},
      {"no staging, too big", 10, false, 20, std::string(20, 'x'), "refused before fetch", "staged_link"},
      {"no staging, listed small, fetched big", 10, false, 5, std::string(20, 'x'), "refused after fetch",
       "staged_link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    install(false);
    ui_->script_card({"accept", std::nullopt});
    org_mode(DownloadDeliveryConfig(c.limit, 120, c.staging));
    auto message = budget_message();
    message.attachments = {{"data.bin", "application/octet-stream", c.listed, "att-data"}};
    client_->messages["m1"] = message;
    client_->bytes["att-data"] = c.bytes;
    const int fetches_before = client_->count("fetch_bytes");
    json result;
    std::string refusal;
    try {
      result = download("data.bin", "ignored-in-org-mode");
    } catch (const RuntimeError& error) {
      refusal = error.what();
      EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
    }
    const int fetches = client_->count("fetch_bytes") - fetches_before;
    const auto all = entries();
    // Refused before the card: no card, no entry.
    ASSERT_EQ(all.size(), c.outcome == "refused before fetch" ? 0u : 1u);
    if (!all.empty()) {
      EXPECT_EQ(all[0].delivery, c.delivery);
    }
    if (c.outcome == "inline") {
      EXPECT_EQ(result, json({{"delivery", "inline"},
                              {"name", "data.bin"},
                              {"mime_type", "application/octet-stream"},
                              {"size_bytes", c.bytes.size()},
                              {"content_base64", base64_encode(c.bytes)}}));
    } else if (c.outcome == "link") {
      ASSERT_EQ(result["delivery"], "link");
      EXPECT_EQ(result["size_bytes"], c.bytes.size());
      EXPECT_EQ(result["expires_at"], "2026-02-11T00:02:00+00:00");
      const std::string url = result["download_url"];
      const std::string prefix = "https://corvane.corp.example/downloads/";
      ASSERT_EQ(url.rfind(prefix, 0), 0u);
      EXPECT_EQ(url.size(), prefix.size() + 44);
      EXPECT_EQ(url.back(), '=');
      const auto token = token_from_link_text(url.substr(prefix.size()));
      ASSERT_TRUE(token.has_value());
      const auto claimed = store_.claim(*token, "local");
      ASSERT_TRUE(claimed.has_value());
      EXPECT_EQ(claimed->data, c.bytes);
      EXPECT_EQ(claimed->name, "data.bin");
    } else if (c.outcome == "refused before fetch") {
      EXPECT_EQ(refusal, "This attachment is 20 bytes, over this organization's 10-byte inline-delivery limit, and "
                         "disk staging is disabled for this organization -- there is no way to deliver it through "
                         "this tool. Ask the user for a narrower export or a different way to share it.");
      EXPECT_EQ(fetches, 0);
    } else {
      EXPECT_EQ(refusal.rfind("\"data.bin\" is 20 bytes, over this organization's 10-byte inline-delivery limit", 0),
                0u)
          << refusal;
      EXPECT_EQ(fetches, 1);
    }
    EXPECT_EQ(store_.pending_count(), 0u);
  }
}

TEST_F(GmailConnectorTest, OrgCardPromisesWhatTheFetchedSizeAllows) {
  install(false);
  org_mode(DownloadDeliveryConfig(8'000'000, 300, true));
  auto message = budget_message();
  message.attachments = {{"small.bin", "application/octet-stream", 1'234'567, "a1"},
                         {"large.bin", "application/octet-stream", 9'000'000, "a2"}};
  client_->messages["m1"] = message;
  client_->bytes["a1"] = std::string(1'234'567, 's');
  client_->bytes["a2"] = std::string(9'000'000, 'l');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small.bin",
       "Yes \u2014 file bytes are included in the tool result (attachment is 1,234,567 bytes, under this org's "
       "8,000,000-byte inline-delivery limit)"},
      {"large.bin", "None \u2014 a one-time link is generated for you to open in your own browser"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(download(cases[i].first, "ignored"), GateDeniedError);
    const auto& card = ui_->read_cards.at(i);
    EXPECT_EQ(card.new_info, (PreviewFields{{"Content returned to Claude", cases[i].second}}));
    EXPECT_EQ(card.details_text, "The attachment above will be delivered as described above.");
  }
  // The folder is ignored, yet a blank one fails as on a local install.
  EXPECT_THROW(download("small.bin", " "), GmailClientError);
  EXPECT_EQ(ui_->read_cards.size(), 2u);
}

}  // namespace
}  // namespace corvane::connectors
