// The Jira connector over a real client and the Atlassian fake: the tool
// table, the audited listings, the review card of an issue read, the
// argument checks that fail before any card, and the writes behind their
// cards.
#include "corvane/connectors/atlassian/jira_connector.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/atlassian/jira_records.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;

// At 80 characters this summary still fits the card's Summary row whole, while the next one, a
// single character longer, is shown as its first 80 characters plus an ellipsis. The two use
// different letters, and the 81st is an 'x', so a cut in the wrong place shows up in the
// comparison.
const std::string SUMMARY_80(80, 's');
const std::string SUMMARY_81 = std::string(80, 'l') + "x";

// Builds an issue in the nested shape of Jira's REST resource. It sets no priority and no labels,
// so an update card shows "(none)" as the current priority, and the null assignee becomes
// "(unassigned)" on the read card. Tests that need either field add it to the returned object.
json issue_resource(const std::string& key, const std::string& summary, json comments = json::array()) {
  return {{"key", key},
          {"fields",
           {{"summary", summary},
            {"status", {{"name", "In Progress"}}},
            {"issuetype", {{"name", "Task"}}},
            {"assignee", nullptr},
            {"reporter", {{"displayName", "Rita Reporter"}}},
            {"description", "What to do"},
            {"comment", {{"comments", std::move(comments)}}}}}};
}

// Each test gets its own fake, client and connector. The card UI, the pending registry, the clock
// and the audit entries come from the base fixture. Tests call install(false) when they script the
// answer beforehand or expect no card, and install(true) when they answer a waiting card
// themselves.
class JiraConnectorTest : public policy::gate_testing::GateTest {
 protected:
  JiraConnectorTest() {
    fake_.add_project({{"key", "PROJ"}, {"name", "A project name"}});
    fake_.add_issue(issue_resource("PROJ-1", SUMMARY_80));
    // This is the only seeded issue with a comment, so it is the one that exercises the comments
    // table on the read card and the comment record in the field order test.
    fake_.add_issue(issue_resource(
        "PROJ-2", SUMMARY_81,
        json::array({{{"id", "7"}, {"author", {{"displayName", "Cy"}}}, {"body", "Hi"}, {"created", "2026-01-01"}}})));
    fake_.set_transitions("PROJ-1", json::array({{{"id", "31"}, {"name", "Done"}, {"to", {{"name", "Done"}}}}}));
    // The "option" type matters: a plain value given for Severity must be sent as {"value": ...}
    // under the id customfield_9, which the update tests check.
    fake_.set_fields(json::array({{{"id", "customfield_9"}, {"name", "Severity"}, {"schema", {{"type", "option"}}}}}));
    // The tokens have to be the ones this fake issued, and the cloud_id merged in below turns up
    // in the request paths the tests look for, as in /ex/jira/cloud-1/rest/api/3/issue.
    const auto [access, refresh_token] = fake_.issue_tokens();
    json config = fake_.atlassian_section();
    config.update({{"access_token", access}, {"refresh_token", refresh_token}, {"cloud_id", "cloud-1"},
                   {"site_url", "https://example.atlassian.net"}});
    connector_ = std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(config));
    connector_->set_clock(clock_);
    connector_->set_gate_runtime(runtime());
  }

  // Returns the raw exception text. A call that succeeds yields "(no error)" instead, so a missing
  // failure shows as a plain mismatch. Catching here also lets the call run on another thread and
  // hand its message back through a future.
  std::string error_of(const std::string& tool, const json& args) {
    try {
      connector_->call(tool, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // What the assistant is told of a failed call.
  std::string told(const std::string& tool, const json& args) {
    // Unlike error_of, this passes the exception through public_message, so a test using it also
    // proves that the explanation survives into the text given out.
    try {
      connector_->call(tool, args);
    } catch (const std::exception& e) {
      return public_message(e);
    }
    return "(no error)";
  }

  // Must stay declared before fake_: members are initialised in declaration order, and fake_ is
  // constructed with a reference to this one.
  fakes::RestFake rest_;
  fakes::AtlassianFake fake_{rest_};
  std::shared_ptr<JiraConnector> connector_;
};

TEST_F(JiraConnectorTest, DeclaresEightToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  const std::vector<Row> table = {
      {"jira_list_projects", true, "max_results"},
      {"jira_search_issues", true, "jql,max_results"},
      {"jira_get_transitions", true, "issue_key"},
      {"jira_get_issue", true, "issue_key"},
      {"jira_create_issue", false, "project_key,summary,issue_type,description,priority"},
      {"jira_add_comment", false, "issue_key,body"},
      {"jira_update_issue", false, "issue_key,summary,description,priority,custom_fields"},
      {"jira_transition_issue", false, "issue_key,transition_name"},
  };
  const auto specs = connector_->tool_specs();
  // An assertion, not an expectation, because the loop below indexes specs by the table's
  // positions.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // Joins the parameter names but leaves out the last one, the shared reason parameter, which is
    // checked on its own below. For example issue_key, body and the reason give "issue_key,body".
    // Writing p + 1 < size() avoids the unsigned wrap that size() - 1 would have on an empty list.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  EXPECT_EQ(connector_->name(), "jira");
  EXPECT_EQ(error_of("jira_delete_project", json::object()), "Unknown Jira tool: 'jira_delete_project'");
}

// No card is scripted here: the three listings return directly, and each leaves one audit entry,
// in call order, marked auto_accepted.
TEST_F(JiraConnectorTest, ListingsRunAtOnceAndAreAudited) {
  const json projects = connector_->call("jira_list_projects", json::object());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["key"], "PROJ");
  const json issues = connector_->call("jira_search_issues", json{{"jql", "project = PROJ"}});
  ASSERT_EQ(issues.size(), 2u);
  // The seeded issue does have a description, "What to do". A search result leaves it blank, and
  // only the carded issue read returns the text.
  EXPECT_EQ(issues[0]["description"], "");
  const json transitions = connector_->call("jira_get_transitions", json{{"issue_key", "PROJ-1"}});
  EXPECT_EQ(transitions, json::parse(R"([{"id":"31","name":"Done","to_status":"Done"}])"));
  const auto all = entries();
  ASSERT_EQ(all.size(), 3u);
  // The call passed no max_results, so the 50 in the audit line is the default.
  EXPECT_EQ(all[0].summary, "List projects (max 50)");
  // For a listing the entry's sender holds the result count. An issue read puts the reporter
  // there, and a create puts the project.
  EXPECT_EQ(all[0].sender, "1 project(s)");
  EXPECT_EQ(all[1].summary, "Search: project = PROJ");
  EXPECT_EQ(all[1].sender, "2 issue(s)");
  EXPECT_EQ(all[2].summary, "List transitions: PROJ-1");
  EXPECT_EQ(all[2].sender, "1 transition(s)");
  for (const auto& entry : all) EXPECT_EQ(entry.decision, "auto_accepted");
}

TEST_F(JiraConnectorTest, IssueReadCardAtTheSummaryLimit) {
  install(false);
  struct Case {
    std::string key;
    std::string shown_summary;
    bool summary_block;
    bool comments_table;
  };
  // The two flags say what the card adds for each issue: the full summary when the row had to be
  // cut, and a table when there are comments. PROJ-1 needs neither and PROJ-2 needs both.
  const std::vector<Case> cases = {
      {"PROJ-1", SUMMARY_80, false, false},
      {"PROJ-2", std::string(80, 'l') + "\u2026", true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    // The answer is queued before the call because the call runs on this same thread and returns
    // only once its card has been answered.
    ui_->script_card({"accept", std::nullopt});
    const json released = connector_->call("jira_get_issue", json{{"issue_key", c.key}});
    EXPECT_EQ(released["key"], c.key);
    EXPECT_EQ(released["description"], "What to do");
    EXPECT_EQ(released["comments"].size(), c.comments_table ? 1u : 0u);
    // install ran once, before the loop, so the read cards accumulate and case i finds its card at
    // index i.
    ASSERT_EQ(ui_->read_cards.size(), i + 1);
    const auto& card = ui_->read_cards[i];
    EXPECT_EQ(card.title, "Read Jira Issue");
    EXPECT_EQ(card.preview, (PreviewFields{{"Project", "PROJ"},
                                           {"Key", c.key},
                                           {"Summary", c.shown_summary},
                                           {"Status", "In Progress"},
                                           {"Assignee", "(unassigned)"}}));
    const std::string full = released["summary"];
    // The details repeat the summary only when the preview cut it. At 80 characters they start
    // straight at the reporter; at 81 they open with the whole text, so the reader can still see
    // all of what is released.
    EXPECT_EQ(card.details_text, (c.summary_block ? "Summary: " + full + "\n" : std::string()) +
                                     "Reporter: Rita Reporter\n\nDescription:\nWhat to do");
    const json& blocks = *card.preview_blocks;
    // Comparing the test with the flag checks both directions: the block must be there for PROJ-2
    // and must be absent for PROJ-1. The same holds for the table check that follows.
    EXPECT_EQ(blocks[0] == json({{"type", "field"}, {"label", "Summary"}, {"value", full}}), c.summary_block);
    EXPECT_EQ(blocks.back()["type"] == "table", c.comments_table);
    if (c.comments_table) {
      EXPECT_EQ(blocks.back()["caption"], "Comments (1)");
      EXPECT_EQ(blocks.back()["rows"], json::parse(R"([["Cy","2026-01-01","Hi"]])"));
    }
    // The audit line has its own, shorter limit: the first 60 characters of the summary, with no
    // ellipsis, for both issues.
    EXPECT_EQ(entries().back().summary, c.key + ": " + full.substr(0, 60));
    EXPECT_EQ(entries().back().sender, "Rita Reporter");
  }
}

TEST_F(JiraConnectorTest, UpdateArgumentsFailBeforeAnyCard) {
  install(false);
  const std::string format = "update_issue: custom_fields must be a JSON object, e.g. {\"Story Points\": 5}";
  const std::string too_deep =
      "update_issue: custom_fields nests deeper than 128 levels; no value this argument takes needs that. Pass it "
      "as its description shows.";
  struct Case {
    std::string custom_fields;
    std::string expected;
  };
  // An empty string counts as no custom fields, just like {}, so with no other field given there
  // is nothing to update. Blanks alone are not empty and fail as malformed JSON. Broken syntax
  // also wins over depth: 129 nested arrays are refused as too deep when closed, but get the
  // format message when left open.
  const std::vector<Case> cases = {
      {"{}", "update_issue: at least one field must be provided"},
      {"", "update_issue: at least one field must be provided"},
      {"   ", format},
      {"[1]", format},
      {"{not json", format},
      // Deeper than any outside JSON may nest: refused, never copied.
      {"{\"Severity\": " + std::string(100000, '[') + std::string(100000, ']') + "}", too_deep},
      {"{\"Severity\": " + std::string(129, '[') + std::string(129, ']') + "}", too_deep},
      {"{\"Severity\": " + std::string(129, '[') + "}", format},
      // Names match fields without regard to case: one field given twice.
      {R"({"Severity": "Major", "severity": "Minor"})",
       "update_issue: 'severity' names the same Jira field as 'Severity'; give each field once."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom_fields);
    EXPECT_EQ(error_of("jira_update_issue", json{{"issue_key", "PROJ-1"}, {"custom_fields", c.custom_fields}}),
              c.expected);
  }
  // Every case above stopped on its arguments, so no card was shown and no PUT was sent.
  EXPECT_EQ(ui_->write_cards.size(), 0u);
  EXPECT_TRUE(rest_.requests_to("PUT", "/ex/jira").empty());
  // A wrong key fails at the fetch, before any card.
  EXPECT_EQ(error_of("jira_add_comment", json{{"issue_key", "NOPE-9"}, {"body", "x"}}),
            "get_issue('NOPE-9') failed: HTTP 404: Issue does not exist or you do not have permission to see it.");
  EXPECT_EQ(ui_->write_cards.size(), 0u);
}

TEST_F(JiraConnectorTest, UpdateCardAndTheFieldsSent) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The custom field is given as "severity" although Jira calls it "Severity". The lookup ignores
  // case, the card and the audit line keep the caller's spelling, and the request uses the field's
  // id.
  const json updated = connector_->call(
      "jira_update_issue",
      json{{"issue_key", "PROJ-1"}, {"summary", "New"}, {"priority", "High"}, {"custom_fields", R"({"severity": "Major"})"}});
  EXPECT_EQ(updated["summary"], "New");
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  const auto& card = ui_->write_cards[0];
  // The first row identifies the issue by its current summary. The rest read "old → new", with
  // "(none)" for a field the issue does not hold.
  EXPECT_EQ(card.preview, (PreviewFields{{"Issue", "PROJ-1 \u2014 " + SUMMARY_80},
                                         {"Summary", SUMMARY_80 + " \u2192 New"},
                                         {"Priority", "(none) \u2192 High"},
                                         {"severity", "(none) \u2192 Major"}}));
  EXPECT_EQ(card.details_text, "Summary, Priority, severity will be updated; description is unchanged.");
  EXPECT_EQ(entries().back().summary, "Update PROJ-1: Summary, Priority, severity");
  const json sent = rest_.requests_to("PUT", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-1")[0].json();
  // Comparing the whole fields object also proves that the untouched description is not sent.
  // Priority is wrapped as a name and the option as a value, the forms the request needs for those
  // types.
  EXPECT_EQ(sent["fields"], json({{"summary", "New"}, {"priority", {{"name", "High"}}},
                                  {"customfield_9", {{"value", "Major"}}}}));

  // A new description is shown with the text it replaces.
  ui_->script_card({"accept", std::nullopt});
  connector_->call("jira_update_issue", json{{"issue_key", "PROJ-1"}, {"description", "Do it differently"}});
  // Index 1, because no install came between the two updates and the first card is still in the
  // list.
  EXPECT_EQ(ui_->write_cards.at(1).details_text,
            "Do it differently\n\nReplaces the current description:\nWhat to do");
}

// The description a write replaces is shown with everything it holds:
// mentions, link cards and images go with it, so the card names them.
TEST_F(JiraConnectorTest, TheReplacedDescriptionShowsMentionsLinkCardsAndImages) {
  const json text = {{"type", "text"}, {"text", "Ask "}};
  const json mention = {{"type", "mention"}, {"attrs", {{"id", "u1"}, {"text", "@Ann Archer"}}}};
  // The link's target lives in a mark on the text node, not in the text. The card therefore has to
  // add it in brackets after "the design", or the reader would not see which address is being
  // lost.
  const json link = {{"type", "text"},
                     {"text", "the design"},
                     {"marks", json::array({{{"type", "link"}, {"attrs", {{"href", "https://wiki.example/design"}}}}})}};
  const json card = {{"type", "blockCard"}, {"attrs", {{"url", "https://jira.example/browse/OPS-9"}}}};
  const json image = {{"type", "mediaSingle"},
                      {"content", json::array({{{"type", "media"},
                                                {"attrs", {{"id", "m-1"}, {"type", "file"}, {"alt", "diagram.png"}}}}})}};
  const json doc = {{"type", "doc"},
                    {"version", 1},
                    {"content", json::array({{{"type", "paragraph"},
                                              {"content", json::array({text, mention, {{"type", "text"}, {"text", " about "}},
                                                                       link})}},
                                             card, image})}};
  // Replaces the plain seeded description with this structured document, so the card has to render
  // the nodes as text, with each top-level block on its own line.
  fake_.set_issue_field("PROJ-1", "description", doc);
  install(false);
  ui_->script_card({"deny", std::nullopt});
  // The call is denied, yet the card can still be checked, since it is built in full before the
  // answer is taken.
  EXPECT_THROW(connector_->call("jira_update_issue", json{{"issue_key", "PROJ-1"}, {"description", "Short"}}),
               GateDeniedError);
  EXPECT_EQ(ui_->write_cards.at(0).details_text,
            "Short\n\nReplaces the current description:\n"
            "Ask @Ann Archer about the design (https://wiki.example/design)\n"
            "[link card: https://jira.example/browse/OPS-9]\n"
            "[file: diagram.png]");
}

TEST_F(JiraConnectorTest, CustomFieldsShowInTheOrderGiven) {
  // Both the names and the ids would sort the other way round, Area before Severity and
  // customfield_3 before customfield_9. Only code that keeps the caller's order passes. A default
  // nlohmann::json object iterates its keys sorted, so reading custom_fields through one would put
  // Area first.
  fake_.set_fields(json::array({{{"id", "customfield_9"}, {"name", "Severity"}, {"schema", {{"type", "option"}}}},
                                {{"id", "customfield_3"}, {"name", "Area"}, {"schema", {{"type", "string"}}}}}));
  install(false);
  ui_->script_card({"accept", std::nullopt});
  connector_->call("jira_update_issue",
                   json{{"issue_key", "PROJ-1"}, {"custom_fields", R"({"Severity": "Major", "Area": "Billing"})"}});
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  EXPECT_EQ(ui_->write_cards[0].preview, (PreviewFields{{"Issue", "PROJ-1 \u2014 " + SUMMARY_80},
                                                        {"Severity", "(none) \u2192 Major"},
                                                        {"Area", "(none) \u2192 Billing"}}));
  EXPECT_EQ(entries().back().summary, "Update PROJ-1: Severity, Area");
}

TEST_F(JiraConnectorTest, AFieldReplacedWholeShowsWhatItHeldAndWhatGoes) {
  // The key stays empty here and is filled in for each case below, so all cases start from the
  // same field values.
  json labelled = issue_resource("", "Labelled");
  // Two bare strings in braces become a JSON array. The library builds an object only when every
  // element is itself a pair that starts with a string, as in the assignment below.
  labelled["fields"]["labels"] = {"customer-x", "security"};
  labelled["fields"]["customfield_9"] = {{"value", "Minor"}, {"id", "10"}};
  labelled["fields"]["customfield_4"] = json::array({{{"value", "Web"}}, {{"value", "API"}}});
  labelled["fields"]["priority"] = {{"name", "Medium"}};
  fake_.set_fields(json::array(
      {{{"id", "labels"}, {"name", "Labels"}, {"schema", {{"type", "array"}, {"items", "string"}}}},
       {{"id", "customfield_9"}, {"name", "Severity"}, {"schema", {{"type", "option"}}}},
       {{"id", "customfield_4"}, {"name", "Components"}, {"schema", {{"type", "array"}, {"items", "option"}}}}}));
  struct Case {
    std::string name;
    std::string custom_fields;
    std::string row;
    json sent;
  };
  // In a list field the new value replaces the whole list, so the row also names what disappears.
  // With customer-x and security held, giving security and urgent removes only customer-x, and an
  // empty list removes both. A single string is sent as a one-item list. A single-value field such
  // as Severity has no "removes" note, because the arrow already shows what goes.
  const std::vector<Case> cases = {
      {"one label for a list", R"({"Labels": "urgent"})",
       "customer-x, security \u2192 urgent (removes customer-x, security)", json::array({"urgent"})},
      {"a list that keeps one", R"({"Labels": ["security", "urgent"]})",
       "customer-x, security \u2192 security, urgent (removes customer-x)", json::array({"security", "urgent"})},
      {"an empty list", R"({"Labels": []})", "customer-x, security \u2192 (none) (removes customer-x, security)",
       json::array()},
      {"options in a list", R"({"Labels": "x", "Components": "API"})", "Web, API \u2192 API (removes Web)",
       json::array({{{"value", "API"}}})},
      {"one option for another", R"({"Severity": "Major"})", "Minor \u2192 Major", json{{"value", "Major"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "PROJ-" + std::to_string(10 + i);  // a fresh issue for each case
    labelled["key"] = key;
    fake_.add_issue(labelled);
    install(false);
    ui_->script_card({"accept", std::nullopt});
    // Drops the requests of earlier cases, so the PUT read below belongs to this case.
    rest_.clear_requests();
    connector_->call("jira_update_issue",
                     json{{"issue_key", key}, {"priority", "High"}, {"custom_fields", c.custom_fields}});
    const auto& card = ui_->write_cards.back();
    // Row 0 is the issue and row 1 the priority. Custom fields follow in the order given, so the
    // last row is the one under test, including Components in the case that also sets Labels.
    EXPECT_EQ(card.preview[1], (std::pair<std::string, std::string>{"Priority", "Medium \u2192 High"}));
    const auto& row = card.preview.back();
    const json sent = rest_.requests_to("PUT", "/ex/jira/cloud-1/rest/api/3/issue/" + key)[0].json()["fields"];
    EXPECT_EQ(row.second, c.row);
    // The card's row is what the request carries for that field.
    const std::string id = row.first == "Labels" ? "labels" : row.first == "Severity" ? "customfield_9" : "customfield_4";
    // Checks the wire form against the row: labels travel as plain strings, while options are
    // wrapped in objects with a value.
    EXPECT_EQ(sent[id], c.sent);
  }
}

TEST_F(JiraConnectorTest, WritesChangeNothingWhenDeniedAndTransitionsAreCheckedAfterApproval) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  // With the gate denying, the call throws GateDeniedError, and the check below shows that no
  // create request had gone out by then.
  EXPECT_THROW(connector_->call("jira_create_issue", json{{"project_key", "PROJ"}, {"summary", "S"}}), GateDeniedError);
  EXPECT_TRUE(rest_.requests_to("POST", "/ex/jira/cloud-1/rest/api/3/issue").empty());

  // A transition the workflow does not offer can only fail: refused
  // before any card, naming those it does.
  EXPECT_EQ(told("jira_transition_issue", json{{"issue_key", "PROJ-1"}, {"transition_name", "Archive"}}),
            "jira_transition_issue: 'Archive' is not a transition from the current status of PROJ-1 (In Progress). "
            "Available: Done.");
  // Still the one card from the denied create: the refused transition added none.
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  EXPECT_EQ(fake_.issue("PROJ-1")["fields"]["status"]["name"], "In Progress");

  ui_->script_card({"accept", std::nullopt});
  const json created = connector_->call(
      "jira_create_issue", json{{"project_key", "PROJ"}, {"summary", "S"}, {"description", "D"}, {"priority", "Low"}});
  // The next number after the two seeded issues, so the denied create did not use up a key.
  EXPECT_EQ(created["key"], "PROJ-3");
  EXPECT_EQ(created["description"], "D");
  // The call named no issue type, so the "Task" shown on the card is the default.
  EXPECT_EQ(ui_->write_cards[1].preview,
            (PreviewFields{{"Project", "PROJ"}, {"Type", "Task"}, {"Summary", "S"}, {"Priority", "Low"}}));
  EXPECT_EQ(entries().back().sender, "project=PROJ");
}

// A transition's card names the status it leads to, which need not be its
// name; a workflow changed while the card waited fails instead of landing
// elsewhere.
// Jira has no version to write against: each field the update replaces is
// read again before the write, and one edited while the card waited stops it.
TEST_F(JiraConnectorTest, AnUpdateStopsWhenAFieldItReplacesChangedWhileTheCardWaited) {
  fake_.set_fields(json::array({{{"id", "labels"}, {"name", "Labels"}, {"schema", {{"type", "array"}, {"items", "string"}}}}}));
  struct Case {
    std::string field;  // the issue field another client edits
    json args;          // the update, beside issue_key
    json theirs;        // their value of the field
    std::string named;  // the field as the refusal names it
  };
  // In each case the other client edits a field that the update would replace. The labels case
  // also changes the summary, which nobody else touched, so one stale field is enough to stop the
  // whole update. There the approved list would have dropped "legal-hold", a label the card never
  // showed.
  const std::vector<Case> cases = {
      {"summary", {{"summary", "Ours"}}, "Theirs", "Summary"},
      {"description", {{"description", "Our steps"}}, jira::text_to_adf("Their steps"), "Description"},
      {"priority", {{"priority", "High"}}, {{"name", "Low"}}, "Priority"},
      {"labels", {{"summary", "Still labelled"}, {"custom_fields", R"({"Labels": ["customer-x"]})"}},
       {"customer-x", "security", "legal-hold"}, "Labels"},
  };
  // Keys start at PROJ-20 to stay clear of the issues seeded by the fixture, and each case gets an
  // issue that no earlier case has edited.
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string key = "PROJ-" + std::to_string(n++);
    json resource = issue_resource(key, "Labelled");
    resource["fields"]["labels"] = {"customer-x", "security"};
    resource["fields"]["priority"] = {{"name", "Medium"}};
    fake_.add_issue(resource);
    // Also gives an empty card list for this case, which is why the card is read at index 0 on
    // every pass.
    install(true);
    json args = c.args;
    args["issue_key"] = key;
    // The call blocks until its card is answered, so it runs on its own thread while this one
    // edits the issue. The lambda refers to args, which must outlive the call; the get() further
    // down waits for it before the iteration ends.
    auto waiting = std::async(std::launch::async, [&] { return error_of("jira_update_issue", args); });
    // The edit below has to come after the card exists. Made earlier, it would be read as the
    // current value when the card is built, and the update would find nothing changed.
    ASSERT_TRUE(ui_->wait_for_cards(1));
    if (c.field == "labels") {
      EXPECT_EQ(ui_->write_cards.at(0).preview.back().second, "customer-x, security \u2192 customer-x (removes security)");
    }
    fake_.set_issue_field(key, c.field, c.theirs);
    ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
    // The message quotes the summary as it was when the card was built. In the summary case it
    // still says "Labelled", although the issue is called "Theirs" by then.
    EXPECT_EQ(waiting.get(), "Jira issue \"Labelled\" (" + key + ") was not updated: " + c.named +
                                 " changed after the approval card was built. Nothing was written; read the issue "
                                 "again and make the change on top of what it holds now.");
    EXPECT_TRUE(rest_.requests_to("PUT", "/ex/jira/cloud-1/rest/api/3/issue/" + key).empty());
    // The other client's value must survive, which also rules out a write made by some route other
    // than the PUT checked above.
    EXPECT_EQ(fake_.issue(key)["fields"][c.field], c.theirs);
  }
}

TEST_F(JiraConnectorTest, ATransitionCardShowsTheStatusItLeadsTo) {
  // Name and target differ on purpose: "Done" leads to "Rejected", so a card that showed only the
  // transition's name would mislead the person approving it.
  fake_.set_transitions("PROJ-1", json::array({{{"id", "41"}, {"name", "Done"}, {"to", {{"name", "Rejected"}}}}}));
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json moved =
      connector_->call("jira_transition_issue", json{{"issue_key", "PROJ-1"}, {"transition_name", "done"}});
  EXPECT_EQ(moved["status"], "Rejected");
  // The name is matched without regard to case, "done" finding "Done". The card and the audit line
  // quote it as the caller wrote it.
  EXPECT_EQ(ui_->write_cards.at(0).preview,
            (PreviewFields{{"Issue", "PROJ-1 \u2014 " + SUMMARY_80},
                           {"Status", "In Progress \u2192 Rejected (transition 'done')"}}));
  EXPECT_EQ(entries().back().summary, "Transition PROJ-1: In Progress \u2192 Rejected (transition 'done')");

  // The workflow changes while the second card waits.
  fake_.set_transitions("PROJ-1", json::array({{{"id", "51"}, {"name", "Reopen"}, {"to", {{"name", "Open"}}}}}));
  // Switches to answering by hand and starts a new card list, so waiting for one card means the
  // second transition's card and not the one already accepted.
  install(true);
  auto waiting = std::async(std::launch::async, [&] {
    return told("jira_transition_issue", json{{"issue_key", "PROJ-1"}, {"transition_name", "Reopen"}});
  });
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // The name stays "Reopen" while its id and target change. Looking the name up again would still
  // find a transition, so the status it leads to must be compared with the approved one.
  fake_.set_transitions("PROJ-1", json::array({{{"id", "52"}, {"name", "Reopen"}, {"to", {{"name", "Closed"}}}}}));
  ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
  // The assistant is told why, not only that the call failed.
  EXPECT_EQ(waiting.get(),
            "Jira issue 'PROJ-1' was not moved: 'Reopen' now leads to 'Closed', not to 'Open' as approved. Nothing "
            "was changed; read the issue's transitions again.");
  // "Rejected" is what the first transition left behind, so the refused one moved the issue
  // neither to Open nor to Closed.
  EXPECT_EQ(fake_.issue("PROJ-1")["fields"]["status"]["name"], "Rejected");
}

TEST_F(JiraConnectorTest, ResultsKeepTheirRecordsFieldOrder) {
  // The order in which an issue record's fields must appear in a result. The carded issue read
  // uses the same order and appends the comments after the url.
  const std::vector<std::string> issue = {"key",      "summary",  "status",      "issue_type", "priority", "assignee",
                                          "reporter", "description", "labels", "created",    "updated",  "url"};
  std::vector<std::string> issue_with_comments = issue;
  issue_with_comments.push_back("comments");
  const std::vector<std::string> comment = {"id", "author", "body", "created", "updated"};
  // Each path is a JSON pointer into the result: "/0" is the first item of a listing, "" the
  // result itself. The flag is false for the three listings, which run without a card, and true
  // for the calls that need one. PROJ-2 is read because "/comments/0" needs an issue that has a
  // comment.
  const std::vector<OrderCase> cases = {
      {"jira_list_projects", json::object(), false,
       {{"/0", {"key", "name", "project_type", "description", "lead"}}}},
      {"jira_search_issues", {{"jql", "project = PROJ"}}, false, {{"/0", issue}}},
      {"jira_get_transitions", {{"issue_key", "PROJ-1"}}, false, {{"/0", {"id", "name", "to_status"}}}},
      {"jira_get_issue", {{"issue_key", "PROJ-2"}}, true, {{"", issue_with_comments}, {"/comments/0", comment}}},
      {"jira_add_comment", {{"issue_key", "PROJ-1"}, {"body", "Done soon"}}, true, {{"", comment}}},
      {"jira_transition_issue", {{"issue_key", "PROJ-1"}, {"transition_name", "Done"}}, true, {{"", issue}}},
  };
  install(false);
  connector_testing::expect_results_in_order(*connector_, *ui_, cases);
}

}  // namespace
}  // namespace corvane::connectors
