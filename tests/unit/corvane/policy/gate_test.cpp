// Gate outcomes decided on the surface itself: rules, prompts, personal data,
// failures and the grace window.
#include "corvane/policy/gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvane/policy/registry.hpp"
#include "gate_fixture.hpp"

namespace corvane::policy {
namespace {

using namespace gate_testing;
using nlohmann::json;


// --- Outcomes on a surface that can only block ---------------------------------

TEST_F(GateTest, EachBlockingOutcomeRecordsOneEntry) {
  // Governs the operation that read_request's tool falls under, with no value and no condition, so
  // a row that stores it passes without a card unless unreviewed personal data turns up.
  const auto always = make_rule("always_allow", nullptr, {"gmail.read_message"});
  struct Case {
    std::string name;
    // Becomes the request's details_text. PII_TEXT in the last three rows is what makes
    // pii_detected true there.
    std::string details;
    bool rule;
    bool already_reviewed;
    // Answers are queued ahead of the call: first the card, then the confirmation of personal data
    // or of a new rule. An empty list means that the row expects no such prompt.
    std::vector<CardAnswer> cards;
    std::vector<bool> pii;
    std::vector<bool> rule_confirm;
    std::string decision;
    bool denied;
    bool pii_detected;
    std::size_t cards_shown;
    // Size of the rule store after the call. A row that starts with the rule stays at 1, while a
    // confirmed accept_all goes from 0 to 1.
    std::size_t rules_after;
  };
  // The second member of a card answer picks a proposal by index. Index 0 with a confirmed prompt
  // stores that rule; with the prompt declined the data is still released, but as a plain approval
  // that stores nothing. Index 99 lies outside the proposals, so no confirmation is scripted and
  // the call again ends as approved. Declining the personal data prompt is different: it turns an
  // accepted card into a denial.
  const std::vector<Case> cases = {
      {"rule match", "plain", true, false, {}, {}, {}, "auto_accepted", false, false, 0, 1},
      {"allow once", "plain", false, false, {{"accept", {}}}, {}, {}, "approved", false, false, 1, 0},
      {"deny", "plain", false, false, {{"deny", {}}}, {}, {}, "rejected", true, false, 1, 0},
      {"always allow confirmed", "plain", false, false, {{"accept_all", 0}}, {}, {true}, "accepted_via_accept_all",
       false, false, 1, 1},
      {"always allow, confirmation declined", "plain", false, false, {{"accept_all", 0}}, {}, {false}, "approved",
       false, false, 1, 0},
      {"always allow, index outside the proposals", "plain", false, false, {{"accept_all", 99}}, {}, {},
       "approved", false, false, 1, 0},
      {"personal data overrides the rule, confirmation declined", PII_TEXT, true, false, {{"accept", {}}}, {false},
       {}, "rejected", true, true, 1, 1},
      {"personal data overrides the rule, confirmed", PII_TEXT, true, false, {{"accept", {}}}, {true}, {},
       "approved", false, true, 1, 1},
      {"already reviewed personal data", PII_TEXT, true, true, {}, {}, {}, "auto_accepted", false, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir audit;
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    // The log directory is shared by the rows, so log files of an earlier row are deleted here.
    // Otherwise the check for exactly one entry would count old entries too.
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() == ".jsonl") std::filesystem::remove(file.path());
    }
    // A fresh state per row keeps an acceptance in one row from deciding the next.
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
    // The settings file lives in the TempDir of this iteration, while the log stays under dir_, so
    // each row starts with a settings path of its own.
    init_config_path(audit.path() / "settings.yaml");
    set_policy_v2_store_rules(c.rule ? RuleList{always} : RuleList{});
    auto ui = install(false);
    for (const auto& card : c.cards) ui->script_card(card);
    for (bool answer : c.pii) ui->script_pii(answer);
    for (bool answer : c.rule_confirm) ui->script_rule(answer);

    auto request = read_request(c.details);
    request.pii_already_reviewed = c.already_reviewed;
    // EXPECT_THROW could not compare the message, hence the try block. ADD_FAILURE catches a call
    // that returns instead of throwing.
    if (c.denied) {
      try {
        gated_call(request, runtime());
        ADD_FAILURE() << "no denial";
      } catch (const GateDeniedError& error) {
        EXPECT_EQ(std::string(error.what()), GATE_DENIED_BY_USER);
      }
    } else {
      EXPECT_EQ(gated_call(request, runtime()), request.filtered_data);
    }
    const auto all = entries();
    // Has to be an ASSERT, because the checks below index into the list.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, c.decision);
    EXPECT_EQ(all[0].pii_detected, c.pii_detected);
    EXPECT_EQ(all[0].request_id.size(), 12u);
    EXPECT_EQ(all[0].summary, "Message m1");
    EXPECT_EQ(ui->cards_shown(), c.cards_shown);
    EXPECT_EQ(get_policy_v2_store_rules()->size(), c.rules_after);
    // When a stored rule decides, its id appears in both fields of the entry.
    if (c.decision == "auto_accepted") {
      EXPECT_EQ(all[0].auto_accept_rule, always.id);
      EXPECT_EQ(all[0].rule_id, always.id);
    }
    // Here auto_accept_rule holds the predicate of the rule just stored, not its id. Index 0 is
    // that rule because the row began with an empty store.
    if (c.decision == "accepted_via_accept_all") {
      EXPECT_EQ(all[0].auto_accept_rule, (*get_policy_v2_store_rules())[0].predicate);
      ASSERT_EQ(ui->rule_calls.size(), 1u);
    }
  }
}

// The stored rule would accept this read by itself. The personal data brings up the card
// regardless, and accepting the card leads to a second prompt that names the same categories.
TEST_F(GateTest, PersonalDataCardCarriesForcedCategoriesAndAsksAgain) {
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
  auto ui = install(false);
  ui->script_card({"accept", {}});
  ui->script_pii(true);
  gated_call(read_request(PII_TEXT), runtime());
  ASSERT_EQ(ui->read_cards.size(), 1u);
  // The categories are optional on a card, so their presence is asserted before they are
  // dereferenced.
  ASSERT_TRUE(ui->read_cards[0].pii_categories);
  EXPECT_EQ(*ui->read_cards[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
  EXPECT_EQ(ui->pii_calls, std::vector<std::vector<std::string>>{{"US Social Security Number"}});
  EXPECT_EQ(ui->read_cards[0].layout, "wide");
  EXPECT_EQ(entries()[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
}

TEST_F(GateTest, ReadIsScannedOnEveryTextOfTheReleasedValue) {
  // The connector's scan text is clean; the number sits only somewhere in
  // what the call would release.
  const std::string ssn = "123-45-6789";
  // Each row places the number at another spot of the released JSON: a field, a nested record, a
  // list, an object key, markup or a bare string. The clean row holds the integer 123456789, which
  // shows that nine digits stored as a number are not reported.
  struct Case {
    std::string name;
    nlohmann::ordered_json released;
    bool pii;
  };
  const std::vector<Case> cases = {
      {"top-level field", {{"subject", "SSN " + ssn + " for payroll"}}, true},
      {"nested record", {{"message", {{"sender", "Payroll " + ssn + " <p@x.example>"}}}}, true},
      {"list element", {{"attachments", {{{"name", "a.pdf"}}, {{"name", ssn + ".pdf"}}}}}, true},
      {"list of texts", {{"labels", {"INBOX", ssn}}}, true},
      {"object key", {{"fields", {{"SSN " + ssn, true}}}}, true},
      {"markup in a body", {{"body", "<p data-ssn-" + ssn + "=\"\">x</p>"}}, true},
      {"bare string", ssn, true},
      {"clean value", {{"subject", "Budget"}, {"size", 123456789}, {"attachments", {{{"name", "plan.txt"}}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
    auto ui = install(false);
    // Clean rows get no scripted answers, since the rule is expected to settle them with zero
    // cards.
    if (c.pii) {
      ui->script_card({"accept", {}});
      ui->script_pii(true);
    }
    auto request = read_request("Quarterly plan attached");
    // Both texts handed over for scanning are clean, so a hit can come only from filtered_data.
    request.pii_scan_text = "Quarterly plan attached";
    request.filtered_data = c.released;
    EXPECT_EQ(gated_call(request, runtime()), c.released);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, c.pii ? "approved" : "auto_accepted");
    EXPECT_EQ(all[0].pii_detected, c.pii);
    EXPECT_EQ(ui->cards_shown(), c.pii ? 1u : 0u);
    if (c.pii) {
      EXPECT_EQ(ui->pii_calls, std::vector<std::vector<std::string>>{{"US Social Security Number"}});
    }
  }
}

// Every tool a rule may accept on review: a reply whose only personal data
// sits in one string field of the released value is held for a person, and
// the same reply without it is the rule's to accept.
TEST_F(GateTest, NoReviewToolReleasesAStringItsScanDidNotRead) {
  // Counts the tools that pass the filter, so that an empty or shortened registry cannot let the
  // loop succeed without testing anything.
  std::size_t walked = 0;
  for (const auto& entry : TOOL_REGISTRY()) {
    if (entry.gate != Gate::Review) continue;
    ++walked;
    for (const bool pii : {true, false}) {
      SCOPED_TRACE(entry.tool + (pii ? ": personal data in a field" : ": clean"));
      clear_audit();
      // A scope that holds for every call and governs every verb of its key.
      set_policy_v2_store_rules({make_rule("gmail.anything", nullptr, {*entry.operation})});
      auto ui = install(false);
      if (pii) {
        ui->script_card({"accept", {}});
        ui->script_pii(true);
      }
      auto request = read_request("Quarterly plan attached");
      // Derived from the operation key, so that the request's connector belongs to the tool under
      // test and not to Gmail, which read_request fills in.
      request.connector = connector_of_operation(*entry.operation);
      request.tool = entry.tool;
      request.raw_data = json::object();
      request.pii_scan_text = "Quarterly plan attached";
      request.filtered_data = {{"id", "r1"},
                               {"records", {{{"title", "Payroll"}, {"name", pii ? "SSN 123-45-6789" : "Ada"}}}}};
      EXPECT_EQ(gated_call(request, runtime()), request.filtered_data);
      const auto all = entries();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].decision, pii ? "approved" : "auto_accepted");
      EXPECT_EQ(all[0].pii_detected, pii);
    }
  }
  // Adding or removing a review tool in the registry changes this number and needs an edit here.
  // With two runs per tool, 21 tools make 42 gated calls.
  EXPECT_EQ(walked, 21u);
}

// The rule covers the upload in all three rows, so the content alone decides whether a person is
// asked.
TEST_F(GateTest, UploadPersonalDataOverridesTheRuleAndNeedsConfirmation) {
  const auto rule = make_rule("gmail.anything", nullptr, {"drive.upload_file"});
  struct Case {
    std::string name;
    std::string content;
    std::vector<bool> pii;
    std::string decision;
    bool denied;
    std::size_t cards_shown;
  };
  const std::vector<Case> cases = {
      {"clean upload: the rule allows it", "Meeting notes for Tuesday", {}, "auto_accepted", false, 0},
      {"personal data, confirmation declined", PII_TEXT, {false}, "rejected", true, 1},
      {"personal data, confirmed", PII_TEXT, {true}, "approved", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    set_policy_v2_store_rules({rule});
    auto ui = install(false);
    if (c.cards_shown > 0) ui->script_card({"accept", {}});
    for (bool answer : c.pii) ui->script_pii(answer);

    const auto request = file_upload(c.content);
    if (c.denied) {
      try {
        gated_call(request, runtime());
        ADD_FAILURE() << "no denial";
      } catch (const GateDeniedError& error) {
        EXPECT_EQ(std::string(error.what()), GATE_DENIED_BY_USER);
      }
    } else {
      EXPECT_EQ(gated_call(request, runtime()), request.filtered_data);
    }
    // Asserted before write_cards[0] is read further down, which would be out of range if no card
    // had come up.
    ASSERT_EQ(ui->cards_shown(), c.cards_shown);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, c.decision);
    if (c.cards_shown == 0) {
      EXPECT_EQ(all[0].auto_accept_rule, rule.id);
      EXPECT_FALSE(all[0].pii_detected);
      EXPECT_TRUE(ui->pii_calls.empty());
      continue;
    }
    EXPECT_TRUE(ui->write_cards[0].upload_forced);
    EXPECT_EQ(ui->pii_calls, std::vector<std::vector<std::string>>{{"US Social Security Number"}});
    // The rule matched as well, but a person made the decision, so the entry names no rule.
    EXPECT_EQ(all[0].auto_accept_rule, "");
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
  }
}

TEST_F(GateTest, AuditMatchDetailsFollowTheSwitchAndTheDecision) {
  // The expected text is the category, a colon and the masked match. It comes from the same
  // masking function, so the last check of the test makes sure that the mask really hides the
  // number.
  const std::string ssn_details =
      "US Social Security Number: " + describe_match_for_audit("US Social Security Number", "123-45-6789");
  struct Case {
    std::string name;
    GateRequest request;
    bool switch_on;
    std::string card;
    std::string decision;
    std::string match_details;
  };
  const std::vector<Case> cases = {
      {"read allowed after confirmation", read_request(PII_TEXT), true, "accept", "approved", ssn_details},
      {"upload allowed after confirmation", file_upload(PII_TEXT), true, "accept", "approved", ssn_details},
      {"read denied", read_request(PII_TEXT), true, "deny", "rejected", "User confirmed: details hidden"},
      {"read without personal data", read_request("plain"), true, "accept", "approved", ""},
      {"switch off", read_request(PII_TEXT), false, "accept", "approved", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    // Only the fourth argument varies between rows. With it off, the call is still approved but
    // the entry carries no match details.
    init_pii_detection(true, true, true, c.switch_on);
    auto ui = install(false);
    ui->script_card({c.card, {}});
    // Queued for each row, including the plain read, where there is nothing personal to confirm.
    ui->script_pii(true);
    if (c.decision == "rejected") {
      EXPECT_THROW(gated_call(c.request, runtime()), GateDeniedError);
    } else {
      EXPECT_EQ(gated_call(c.request, runtime()), c.request.filtered_data);
    }
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, c.decision);
    EXPECT_EQ(all[0].pii_match_details, c.match_details);
  }
  // The masked form never carries the number itself.
  EXPECT_EQ(ssn_details.find("123-45-6789"), std::string::npos);
}

// Without a registry there is no other place to answer from, so the surface's exception reaches
// the caller, and the log still gets its entry.
TEST_F(GateTest, FailingSurfaceWithoutRegistryRecordsErrorAndPropagates) {
  auto ui = install(false);
  ui->fail_cards();
  EXPECT_THROW(gated_call(read_request(), runtime()), std::runtime_error);
  EXPECT_EQ(decisions(), std::vector<std::string>{"error"});
}

TEST_F(GateTest, ReleasedDataKeepsTheRecordsFieldOrder) {
  auto ui = install(false);
  ui->script_card({"accept", std::nullopt});
  auto request = read_request();
  request.filtered_data = nlohmann::ordered_json{{"id", "m1"}, {"subject", "Plan"}, {"body_text", "Hi"}};
  // Compares the dumped text because it shows the order: sorted keys would give body_text, id,
  // subject, whereas the record has id, subject, body_text.
  EXPECT_EQ(gated_call(request, runtime()).dump(), R"({"id":"m1","subject":"Plan","body_text":"Hi"})");
}

// Where a write's data goes reaches every place a person or the log meets
// the call: the card (first), the list row and its Details, the audit.
TEST_F(GateTest, DestinationsReachTheCardTheListRowAndTheAudit) {
  // Unlike the blocking tests, this one installs the surface with a registry, so the call can be
  // answered through the pending list.
  auto ui = install(true);
  auto request = draft_write("bo@example.com");
  request.destinations = {{"To", "bo@example.com"}, {"Bcc", "eve@elsewhere.example"}};
  request.preview = {{"Subject", "Plans"}};
  auto call = start(std::move(request));
  // The call blocks elsewhere until it is answered. Waiting for its card first makes sure that the
  // pending list is filled when it is read.
  ASSERT_TRUE(ui->wait_for_cards(1));
  const auto pending = registry_->list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]->to_summary_dict()["destinations"], "To: bo@example.com; Bcc: eve@elsewhere.example");
  // The list row puts the destinations ahead of the preview fields in a single list, while the
  // card checked below keeps the two apart.
  EXPECT_EQ(pending[0]->preview(), (PreviewFields{{"To", "bo@example.com"},
                                                  {"Bcc", "eve@elsewhere.example"},
                                                  {"Subject", "Plans"}}));
  registry_->answer(pending[0]->id, "accept");
  // Waits for the gated call to finish, so that its audit entry is written before the log is read.
  call.get();
  EXPECT_EQ(ui->write_cards.at(0).destinations,
            (PreviewFields{{"To", "bo@example.com"}, {"Bcc", "eve@elsewhere.example"}}));
  EXPECT_EQ(ui->write_cards.at(0).preview, (PreviewFields{{"Subject", "Plans"}}));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].summary, "Draft to bo@example.com \u2014 To: bo@example.com; Bcc: eve@elsewhere.example");
}

TEST_F(GateTest, UnconfiguredSurfaceRefusesEveryPrompt) {
  // Clearing the surface still leaves an object behind get_approval_ui. It has no registry and
  // throws on prompts, so a gated read fails with an error entry and releases nothing.
  init_approval_ui(nullptr);
  EXPECT_FALSE(get_approval_ui()->deferred_registry());
  EXPECT_THROW(get_approval_ui()->show_pii_confirmation_popup({}), RuntimeError);
  EXPECT_THROW(gated_call(read_request(), runtime()), RuntimeError);
  EXPECT_EQ(decisions(), std::vector<std::string>{"error"});
}

TEST_F(GateTest, AllowOnceArmsTheGraceWindowForTheSameSpreadsheetOnly) {
  auto ui = install(false);
  ui->script_card({"accept", {}});
  gated_call(sheet_write("S1"), runtime());
  EXPECT_TRUE(ui->write_cards[0].temp_accept_eligible);
  gated_call(sheet_write("S1"), runtime());
  // Queued only after the second S1 call, so that call had no answer waiting and must have passed
  // through the grace window. S2 is another spreadsheet and brings up the second card.
  ui->script_card({"deny", {}});
  EXPECT_THROW(gated_call(sheet_write("S2"), runtime()), GateDeniedError);

  const auto all = entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].decision, "accepted_via_temp_session");
  EXPECT_EQ(all[0].auto_accept_rule, "session_temp_accept");
  EXPECT_EQ(all[1].decision, "auto_accepted");
  EXPECT_EQ(all[1].auto_accept_rule, "session_temp_accept");
  // The window is not a stored rule, so there is no rule id to record.
  EXPECT_EQ(all[1].rule_id, "");
  EXPECT_EQ(all[2].decision, "rejected");
  EXPECT_EQ(ui->cards_shown(), 2u);
}

}  // namespace
}  // namespace corvane::policy
