// Gate outcomes that go through the approval registry: pending results, the
// decision ledger, unattended calls, expiry, caps, cancellation and rule changes.
#include "corvane/policy/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "corvane/threads/worker_pool.hpp"
#include "gate_fixture.hpp"

namespace corvane::policy {
namespace {

using namespace gate_testing;
using nlohmann::json;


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

// The version a write acts on is the one its allowed card was built from,
// even when the repeated call that collects the decision read a newer one
// (its card text being the same); without a card, the call's own.
TEST_F(GateTest, AReleasedWriteCarriesTheVersionOfTheCardThatAllowedIt) {
  ApprovalSettings settings;
  settings.hold_window = 0.0;
  install(true, settings);
  const auto versioned = [](json version) {
    GateRequest request = draft_write("bob@x.com");
    request.card_version = std::move(version);
    return request;
  };
  const GateOutcome first = gated_write(versioned("v1"), runtime());
  ASSERT_TRUE(is_pending_result(first.value));
  EXPECT_TRUE(first.card_version.is_null());
  ASSERT_TRUE(registry_->answer(first.value["approval_id"], "accept"));
  const GateOutcome repeated = gated_write(versioned("v2"), runtime());
  EXPECT_EQ(repeated.value, json({{"draft_id", "d1"}}));
  EXPECT_EQ(repeated.card_version, "v1");

  // A card built without a version: the repeated call acts on its own.
  const GateOutcome unversioned = gated_write(versioned(nullptr), runtime());
  ASSERT_TRUE(is_pending_result(unversioned.value));
  ASSERT_TRUE(registry_->answer(unversioned.value["approval_id"], "accept"));
  EXPECT_EQ(gated_write(versioned("v3"), runtime()).card_version, "v3");

  // Admitted by a rule, no card was shown: the call's own read.
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.create_draft"})});
  EXPECT_EQ(gated_write(versioned("v4"), runtime()).card_version, "v4");
  EXPECT_EQ(decisions().back(), "auto_accepted");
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
  const auto card = registry_->list_pending().at(0);
  const auto waiters_at_least = [&card](std::size_t n) {
    for (int i = 0; i < 2000 && card->finalize_event().waiters() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return card->finalize_event().waiters() >= n;
  };
  ASSERT_TRUE(waiters_at_least(1));  // the first call holds on its card
  const auto waiting_before = card->finalize_event().waiters();
  auto joined = start(draft_write("bob@x.com"));
  // The clock may move only once the second call waits on the same card.
  ASSERT_TRUE(waiters_at_least(waiting_before + 1));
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

// The daemon's expiry timer ends a waiting call at its card's lifetime and
// records the expiry, with no later call to run the sweep.
TEST_F(GateTest, ExpiryTimerRejectsAWaitingCallWithoutAnotherCall) {
  ApprovalSettings settings;
  settings.hold_window = 600;
  settings.pending_ttl = 30;
  install(true, settings);
  start_expiry_sweeps(*registry_, clock_);
  auto waiting = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // Past the card's lifetime, far from the end of the hold window: only the
  // timer can end the wait.
  clock_->advance(31);
  registry_->notify_clock_advanced();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(waiting.get(), GateDeniedError);
  // The timer records "expired" on its own thread, after it has released the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all = decisions();
  while (all.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    all = decisions();
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"expired", "rejected"}));
  registry_->close();
}

// A call that waits for a person holds a spare of its pool, so the pool's
// own threads stay free for work that waits on nobody; with the spares used
// up, a call points at its card at once instead of taking a thread.
TEST_F(GateTest, AWaitingCallTakesASpareOfItsPoolOrReturnsPendingAtOnce) {
  ApprovalSettings settings;
  settings.adaptive_hold = false;
  install(true, settings);
  WorkerPool pool("t-gate", 1);
  pool.allow_spares(1);
  auto first = pool.submit([this] { return gated_call(draft_write("bob@x.com"), runtime()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(pool.waiting(), 1u);

  auto other = pool.submit([] { return 7; });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  // The test's clock never ends this call's hold window by itself.
  auto second = pool.submit([this] { return gated_call(draft_write("carol@x.com"), runtime()); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(is_pending_result(second.get()));

  advance_until_ready(first, 31);
  EXPECT_TRUE(is_pending_result(first.get()));
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approval_pending", "approval_pending"}));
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

// The daemon stopping: the installed surface's registry closes. A call
// waiting on a person ends "cancelled" (its prompt, released, reads as a
// denial nobody gave), and a call arriving afterwards is cancelled before
// any card is registered.
TEST_F(GateTest, StopCancelsTheWaitingCallAndNoCardFollows) {
  install(true);
  auto waiting = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  cancel_every_wait();
  EXPECT_TRUE(registry_->closed());
  advance_until_ready(waiting, 0.2);
  EXPECT_THROW(waiting.get(), GateCancelledError);
  EXPECT_THROW(gated_call(draft_write("carol@x.com"), runtime()), GateCancelledError);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_TRUE(registry_->list_pending().empty());
}

// A thread the system refuses for the card's prompt is the call's internal
// error, recorded as such, never a crash; the card nobody could be shown is
// forgotten, so a repeat registers afresh instead of replaying a denial.
TEST_F(GateTest, RefusedPromptThreadIsTheCallsInternalError) {
  install(true);
  // Releases the card still shown before the test's pool is joined.
  struct Restore {
    PendingApprovalRegistry& registry;
    ~Restore() {
      for (const auto& approval : registry.list_pending()) registry.answer(approval->id, "deny");
      set_popup_executor_for_tests(nullptr);
    }
  } restore{*registry_};
  std::atomic<bool> refuse{true};
  WorkerPool::ThreadStarter starter = [&refuse](std::function<void()> body) {
    if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    return std::thread(std::move(body));
  };
  set_popup_executor_for_tests(std::make_shared<WorkerPool>("cv-popup", WorkerPool::OnDemand{50, starter}));

  EXPECT_THROW(gated_call(draft_write("bob@x.com"), runtime()), std::system_error);
  EXPECT_EQ(decisions(), std::vector<std::string>{"error"});
  EXPECT_EQ(registry_->counts().approvals, 0u);

  refuse = false;
  auto repeat = start(draft_write("bob@x.com"));
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(repeat, 31);
  EXPECT_EQ(repeat.get()["status"], "approval_pending");
  EXPECT_EQ(decisions(), (std::vector<std::string>{"error", "approval_pending"}));
}

// A prompt thread that starts only after its approval expired shows nothing:
// by then the surface may be gone, and there is nothing left to decide.
TEST_F(GateTest, APromptThatStartsAfterItsApprovalEndedShowsNoCard) {
  ApprovalSettings settings;
  settings.hold_window = 1;
  settings.pending_ttl = 30;
  install(true, settings);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  struct Restore {
    std::promise<void>& open;
    ~Restore() {
      try {
        open.set_value();
      } catch (const std::future_error&) {
      }
      set_popup_executor_for_tests(nullptr);  // joins the prompt's thread
    }
  } restore{open};
  WorkerPool::ThreadStarter starter = [opened](std::function<void()> body) {
    return std::thread([opened, body = std::move(body)] {
      opened.wait();
      body();
    });
  };
  set_popup_executor_for_tests(std::make_shared<WorkerPool>("cv-popup", WorkerPool::OnDemand{50, starter}));

  auto call = start(draft_write("bob@x.com"));
  advance_until_ready(call, 2);
  ASSERT_TRUE(is_pending_result(call.get()));
  const auto card = registry_->list_pending().at(0);
  clock_->advance(31);
  // Any later gated call runs the sweep.
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.read_message"})});
  gated_call(read_request(), runtime());
  ASSERT_TRUE(card->is_finalized());

  open.set_value();
  set_popup_executor_for_tests(nullptr);
  EXPECT_EQ(ui_->cards_shown(), 0u);
  auto all = decisions();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"approval_pending", "auto_accepted", "expired"}));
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
  // Threads start as prompts need them, not with the pool.
  EXPECT_EQ(pool->started(), 0u);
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
