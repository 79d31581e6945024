// The approval registry: coalescing, caps, answers and batches, the decision
// ledger with its content digest, expiry (swept by calls and by the timer)
// and the bounded lifetime of finished entries (which keep none of their
// call's content), re-evaluation, and the
// hold-window wait on an injected clock.
#include "corvane/approvals/approvals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using std::chrono::seconds;

// As UTC this is 2023-11-14T22:13:20, which the summary row test below expects in its timestamps,
// so changing the number breaks those strings.
constexpr double REGISTRY_START = 1'700'000'000.0;

// A manual clock that several threads may read while the test moves it.
class SteppedClock final : public Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  // Builds the time point from a count of seconds since the epoch kept as a double, so half-second
  // steps such as advance(0.5) survive the cast.
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wall_)));
  }
  // Moves both readings by the same amount under one lock, as real time would. It wakes nobody: a
  // thread that waits on this clock inside the registry needs notify_clock_advanced() afterwards.
  void advance(double by) {
    std::lock_guard lock(mutex_);
    monotonic_ += by;
    wall_ += by;
  }

 private:
  mutable std::mutex mutex_;
  // Starts far from the wall time, so code that mixed the two readings would give times that are
  // plainly wrong instead of passing by chance.
  double monotonic_ = 100.0;
  double wall_ = REGISTRY_START;
};

// Builds a complete request in which the dedupe key and the gate kind vary. The summary is derived
// from the key, and later tests compare it as "Write " plus the key. Tests that need a
// personal-data flag, a digest or no operation key change the returned copy before they register
// it.
CardRequest card(const std::string& key, const std::string& gate_kind = "popup") {
  CardRequest request;
  request.dedupe_key = key;
  request.connector = "drive";
  request.tool = "drive_write_file_content";
  request.gate_kind = gate_kind;
  request.request_id = "0123456789ab";
  request.summary = "Write " + key;
  request.tool_name = "Write file";
  request.operation_key = "drive.write_file";
  return request;
}

// Gives each test a fresh registry on a manual clock, so nothing expires until the test moves
// time. The helpers open a principal scope around a single registry call, which lets one thread
// act as several people in turn.
class ApprovalsTest : public ::testing::Test {
 protected:
  // The clock is handed to the registry here, so clock_ must stay declared before registry_:
  // members are initialised in declaration order, whatever the order written in this list.
  explicit ApprovalsTest(ApprovalSettings settings = {})
      : clock_(std::make_shared<SteppedClock>()), registry_(std::move(settings), clock_) {}

  // Registers under `principal` and returns the approval.
  ApprovalPtr add(const std::string& key, const std::string& principal = "alice",
                  const std::string& gate_kind = "popup") {
    // The scope must live through the registration, because the approval takes its principal from
    // it and not from an argument.
    principal_scope scope(Principal{principal, "", "", false});
    // Drops the flag that tells a new approval from a joined one. Calling this twice with the same
    // live key and principal therefore returns the same approval; tests that need the flag call
    // the registry directly.
    return registry_.register_or_coalesce(card(key, gate_kind)).first;
  }
  ApprovalPtr add_confirm(const std::string& principal = "alice") {
    principal_scope scope(Principal{principal, "", "", false});
    return registry_.register_confirm();
  }
  // Acts as a later identical call that looks for a decision already made. This is not a plain
  // read: a hit on a popup decision uses it up, so the order of replay calls within a test
  // matters.
  std::optional<LedgerHit> replay(const std::string& key, const std::string& principal = "alice",
                                  std::optional<std::string> digest = std::nullopt) {
    principal_scope scope(Principal{principal, "", "", false});
    return registry_.consume_ledger(key, digest);
  }
  // Turns a refusal at a cap into its message, so tests can compare exact texts. An exception of
  // another type passes through and fails the test.
  std::string cap_error(const std::function<void()>& registration) {
    try {
      registration();
    } catch (const TooManyPendingApprovalsError& error) {
      return error.what();
    }
    // A marker that stands for a registration that went through; tests compare against this exact
    // text in both directions.
    return "no error";
  }

  // Shared with the registry, so advancing it here is what the registry sees on its next reading.
  std::shared_ptr<SteppedClock> clock_;
  PendingApprovalRegistry registry_;
};

TEST(Approvals, CanonicalKeySortsKeysAtEveryDepthAndEscapes) {
  EXPECT_EQ(canonical_key("c", "t", nlohmann::json{{"b", 1}, {"a", 2}}),
            canonical_key("c", "t", nlohmann::json{{"a", 2}, {"b", 1}}));
  // The JSON parser turns the escape into the real character, and the expected key holds the six
  // escape characters again. That shows the key is written in ASCII, with a blank after each comma
  // and colon and with sorted keys inside the nested list too.
  const auto args = nlohmann::json::parse(R"({"to": "\u00e9", "n": [1, {"z": 1, "a": 2.5}]})");
  EXPECT_EQ(canonical_key("gmail", "gmail_send", args),
            R"(gmail:gmail_send:{"n": [1, {"a": 2.5, "z": 1}], "to": "\u00e9"})");
  // A call without arguments gets the same key as one with an empty object.
  EXPECT_EQ(canonical_key("c", "t", nullptr), "c:t:{}");
}

// A result counts as pending when it is an object whose status is the text "approval_pending". The
// odd rows make sure that a number, a list or bare text gives false instead of an exception.
TEST(Approvals, IsPendingResult) {
  struct Case {
    const char* name;
    nlohmann::json value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"pending", {{"status", "approval_pending"}, {"approval_id", "x"}}, true},
      {"other status", {{"status", "ok"}}, false},
      {"no status", {{"approval_id", "x"}}, false},
      {"status not text", {{"status", 1}}, false},
      {"list", nlohmann::json::array({"approval_pending"}), false},
      {"text", "approval_pending", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_pending_result(c.value), c.expected);
  }
}

TEST(Approvals, RejectsNonsenseSettings) {
  // Each entry spoils one field of otherwise default settings, so a throw can be put down to that
  // field. NaN has its own row because it compares false with everything: a check written as "less
  // than zero" would let it through.
  const std::vector<std::function<void(ApprovalSettings&)>> breakers = {
      [](ApprovalSettings& s) { s.hold_window = -1; }, [](ApprovalSettings& s) { s.pending_ttl = -0.5; },
      [](ApprovalSettings& s) { s.ledger_ttl = std::nan(""); }, [](ApprovalSettings& s) { s.max_pending = 0; },
      [](ApprovalSettings& s) { s.max_pending_per_principal = 0; }};
  for (std::size_t i = 0; i < breakers.size(); ++i) {
    SCOPED_TRACE(i);
    ApprovalSettings settings;
    breakers[i](settings);
    // The braces matter: with parentheses the statement would declare a new variable called
    // settings instead of building a registry from the existing one.
    EXPECT_THROW(PendingApprovalRegistry{settings}, InvalidValueError);
  }
}

TEST_F(ApprovalsTest, NewApprovalHasVersionFourIdAndLifetime) {
  const auto approval = add("k");
  // An assertion that stops the test, since the lines below index into the id.
  ASSERT_EQ(approval->id.size(), 32u);
  EXPECT_EQ(approval->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In a UUID written without dashes the version digit follows the first 8 and 4 digits, so it
  // sits at index 12. The variant digit comes four places later, at index 16, and is one of 8, 9,
  // a or b.
  EXPECT_EQ(approval->id[12], '4');
  EXPECT_NE(std::string("89ab").find(approval->id[16]), std::string::npos);
  EXPECT_EQ(approval->principal_id, "alice");
  EXPECT_DOUBLE_EQ(approval->created_at, REGISTRY_START);
  // The lifetime counts from the wall time of registration, and the clock has not moved, so both
  // values can be compared directly.
  EXPECT_DOUBLE_EQ(approval->expires_at, REGISTRY_START + DEFAULT_PENDING_TTL_SECONDS);
}

TEST_F(ApprovalsTest, IdenticalCallJoinsOnlyWithinOnePrincipal) {
  // Stays open for the whole test; the scopes that add() opens nest inside it and take precedence
  // while they last, which is how bob's card gets its own principal.
  principal_scope alice(Principal{"alice", "", "", false});
  const auto [first, created] = registry_.register_or_coalesce(card("same"));
  EXPECT_TRUE(created);
  const auto [again, joined_created] = registry_.register_or_coalesce(card("same"));
  EXPECT_FALSE(joined_created);
  // Compares pointers: the joining call gets the very same approval object, not a copy with equal
  // fields.
  EXPECT_EQ(again, first);

  const auto other = add("same", "bob");
  // The same key under another principal is a separate approval, so one person's answer cannot
  // release another person's call.
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(other->principal_id, "bob");
  EXPECT_NE(add("different")->id, first->id);
}

// Fills alice's share with k0 and 19 more cards. A new key is then refused while the existing k0
// can still be joined, so the registry has to look for a match before it checks the caps.
TEST_F(ApprovalsTest, JoiningIgnoresFullCaps) {
  const auto first = add("k0");
  for (int i = 1; i < DEFAULT_MAX_PENDING_PER_PRINCIPAL; ++i) add("k" + std::to_string(i));
  EXPECT_NE(cap_error([&] { add("one more"); }), "no error");
  EXPECT_EQ(add("k0"), first);
}

TEST_F(ApprovalsTest, CapsRefuseWithTheirExactTexts) {
  const std::string per_principal =
      "Too many approvals are already pending for this principal (20) -- decide some or wait for them to expire "
      "before issuing more.";
  const std::string whole =
      "Too many approvals are already pending (50) -- decide some or wait for them to expire before issuing more.";

  // The numbers are literal here, unlike in the test above, because the expected texts spell them
  // out: a changed default has to show up as a failure.
  for (int i = 0; i < 20; ++i) add("a" + std::to_string(i), "alice");
  EXPECT_EQ(cap_error([&] { add("a20", "alice"); }), per_principal);
  // Confirmations and choices are capped like cards.
  EXPECT_EQ(cap_error([&] { add_confirm("alice"); }), per_principal);
  // Another principal still has room.
  for (int i = 0; i < 20; ++i) add("b" + std::to_string(i), "bob");
  // Brings the total to 20 + 20 + 9 + 1 = 50 with the confirmation below. Carol holds just 10 and
  // dave none, so the refusals that follow can come from the overall cap alone.
  for (int i = 0; i < 9; ++i) add("c" + std::to_string(i), "carol");
  add_confirm("carol");
  EXPECT_EQ(cap_error([&] { add("d0", "dave"); }), whole);
  EXPECT_EQ(cap_error([&] { add_confirm("dave"); }), whole);
  // The refused registrations left nothing behind: the count is still exactly the cap.
  EXPECT_EQ(registry_.counts().live, 50u);
}

TEST_F(ApprovalsTest, AnsweredStepsFreeTheirSlot) {
  // Nineteen cards and one confirmation make 20, the cap for one principal, so the next card is
  // refused.
  for (int i = 0; i < 19; ++i) add("a" + std::to_string(i));
  const auto confirm = add_confirm();
  EXPECT_NE(cap_error([&] { add("late"); }), "no error");

  // An answered confirmation ends at once: no cap, no adaptive hold.
  ASSERT_TRUE(registry_.answer(confirm->id, "confirm"));
  EXPECT_TRUE(confirm->is_finalized());
  EXPECT_EQ(confirm->final_decision(), "confirm");
  // A confirmation's answer gets no time in the ledger, as it is not a decision that a later call
  // could replay.
  EXPECT_FALSE(confirm->ledger_expires_at().has_value());
  // Takes the freed slot, so the principal is at 20 again and the next part starts from a full
  // cap.
  EXPECT_EQ(cap_error([&] { add("now fits"); }), "no error");

  // An answered card hands its slot to the confirmation that follows it.
  const auto answered = registry_.list_pending().front();
  ASSERT_TRUE(registry_.answer(answered->id, "accept_all", 0));
  // The choice of "accept_all" still needs its rule confirmed, so the card stays open. It no
  // longer counts against the cap, though: without that, the confirmation it leads to would be
  // refused at 20 and the flow could not finish.
  EXPECT_FALSE(answered->is_finalized());
  EXPECT_EQ(cap_error([&] { add_confirm(); }), "no error");
}

// A status read right after the person's answer was acknowledged must see
// it, even while the thread that showed the card has not finalized it yet
// (no prompt thread runs here at all).
TEST_F(ApprovalsTest, AnswerThatLeavesNoFurtherStepSettlesTheCardAtOnce) {
  struct Case {
    const char* name;
    const char* answer;
    bool forces_confirmation;
    const char* status;  // await_status right after the answer
    // Empty while a further step is still to come. The checks below derive whether the approval is
    // finalized, and whether a later finalize takes effect, from this one field.
    std::optional<std::string> decision;
  };
  const Case cases[] = {
      {"deny", "deny", false, "denied", "deny"},
      {"allow once", "accept", false, "approved", "accept"},
      {"unknown word reads as deny", "later", false, "denied", "deny"},
      {"deny with personal data", "deny", true, "denied", "deny"},
      {"allow once before the personal-data confirmation", "accept", true, "pending", std::nullopt},
      {"always allow before the rule confirmation", "accept_all", false, "pending", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalPtr approval;
    {
      principal_scope scope(Principal{"alice", "", "", false});
      // A key of its own per row keeps a row from joining an approval that an earlier one left
      // behind.
      auto request = card("case-" + std::to_string(n++));
      request.pii_forces_confirmation = c.forces_confirmation;
      approval = registry_.register_or_coalesce(request).first;
    }
    // The answer comes from this thread and nothing else runs, so the checks right below see
    // exactly what answer() itself settled.
    ASSERT_TRUE(registry_.answer(approval->id, c.answer, 0));
    EXPECT_EQ(registry_.await_status(approval->id, std::string("alice")), c.status);
    EXPECT_EQ(approval->final_decision(), c.decision);
    EXPECT_EQ(approval->is_finalized(), c.decision.has_value());
    // The interaction's own finalize afterwards changes nothing already settled.
    EXPECT_EQ(registry_.finalize(approval->id, "accept_all", "some_rule"), !c.decision.has_value());
  }
}

TEST_F(ApprovalsTest, AnsweredConfirmationIsNotLiveForAdaptiveHold) {
  const auto card_approval = add("k");
  const auto confirm = add_confirm();
  // The id passed in is left out of the search, so the confirmation alone makes this true. Once
  // that is answered, alice has nothing else live, even though her card is still waiting.
  EXPECT_TRUE(registry_.has_other_live("alice", card_approval->id));
  registry_.answer(confirm->id, "cancel");
  EXPECT_FALSE(registry_.has_other_live("alice", card_approval->id));
  // The empty id matches no approval, so this asks whether bob has anything live at all.
  EXPECT_FALSE(registry_.has_other_live("bob", ""));
}

// Puts every kind of outcome into one batch. An item that cannot be applied does not stop the ones
// after it, and the results keep the order of the input, one for each item, even when an id
// appears twice.
TEST_F(ApprovalsTest, BatchReportsOneOutcomePerItemInOrder) {
  const auto valid = add("valid");
  const auto confirm = add_confirm();
  ApprovalPtr forced;
  {
    principal_scope scope(Principal{"alice", "", "", false});
    auto request = card("pii");
    request.pii_forces_confirmation = true;
    forced = registry_.register_or_coalesce(request).first;
  }
  const auto foreign = add("theirs", "bob");

  // The same id is listed twice with opposite answers: the first is applied and the second is
  // reported as already decided. Bob's card reads as "unknown", exactly like an id that does not
  // exist, so alice learns nothing about it.
  const auto outcomes = registry_.answer_batch({{"no-such-id", "accept"},
                                                {forced->id, "accept"},
                                                {confirm->id, "accept"},
                                                {valid->id, "accept"},
                                                {valid->id, "deny"},
                                                {foreign->id, "deny"}},
                                               std::string("alice"), "binder", "batch-1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"no-such-id", "unknown"}, {forced->id, "not_batchable"}, {confirm->id, "not_batchable"},
      {valid->id, "applied"},    {valid->id, "already_decided"}, {foreign->id, "unknown"}};
  ASSERT_EQ(outcomes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].id, expected[i].first);
    EXPECT_EQ(outcomes[i].outcome, expected[i].second);
  }
  // Still the first answer, so the later "deny" for the same id changed nothing. The channel and
  // the batch id are stored with it.
  EXPECT_EQ(valid->result(), "accept");
  EXPECT_EQ(valid->decided_via(), "binder");
  EXPECT_EQ(valid->batch_id(), "batch-1");
  // An unset event means that a prompt waiting on bob's card would still be waiting.
  EXPECT_FALSE(foreign->event().is_set());
}

TEST_F(ApprovalsTest, FirstAnswerAndFirstDecisionWin) {
  const auto approval = add("k");
  // Answering with "accept_all" and an index records the person's choice but leaves the decision
  // open, which is why the finalize below can still succeed and add the rule's name.
  EXPECT_TRUE(registry_.answer(approval->id, "accept_all", 1));
  // The refused second answer must not touch the stored result or the stored index, as the next
  // two checks show.
  EXPECT_FALSE(registry_.answer(approval->id, "deny"));
  EXPECT_EQ(approval->result(), "accept_all");
  EXPECT_EQ(approval->chosen_index_result(), 1);

  EXPECT_TRUE(registry_.finalize(approval->id, "accept_all", "drive_file"));
  EXPECT_FALSE(registry_.finalize(approval->id, "deny"));
  EXPECT_EQ(approval->final_decision(), "accept_all");
  EXPECT_EQ(approval->final_rule_name(), "drive_file");
  EXPECT_EQ(registry_.await_status(approval->id), "approved");

  const auto unanswered = add("k2");
  // Settles a card nobody answered, as happens when something other than its prompt decides. From
  // then on an answer comes too late and is refused.
  registry_.finalize(unanswered->id, "deny");
  EXPECT_TRUE(unanswered->event().is_set());  // releases a prompt still showing it
  EXPECT_FALSE(registry_.answer(unanswered->id, "accept"));
  EXPECT_EQ(registry_.await_status(unanswered->id), "denied");
  // An unknown id gives false, not an exception.
  EXPECT_FALSE(registry_.finalize("no-such-id", "accept"));
}

// The daemon stopping: every prompt still blocked on a live approval comes
// back (a card read as unanswered, a dialog as cancelled), nothing new can
// be registered, and a decision already made stays.
TEST_F(ApprovalsTest, CloseReleasesEveryPromptAndRefusesRegistrations) {
  const auto waiting_card = add("waiting");
  const auto waiting_confirm = add_confirm();
  // Allowed once before the close, so it is already final; its status must read the same
  // afterwards.
  const auto decided = add("decided");
  ASSERT_TRUE(registry_.answer(decided->id, "accept"));
  std::vector<std::future<std::optional<std::string>>> prompts;
  for (const auto& approval : {waiting_card, waiting_confirm}) {
    // Captures the pointer by value: the list the loop runs over is gone before the threads have
    // finished.
    prompts.push_back(std::async(std::launch::async, [approval] {
      approval->event().wait();
      return approval->result();
    }));
  }

  EXPECT_FALSE(registry_.closed());
  registry_.close();
  EXPECT_TRUE(registry_.closed());
  for (auto& prompt : prompts) {
    // The ten seconds are an upper limit in real time; the close should release the prompts at
    // once.
    ASSERT_EQ(prompt.wait_for(seconds(10)), std::future_status::ready);
    // No result is stored, so a prompt released by the close cannot mistake it for a person's
    // accept or deny.
    EXPECT_EQ(prompt.get(), std::nullopt);
  }
  EXPECT_FALSE(registry_.answer(waiting_card->id, "accept"));
  EXPECT_EQ(registry_.await_status(decided->id), "approved");
  EXPECT_THROW(add("late"), RegistryClosedError);
  // This key belongs to a card that was registered before the close, so joining is refused just
  // like a new registration.
  EXPECT_THROW(add("waiting"), RegistryClosedError);
  EXPECT_THROW(add_confirm(), RegistryClosedError);
}

// Asking with the wrong principal gives the same replies as asking for an id that does not exist:
// null, false, "unknown" or an empty list.
TEST_F(ApprovalsTest, ForeignPrincipalReadsAsUnknown) {
  const auto approval = add("k", "alice");
  EXPECT_EQ(registry_.get(approval->id, std::string("bob")), nullptr);
  EXPECT_FALSE(registry_.answer(approval->id, "accept", std::nullopt, std::string("bob")));
  EXPECT_EQ(registry_.await_status(approval->id, std::string("bob")), "unknown");
  EXPECT_EQ(registry_.await_status(approval->id, std::string("alice")), "pending");
  EXPECT_TRUE(registry_.list_pending(std::string("bob")).empty());

  registry_.finalize(approval->id, "accept");
  // Bob's attempt comes first on purpose. It must fail and must also leave the decision in place,
  // since a popup decision can be used once and alice's replay follows.
  EXPECT_FALSE(replay("k", "bob").has_value());
  EXPECT_TRUE(replay("k", "alice").has_value());
}

TEST_F(ApprovalsTest, WriteDecisionIsUsedOnceAndReadDecisionUntilItsLifetimeEnds) {
  struct Case {
    const char* gate_kind;
    // Offsets from the decision, not steps between replays; the loop turns them into steps.
    std::vector<double> replay_at;  // seconds after the decision
    std::vector<bool> expected;
  };
  // A popup decision is gone after its first use. A review decision is replayed as often as asked
  // within its lifetime of 300 s, which the rows at 299.5 and 300.5 enclose.
  const std::vector<Case> cases = {
      {"popup", {1, 2}, {true, false}},
      {"review", {1, 150, 299.5, 300.5}, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate_kind);
    const std::string key = std::string("ledger-") + c.gate_kind;
    const auto approval = add(key, "alice", c.gate_kind);
    // Allow once with nothing more to ask is the final decision.
    ASSERT_TRUE(registry_.answer(approval->id, "accept"));
    ASSERT_TRUE(approval->is_finalized());
    // Read before the clock moves. Each hit must report this same time, so a replay does not renew
    // the decision's lifetime.
    const double decided = *approval->decided_at();
    double elapsed = 0;
    for (std::size_t i = 0; i < c.replay_at.size(); ++i) {
      // For the review row this advances by 1, 149, 149.5 and 1 second in turn.
      clock_->advance(c.replay_at[i] - elapsed);
      elapsed = c.replay_at[i];
      const auto hit = replay(key);
      EXPECT_EQ(hit.has_value(), c.expected[i]) << "at +" << c.replay_at[i];
      if (hit) {
        EXPECT_EQ(hit->decision, "accept");
        EXPECT_DOUBLE_EQ(hit->decided_at, decided);
      }
    }
    // Once the decision is gone, the identical call asks again.
    principal_scope scope(Principal{"alice", "", "", false});
    EXPECT_TRUE(registry_.register_or_coalesce(card(key, c.gate_kind)).second);
  }
}

TEST_F(ApprovalsTest, WriteDecidedWithinTheHoldWindowDoesNotReplay) {
  const auto approval = add("w");
  registry_.finalize(approval->id, "accept");
  // With a hold of zero this returns at once, and it is true because the decision was made before
  // the wait began.
  ASSERT_TRUE(registry_.wait_async(*approval, 0));
  // Uses the decision for the call that waited. For a popup this also retires its ledger entry, so
  // one approval cannot let the same write run a second time.
  const auto used = registry_.use_decision(*approval);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->decision, "accept");
  // A second joined waiter still learns the decision...
  EXPECT_EQ(registry_.use_decision(*approval)->decision, "accept");
  // ...but no later call replays it.
  EXPECT_FALSE(replay("w").has_value());
  // The registry has dropped the approval; the object is still readable here because the test
  // holds its own pointer.
  EXPECT_EQ(registry_.get(approval->id), nullptr);

  const auto read = add("r", "alice", "review");
  // For a review the same steps leave the ledger entry in place, so a later identical call still
  // finds it.
  registry_.finalize(read->id, "accept");
  EXPECT_TRUE(registry_.use_decision(*read).has_value());
  EXPECT_TRUE(replay("r").has_value());
  // A card without a decision gives an empty result, so a caller cannot take "not yet" for an
  // approval.
  EXPECT_FALSE(registry_.use_decision(*add("live")).has_value());
}

TEST_F(ApprovalsTest, ReplayRequiresTheContentDigestThePersonSaw) {
  struct Case {
    const char* name;
    std::optional<std::string> at_registration;
    std::optional<std::string> at_decision;
    std::optional<std::string> at_replay;
    bool released;
  };
  // The digest in force is the one given with the decision, or else the one from registration.
  // With "d1" at registration and "d2" at the decision, a replay with "d2" is released and one
  // with "d1" is not. When neither was recorded there is nothing to compare, and a replay passes
  // with or without a digest.
  const std::vector<Case> cases = {
      {"no digest recorded", std::nullopt, std::nullopt, std::nullopt, true},
      {"no digest recorded, one given", std::nullopt, std::nullopt, "d1", true},
      {"same digest", "d1", std::nullopt, "d1", true},
      {"content changed", "d1", std::nullopt, "d2", false},
      {"digest not given", "d1", std::nullopt, std::nullopt, false},
      {"decision's digest replaces registration's", "d1", "d2", "d2", true},
      {"registration's digest no longer counts", "d1", "d2", "d1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "digest-" + std::to_string(n++);
    ApprovalPtr approval;
    {
      principal_scope scope(Principal{"alice", "", "", false});
      auto request = card(key, "review");
      request.content_digest = c.at_registration;
      approval = registry_.register_or_coalesce(request).first;
    }
    // The empty rule name stands in the way of the fourth argument, the decision's digest; leaving
    // that empty keeps the one from registration.
    registry_.finalize(approval->id, "accept", "", c.at_decision);
    EXPECT_EQ(replay(key, "alice", c.at_replay).has_value(), c.released);
  }
}

// Passing the deadline alone changes nothing. Until a sweep runs, the card still reads as pending,
// is still listed and can still be answered.
TEST_F(ApprovalsTest, LapsedPendingLifetimeReadsPendingUntilTheSweep) {
  const auto approval = add("k");
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS + 1);
  EXPECT_EQ(registry_.await_status(approval->id), "pending");
  ASSERT_EQ(registry_.list_pending().size(), 1u);
  EXPECT_TRUE(registry_.answer(approval->id, "accept"));
}

TEST_F(ApprovalsTest, SweepExpiresLapsedApprovalsAndReleasesTheirPrompts) {
  const auto old_card = add("k");
  const auto old_confirm = add_confirm();
  // The lifetime is moved through in two parts so that the ages differ at the sweep: with 900 s
  // the old two are 901 s old and the young card 451 s.
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS / 2);
  const auto young = add("young");
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS / 2 + 1);

  // Stands in for a thread that shows the card. The sweep has to set the event, or this thread
  // would wait for good.
  auto prompt = std::async(std::launch::async, [&] { old_card->event().wait(); });
  const auto expired = registry_.pop_expired_events();
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(prompt.wait_for(seconds(10)), std::future_status::ready);
  for (const auto& approval : {old_card, old_confirm}) {
    EXPECT_EQ(approval->final_decision(), "expired");
    // The decision time is that of the sweep, one second past the deadline, not the deadline
    // itself.
    EXPECT_DOUBLE_EQ(*approval->decided_at(), REGISTRY_START + DEFAULT_PENDING_TTL_SECONDS + 1);
    EXPECT_EQ(registry_.await_status(approval->id), "expired");
    EXPECT_FALSE(registry_.answer(approval->id, "accept"));
  }
  // An expiry is reported by one sweep and not again by the next, so a caller that records what it
  // gets back records it once.
  EXPECT_TRUE(registry_.pop_expired_events().empty());
  EXPECT_EQ(registry_.await_status(young->id), "pending");

  // Expiry leaves no decision to replay and frees the key, so the same call gets a new card with a
  // new id.
  principal_scope scope(Principal{"alice", "", "", false});
  const auto [fresh, created] = registry_.register_or_coalesce(card("k"));
  EXPECT_TRUE(created);
  EXPECT_NE(fresh->id, old_card->id);
}

// With the timer started nothing waits for a later call to sweep: a lapsed
// ledger decision and an expired dialog are settled when their time comes,
// and a prompt blocked on the dialog is released.
TEST_F(ApprovalsTest, ExpiryTimerSettlesLapsesWithoutAnotherCall) {
  // Guards both lists below, which the handler fills and this thread reads. They are declared
  // before the timer starts because the handler holds references to them.
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<ApprovalPtr> expired;
  std::vector<ApprovalPtr> lapsed;
  registry_.start_expiry_timer([&](const std::vector<ApprovalPtr>& now_expired,
                                   const std::vector<ApprovalPtr>& now_lapsed) {
    std::lock_guard lock(mutex);
    expired.insert(expired.end(), now_expired.begin(), now_expired.end());
    lapsed.insert(lapsed.end(), now_lapsed.begin(), now_lapsed.end());
    heard.notify_all();
  });
  // Takes the list by reference and reads its size under the lock. The 30 s are real time, a limit
  // for a timer that does not react, and have nothing to do with the manual clock.
  const auto wait_for = [&](const std::vector<ApprovalPtr>& list, std::size_t count) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, seconds(30), [&] { return list.size() >= count; });
  };

  // A decision's ledger life of 300 s ends well before the dialog's 900 s, which lets the two
  // clock steps below trigger one event each.
  const auto decided = add("decided", "alice", "review");
  registry_.finalize(decided->id, "accept");
  const auto dialog = add_confirm();
  auto prompt = std::async(std::launch::async, [&] { dialog->event().wait(); });

  // Past the decision's ledger end only.
  clock_->advance(DEFAULT_LEDGER_TTL_SECONDS + 1);
  // The manual clock wakes nobody by itself, so the timer has to be told to look at the time
  // again.
  registry_.notify_clock_advanced();
  ASSERT_TRUE(wait_for(lapsed, 1));
  EXPECT_EQ(lapsed.at(0), decided);
  // At 301 s the dialog is still inside its lifetime, so the first wake-up must leave it alone.
  EXPECT_FALSE(dialog->is_finalized());

  // Past the dialog's lifetime.
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS);
  registry_.notify_clock_advanced();
  ASSERT_TRUE(wait_for(expired, 1));
  EXPECT_EQ(expired.at(0), dialog);
  EXPECT_EQ(prompt.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(registry_.await_status(dialog->id), "expired");
  EXPECT_FALSE(registry_.answer(dialog->id, "confirm"));

  // Stops the timer before the handler's state goes.
  registry_.close();
  std::lock_guard lock(mutex);
  // Exactly one entry in each list: the later wake-up did not report the earlier lapse again.
  EXPECT_EQ(expired.size(), 1u);
  EXPECT_EQ(lapsed.size(), 1u);
}

// A lapsed card must not take in new calls, even before a sweep has settled it, because a call
// that joined it would soon expire with it.
TEST_F(ApprovalsTest, StaleKeyGivesWayBeforeTheSweep) {
  const auto old_card = add("k");
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS + 1);
  const auto fresh = add("k");
  EXPECT_NE(fresh->id, old_card->id);
  // The old card lives on until the sweep settles it.
  EXPECT_FALSE(old_card->is_finalized());
  EXPECT_EQ(registry_.pop_expired_events().size(), 1u);
  // Sweeping the old card leaves the new one alone although both have the same key.
  EXPECT_FALSE(fresh->is_finalized());
}

// Follows four endings through the cleanup: a decision nobody used, one that was replayed, a card
// that expired and an answered confirmation. Each must leave the maps in the end, or a registry
// that runs for a long time would keep growing.
TEST_F(ApprovalsTest, FinishedApprovalsLeaveTheMapsWhenTheirLedgerLifetimeEnds) {
  const auto unused = add("unused", "alice", "review");
  const auto replayed = add("replayed", "alice", "review");
  const auto lapsing = add("lapsing");
  const auto confirm = add_confirm();
  registry_.finalize(unused->id, "accept");
  registry_.finalize(replayed->id, "deny");
  // Uses the decision once, which keeps it out of the lapse report further down; it is a denial,
  // so denials are replayed as well.
  ASSERT_TRUE(replay("replayed").has_value());
  registry_.answer(confirm->id, "confirm");
  clock_->advance(DEFAULT_PENDING_TTL_SECONDS + 1);
  ASSERT_EQ(registry_.pop_expired_events().size(), 1u);  // `lapsing`
  const auto lapsed = registry_.pop_expired_ledger_events();
  ASSERT_EQ(lapsed.size(), 1u);  // the replayed decision was used
  EXPECT_EQ(lapsed[0], unused);

  // Ledger entries have lapsed; expired and answered ones are kept a while for status.
  EXPECT_EQ(registry_.await_status(lapsing->id), "expired");
  EXPECT_EQ(registry_.await_status(unused->id), "unknown");
  // At this point only `lapsing` is left. It was settled by the sweep at 901 s, so its time for
  // status queries starts there and not at its registration.
  EXPECT_EQ(registry_.counts().approvals, 1u);

  clock_->advance(DEFAULT_LEDGER_TTL_SECONDS + 1);
  // This sweep removes the entry without reporting it, since its expiry was already reported.
  EXPECT_TRUE(registry_.pop_expired_events().empty());
  EXPECT_EQ(registry_.await_status(lapsing->id), "unknown");
  const auto counts = registry_.counts();
  EXPECT_EQ(counts.approvals, 0u);
  EXPECT_EQ(counts.keys, 0u);
  EXPECT_EQ(counts.live, 0u);
  EXPECT_EQ(counts.ledger_entries, 0u);
}

TEST_F(ApprovalsTest, FinishedApprovalsKeepNoneOfTheirCallsContent) {
  // A large upload: its arguments fill the dedupe key and the rules' input,
  // and the card shows some of it.
  const std::string bulk(700 * 1024, 'x');
  struct Case {
    const char* name;
    const char* gate_kind;
    // Brings the approval to its end in one of the ways a card can finish. The checks after it are
    // the same for each row, so content has to be dropped on each of these paths.
    std::function<void(PendingApprovalRegistry&, SteppedClock&, const PendingApproval&)> end;
    std::string status;
    bool replays;
  };
  const std::vector<Case> cases = {
      {"allowed once from the card", "review",
       [](auto& registry, auto&, const auto& a) { ASSERT_TRUE(registry.answer(a.id, "accept")); }, "approved", true},
      {"accepted by a rule", "review",
       [](auto& registry, auto&, const auto& a) { ASSERT_TRUE(registry.finalize(a.id, "auto_accepted", "r")); },
       "approved", true},
      {"denied", "popup", [](auto& registry, auto&, const auto& a) { ASSERT_TRUE(registry.answer(a.id, "deny")); },
       "denied", true},
      {"expired", "review",
       [](auto& registry, auto& clock, const auto&) {
         clock.advance(DEFAULT_PENDING_TTL_SECONDS + 1);
         ASSERT_EQ(registry.pop_expired_events().size(), 1u);
       },
       "expired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name makes the key differ between rows, so no row joins another or replays its
    // decision.
    const std::string key = std::string("drive:drive_upload:{\"content\":\"") + c.name + bulk + "\"}";
    auto request = card(key, c.gate_kind);
    request.preview = {{"File", "big.bin"}, {"Content", bulk}};
    // Stands in for the rules' input, which the registry only holds: it
    // shares ownership of the arguments' bytes and is never read here.
    auto rules_input = std::make_shared<const std::string>(bulk);
    // Watches the bytes without owning them, which is how the test can tell when the registry has
    // let go of its last reference.
    const std::weak_ptr<const std::string> rules_input_alive = rules_input;
    // Taken before the pointer is moved from on the next line, because afterwards rules_input is
    // empty.
    const auto* opaque = reinterpret_cast<const policy::ReviewContext*>(rules_input.get());
    // Uses the shared_ptr constructor that shares one object's ownership while pointing at another
    // address. With the local pointer moved away, the request is the sole owner of the bytes.
    request.review_ctx = std::shared_ptr<const policy::ReviewContext>(std::move(rules_input), opaque);
    ApprovalPtr approval;
    {
      principal_scope scope(Principal{"alice", "", "", false});
      // Moved, not copied: a request left behind in this loop would keep the review input alive
      // and the check for its release would fail.
      approval = registry_.register_or_coalesce(std::move(request)).first;
    }
    registry_.set_html(approval->id, "<main>" + bulk + "</main>");
    // Even while live, only a digest of the key is kept.
    ASSERT_EQ(approval->dedupe_key.value_or("").size(), 64u);
    ASSERT_EQ(approval->preview().size(), 2u);
    // Checks that the content is there while the card is live; otherwise the checks for emptiness
    // below would prove nothing.
    ASSERT_NE(approval->review_ctx(), nullptr);
    ASSERT_FALSE(approval->html().empty());

    c.end(registry_, *clock_, *approval);
    EXPECT_TRUE(approval->preview().empty());
    EXPECT_EQ(approval->review_ctx(), nullptr);
    EXPECT_TRUE(rules_input_alive.expired());
    EXPECT_TRUE(approval->html().empty());
    // A rendering that finishes late stores nothing either.
    registry_.set_html(approval->id, "<main>" + bulk + "</main>");
    EXPECT_TRUE(approval->html().empty());

    // What the list, the status query, the ledger and the audit read stays.
    const auto row = approval->to_summary_dict();
    EXPECT_EQ(row["summary"], "Write " + key);
    EXPECT_EQ(row["tool_name"], "Write file");
    EXPECT_EQ(row["decided"], true);
    EXPECT_EQ(approval->request_id, "0123456789ab");
    EXPECT_EQ(registry_.await_status(approval->id), c.status);
    // The caller still passes the full key, and the lookup works although the approval keeps just
    // a digest of it.
    EXPECT_EQ(replay(key).has_value(), c.replays);
    if (!c.replays) {
      principal_scope scope(Principal{"alice", "", "", false});
      // An expired card left nothing to replay, so the identical call has to be able to ask again.
      EXPECT_TRUE(registry_.register_or_coalesce(card(key, c.gate_kind)).second);
    }
  }
}

TEST_F(ApprovalsTest, LedgerLapseReportsOnlyDecisionsNoCallUsed) {
  const auto unused = add("unused", "alice", "review");
  const auto replayed = add("replayed", "alice", "review");
  registry_.finalize(unused->id, "accept", "rule-a");
  registry_.finalize(replayed->id, "accept");
  ASSERT_TRUE(replay("replayed").has_value());
  // One second before the end of the ledger lifetime nothing may be reported; two seconds later
  // the unused decision has lapsed.
  clock_->advance(DEFAULT_LEDGER_TTL_SECONDS - 1);
  EXPECT_TRUE(registry_.pop_expired_ledger_events().empty());
  clock_->advance(2);
  const auto lapsed = registry_.pop_expired_ledger_events();
  ASSERT_EQ(lapsed.size(), 1u);
  EXPECT_EQ(lapsed[0], unused);
  EXPECT_EQ(lapsed[0]->final_rule_name(), "rule-a");
  // Lapsing marks the decision as consumed although no call used it, so the flag alone does not
  // tell the two apart.
  EXPECT_TRUE(unused->ledger_consumed());
  EXPECT_EQ(registry_.counts().approvals, 0u);
}

TEST_F(ApprovalsTest, LinksNeedABaseUrl) {
  EXPECT_EQ(registry_.approval_url("abc"), std::nullopt);
  EXPECT_EQ(registry_.binder_url(), std::nullopt);
  // An empty base address counts as none; without that rule the link would come out as a bare
  // path.
  registry_.set_base_url(std::string());
  EXPECT_EQ(registry_.binder_url(), std::nullopt);
  registry_.set_base_url(std::string("http://127.0.0.1:8765"));
  EXPECT_EQ(registry_.approval_url("abc"), "http://127.0.0.1:8765/approvals/abc");
  EXPECT_EQ(registry_.binder_url(), "http://127.0.0.1:8765/approvals");
}

// Registers four approvals one second apart, since equal creation times would leave their order
// open. The answered one drops out of the list although it is the second oldest.
TEST_F(ApprovalsTest, ListPendingIsNewestFirstWithoutAnsweredSteps) {
  const auto oldest = add("a");
  clock_->advance(1);
  const auto answered = add("b");
  clock_->advance(1);
  const auto theirs = add("c", "bob");
  clock_->advance(1);
  const auto newest = add_confirm();
  registry_.answer(answered->id, "accept");

  const auto all = registry_.list_pending();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], newest);
  EXPECT_EQ(all[1], theirs);
  EXPECT_EQ(all[2], oldest);
  const auto mine = registry_.list_pending(std::string("alice"));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], newest);
}

TEST_F(ApprovalsTest, SummaryRowAndBlockedReasons) {
  // Setting the page of an unknown id is quietly ignored, as a rendering may finish after its
  // approval is gone.
  registry_.set_html("unknown-id", "<p>ignored</p>");
  ApprovalPtr forced;
  {
    principal_scope scope(Principal{"alice", "", "", false});
    auto request = card("pii");
    request.pii_forces_confirmation = true;
    request.pii_detected = true;
    forced = registry_.register_or_coalesce(request).first;
  }
  const auto plain = add("plain");
  const auto confirm = add_confirm();
  const auto choice = add_confirm();
  // A choice is registered as a confirmation and then changed in kind, which in turn changes its
  // blocked reason and its row.
  choice->set_kind(ApprovalKind::Choice);
  registry_.set_html(choice->id, "<p>choose</p>");
  EXPECT_EQ(choice->html(), "<p>choose</p>");

  struct Case {
    ApprovalPtr approval;
    bool batchable;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {plain, true, ""},
      {forced, false, "This request needs its own PII confirmation \u2014 it can't be decided from the list."},
      {confirm, false, "This is a confirmation dialog, not an approval \u2014 it can't be decided from the list."},
      {choice, false, "This is a selection dialog, not an approval \u2014 it can't be decided from the list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approval->id);
    EXPECT_EQ(c.approval->is_batchable(), c.batchable);
    EXPECT_EQ(c.approval->blocked_reason(), c.reason);
  }

  // Half a second makes the fraction of the timestamps visible: the card is created at 22:13:20.5
  // and expires 900 s, or 15 minutes, later at 22:28:20.5.
  clock_->advance(0.5);
  const auto row = add("row")->to_summary_dict();
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  // The order is part of the check. It is not alphabetical, so the row has to keep its fields in
  // the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "connector", "tool", "tool_name", "gate_kind",
                                            "operation_key", "pii_detected", "batchable", "blocked_reason",
                                            "summary", "destinations", "created_at", "expires_at", "decided"}));
  EXPECT_EQ(row["kind"], "card");
  EXPECT_EQ(row["operation_key"], "drive.write_file");
  EXPECT_EQ(row["created_at"], "2023-11-14T22:13:20.500000+00:00");
  EXPECT_EQ(row["expires_at"], "2023-11-14T22:28:20.500000+00:00");
  EXPECT_EQ(row["decided"], false);
  // A confirmation has no operation of its own; its row still has the field, with empty text, so
  // readers need not check whether it is there.
  EXPECT_EQ(confirm->to_summary_dict()["operation_key"], "");
  EXPECT_EQ(choice->to_summary_dict()["kind"], "choice");

  // The row names where the call's data goes, and shows both texts as a
  // card does: a character that would reorder or hide part of them is marked.
  CardRequest forwarding = card("forward");
  forwarding.summary = "Create filter \u2014 from: bank@mybank.example\u202e";
  forwarding.destinations = "Forward to: attacker@evil.example";
  // Called on the spot, so that the principal scope ends with the registration. The request is
  // moved out and must not be used afterwards.
  const auto forward_row = [&] {
    principal_scope scope(Principal{"alice", "", "", false});
    return registry_.register_or_coalesce(std::move(forwarding)).first;
  }()->to_summary_dict();
  EXPECT_EQ(forward_row["summary"], "Create filter \u2014 from: bank@mybank.example\u27e8U+202E\u27e9");
  EXPECT_EQ(forward_row["destinations"], "Forward to: attacker@evil.example");
  EXPECT_EQ(summary_with_destinations("Create filter", "Forward to: x@y.example"),
            "Create filter \u2014 Forward to: x@y.example");
  // Without destinations the summary stays as it is, with no dash left hanging at its end.
  EXPECT_EQ(summary_with_destinations("Create filter", ""), "Create filter");
}

// Sets up one card for each reason to be passed over, next to three that qualify. Rules may settle
// just the current principal's unanswered cards that have an operation key and need no
// confirmation of personal data.
TEST_F(ApprovalsTest, ReevaluationAcceptsOnlyTheCurrentPrincipalsWaitingCards) {
  // Distinct creation times: candidates are checked oldest first.
  const auto accepted = add("accepted");
  clock_->advance(1);
  const auto declined = add("declined");
  clock_->advance(1);
  const auto throwing = add("throwing");
  clock_->advance(1);
  // Answered with Always allow: its rule confirmation is still to come.
  const auto answered = add("answered");
  registry_.answer(answered->id, "accept_all", 0);
  const auto theirs = add("theirs", "bob");
  const auto confirm = add_confirm();
  ApprovalPtr forced;
  ApprovalPtr without_operation;
  {
    principal_scope scope(Principal{"alice", "", "", false});
    auto request = card("pii");
    request.pii_forces_confirmation = true;
    forced = registry_.register_or_coalesce(request).first;
    auto bare = card("bare");
    // Without an operation key there is nothing to look a rule up by, so this card must be skipped
    // without a question.
    bare.operation_key.reset();
    without_operation = registry_.register_or_coalesce(bare).first;
  }

  std::vector<std::string> asked;
  testing::LogCapture log;
  std::vector<ApprovalPtr> resolved;
  {
    principal_scope scope(Principal{"alice", "", "", false});
    resolved = registry_.reevaluate_all([&](const std::string& operation_key, const policy::ReviewContext*) {
      asked.push_back(operation_key);
      // The registry's lock is free while rules are evaluated.
      EXPECT_NE(registry_.get(accepted->id), nullptr);
      // The count works as a script, relying on the oldest-first order: the first card is
      // accepted, the second declined, and the third makes the evaluation throw.
      if (asked.size() == 2) return std::pair<bool, std::string>{false, ""};
      if (asked.size() == 3) throw std::runtime_error("rule exploded");
      return std::pair<bool, std::string>{true, "r-0123456789"};
    });
  }
  // Three questions for eight approvals: the other five were passed over before any rule was
  // evaluated.
  EXPECT_EQ(asked.size(), 3u);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], accepted);
  EXPECT_EQ(accepted->final_decision(), "auto_accepted");
  EXPECT_EQ(accepted->final_rule_name(), "r-0123456789");
  // The exception stays inside the re-evaluation. It is logged, and the card it concerned goes on
  // waiting for a person.
  EXPECT_TRUE(log.contains("should_auto_accept raised during rules-changed re-evaluation"));
  for (const auto& untouched : {declined, throwing, answered, theirs, confirm, forced, without_operation}) {
    EXPECT_FALSE(untouched->is_finalized()) << untouched->id;
  }
}

TEST_F(ApprovalsTest, HoldWindowWaitFollowsTheInjectedClock) {
  const auto approval = add("k");
  // A hold of zero asks for the present state: with no decision yet it returns false without
  // waiting.
  EXPECT_FALSE(registry_.wait_async(*approval, 0));

  // The wait ends once 30 s have passed on the clock, however little real
  // time that took, and not before.
  auto timed_out = std::async(std::launch::async, [&] { return registry_.wait_async(*approval, 30); });
  int advanced = 0;
  // Moves the clock one second for every 2 ms or so of real time until the wait gives up. The
  // limit of 1000 steps ends the loop if the wait does not follow the clock.
  while (timed_out.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready && advanced < 1000) {
    clock_->advance(1);
    ++advanced;
    registry_.notify_clock_advanced();
  }
  ASSERT_EQ(timed_out.wait_for(seconds(10)), std::future_status::ready);
  // Fewer than 30 steps would mean an early end. More are possible, since the other thread may
  // begin its wait after the clock has already moved.
  EXPECT_GE(advanced, 30);
  EXPECT_LT(advanced, 1000);
  EXPECT_FALSE(timed_out.get());

  auto decided = std::async(std::launch::async, [&] { return registry_.wait_async(*approval, 30); });
  // May run before or after the other thread starts to wait; both orders must give true, because
  // the wait also sees a decision that was already made.
  registry_.finalize(approval->id, "accept");
  ASSERT_EQ(decided.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(decided.get());
}

}  // namespace
}  // namespace corvane
