// Every gated tool of the tool registry through the real connectors, clients
// and fakes, its card built as the daemon builds it:
// - each write tool with long values in every text argument it takes: the
//   rendered card holds each value, and the documents go to
//   CORVANE_CARD_WALK_DIR with a manifest, for card_walk.test.mjs to check
//   in Chromium that each is visible (or marked as cut and opened whole),
//   and that where the data goes is never cut;
// - each text argument of each gated tool with each hidden character (the
//   direction controls, marks, joiners, invisible and separator characters):
//   the call is refused before any card, or its card shows the character
//   marked, never raw. The stated reason goes through the MCP dispatcher,
//   which takes it from the arguments into the call's context, where the
//   card reads it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/connectors/salesforce/salesforce_connector.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/connectors/telegram/telegram_connector.hpp"
#include "corvane/connectors/telegram/td_library.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/connectors/fake_world.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/card_content.hpp"
#include "corvane/web/http/csp_nonce.hpp"
#include "corvane/threads/worker_pool.hpp"
// After the headers it relies on.
#include "corvane/connectors/installed_home.hpp"
#include "corvane/connectors/telegram_test_paths.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/calendar_fake.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/script_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/tasks_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Each of these ids is used twice: seed_team_services() stores it in a fake and cases() passes it
// as an argument. Sharing the constant keeps the call and the record it looks up in step.
const std::string ACCOUNT = "001A0000012AbCd";
const std::string REPORT = "00O000000000001";
const std::string THREAD_ROOT = "1700000000.000100";

// The characters that change what a card reads: direction controls,
// direction marks, joiners and invisible characters, the annotation anchor
// and the line and paragraph separators.
const std::vector<std::string>& hidden_characters() {
  // Each entry is one code point but two or three bytes in UTF-8, so the list holds strings and
  // the tests insert and search for whole byte sequences, not single chars.
  static const std::vector<std::string> characters = {
      "\u202e", "\u2066", "\u200e", "\u200f", "\u061c", "\u200b", "\u200d",
      "\u2060", "\ufeff", "\u00ad", "\ufff9", "\u2028", "\u2029"};
  return characters;
}

// Plain words: Markdown renders them as they are, the detector finds nothing
// in them, and the argument's name at both ends shows where a cut fell.
std::string long_text(const std::string& argument, std::size_t bytes) {
  // The text is plain ASCII, so it can be cut at any byte without splitting a character, which the
  // hidden-character test relies on when it cuts a value in half.
  std::string out = "begin-" + argument;
  // One run of words is 62 bytes and the loop adds whole runs only while the closing " end-" and
  // the name still fit. For "title" and 600 bytes: 11 bytes of opening, nine runs make 569, and
  // the ending brings it to 579, below the limit. With a limit too small for one run, both end
  // marks are still written.
  static const std::string words = " lorem ipsum dolor sit amet consectetur adipiscing elit sed do";
  while (out.size() + words.size() + argument.size() + 5 < bytes) out += words;
  return out + " end-" + argument;
}

// Sizes are in bytes and upper bounds, since long_text() stops short of them. The seeds and
// cases() also call this for the find_text and transition_name values, so a changed size reaches
// the fake's data and the call together.
std::size_t long_size(TextKind kind) {
  switch (kind) {
    case TextKind::Name: return 600;
    case TextKind::Line:
    case TextKind::Query: return 1500;
    default: return 5000;
  }
}

// A list of `count` addresses at `domain`, as the assistant gives them.
std::string addresses(const std::string& who, const std::string& domain, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + who + std::to_string(i) + "@" + domain;
  return out;
}

// One gated tool's call on the fakes: the arguments it is given, those the
// walk keeps as given (values of a set form: JSON, base64, a range), the
// arguments that name where its data goes (each of their comma-separated
// parts must show in a row that is never cut), and those the card shows by
// what they hold rather than as given (a choice, JSON, base64).
struct ToolCase {
  // cases() fills this struct by position, in the order args, keep, destinations, worded, so an
  // empty pair of braces there holds the place of a set that is not needed. Moving a field changes
  // the meaning of every entry that sets more than its arguments.
  json args;
  std::set<std::string> keep = {};
  std::set<std::string> destinations = {};
  std::set<std::string> worded = {};
};

// googletest builds a new fixture for each TEST_F, so each test starts from freshly seeded fakes,
// while all calls within one test share them. Members used here without a declaration, such as
// ui_, clock_, credentials_ and the fakes, come from the two bases and therefore exist before the
// constructor body runs.
class CardWalk : public policy::gate_testing::GateTest, protected testing::ServiceFakes {
 protected:
  // Seeding comes first because it writes what the rest reads: the Google tokens are in the
  // credentials directory before clients are pointed at it, and filter_id_ is set before any test
  // calls cases().
  CardWalk() {
    init_privacy_filter(ordered_json::object());
    seed_google();
    seed_team_services();
    build_connectors();
  }
  // Undoes the settings made through free functions, which no member of the fixture owns: the
  // TDLib path set in build_connectors() is emptied, and the privacy filter is again initialised
  // from an empty configuration.
  ~CardWalk() override {
    telegram::set_tdjson_path({});
    init_privacy_filter(ordered_json::object());
  }

  void seed_google() {
    testing::write_google_tokens(google_, credentials_.path());
    // The ids and names here are the ones cases() calls with: message m1 in thread t1, its
    // attachment report.txt and the label Work. The sender, the second recipient and the
    // Message-ID give the reply tools a message to answer. Change a name here and the matching
    // case has to change with it.
    google_.gmail.load_fixture({{"email", "me@example.com"},
                                {"messages",
                                 json::array({{{"id", "m1"},
                                               {"thread_id", "t1"},
                                               {"headers",
                                                {{"From", "Ann <ann@example.com>"},
                                                 {"To", "me@example.com"},
                                                 {"Cc", "Cy <cy@example.com>"},
                                                 {"Subject", "Budget"},
                                                 {"Message-ID", "<m1@mail.example>"}}},
                                               {"text", "Numbers attached."},
                                               {"attachments", json::array({{{"name", "report.txt"},
                                                                             {"mime_type", "text/plain"},
                                                                             {"text", "plain numbers"},
                                                                             {"attachment_id", "att-1"}}})}}})},
                                {"user_labels", {"Work"}}});
    // The fake assigns the id, so it is kept for the gmail_update_filter case instead of being
    // written there as a constant.
    filter_id_ = google_.gmail.add_filter({{"from", "old@example.com"}}, {{"addLabelIds", {"STARRED"}}});

    testing::seed_google_workspace(google_);
    // The same long_text() call supplies find_text for the two Docs cases that search the
    // document, so the text they look for is really in it. That is also why both cases list
    // find_text under keep: a replacement would have to match this seed.
    const std::string found = "Total: 5\n" + long_text("find_text", long_size(TextKind::Query)) + "\n";
    // Index 1 is the start of a Google document's body, so the text goes in ahead of what the
    // document already holds.
    google_.drive.edit_document("doc",
                                json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", found}}}}}));
    // The contact that the update and label cases address as people/c1. The group added after it
    // carries the display name VIP, which is what the label cases pass, not the group's resource
    // name.
    google_.people.add_person({{"resourceName", "people/c1"},
                               {"etag", "e1"},
                               {"names", json::array({{{"displayName", "Ada Lovelace"}, {"givenName", "Ada"},
                                                       {"familyName", "Lovelace"}}})},
                               {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
    google_.people.add_group("contactGroups/vip", "VIP");
    // The destination of tasks_move_task, whose source list in cases() is "home".
    google_.tasks.add_list("work", "Work");
    // The attachment cases name this file as ~/notes.txt. It is found because build_connectors()
    // gives the Gmail client this same directory as its home.
    testing::write_file(env_.home.path() / "notes.txt", "first version");
  }

  void seed_team_services() {
    // U9 is the signed-in user, the id build_connectors() later gives the connector as its own. U1
    // and U2 are the participants of the group chat case, and all three are members of C1.
    slack_.set_me("U9", "T1", "Team");
    slack_.add_user("U9", "me", "Me Myself", "me@example.com");
    slack_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    slack_.add_user("U2", "bob", "Bob Baker", "bob@example.com");
    slack_.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U1", "U2", "U9"},
                            {{{"type", "message"}, {"ts", THREAD_ROOT}, {"user", "U1"}, {"text", "root"}}},
                            {{THREAD_ROOT, {{{"type", "message"}, {"ts", "1700000001.000100"}, {"user", "U2"},
                                             {"text", "reply"}}}}});

    testing::seed_jira_issue(atlassian_);
    // The second transition carries the long name that the jira_transition_issue case asks for.
    // Both sides take it from long_transition(), and the case keeps its value as given, because a
    // transition has to be one the issue offers.
    atlassian_.set_transitions(
        "PROJ-1", json::array({{{"id", "11"}, {"name", "Done"}, {"to", {{"name", "Done"}}}},
                               {{"id", "12"}, {"name", long_transition()}, {"to", {{"name", "Closed"}}}}}));
    // The page below belongs to this space through spaceId "100", while the by-title case reaches
    // it through the key ENG and the title Runbook. All three values have to agree for that lookup
    // to find the page.
    atlassian_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
    atlassian_.add_page({{"id", "1"},
                         {"title", "Runbook"},
                         {"spaceId", "100"},
                         {"authorId", "acc-author"},
                         {"version", {{"number", 3}}},
                         {"body", {{"storage", {{"value", "<p>Restart it.</p>"}, {"representation", "storage"}}}}},
                         {"_links", {{"webui", "/spaces/ENG/pages/1"}}}});
    // fileSize is the length of the content: "first notes" is 11 bytes. A different text needs a
    // different number.
    atlassian_.add_attachment({{"id", "a1"}, {"title", "notes.txt"}, {"mediaType", "text/plain"},
                               {"fileSize", 11}, {"pageId", "1"}, {"content", "first notes"}});

    // Records are keyed by type and id joined with a slash, and report runs by the report's id
    // alone. The REPORT constant therefore appears both in the list of reports and as the key of
    // its run.
    salesforce_.load_fixture(
        {{"records",
          {{"Account/" + ACCOUNT, {{"attributes", {{"type", "Account"}}}, {"Id", ACCOUNT}, {"Name", "Acme"}}}}},
         {"reports", json::array({{{"Id", REPORT}, {"Name", "Pipeline"}, {"DeveloperName", "Pipeline"}}})},
         {"report_runs", {{REPORT, {{"reportMetadata", {{"name", "Pipeline"}}}, {"factMap", json::object()}}}}},
         {"search_records", json::array({{{"attributes", {{"type", "Contact"}}}, {"Id", "003A0000012AbCd"},
                                          {"Name", "Ada"}}})}});
  }

  void build_connectors() {
    // One OAuth section serves all the Google clients; what differs between them is the token
    // file, which token_path() names by service.
    const json google = {{"installed", google_.oauth.google_section()}};
    auto gmail_client = std::make_shared<GmailClient>(google, token_path("gmail"));
    gmail_client->set_home_directory(env_.home.path());
    auto gmail = std::make_shared<GmailConnector>(gmail_client);
    gmail->set_protected_directory(env_.home.path() / ".corvane");
    auto drive_client = std::make_shared<DriveClient>(google, token_path("drive"));
    drive_client->set_home_directory(env_.home.path());
    auto drive = std::make_shared<DriveConnector>(drive_client);
    // The store is passed as a raw pointer to a member. It is declared before connectors_, so it
    // is destroyed after that list has released its connectors. Keep that order when adding
    // members.
    drive->set_staging_store(&store_);
    // Shared by the Confluence client here and the Jira client below, so both sign in to the same
    // fake.
    const json atlassian = testing::signed_in_atlassian(atlassian_);
    auto confluence_client = std::make_shared<confluence::ConfluenceClient>(atlassian);
    confluence_client->set_home_directory(env_.home.path());
    auto confluence = std::make_shared<ConfluenceConnector>(confluence_client);
    confluence->set_staging_store(&store_);
    slack::SlackClientOptions slack_options;
    // Sends the client's requests to the local fake's address.
    slack_options.api_root = slack_rest_.base_url();
    auto slack = std::make_shared<SlackConnector>(slack::SlackClient::create(slack_.token(), slack_options));
    slack->set_my_user_id("U9");
    // The path of the fake library, its cleared request record and the session file all come
    // before the client is created, which is given the same session path.
    telegram::set_tdjson_path(testing::fake_tdjson_path());
    testing::reset_fake_requests();
    testing::write_fake_session(credentials_.path() / "telegram.session");
    auto telegram = std::make_shared<TelegramConnector>(telegram::TelegramCorvaneClient::create(
        {12345678, "0123456789abcdef0123456789abcdef"}, credentials_.path() / "telegram.session"));
    // These options reach the Salesforce client, adding ca_file_ to the certificate authorities it
    // accepts.
    HttpClientOptions http;
    http.extra_ca_file = ca_file_;
    const json salesforce_config = testing::signed_in_salesforce(salesforce_, salesforce_rest_.base_url());

    // This list owns the connectors; tools_ holds plain pointers into it. It is filled once and
    // not changed afterwards, so those pointers last as long as the fixture's tests.
    connectors_ = {
        gmail,
        drive,
        std::make_shared<CalendarConnector>(std::make_shared<CalendarClient>(google, token_path("calendar"))),
        std::make_shared<ContactsConnector>(std::make_shared<ContactsClient>(google, token_path("contacts"))),
        std::make_shared<TasksConnector>(std::make_shared<TasksClient>(google, token_path("tasks"))),
        std::make_shared<AppsScriptConnector>(std::make_shared<AppsScriptClient>(google, token_path("apps_script"))),
        slack,
        telegram,
        std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(atlassian)),
        confluence,
        std::make_shared<SalesforceConnector>(
            std::make_shared<salesforce::SalesforceClient>(salesforce_config, fs::path(), http)),
    };
    for (const auto& connector : connectors_) {
      // Each connector joins the gate before any test can call it; without that, run() would have
      // no prompt to count or deny.
      testing::join_gate(*connector, clock_, runtime());
      // Maps a tool's name to its connector and a copy of its spec, so run() can call it and the
      // tests can read its parameters. Names have to be unique across connectors: a repeated one
      // would replace the earlier entry.
      for (const auto& spec : connector->tool_specs()) tools_[spec.name] = {connector.get(), spec};
    }
  }

  // For example, "gmail" gives gmail_token.json in the credentials directory.
  fs::path token_path(const std::string& service) const { return credentials_.path() / (service + "_token.json"); }

  static std::string long_transition() { return long_text("transition_name", long_size(TextKind::Name)); }

  // Every gated tool's call on the fakes.
  std::map<std::string, ToolCase> cases() const {
    // The map is built anew on each call and reads filter_id_ and the home directory, so it is
    // valid only once the fixture is seeded. The attachment tools get folders below that home as
    // their destination.
    const std::string home = env_.home.path().string();
    // The fields common to all six draft tools. Twenty copies and twenty blind copies make address
    // lists long enough to be cut if a card treated them as ordinary rows.
    const json draft = {{"body", "Hello"}, {"cc", addresses("copy", "partner.example", 20)},
                        {"bcc", addresses("blind", "elsewhere.example", 20)}};
    // Takes the base by value, so draft and filter stay unchanged for the next entry; a key
    // present in both gets the second value. with(draft, {{"message_id", "m1"}}) yields body, cc,
    // bcc and message_id.
    const auto with = [](json base, const json& more) {
      base.update(more);
      return base;
    };
    // The reply cases pass no "to" argument, so the copies are the only destinations they name.
    // New drafts name all three.
    const std::set<std::string> copies = {"cc", "bcc"};
    const std::set<std::string> sent = {"to", "cc", "bcc"};
    // Only forward_to sends mail elsewhere, so both filter cases list it as a destination. They
    // also keep it as given, because long filler words would not form an address.
    const json filter = {{"from_address", "bank@mybank.example"},
                         {"to_address", "me@example.com"},
                         {"subject", "Statement"},
                         {"query", "in:anywhere"},
                         {"add_label_names", "Work, Receipts, Bills, Taxes, Archive"},
                         {"forward_to", "someone.with.a.long.name.for.forwarding@evil.example"}};
    // In {{{"message_id", "m1"}}} the outer braces are the ToolCase, the middle ones the argument
    // object and the inner ones a name with its value. An argument can be in several sets:
    // content_base64 is kept, since filler would not be valid there, and worded, since the card
    // shows it in another form. Tool names have to be unique, as a map drops a repeated key
    // without an error.
    return {
        // Gmail
        {"gmail_get_message", {{{"message_id", "m1"}}}},
        {"gmail_get_thread", {{{"thread_id", "t1"}}}},
        {"gmail_download_attachment",
         {{{"message_id", "m1"}, {"attachment_name", "report.txt"}, {"destination_dir", home + "/in"}}, {"attachment_name"}}},
        {"gmail_create_draft", {with(draft, {{"to", addresses("person", "example.com", 40)}, {"subject", "Plan"}}), {}, sent}},
        {"gmail_reply_draft", {with(draft, {{"message_id", "m1"}}), {}, copies}},
        {"gmail_reply_all_draft", {with(draft, {{"message_id", "m1"}}), {}, copies}},
        {"gmail_create_draft_with_attachments",
         {with(draft, {{"to", addresses("person", "example.com", 40)}, {"subject", "Plan"},
                       {"attachments", "[\"~/notes.txt\"]"}}),
          {},
          sent}},
        {"gmail_reply_draft_with_attachments",
         {with(draft, {{"message_id", "m1"}, {"attachments", "[\"~/notes.txt\"]"}}), {}, copies}},
        {"gmail_reply_all_draft_with_attachments",
         {with(draft, {{"message_id", "m1"}, {"attachments", "[\"~/notes.txt\"]"}}), {}, copies}},
        {"gmail_add_label", {{{"message_id", "m1"}, {"label_name", "Work"}}}},
        {"gmail_remove_label", {{{"message_id", "m1"}, {"label_name", "Work"}}}},
        {"gmail_archive_message", {{{"message_id", "m1"}}}},
        {"gmail_create_filter", {filter, {"forward_to"}, {"forward_to"}}},
        {"gmail_update_filter", {with(filter, {{"filter_id", filter_id_}}), {"forward_to"}, {"forward_to"}}},
        {"gmail_create_label", {{{"label_name", "Clients/Acme"}}}},
        // Drive, Docs and Sheets
        {"drive_get_file_content", {{{"file_id", "f1"}}}},
        {"drive_download_file", {{{"file_id", "f1"}, {"destination_dir", home + "/dl"}}}},
        {"drive_sheets_get_values", {{{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B2"}}, {"range_a1"}}},
        {"drive_write_file_content", {{{"file_id", "f1"}, {"content", "new text"}}}},
        {"drive_upload_file",
         {{{"content_base64", "aGk="}, {"name", "hi.txt"}, {"parent_folder_id", "folder-a"}}, {"content_base64"}, {}, {"content_base64"}}},
        {"drive_write_doc_content", {{{"file_id", "doc"}, {"markdown", "New plan"}}}},
        {"drive_move_file", {{{"file_id", "f1"}, {"destination_folder_id", "folder-a"}}}},
        {"drive_add_comment", {{{"file_id", "f1"}, {"comment", "Looks good"}}}},
        {"drive_sheets_write_range",
         {{{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B2"}, {"values", "[[\"w\",\"x\"],[\"y\",\"z\"]]"}},
          {"range_a1", "values"}, {}, {"values"}}},
        {"drive_sheets_add_sheet", {{{"spreadsheet_id", "ss"}, {"title", "Summary"}}}},
        {"drive_sheets_rename_sheet", {{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"new_title", "Figures"}}}},
        {"drive_sheets_format_range",
         {{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"range_a1", "A1:B2"}, {"bold", "true"}}, {"range_a1"}}},
        {"drive_sheets_insert_dimensions",
         {{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"start_index", 0}}}},
        {"drive_sheets_delete_dimensions",
         {{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"start_index", 0}}}},
        {"drive_docs_edit_content",
         {{{"file_id", "doc"}, {"find_text", long_text("find_text", long_size(TextKind::Query))},
           {"replace_markdown", "Sum"}},
          {"find_text"}}},
        {"drive_docs_format_content",
         {{{"file_id", "doc"}, {"find_text", long_text("find_text", long_size(TextKind::Query))}, {"bold", "true"}},
          {"find_text"}}},
        // Calendar
        {"calendar_get_event_details", {{{"calendar_id", "primary"}, {"event_id", "sync"}}}},
        {"calendar_create_event",
         {{{"calendar_id", "primary"}, {"title", "Plan"}, {"start_time", "2026-07-15T10:00:00+02:00"},
           {"end_time", "2026-07-15T11:00:00+02:00"}, {"description", "Agenda"},
           {"attendees", addresses("guest", "example.com", 40)}, {"location", "Room 1"}},
          {},
          {"attendees"}}},
        {"calendar_update_event",
         {{{"calendar_id", "primary"}, {"event_id", "sync"}, {"title", "Sync 2"}, {"description", "New agenda"},
           {"location", "Hall"}}}},
        {"calendar_delete_event", {{{"calendar_id", "primary"}, {"event_id", "sync"}}}},
        {"calendar_create_out_of_office",
         {{{"start_time", "2026-07-20"}, {"end_time", "2026-07-25"}, {"title", "Away"},
           {"decline_message", "I am away"}}}},
        {"calendar_set_working_location",
         {{{"date", "2026-07-10"}, {"location", "office"}, {"label", "Desk 4"}}, {"location"}, {}, {"location"}}},
        {"calendar_set_event_visibility", {{{"calendar_id", "primary"}, {"event_id", "sync"}, {"visibility", "private"}}}},
        {"calendar_set_event_color", {{{"calendar_id", "primary"}, {"event_id", "sync"}, {"color", "tomato"}}}},
        // Contacts
        {"contacts_update",
         {{{"resource_name", "people/c1"}, {"display_name", "Ada King"}, {"organization", "Engines"},
           {"job_title", "Analyst"}, {"notes", "Met at the salon"}}}},
        {"contacts_create",
         {{{"display_name", "Mary Somerville"}, {"organization", "Royal Society"}, {"job_title", "Writer"},
           {"notes", "Translator"}}}},
        {"contacts_add_label", {{{"resource_name", "people/c1"}, {"label_name", "VIP"}}}},
        {"contacts_remove_label", {{{"resource_name", "people/c1"}, {"label_name", "VIP"}}}},
        // Tasks
        {"tasks_create_task", {{{"task_list_id", "home"}, {"title", "Call"}, {"notes", "Before noon"}}}},
        {"tasks_update_task", {{{"task_list_id", "home"}, {"task_id", "t1"}, {"title", "Buy oat milk"}, {"notes", "2 l"}}}},
        {"tasks_complete_task", {{{"task_list_id", "home"}, {"task_id", "t1"}}}},
        {"tasks_uncomplete_task", {{{"task_list_id", "home"}, {"task_id", "t1"}}}},
        {"tasks_move_task", {{{"source_list_id", "home"}, {"task_id", "t1"}, {"destination_list_id", "work"}}}},
        // Apps Script
        {"apps_script_get_content", {{{"script_id", "s1"}}}},
        {"apps_script_get_execution_log", {{{"script_id", "s1"}}}},
        {"apps_script_write_content",
         {{{"script_id", "s1"}, {"files", "[{\"name\": \"Code\", \"type\": \"SERVER_JS\", \"source\": \"b()\"}]"}},
          {"files"}, {}, {"files"}}},
        // Slack
        {"slack_get_channel_history", {{{"channel_id", "C1"}}}},
        {"slack_get_thread_replies", {{{"channel_id", "C1"}, {"thread_ts", THREAD_ROOT}}}},
        {"slack_search_messages", {{{"query", "root"}}}},
        {"slack_create_group_chat", {{{"participants", "U1,U2"}}}},
        {"slack_send_message", {{{"channel_id", "C1"}, {"text", "Hello all"}}}},
        // Telegram
        {"telegram_get_messages", {{{"chat_id", 1002}}}},
        {"telegram_search_messages", {{{"query", "Invoice"}}}},
        {"telegram_send_message", {{{"chat_id", 1002}, {"text", "Hi Bob"}}}},
        // Salesforce
        {"salesforce_get_record", {{{"object_type", "Account"}, {"record_id", ACCOUNT}}}},
        {"salesforce_run_report", {{{"report_id", REPORT}}}},
        {"salesforce_search", {{{"search_term", "Ada"}}}},
        // Jira and Confluence
        {"jira_get_issue", {{{"issue_key", "PROJ-1"}}}},
        {"jira_create_issue", {{{"project_key", "PROJ"}, {"summary", "New bug"}, {"description", "Steps"}}}},
        {"jira_add_comment", {{{"issue_key", "PROJ-1"}, {"body", "Done here"}}}},
        {"jira_update_issue", {{{"issue_key", "PROJ-1"}, {"summary", "Fix it now"}, {"description", "Steps"}}}},
        {"jira_transition_issue", {{{"issue_key", "PROJ-1"}, {"transition_name", long_transition()}}, {"transition_name"}}},
        {"confluence_get_page", {{{"page_id", "1"}}}},
        {"confluence_get_page_by_title", {{{"space_key", "ENG"}, {"title", "Runbook"}}, {"title"}}},
        {"confluence_download_attachment",
         {{{"page_id", "1"}, {"attachment_name", "notes.txt"}, {"destination_dir", home + "/cf"}}, {"attachment_name"}}},
        {"confluence_create_page", {{{"space_key", "ENG"}, {"title", "New page"}, {"body", "<p>Hello</p>"}}}},
        {"confluence_update_page", {{{"page_id", "1"}, {"title", "Runbook v2"}, {"body", "<p>Restart twice.</p>"}}}},
    };
  }

  struct Outcome {
    // Points into the lists of cards held by ui_, which this struct does not own. The tests only
    // compare it with null, to tell a shown card from a refusal.
    const CardPromptBase* card = nullptr;
    std::string html;
    std::string refusal;  // set when refused before any card
  };

  // Calls the tool and denies its card; the card and its document, or the
  // refusal's text. `dispatched` makes the call as the MCP dispatcher does,
  // which takes the stated reason out of the arguments into the call's
  // context; the connector's own frame drops a reason it is handed.
  Outcome run(const std::string& tool, const json& args, bool dispatched = false) {
    // at() throws for a case whose tool no connector declares, which fails the test instead of
    // skipping the tool.
    auto& [connector, spec] = tools_.at(tool);
    // Comparing this count after the call is how a refusal before the card is told from one after
    // it; the exception alone does not say which came first.
    const std::size_t shown = ui_->cards_shown();
    // Denying stops the call at its card, so the write is not carried out on the fakes. Every
    // answer scripted here is the same denial, so one left unused by a refused call would not
    // change the outcome of the next.
    ui_->script_card({"deny", std::nullopt});
    Outcome outcome;
    // A denial is the expected end and leaves the refusal empty. Any other exception fills it, and
    // a normal return is a failure, since a gated tool must not finish after a denial. The
    // specific types have to stay ahead of std::exception, which would otherwise catch them first.
    try {
      if (dispatched) {
        call_dispatched(connector->name(), tool, args);
      } else {
        connector->call(tool, args);
      }
      ADD_FAILURE() << tool << " ran without a card";
    } catch (const GateDeniedError&) {
    } catch (const InvalidValueError& error) {
      outcome.refusal = public_message(error);
    } catch (const RefusalError& error) {
      outcome.refusal = public_message(error);
    } catch (const std::exception& error) {
      // A service that answers a lookup with an error: nothing to ask about.
      outcome.refusal = error.what();
    }
    // No new card means the call was refused. It has to have said why, and the outcome goes back
    // with a null card and no document.
    if (ui_->cards_shown() == shown) {
      EXPECT_FALSE(outcome.refusal.empty()) << tool << " showed no card and gave no reason";
      return outcome;
    }
    // Once a card was shown, the denial must be what ended the call; any other error means the
    // tool failed after asking.
    EXPECT_TRUE(outcome.refusal.empty()) << tool << " refused after its card: " << outcome.refusal;
    // The gate in the policy registry decides which list received the card: popup tools add to
    // write_cards, the other gated tools to read_cards. The last entry is this call's card, as the
    // count has just grown.
    if (policy::gate_of(tool) == policy::Gate::Popup) {
      const WriteCardPrompt& card = ui_->write_cards.back();
      outcome.card = &card;
      // Builds the document from the recorded prompt with the web approval code itself, so the
      // tests examine real card markup and not a copy of it.
      outcome.html = web::build_card_html(web::card_content_from(card));
    } else {
      const ReadCardPrompt& card = ui_->read_cards.back();
      outcome.card = &card;
      outcome.html = web::build_card_html(web::card_content_from(card));
    }
    return outcome;
  }

  // One call through a dispatcher of its own: a dispatcher reuses the
  // outcome of a call whose arguments but the reason match.
  void call_dispatched(const std::string& connector, const std::string& tool, const json& args) {
    // The host gets its own list of the same shared connectors. Host and dispatcher are locals
    // that the coroutine refers to, which holds because io.run() returns before they go out of
    // scope.
    ConnectorHost host(ConnectorList(connectors_.begin(), connectors_.end()));
    web::McpDispatcher dispatcher(workers_, [&host] { return host.connectors(); });
    boost::asio::io_context io;
    // Stays null when the call succeeds. The completion handler only stores the error, and it is
    // rethrown after the loop ends so that the catch clauses in run() see the same exception types
    // as after a direct call.
    std::exception_ptr failure;
    // The context starts with an empty reason on purpose for this path: the text under test
    // travels in args, and the dispatcher has to move it from there into the context.
    boost::asio::co_spawn(io, dispatcher.call(CallContext{LOCAL_PRINCIPAL, false, ""}, "walk", connector, tool, args),
                          [&failure](std::exception_ptr error, const ordered_json&) { failure = error; });
    // Runs the coroutine on the test's own thread and returns when no work is left, so the failure
    // is final when it is read below.
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Members are destroyed from last to first, so this home directory outlives the store, the
  // connectors and the workers declared after it.
  InstalledHome env_;
  DownloadStagingStore store_{clock_};
  std::string filter_id_;
  std::vector<std::shared_ptr<ConnectorFrame>> connectors_;
  std::map<std::string, std::pair<ConnectorFrame*, ToolSpec>> tools_;
  // Declared last so that it is destroyed first: its destructor finishes queued tasks and joins
  // both threads while the connectors and the store that those tasks may use still exist.
  WorkerPool workers_{"walk-workers", 2};
};

// The walk is closed: a gated tool the registry holds but the walk does not
// call would go unchecked.
TEST_F(CardWalk, EveryGatedToolOfTheRegistryIsWalked) {
  const auto walked = cases();
  for (const auto& row : policy::TOOL_REGISTRY()) {
    // Tools with the automatic gate show no card, so they need no case.
    if (row.gate == policy::Gate::Auto) continue;
    SCOPED_TRACE(row.tool);
    // Two separate gaps are checked: a tool without a case, and a tool the registry lists but no
    // connector declares. EXPECT lets the loop go on, so one run names every missing tool.
    EXPECT_TRUE(walked.contains(row.tool));
    EXPECT_TRUE(tools_.contains(row.tool));
  }
}

// Each write tool with long text in every free-text argument it is given:
// the card holds every value, and where the data goes leads it.
TEST_F(CardWalk, EveryWriteCardHoldsEveryLongValue) {
  install(false);
  const char* out_dir = std::getenv("CORVANE_CARD_WALK_DIR");
  // Without the variable the documents go below the fixture's credentials directory, so the checks
  // in this test also run without the browser part.
  const fs::path dir = out_dir != nullptr ? fs::path(out_dir) : credentials_.path() / "cards";
  fs::create_directories(dir);
  ordered_json manifest = ordered_json::array();
  for (const auto& [tool, c] : cases()) {
    // Read cards are left out here; the hidden-character test below covers the tools of both
    // kinds.
    if (policy::gate_of(tool) != policy::Gate::Popup) continue;
    SCOPED_TRACE(tool);
    // A copy, so the long values replace the short ones only for this call.
    json args = c.args;
    ordered_json values = ordered_json::array();
    for (const auto& param : tools_.at(tool).second.params) {
      // Only arguments that the case supplies and that have a text kind are examined. A new
      // argument of a tool is therefore not covered until cases() gives it a value, and a
      // destination needs a text kind too, because this check comes before the one for
      // destinations.
      if (!args.contains(param.name) || !param.text_kind) continue;
      const TextKind kind = *param.text_kind;
      // These four kinds accept any wording and can be filled with long text. Other kinds have a
      // form of their own, so their values stay as the case gives them.
      const bool free_text =
          kind == TextKind::Name || kind == TextKind::Line || kind == TextKind::Query || kind == TextKind::Body;
      if (free_text && !c.keep.contains(param.name)) args[param.name] = long_text(param.name, long_size(kind));
      if (c.destinations.contains(param.name)) {
        // Each part of a list of addresses must show; a Markdown or plain
        // text value whole.
        std::string list = args[param.name];
        // For "a, b" the first pass takes "a" and moves start to 2, the second finds no comma,
        // ends at the size 4 and takes "b", and start 5 ends the loop. The min() is essential:
        // npos + 1 wraps to 0 and would start over for ever. An empty list or a trailing comma
        // gives one empty part, which is skipped.
        for (std::size_t start = 0; start <= list.size();) {
          const std::size_t end = std::min(list.find(',', start), list.size());
          const std::string part(trim_unicode_space(std::string_view(list).substr(start, end - start)));
          if (!part.empty()) values.push_back({{"argument", param.name}, {"text", part}, {"destination", true}});
          start = end + 1;
        }
      } else if (free_text && !c.worded.contains(param.name)) {
        // Kept values are recorded here too, such as a long transition name. Worded ones are not,
        // because the card does not repeat them as given and the search below would fail.
        values.push_back({{"argument", param.name}, {"text", args[param.name]}, {"destination", false}});
      }
    }
    const Outcome outcome = run(tool, args);
    // The failure is recorded and the walk goes on with the next tool, which leaves this one out
    // of the manifest.
    if (outcome.card == nullptr) {
      ADD_FAILURE() << "no card: " << outcome.refusal;
      continue;
    }
    for (const auto& value : values) {
      const std::string text = value["text"];
      // The expected text goes through the same marking and escaping as the card's, in that order,
      // since the document holds the escaped form. This proves only that the value is in the
      // document; whether a person can see it is left to the browser test, which gets the
      // unescaped text from the manifest.
      EXPECT_NE(outcome.html.find(html_escape(shown_text(text))), std::string::npos)
          << value["argument"] << " is not on the card";
    }
    const std::string file = tool + ".html";
    atomic_write_text(dir / file, outcome.html);
    // The policy is built from the nonce found in this very document, so the browser test can
    // serve the file with a header that admits its script.
    manifest.push_back({{"tool", tool},
                        {"file", file},
                        {"csp", web::build_csp(*web::extract_csp_nonce(outcome.html))},
                        {"values", std::move(values)}});
  }
  // Written after the loop, so it lists exactly the tools whose card was built and saved.
  atomic_write_json(dir / "cards.json", manifest);
}

// Every text argument of every gated tool, with each character that could
// change what a card reads: refused before the card, or shown marked.
TEST_F(CardWalk, EveryTextArgumentIsShownMarkedOrRefused) {
  install(false);
  for (const auto& [tool, c] : cases()) {
    for (const auto& param : tools_.at(tool).second.params) {
      // Covers every string parameter, also those the case leaves out and those it keeps or words.
      // Parameters of other types cannot carry such a character.
      if (param.annotation != "str") continue;
      const bool reason = param.name == "reason";
      for (const std::string& hidden : hidden_characters()) {
        // The character goes through shown_text() here as well, because raw it would be invisible
        // in a failure message or reorder it.
        SCOPED_TRACE(tool + " " + param.name + " " + shown_text(hidden));
        json args = c.args;
        // An argument the case does not give starts from "value", whose five bytes are cut at 5 /
        // 2 = 2: "va", the hidden character, "lue". An argument that is given must be a JSON
        // string, or get() throws.
        const std::string base = args.contains(param.name) ? args[param.name].get<std::string>() : "value";
        // In the middle, where it can reorder or hide what is around it.
        const std::string value = base.substr(0, base.size() / 2) + hidden + base.substr(base.size() / 2);
        args[param.name] = value;
        // Only the reason takes the dispatcher's path; the other arguments go straight to the
        // connector.
        const Outcome outcome = run(tool, args, reason);
        if (reason) {
          // No tool refuses for its reason: the card shows it, marked.
          ASSERT_NE(outcome.card, nullptr) << outcome.refusal;
          EXPECT_NE(outcome.html.find(html_escape(shown_text(value))), std::string::npos) << "reason not on the card";
        }
        // For the other arguments a refusal is a valid result, and run() has already checked that
        // it came with a message.
        if (outcome.card == nullptr) continue;
        // Searches the whole document, not just the argument's row, so the character may not
        // appear raw in a title, an attribute or a script either.
        EXPECT_EQ(outcome.html.find(hidden), std::string::npos) << "shown raw";
      }
    }
  }
}

}  // namespace
}  // namespace corvane::connectors
