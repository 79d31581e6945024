#include "corvane/policy/gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane/approvals.hpp"
#include "corvane/audit_log.hpp"
#include "corvane/errors.hpp"
#include "corvane/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/principal.hpp"
#include "fake_approval_ui.hpp"
#include "gate_requests.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using testing::FakeApprovalUI;
using testing::TempDir;
using testing::make_rule;
using testing::read_request;

constexpr const char* PII_TEXT = "Customer SSN 123-45-6789";

GateRequest sheet_write(std::string spreadsheet_id) {
  GateRequest request;
  request.connector = "drive";
  request.tool = "drive_sheets_write_range";
  request.tool_name = "Write range";
  request.summary = "Write A1 in " + spreadsheet_id;
  request.raw_data = {{"range", "A1"}};
  request.filtered_data = {{"written", true}};
  request.gate = "popup";
  request.details_text = "A1 = 42";
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"range", "A1"}, {"values", "42"}};
  request.call_args = *request.args;
  return request;
}

GateRequest draft_write(std::string to) {
  GateRequest request;
  request.connector = "gmail";
  request.tool = "gmail_create_draft";
  request.tool_name = "Create draft";
  request.summary = "Draft to " + to;
  request.raw_data = {{"to", to}};
  request.filtered_data = {{"draft_id", "d1"}};
  request.gate = "popup";
  request.details_text = "Hello";
  request.args = json{{"to", to}, {"body", "Hello"}};
  request.call_args = *request.args;
  return request;
}

GateRequest file_upload(std::string content) {
  GateRequest request;
  request.connector = "drive";
  request.tool = "drive_upload_file";
  request.tool_name = "Upload file";
  request.summary = "Upload report.txt";
  request.raw_data = {{"name", "report.txt"}};
  request.filtered_data = {{"file_id", "f1"}};
  request.gate = "popup";
  request.details_text = "Upload report.txt to My Drive";
  request.upload_pii_scan_text = std::move(content);
  request.args = json{{"name", "report.txt"}, {"folder_id", "root"}};
  request.call_args = *request.args;
  return request;
}

// A surface without a registry whose card blocks until the test answers it,
// as a person who has not decided yet.
class BlockingSurface final : public ApprovalUI {
 public:
  CardAnswer show_popup(const WriteCardPrompt&) override { return block(); }
  CardAnswer show_read_popup(const ReadCardPrompt&) override { return block(); }
  bool show_pii_confirmation_popup(const std::vector<std::string>&) override { return false; }
  bool show_rule_confirmation_popup(const std::string&, bool) override { return false; }

  bool wait_until_shown() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return shown_; });
  }
  // The first answer wins.
  void answer(std::string decision) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(decision);
    changed_.notify_all();
  }
  bool wait_until_answered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return returned_; });
  }

 private:
  CardAnswer block() {
    std::unique_lock lock(mutex_);
    shown_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return answer_.has_value(); });
    returned_ = true;
    changed_.notify_all();
    return {*answer_, std::nullopt};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool shown_ = false;
  bool returned_ = false;
  std::optional<std::string> answer_;
};

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
    init_config_path(dir_.path() / "config" / "settings.yaml");
    set_policy_v2_store_rules({});
    init_pii_detection(true);
  }
  ~GateTest() override {
    // Release every prompt still blocked on a card so the pool can drain.
    if (registry_) {
      const auto open = registry_->list_pending();
      for (const auto& approval : open) registry_->answer(approval->id, "deny");
      for (const auto& approval : open) approval->finalize_event().wait();
    }
    init_approval_ui(nullptr);
    reset_audit_loggers();
  }

  // Installs a surface; with a registry, on the test's clock.
  std::shared_ptr<FakeApprovalUI> install(bool with_registry, ApprovalSettings settings = {}) {
    if (with_registry) {
      settings.base_url = settings.base_url.value_or("http://127.0.0.1:8765");
      registry_ = std::make_shared<PendingApprovalRegistry>(settings, clock_);
    }
    ui_ = std::make_shared<FakeApprovalUI>(registry_);
    init_approval_ui(ui_);
    return ui_;
  }

  GateRuntime runtime(std::shared_ptr<CancelToken> cancel = nullptr) const { return {clock_, std::move(cancel)}; }

  std::future<json> start(GateRequest request, std::shared_ptr<CancelToken> cancel = nullptr) {
    return std::async(std::launch::async, [this, request = std::move(request), cancel] {
      return gated_call(request, runtime(cancel));
    });
  }

  // Moves the clock in steps until the call returns (its wait may start a
  // little after the card appears).
  template <class T>
  void advance_until_ready(std::future<T>& future, double step) {
    for (int i = 0; i < 200 && future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      clock_->advance(step);
      registry_->notify_clock_advanced();
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }

  // Starts the audit trail afresh (for a table of cases in one test).
  void clear_audit() {
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() == ".jsonl") std::filesystem::remove(file.path());
    }
  }

  std::vector<AuditEntry> entries() const {
    std::vector<AuditEntry> all;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() != ".jsonl") continue;
      for (auto& entry : read_audit_entries(file.path())) all.push_back(std::move(entry));
    }
    return all;
  }
  std::vector<std::string> decisions() const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) out.push_back(entry.decision);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(1000.0, std::chrono::sys_days{std::chrono::year{2026} / 2 / 11});
  std::shared_ptr<PendingApprovalRegistry> registry_;
  std::shared_ptr<FakeApprovalUI> ui_;
};

// --- Outcomes on a surface that can only block ---------------------------------

TEST_F(GateTest, EachBlockingOutcomeRecordsOneEntry) {
  const auto always = make_rule("always_allow", nullptr, {"gmail.read_message"});
  struct Case {
    std::string name;
    std::string details;
    bool rule;
    bool already_reviewed;
    std::vector<CardAnswer> cards;
    std::vector<bool> pii;
    std::vector<bool> rule_confirm;
    std::string decision;
    bool denied;
    bool pii_detected;
    std::size_t cards_shown;
    std::size_t rules_after;
  };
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
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() == ".jsonl") std::filesystem::remove(file.path());
    }
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
    init_config_path(audit.path() / "settings.yaml");
    set_policy_v2_store_rules(c.rule ? RuleList{always} : RuleList{});
    auto ui = install(false);
    for (const auto& card : c.cards) ui->script_card(card);
    for (bool answer : c.pii) ui->script_pii(answer);
    for (bool answer : c.rule_confirm) ui->script_rule(answer);

    auto request = read_request(c.details);
    request.pii_already_reviewed = c.already_reviewed;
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
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, c.decision);
    EXPECT_EQ(all[0].pii_detected, c.pii_detected);
    EXPECT_EQ(all[0].request_id.size(), 12u);
    EXPECT_EQ(all[0].summary, "Message m1");
    EXPECT_EQ(ui->cards_shown(), c.cards_shown);
    EXPECT_EQ(get_policy_v2_store_rules()->size(), c.rules_after);
    if (c.decision == "auto_accepted") {
      EXPECT_EQ(all[0].auto_accept_rule, always.id);
      EXPECT_EQ(all[0].rule_id, always.id);
    }
    if (c.decision == "accepted_via_accept_all") {
      EXPECT_EQ(all[0].auto_accept_rule, (*get_policy_v2_store_rules())[0].predicate);
      ASSERT_EQ(ui->rule_calls.size(), 1u);
    }
  }
}

TEST_F(GateTest, PersonalDataCardCarriesForcedCategoriesAndAsksAgain) {
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
  auto ui = install(false);
  ui->script_card({"accept", {}});
  ui->script_pii(true);
  gated_call(read_request(PII_TEXT), runtime());
  ASSERT_EQ(ui->read_cards.size(), 1u);
  ASSERT_TRUE(ui->read_cards[0].pii_categories);
  EXPECT_EQ(*ui->read_cards[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
  EXPECT_EQ(ui->pii_calls, std::vector<std::vector<std::string>>{{"US Social Security Number"}});
  EXPECT_EQ(ui->read_cards[0].layout, "wide");
  EXPECT_EQ(entries()[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
}

TEST_F(GateTest, UploadPersonalDataOverridesTheRuleAndNeedsConfirmation) {
  const auto rule = make_rule("always_allow", nullptr, {"drive.upload_file"});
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
    EXPECT_EQ(all[0].auto_accept_rule, "");
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].pii_categories, std::vector<std::string>{"US Social Security Number"});
  }
}

TEST_F(GateTest, AuditMatchDetailsFollowTheSwitchAndTheDecision) {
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
    init_pii_detection(true, true, true, c.switch_on);
    auto ui = install(false);
    ui->script_card({c.card, {}});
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

TEST_F(GateTest, FailingSurfaceWithoutRegistryRecordsErrorAndPropagates) {
  auto ui = install(false);
  ui->fail_cards();
  EXPECT_THROW(gated_call(read_request(), runtime()), std::runtime_error);
  EXPECT_EQ(decisions(), std::vector<std::string>{"error"});
}

TEST_F(GateTest, UnconfiguredSurfaceRefusesEveryPrompt) {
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
  ui->script_card({"deny", {}});
  EXPECT_THROW(gated_call(sheet_write("S2"), runtime()), GateDeniedError);

  const auto all = entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].decision, "accepted_via_temp_session");
  EXPECT_EQ(all[0].auto_accept_rule, "session_temp_accept");
  EXPECT_EQ(all[1].decision, "auto_accepted");
  EXPECT_EQ(all[1].auto_accept_rule, "session_temp_accept");
  EXPECT_EQ(all[1].rule_id, "");
  EXPECT_EQ(all[2].decision, "rejected");
  EXPECT_EQ(ui->cards_shown(), 2u);
}

// --- The deferred protocol ------------------------------------------------------

TEST_F(GateTest, UndecidedWriteReturnsPendingAndLaterDecisionIsReleasedOnce) {
  install(true);
  auto first = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const json pending = first.get();
  ASSERT_TRUE(is_pending_result(pending));
  const std::string id = pending["approval_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(pending["url"], "http://127.0.0.1:8765/approvals/" + id);
  EXPECT_EQ(pending["binder_url"], "http://127.0.0.1:8765/approvals");
  EXPECT_EQ(pending["pending_count"], 1);
  EXPECT_EQ(pending["message"].get<std::string>().rfind("This step needs a human's approval before it can proceed. Do", 0),
            0u);
  EXPECT_TRUE(pending.contains("expires_at"));
  EXPECT_EQ(decisions(), std::vector<std::string>{"approval_pending"});

  ASSERT_TRUE(registry_->answer(id, "accept", std::nullopt, std::nullopt, "web"));
  registry_->get(id)->finalize_event().wait();
  EXPECT_EQ(gated_call(draft_write("bob@x.com"), runtime()), json({{"draft_id", "d1"}}));
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].decision, "approved");
  EXPECT_FALSE(all[1].decided_at.empty());
  EXPECT_EQ(all[1].decided_via, "web");

  // A write's decision is used up: the next repeat gets a card of its own.
  auto third = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(2));
  registry_->answer(registry_->list_pending()[0]->id, "deny");
  EXPECT_THROW(third.get(), GateDeniedError);
  EXPECT_EQ(decisions().back(), "rejected");
}

TEST_F(GateTest, AdaptiveHoldReturnsPendingAtOnceAndNamesTheBinder) {
  install(true);
  auto first = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // Another argument value: a card of its own, returned without waiting.
  const json second = gated_call(draft_write("carol@x.com"), runtime());
  ASSERT_TRUE(is_pending_result(second));
  EXPECT_EQ(second["pending_count"], 2);
  EXPECT_NE(second["message"].get<std::string>().find("binder url (http://127.0.0.1:8765/approvals)"),
            std::string::npos);
  EXPECT_NE(second["message"].get<std::string>().find("one of 2 approvals"), std::string::npos);
  advance_until_ready(first, 31);
  EXPECT_NE(first.get()["approval_id"], second["approval_id"]);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approval_pending", "approval_pending"}));
}

TEST_F(GateTest, ReadDecisionIsReleasedOnlyForTheContentThePersonSaw) {
  install(true);
  auto first = start(read_request("version one"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const std::string id = first.get()["approval_id"];
  registry_->answer(id, "accept");
  registry_->get(id)->finalize_event().wait();

  // The same content: released, and a read decision serves every repeat.
  EXPECT_EQ(gated_call(read_request("version one"), runtime()), json({{"body", "released"}}));
  EXPECT_EQ(gated_call(read_request("version one"), runtime()), json({{"body", "released"}}));
  // Other content under the same arguments: a fresh card, nothing released.
  auto changed = start(read_request("version two"));
  ASSERT_TRUE(ui_->wait_for_cards(2));
  EXPECT_EQ(ui_->read_cards[1].details_text, "version two");
  advance_until_ready(changed, 31);
  EXPECT_TRUE(is_pending_result(changed.get()));
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approval_pending", "approved", "approved", "approval_pending"}));
}

TEST_F(GateTest, ReplayStillNeedsThePersonalDataConfirmation) {
  install(true);
  // Approved while the content counted as already reviewed, so nobody
  // confirmed the personal data; the repeat without that mark asks again.
  auto request = read_request(PII_TEXT);
  request.pii_already_reviewed = true;
  auto first = start(request);
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const std::string id = first.get()["approval_id"];
  registry_->answer(id, "accept");
  registry_->get(id)->finalize_event().wait();
  EXPECT_TRUE(ui_->pii_calls.empty());

  ui_->script_card({"accept", {}});
  ui_->script_pii(false);
  EXPECT_THROW(gated_call(read_request(PII_TEXT), runtime()), GateDeniedError);
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approval_pending", "rejected"}));
}

TEST_F(GateTest, UnattendedCallIsDeniedEvenWithARecordedDecision) {
  install(true);
  auto first = start(read_request());
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const std::string id = first.get()["approval_id"];
  registry_->answer(id, "accept");
  registry_->get(id)->finalize_event().wait();

  unattended_scope unattended(true);
  try {
    gated_call(read_request(), runtime());
    ADD_FAILURE() << "no denial";
  } catch (const GateDeniedError& error) {
    EXPECT_EQ(std::string(error.what()), GATE_DENIED_UNATTENDED);
  }
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].decision, "denied_unattended");
  EXPECT_EQ(all[1].auto_accept_rule, "");
}

TEST_F(GateTest, ExpiryWhileAJoinedCallWaitsRejectsItAndTheSweepRecordsExpired) {
  ApprovalSettings settings;
  settings.hold_window = 60;
  settings.pending_ttl = 30;
  install(true, settings);
  auto waiting = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  auto joined = start(draft_write("bob@x.com"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ui_->cards_shown(), 1u);
  clock_->advance(31);
  // Any later gated call runs the sweep.
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
  gated_call(read_request(), runtime());
  EXPECT_THROW(waiting.get(), GateDeniedError);
  EXPECT_THROW(joined.get(), GateDeniedError);
  auto all = decisions();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"auto_accepted", "expired", "rejected", "rejected"}));
}

TEST_F(GateTest, CapRefusalRecordsError) {
  ApprovalSettings settings;
  settings.max_pending_per_principal = 1;
  install(true, settings);
  auto first = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  EXPECT_THROW(gated_call(draft_write("carol@x.com"), runtime()), TooManyPendingApprovalsError);
  advance_until_ready(first, 31);
  first.get();
  EXPECT_EQ(decisions(), (std::vector<std::string>{"error", "approval_pending"}));
}

TEST_F(GateTest, CancellationRecordsCancelledAndLeavesTheCardOpen) {
  install(true);
  auto cancel = std::make_shared<CancelToken>();
  auto call = start(draft_write("bob@x.com"), cancel);
  ASSERT_TRUE(ui_->wait_for_cards(1));
  cancel->cancel();
  advance_until_ready(call, 0.2);
  EXPECT_THROW(call.get(), GateCancelledError);
  EXPECT_EQ(decisions(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(registry_->list_pending().size(), 1u);
}

TEST_F(GateTest, CancellationWithoutRegistryRecordsCancelledOnce) {
  auto surface = std::make_shared<BlockingSurface>();
  init_approval_ui(surface);
  auto cancel = std::make_shared<CancelToken>();
  auto call = start(read_request(), cancel);
  // Declared after the call, so a failing assertion still frees the prompt
  // before the call's future is joined.
  struct Release {
    BlockingSurface& surface;
    ~Release() { surface.answer("deny"); }
  } release{*surface};
  ASSERT_TRUE(surface->wait_until_shown());
  cancel->cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(call.get(), GateCancelledError);
  EXPECT_EQ(decisions(), std::vector<std::string>{"cancelled"});

  // The person answers the abandoned prompt later: nothing more is recorded.
  surface->answer("accept");
  ASSERT_TRUE(surface->wait_until_answered());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(decisions(), std::vector<std::string>{"cancelled"});
}

TEST_F(GateTest, JoiningALiveCardWithOtherContentOnlyPointsAtIt) {
  install(true);
  auto first = start(read_request("version one"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  const auto open = registry_->list_pending();
  ASSERT_EQ(open.size(), 1u);

  // Same arguments, other content: the pending result for that card at once,
  // without a card of its own.
  auto joined = start(read_request("version two"));
  if (joined.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    registry_->answer(open[0]->id, "deny");
    FAIL() << "the joining call waited on a card that shows other content";
  }
  const json pending = joined.get();
  ASSERT_TRUE(is_pending_result(pending));
  EXPECT_EQ(pending["approval_id"], open[0]->id);
  EXPECT_EQ(ui_->cards_shown(), 1u);

  // The person allows what the card showed: only the call that fetched it is
  // released.
  ASSERT_TRUE(registry_->answer(open[0]->id, "accept"));
  EXPECT_EQ(first.get(), json({{"body", "released"}}));
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approval_pending", "approved"}));
}

TEST_F(GateTest, AlwaysAllowThroughTheRegistryWritesTheRuleBeforeFinalizing) {
  install(true);
  ui_->script_card({"accept_all", 0});
  ui_->script_rule(true);
  EXPECT_EQ(gated_call(read_request(), runtime()), json({{"body", "released"}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].decision, "accepted_via_accept_all");
  ASSERT_EQ(get_policy_v2_store_rules()->size(), 1u);
  // The new rule now allows the next identical read without a card.
  gated_call(read_request("another message"), runtime());
  EXPECT_EQ(decisions().back(), "auto_accepted");
  EXPECT_EQ(ui_->cards_shown(), 1u);
}

TEST_F(GateTest, RuleAddedWhileACardWaitsSettlesIt) {
  install(true);
  auto waiting = start(read_request());
  ASSERT_TRUE(ui_->wait_for_cards(1));
  const auto rule = make_rule("always_allow", nullptr, {"gmail.read_message"});
  ASSERT_TRUE(add_policy_v2_rules({rule}));
  EXPECT_EQ(waiting.get(), json({{"body", "released"}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].decision, "auto_accepted");
  EXPECT_EQ(all[0].auto_accept_rule, rule.id);
  EXPECT_EQ(all[0].rule_id, "");
}

TEST_F(GateTest, UnusedDecisionLapsesIntoItsOwnersLog) {
  install(true);
  auto first = start(read_request());
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const std::string id = first.get()["approval_id"];
  registry_->answer(id, "accept");
  registry_->get(id)->finalize_event().wait();
  clock_->advance(301);

  // Another principal's call runs the sweep; the entry lands in the owner's log.
  {
    principal_scope bob(Principal{"bob", "bob@corp.com", "Bob", false});
    init_audit_logger(dir_.path() / "bob-audit");
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
    set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
    gated_call(read_request(), runtime());
  }
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].decision, "expired");
  EXPECT_EQ(all[1].request_id, all[0].request_id);
  EXPECT_EQ(all[1].sender, "");
}

// --- Support ---------------------------------------------------------------------

TEST_F(GateTest, LayoutAndPoolSizing) {
  EXPECT_EQ(tool_layout("drive_sheets_write_range"), "wide");
  EXPECT_EQ(tool_layout("calendar_create_event"), "narrow");
  EXPECT_EQ(tool_layout("calendar_delete_event"), "narrow");
  configure_popup_executor(3);
  const auto pool = popup_executor();
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_EQ(pool->name(), "cv-popup");
  configure_popup_executor(3);
  EXPECT_EQ(popup_executor(), pool);
  EXPECT_THROW(configure_popup_executor(0), InvalidValueError);
}

TEST(GateAudit, MatchDetailsAreHiddenUnlessContentWasReleased) {
  const std::vector<PIIAuditMatch> matches = {{"US Social Security Number", "123-45-6789"},
                                              {"US Social Security Number", "987-65-4321"}};
  EXPECT_EQ(pii_match_details_for_audit({}, "approved"), "");
  EXPECT_EQ(pii_match_details_for_audit(matches, "rejected"), "User confirmed: details hidden");
  EXPECT_EQ(pii_match_details_for_audit(matches, "approved"),
            "US Social Security Number: " + describe_match_for_audit("US Social Security Number", "123-45-6789"));
}

}  // namespace
}  // namespace corvane::policy
