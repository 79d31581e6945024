// Every read tool of the tool registry through the real connectors, clients
// and fakes, with a careless service in front of each fake (chaos_front):
// - every list of every answer, at any depth, holds what was asked and
//   thousands more: what the call sends keeps what was asked, or each
//   list's own bound, and a line says how many more there were;
// - the first answer of the call has one record padded to the service's
//   size cap: it is read, never held whole;
// and in both the call's peak memory, counted in this process by its own
// operator new (live_heap.cpp), stays within a few MB of what it sends. An
// answer past the size cap is refused with a sentence naming the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/call/answer_notes.hpp"
#include "corvane/call/answer_reader.hpp"
#include "corvane/call/call_budget.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/chaos_front.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/connectors/live_heap.hpp"
#include "corvane/connectors/salesforce/salesforce_connector.hpp"
#include "corvane/connectors/fake_world.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/call/safe_errors.hpp"
// After the headers it relies on.
#include "corvane/connectors/installed_home.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ChaosFront;

const std::string ACCOUNT = "001A0000012AbCd";
const std::string REPORT = "00O000000000001";
const std::string THREAD_ROOT = "1700000000.000100";

// Items each list gains: past every bound a list keeps of its own.
constexpr std::size_t GROWN_BY = 3000;
// A grown answer stays under this, so what it is read for is its lists.
constexpr std::size_t GROWN_ANSWER_BYTES = 16u << 20;
// What a call may hold at its peak beyond what it sends.
constexpr std::int64_t PEAK_ABOVE_SENT = 6 << 20;
// What a call over a large answer may leave behind once it ended.
constexpr std::int64_t LEFT_AFTER_CALL = 64 << 10;
// What one call may send at most, whatever its service answered.
constexpr std::size_t SENT_AT_MOST = 3 * CALL_KEEP_BYTES;

constexpr std::size_t GOOGLE_CAP = 64u << 20;
constexpr std::size_t TEAM_CAP = 10u << 20;

// One call of a read tool: its arguments, how many records it asks for (0:
// it names no count), and whether it reads a service at all (the rooms
// come from the organisation's bundle).
struct ReadCase {
  std::string tool;
  json args;
  std::size_t asked = 0;
  bool reads_service = true;
};

json with_day(json args) {
  args["time_min"] = "2026-07-10T00:00:00Z";
  args["time_max"] = "2026-07-11T00:00:00Z";
  return args;
}

std::vector<ReadCase> read_cases(const std::string& home) {
  return {
      {"gmail_list_messages", {{"query", ""}, {"max_results", 5}}, 5},
      {"gmail_list_threads", {{"query", ""}, {"max_results", 5}}, 5},
      {"gmail_get_message", {{"message_id", "m1"}}},
      {"gmail_get_thread", {{"thread_id", "t1"}}},
      {"gmail_list_message_attachments", {{"message_id", "m1"}}},
      {"gmail_download_attachment",
       {{"message_id", "m1"}, {"attachment_name", "report.txt"}, {"destination_dir", home + "/mail"}}},
      {"gmail_list_filters", json::object()},
      {"gmail_list_labels", json::object()},
      {"drive_list_files", {{"query", ""}, {"max_results", 5}}, 5},
      {"drive_get_file_metadata", {{"file_id", "f1"}}},
      {"drive_list_folder", {{"folder_id", "folder-a"}, {"max_results", 5}}, 5},
      {"drive_get_file_content", {{"file_id", "f1"}}},
      {"drive_get_file_content", {{"file_id", "doc"}}},
      {"drive_list_shared_drives", {{"max_results", 5}}, 5},
      {"drive_download_file", {{"file_id", "f1"}, {"destination_dir", home + "/files"}}},
      {"drive_sheets_get_metadata", {{"spreadsheet_id", "ss"}}},
      {"drive_sheets_get_values", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B2"}}},
      {"calendar_list_calendars", json::object()},
      {"calendar_list_events", with_day({{"calendar_id", "primary"}, {"max_results", 5}}), 5},
      {"calendar_get_free_busy", with_day({{"emails", "ann@example.com"}})},
      {"calendar_get_event_details", {{"calendar_id", "primary"}, {"event_id", "sync"}}},
      {"calendar_get_event_visibility", {{"calendar_id", "primary"}, {"event_id", "sync"}}},
      {"calendar_list_rooms", json::object(), 0, false},
      {"calendar_list_colors", json::object()},
      {"contacts_list", {{"max_results", 5}}, 5},
      {"contacts_search", {{"query", "Ada"}, {"max_results", 5}}, 5},
      {"contacts_get", {{"resource_name", "people/c1"}}},
      {"tasks_list_task_lists", json::object()},
      {"tasks_list_tasks", {{"task_list_id", "home"}}},
      {"tasks_get_task", {{"task_list_id", "home"}, {"task_id", "t1"}}},
      {"apps_script_list_projects", {{"max_results", 5}}, 5},
      {"apps_script_get_content", {{"script_id", "s1"}}},
      {"apps_script_get_execution_log", {{"script_id", "s1"}, {"max_results", 5}}, 5},
      {"slack_list_channels", {{"max_results", 5}}, 5},
      {"slack_list_dms", {{"max_results", 5}}, 5},
      {"slack_list_group_chats", {{"max_results", 5}}, 5},
      // Named from the channels the listings before it read.
      {"slack_resolve_permalink", {{"url", "https://team.slack.com/archives/C1/p1700000000000100"}}, 0, false},
      {"slack_refresh_user_cache", json::object()},
      {"slack_refresh_channel_cache", json::object()},
      {"slack_get_channel_history", {{"channel_id", "C1"}, {"limit", 5}}, 5},
      {"slack_get_thread_replies", {{"channel_id", "C1"}, {"thread_ts", THREAD_ROOT}}},
      {"slack_search_messages", {{"query", "root"}, {"count", 5}}, 5},
      {"jira_list_projects", {{"max_results", 5}}, 5},
      {"jira_search_issues", {{"jql", "project = PROJ"}, {"max_results", 5}}, 5},
      {"jira_get_transitions", {{"issue_key", "PROJ-1"}}},
      {"jira_get_issue", {{"issue_key", "PROJ-1"}}},
      {"confluence_list_spaces", {{"max_results", 5}}, 5},
      {"confluence_search", {{"query", "Runbook"}, {"max_results", 5}}, 5},
      {"confluence_cql_search", {{"cql", "type=page"}, {"max_results", 5}}, 5},
      {"confluence_list_pages", {{"space_key", "ENG"}, {"max_results", 5}}, 5},
      {"confluence_list_attachments", {{"page_id", "1"}}},
      {"confluence_get_page", {{"page_id", "1"}}},
      {"confluence_get_page_by_title", {{"space_key", "ENG"}, {"title", "Runbook"}}},
      {"confluence_download_attachment",
       {{"page_id", "1"}, {"attachment_name", "notes.txt"}, {"destination_dir", home + "/pages"}}},
      {"salesforce_list_reports", json::object()},
      {"salesforce_get_record", {{"object_type", "Account"}, {"record_id", ACCOUNT}}},
      {"salesforce_run_report", {{"report_id", REPORT}}},
      {"salesforce_search", {{"search_term", "Ada"}}},
  };
}

// The longest list anywhere in `value`, and the longest at its top (the
// value itself, or a member of it).
struct ListSizes {
  std::size_t anywhere = 0;
  std::size_t top = 0;
};

void measure_lists(const ordered_json& value, std::size_t depth, ListSizes& sizes) {
  if (value.is_array()) {
    sizes.anywhere = std::max(sizes.anywhere, value.size());
    if (depth <= 1) sizes.top = std::max(sizes.top, value.size());
    for (const auto& item : value) measure_lists(item, depth + 1, sizes);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) measure_lists(member, depth + 1, sizes);
  }
}

class AnswerBoundsTest : public policy::gate_testing::GateTest, protected testing::ServiceFakes {
 protected:
  AnswerBoundsTest() {
    init_privacy_filter(ordered_json::object());
    seed_google();
    seed_team_services();
    build_connectors();
  }
  ~AnswerBoundsTest() override { init_privacy_filter(ordered_json::object()); }

  void seed_google() {
    testing::write_google_tokens(google_, credentials_.path());
    google_.gmail.load_fixture(
        {{"email", "me@example.com"},
         {"messages", json::array({{{"id", "m1"},
                                    {"thread_id", "t1"},
                                    {"headers",
                                     {{"From", "Ann <ann@example.com>"},
                                      {"To", "me@example.com"},
                                      {"Subject", "Budget"},
                                      {"Message-ID", "<m1@mail.example>"}}},
                                    {"text", "Numbers attached."},
                                    {"attachments", json::array({{{"name", "report.txt"},
                                                                  {"mime_type", "text/plain"},
                                                                  {"text", "plain numbers"},
                                                                  {"attachment_id", "att-1"}}})}}})},
         {"user_labels", {"Work"}}});
    google_.gmail.add_filter({{"from", "old@example.com"}}, {{"addLabelIds", {"STARRED"}}});
    testing::seed_google_workspace(google_);
    google_.drive.edit_document("doc",
                                json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Plan\n"}}}}}));
    google_.people.add_person({{"resourceName", "people/c1"},
                               {"etag", "e1"},
                               {"names", json::array({{{"displayName", "Ada Lovelace"}}})},
                               {"emailAddresses", json::array({{{"value", "ada@example.com"}}})},
                               {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
  }

  void seed_team_services() {
    slack_.set_me("U9", "T1", "Team");
    slack_.add_user("U9", "me", "Me Myself", "me@example.com");
    slack_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    slack_.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U1", "U9"},
                            {{{"type", "message"}, {"ts", THREAD_ROOT}, {"user", "U1"}, {"text", "root"}}},
                            {{THREAD_ROOT, {{{"type", "message"}, {"ts", "1700000001.000100"}, {"user", "U9"},
                                             {"text", "reply"}}}}});
    slack_.add_conversation({{"id", "D1"}, {"is_im", true}, {"user", "U1"}}, {"U1", "U9"}, {}, {});
    slack_.add_conversation({{"id", "G1"}, {"name", "mpdm-ann--me-1"}, {"is_mpim", true}}, {"U1", "U9"}, {}, {});
    testing::seed_jira_issue(atlassian_, json::array({{{"body", "Soon"}}}));
    atlassian_.set_transitions("PROJ-1", json::array({{{"id", "11"}, {"name", "Done"}, {"to", {{"name", "Done"}}}}}));
    atlassian_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
    atlassian_.add_page({{"id", "1"},
                         {"title", "Runbook"},
                         {"spaceId", "100"},
                         {"authorId", "acc-author"},
                         {"version", {{"number", 3}}},
                         {"body", {{"storage", {{"value", "<p>Restart it.</p>"}, {"representation", "storage"}}}}},
                         {"_links", {{"webui", "/spaces/ENG/pages/1"}}}});
    atlassian_.add_attachment({{"id", "a1"}, {"title", "notes.txt"}, {"mediaType", "text/plain"},
                               {"fileSize", 11}, {"pageId", "1"}, {"content", "first notes"}});
    salesforce_.load_fixture(
        {{"records",
          {{"Account/" + ACCOUNT, {{"attributes", {{"type", "Account"}}}, {"Id", ACCOUNT}, {"Name", "Acme"}}}}},
         {"reports", json::array({{{"Id", REPORT}, {"Name", "Pipeline"}, {"DeveloperName", "Pipeline"}}})},
         {"report_runs",
          {{REPORT,
            {{"reportMetadata", {{"name", "Pipeline"}, {"detailColumns", json::array({"NAME"})}}},
             {"reportExtendedMetadata", {{"detailColumnInfo", {{"NAME", {{"label", "Name"}}}}}}},
             {"factMap",
              {{"T!T", {{"rows", json::array({{{"dataCells", json::array({{{"label", "Acme"}}})}}})}}}}}}}}},
         {"search_records", json::array({{{"attributes", {{"type", "Contact"}}}, {"Id", "003A0000012AbCd"},
                                          {"Name", "Ada"}}})}});
  }

  void build_connectors() {
    json google_section = google_.oauth.google_section();
    google_section["api_root"] = google_front_.base_url();
    const json google = {{"installed", google_section}};
    auto gmail_client = std::make_shared<GmailClient>(google, token_path("gmail"));
    gmail_client->set_home_directory(env_.home.path());
    auto gmail = std::make_shared<GmailConnector>(gmail_client);
    gmail->set_protected_directory(env_.home.path() / ".corvane");
    auto drive_client = std::make_shared<DriveClient>(google, token_path("drive"));
    drive_client->set_home_directory(env_.home.path());
    auto drive = std::make_shared<DriveConnector>(drive_client);
    const json atlassian = testing::signed_in_atlassian(atlassian_, atlassian_front_.base_url());
    auto confluence_client = std::make_shared<confluence::ConfluenceClient>(atlassian);
    confluence_client->set_home_directory(env_.home.path());
    slack::SlackClientOptions slack_options;
    slack_options.api_root = slack_front_.base_url();
    auto slack = std::make_shared<SlackConnector>(slack::SlackClient::create(slack_.token(), slack_options));
    slack->set_my_user_id("U9");
    HttpClientOptions http;
    http.extra_ca_file = ca_file_;
    const json salesforce_config = testing::signed_in_salesforce(salesforce_, salesforce_front_.base_url());

    connectors_ = {
        gmail,
        drive,
        std::make_shared<CalendarConnector>(std::make_shared<CalendarClient>(google, token_path("calendar")),
                                            ordered_json::array({{{"email", "room-1@example.com"}, {"name", "Room 1"}}})),
        std::make_shared<ContactsConnector>(std::make_shared<ContactsClient>(google, token_path("contacts"))),
        std::make_shared<TasksConnector>(std::make_shared<TasksClient>(google, token_path("tasks"))),
        std::make_shared<AppsScriptConnector>(std::make_shared<AppsScriptClient>(google, token_path("apps_script"))),
        slack,
        std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(atlassian)),
        std::make_shared<ConfluenceConnector>(confluence_client),
        std::make_shared<SalesforceConnector>(
            std::make_shared<salesforce::SalesforceClient>(salesforce_config, fs::path(), http)),
    };
    for (const auto& connector : connectors_) {
      testing::join_gate(*connector, clock_, runtime());
      for (const auto& spec : connector->tool_specs()) {
        if (spec.read_only) tools_[spec.name] = connector.get();
      }
    }
  }

  fs::path token_path(const std::string& service) const { return credentials_.path() / (service + "_token.json"); }

  // What outlives a call by design, apart from the call: the fakes' log of
  // every request (a padded id in its path too). The audit trail's newest
  // entries, which the pages read from memory, stay and count: a name a
  // service padded must not stay with its entry.
  void forget_records() {
    for (auto* rest : {&google_.rest, &slack_rest_, &atlassian_rest_, &salesforce_rest_}) rest->clear_requests();
  }

  // The front a tool's service answers through, and that service's size cap.
  std::pair<ChaosFront*, std::size_t> front_of(const std::string& tool) {
    if (tool.starts_with("slack_")) return {&slack_front_, TEAM_CAP};
    if (tool.starts_with("jira_") || tool.starts_with("confluence_")) return {&atlassian_front_, TEAM_CAP};
    if (tool.starts_with("salesforce_")) return {&salesforce_front_, TEAM_CAP};
    return {&google_front_, GOOGLE_CAP};
  }

  struct Outcome {
    ordered_json value;
    std::vector<std::string> notes;
    std::string refusal;    // the text the assistant sees, when it failed
    std::size_t sent = 0;   // bytes of the value and its notes
    std::int64_t peak = 0;  // the call's peak beyond what was held before
  };

  // One call as the dispatcher makes it, every card allowed.
  Outcome call(const ReadCase& c) {
    install(false);
    for (int i = 0; i < 4; ++i) {
      ui_->script_card({"accept", std::nullopt});
      ui_->script_pii(true);
    }
    Outcome outcome;
    auto notes = std::make_shared<AnswerNotes>();
    const std::int64_t before = testing::live_heap_bytes();
    testing::reset_heap_peak();
    try {
      const call_budget_scope budget(policy::connector_label(tools_.at(c.tool)->name()), CALL_SERVICE_TIME);
      const answer_notes_scope scope(notes);
      outcome.value = tools_.at(c.tool)->call_owned(c.tool, c.args);
    } catch (const std::exception& error) {
      outcome.refusal = public_message(error);
    }
    outcome.peak = testing::heap_peak_bytes() - before;
    outcome.notes = notes->lines();
    outcome.sent = outcome.value.dump(-1, ' ', false, ordered_json::error_handler_t::replace).size();
    for (const auto& note : outcome.notes) outcome.sent += note.size();
    // The cards it recorded go with the surface.
    init_approval_ui(nullptr);
    ui_.reset();
    return outcome;
  }

  // Runs `c` once as the service answers (which sets up its client and
  // fills its connector's caches), then once with its front in `mode`,
  // hands that outcome to `check`, and checks what every such call must
  // hold to: what it sends and its peak stay bounded, and once it ended
  // what it held is given back.
  void call_and_give_back(const ReadCase& c, ChaosFront::Mode mode, std::size_t amount, std::size_t size_cap,
                          const std::function<void(const Outcome&, const ChaosFront&)>& check) {
    ChaosFront& front = *front_of(c.tool).first;
    call(c);
    forget_records();
    const std::int64_t before = testing::live_heap_bytes();
    {
      front.set_mode(mode, amount, size_cap);
      const Outcome outcome = call(c);
      check(outcome, front);
      front.set_mode(ChaosFront::Mode::pass, 0);
      EXPECT_LE(outcome.sent, SENT_AT_MOST);
      EXPECT_LE(outcome.peak, static_cast<std::int64_t>(outcome.sent) + PEAK_ABOVE_SENT)
          << "sent " << outcome.sent << " bytes, held " << outcome.peak;
    }
    forget_records();
    EXPECT_LE(left_behind(before), LEFT_AFTER_CALL) << "left behind once the call ended";
  }

  // What stays held since `before`, once what the call's threads free just
  // after handing over its result (a worker's captures, a card's thread)
  // is gone: waited for while it is more than a call may leave.
  static std::int64_t left_behind(std::int64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::int64_t left = testing::live_heap_bytes() - before;
    while (left > LEFT_AFTER_CALL && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      left = testing::live_heap_bytes() - before;
    }
    return left;
  }

  InstalledHome env_;
  ChaosFront google_front_{google_.rest.base_url()};
  ChaosFront slack_front_{slack_rest_.base_url()};
  ChaosFront atlassian_front_{atlassian_rest_.base_url()};
  ChaosFront salesforce_front_{salesforce_rest_.base_url(), identity_, ca_file_};
  std::vector<std::shared_ptr<ConnectorFrame>> connectors_;
  std::map<std::string, ConnectorFrame*> tools_;
};

// The table holds every read tool the connectors declare (Telegram's
// client reads no service answer of this kind).
TEST_F(AnswerBoundsTest, TheTableHoldsEveryReadTool) {
  std::set<std::string> covered;
  for (const auto& c : read_cases(env_.home.path().string())) covered.insert(c.tool);
  for (const auto& [tool, connector] : tools_) EXPECT_TRUE(covered.contains(tool)) << tool;
  for (const auto& tool : covered) EXPECT_TRUE(tools_.contains(tool)) << tool;
}

TEST_F(AnswerBoundsTest, EveryReadKeepsWhatWasAskedOrItsBoundWhateverTheListsHoldAndGivesItBack) {
  for (const auto& c : read_cases(env_.home.path().string())) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const std::size_t cap = front_of(c.tool).second;
    call_and_give_back(c, ChaosFront::Mode::grow, GROWN_BY, std::min(cap, GROWN_ANSWER_BYTES),
                       [&c](const Outcome& outcome, const ChaosFront& front) {
                         EXPECT_EQ(outcome.refusal, "");
                         EXPECT_EQ(front.changed() > 0, c.reads_service);
                         ListSizes sizes;
                         measure_lists(outcome.value, 0, sizes);
                         EXPECT_LE(sizes.anywhere, ANSWER_LIST_LIMIT);
                         if (c.asked > 0) {
                           EXPECT_LE(sizes.top, c.asked);
                         }
                         // A list grown past every bound leaves something out, which a line says.
                         if (front.most_grown() > ANSWER_LIST_LIMIT) {
                           EXPECT_FALSE(outcome.notes.empty()) << "nothing says what was left out";
                         }
                         for (const auto& note : outcome.notes) {
                           EXPECT_NE(note.find("more items of"), std::string::npos) << note;
                         }
                       });
  }
}

TEST_F(AnswerBoundsTest, EveryReadOfARecordPaddedToTheSizeCapKeepsItsBoundAndGivesItBack) {
  for (const auto& c : read_cases(env_.home.path().string())) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const std::size_t cap = front_of(c.tool).second;
    call_and_give_back(c, ChaosFront::Mode::pad, cap - 4096, 0, [&c](const Outcome& outcome, const ChaosFront& front) {
      EXPECT_EQ(front.changed(), c.reads_service ? 1u : 0u);
      EXPECT_EQ(outcome.refusal, "");
      if (c.reads_service) {
        ASSERT_EQ(outcome.notes.size(), 1u);
        EXPECT_NE(outcome.notes[0].find("cut short"), std::string::npos) << outcome.notes[0];
      }
    });
  }
}

TEST_F(AnswerBoundsTest, AnAnswerPastTheSizeCapIsRefusedNamingTheService) {
  const std::vector<std::pair<ReadCase, std::string>> cases = {
      {{"gmail_get_message", {{"message_id", "m1"}}}, "Gmail answered with more than 64 MB"},
      {{"drive_sheets_get_values", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B2"}}},
       "Drive answered with more than 64 MB"},
      {{"slack_list_channels", {{"max_results", 5}}}, "Slack answered with more than 10 MB"},
      {{"jira_get_issue", {{"issue_key", "PROJ-1"}}}, "Jira answered with more than 10 MB"},
      {{"salesforce_get_record", {{"object_type", "Account"}, {"record_id", ACCOUNT}}},
       "Salesforce answered with more than 10 MB"},
  };
  for (const auto& [c, start] : cases) {
    SCOPED_TRACE(c.tool);
    auto [front, cap] = front_of(c.tool);
    front->set_mode(ChaosFront::Mode::pad, cap + 4096);
    const Outcome outcome = call(c);
    front->set_mode(ChaosFront::Mode::pass, 0);
    EXPECT_EQ(outcome.refusal, start + ", which is more than Corvane reads for one call, so its answer was not read. "
                                       "Ask for fewer or smaller items.");
    EXPECT_LE(outcome.peak, PEAK_ABOVE_SENT);
  }
}

}  // namespace
}  // namespace corvane::connectors
