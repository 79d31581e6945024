// Blocking prompts on real threads: each wait ends with the answer a person
// gives, a rule change that settles the card, or the expiry sweep, and reads
// anything unrecognised as the safe answer.
#include "corvane/web/approvals/web_prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "corvane/approvals/approvals.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/clock.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/prompt_waits.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using corvane::testing::wait_for_documents;

// The registry reads its time from a ManualClock, so no prompt expires until a test moves that
// clock itself. The clock is declared first because members are built in declaration order and the
// registry's initialiser uses it.
class WebPrompt : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  PendingApprovalRegistry registry_{ApprovalSettings{}, clock_};
};

// Each round plays both sides: a worker thread blocks in the prompt while the test thread finds
// the pending approval and answers it by id. An unknown result such as "whatever" with index 0
// must come back as "deny" with the index dropped.
TEST_F(WebPrompt, CardWakesWithTheAnswerMappedToACardDecision) {
  struct Case {
    std::string result;
    std::optional<int> choice;
    std::string decision;
    std::optional<int> index;
  };
  const std::vector<Case> cases = {
      {"accept_all", 1, "accept_all", 1},
      {"accept", std::nullopt, "accept", std::nullopt},
      {"deny", std::nullopt, "deny", std::nullopt},
      // The index names an Always allow button; other answers drop it.
      {"accept", 3, "accept", std::nullopt},
      {"confirm", std::nullopt, "deny", std::nullopt},
      {"whatever", 0, "deny", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The async policy is required: a deferred task would not start before get(), so no card would
    // ever be registered for the wait below.
    auto answer = std::async(std::launch::async, [this] {
      // The scope is opened inside the worker, around the blocking call, and the approval
      // registered there is expected to carry "alice".
      principal_scope scope(Principal{"alice", "", "", false});
      return block_on_card(registry_, "<p>card</p>");
    });
    const auto pending = wait_for_documents(registry_, 1);
    ASSERT_EQ(pending.size(), 1u);
    const ApprovalPtr& approval = pending[0];
    EXPECT_EQ(approval->kind(), ApprovalKind::Card);
    EXPECT_EQ(approval->html(), "<p>card</p>");
    EXPECT_EQ(approval->principal_id, "alice");

    // The registry takes the raw result even when it is no known decision; turning it into a safe
    // one is left to the woken prompt. The assertion comes before get(), which would otherwise
    // wait for an answer that was never recorded.
    ASSERT_TRUE(registry_.answer(approval->id, c.result, c.choice));
    const CardAnswer got = answer.get();
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(got.chosen_index, c.index);
  }
}

// The approval is registered before the prompt starts and handed to it, as when a gate already
// holds a card for the same operation. Two outcomes then differ on purpose: what the blocked
// caller reads and what the approval records.
TEST_F(WebPrompt, CardSettledByARuleChangeReadsAsDenyWhileItsDecisionStands) {
  CardRequest request;
  request.dedupe_key = "gmail:gmail_create_draft:{}";
  request.connector = "gmail";
  request.tool = "gmail_create_draft";
  request.gate_kind = "popup";
  request.operation_key = "gmail.create_draft";
  const ApprovalPtr approval = registry_.register_or_coalesce(request).first;

  auto answer = std::async(std::launch::async, [&] { return block_on_card(registry_, "<p>card</p>", approval); });
  const auto pending = wait_for_documents(registry_, 1);
  ASSERT_EQ(pending.size(), 1u);
  // The prompt shows the gate's own card rather than registering another.
  EXPECT_EQ(pending[0], approval);
  // A second registration would raise this count to two and leave one card without a waiting
  // thread.
  EXPECT_EQ(registry_.counts().approvals, 1u);

  // The callback accepts whatever it is asked about and names "r-1", so the one pending card
  // settles with no person answering it.
  const auto settled = registry_.reevaluate_all(
      [](const std::string&, const policy::ReviewContext*) { return std::pair<bool, std::string>{true, "r-1"}; });
  ASSERT_EQ(settled.size(), 1u);
  const CardAnswer got = answer.get();
  // Here "deny" only means that nobody answered the card. Code that needs the real outcome has to
  // read final_decision() on the approval, which says "auto_accepted".
  EXPECT_EQ(got.decision, "deny");
  EXPECT_EQ(got.chosen_index, std::nullopt);
  EXPECT_EQ(approval->final_decision(), "auto_accepted");
}

TEST_F(WebPrompt, ExpiryWakesEveryKindOfPromptWithItsSafeAnswer) {
  auto card = std::async(std::launch::async, [this] { return block_on_card(registry_, "<p>card</p>"); });
  auto confirm = std::async(std::launch::async, [this] { return block_on_confirm(registry_, "<p>confirm</p>"); });
  auto choice = std::async(std::launch::async, [this] { return block_on_choice(registry_, "<p>choice</p>"); });
  // All three prompts must be pending before the clock moves, or the sweep could run without one
  // of them and its get() would never return.
  ASSERT_EQ(wait_for_documents(registry_, 3).size(), 3u);

  // Nothing here keeps time: the prompts wake only when the sweep runs.
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS + 1);
  // The clock now stands one second past the default lifetime. This call both returns the expired
  // events and wakes the waiting threads, so it has to come before the get() calls.
  EXPECT_EQ(registry_.pop_expired_events().size(), 3u);
  const CardAnswer card_answer = card.get();
  EXPECT_EQ(card_answer.decision, "deny");
  EXPECT_EQ(card_answer.chosen_index, std::nullopt);
  EXPECT_FALSE(confirm.get());
  EXPECT_EQ(choice.get(), std::nullopt);
}

// A dialog asked for a call whose request is cancelled is withdrawn: it
// leaves the list as answered "cancel" and the prompt reads it as declined,
// also when the request was cancelled before the dialog was shown.
TEST_F(WebPrompt, DialogOfACancelledRequestIsWithdrawn) {
  // Covers both orders, since a token cancelled beforehand gives the prompt no later signal to
  // wake on.
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before the dialog" : "cancelled while it is shown");
    // Each round needs a token of its own, because the previous one is already cancelled.
    auto cancel = std::make_shared<CancelToken>();
    if (before) cancel->cancel();
    // Stays null in the round cancelled beforehand, where the test cannot count on ever seeing the
    // dialog in the list.
    std::shared_ptr<PendingApproval> shown;
    auto confirm = std::async(std::launch::async, [&] {
      cancel_token_scope scope(cancel);
      return block_on_confirm(registry_, "<p>add a rule?</p>", true);
    });
    if (!before) {
      const auto pending = wait_for_documents(registry_, 1);
      ASSERT_EQ(pending.size(), 1u);
      shown = pending[0];
      cancel->cancel();
    }
    // Nobody answers the dialog and the clock stands still, so only the cancellation can end this
    // wait.
    ASSERT_EQ(confirm.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(confirm.get());
    EXPECT_TRUE(registry_.list_pending().empty());
    if (shown) {
      EXPECT_EQ(shown->final_decision(), "cancel");
      // Withdrawal is final: a "confirm" that arrives late is refused and cannot turn the declined
      // dialog into a yes.
      EXPECT_FALSE(registry_.answer(shown->id, "confirm"));
    }
  }

  // A choice follows the same path, but its declined value is an empty optional, which no caller
  // can mistake for index 0.
  auto cancel = std::make_shared<CancelToken>();
  auto choice = std::async(std::launch::async, [&] {
    cancel_token_scope scope(cancel);
    return block_on_choice(registry_, "<p>pick</p>");
  });
  ASSERT_EQ(wait_for_documents(registry_, 1).size(), 1u);
  cancel->cancel();
  EXPECT_EQ(choice.get(), std::nullopt);
  EXPECT_TRUE(registry_.list_pending().empty());
}

// The match is exact: "accept", a yes for a card, counts as no here. The sensitive flag travels to
// the approval but does not alter the result, as "confirm" gives true with and without it.
TEST_F(WebPrompt, ConfirmationIsTrueOnlyForConfirm) {
  struct Case {
    std::string result;
    bool sensitive;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"confirm", true, true},
      {"confirm", false, true},
      {"cancel", false, false},
      {"accept", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto confirmed =
        std::async(std::launch::async, [&] { return block_on_confirm(registry_, "<p>q</p>", c.sensitive); });
    const auto pending = wait_for_documents(registry_, 1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->kind(), ApprovalKind::Confirm);
    EXPECT_EQ(pending[0]->sensitive, c.sensitive);
    ASSERT_TRUE(registry_.answer(pending[0]->id, c.result));
    EXPECT_EQ(confirmed.get(), c.expected);
  }
}

// Only a whole string of digits that fits an int is an index. Leading zeros are allowed, so "007"
// gives 7, while signs, blanks and fractions are not. 2147483647 still fits; one more gives no
// choice instead of wrapping round to a wrong index.
TEST_F(WebPrompt, ChoiceIsAStrictDecimalIndex) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"2", 2},
      {"0", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"cancel", std::nullopt},
      {"two", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {" 2", std::nullopt},
      {"2.0", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [result, expected] : cases) {
    SCOPED_TRACE(result);
    auto chosen = std::async(std::launch::async, [this] { return block_on_choice(registry_, "<p>pick</p>"); });
    const auto pending = wait_for_documents(registry_, 1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->kind(), ApprovalKind::Choice);
    EXPECT_FALSE(pending[0]->sensitive);
    // Even an unreadable result settles the approval; the strict parsing happens afterwards in the
    // woken prompt.
    ASSERT_TRUE(registry_.answer(pending[0]->id, result));
    EXPECT_EQ(chosen.get(), expected);
  }
}

}  // namespace
}  // namespace corvane::web
