/*
 * Exercises the shared auto-accept state: short grace windows opened by one approval, rule writers
 * that rewrite a YAML settings file, listeners told of a change, and the migration of an old
 * Telegram key. The fixture builds the state on a clock that the tests advance by hand and a write
 * hook that counts writes and can refuse them. After a write, tests compare two views that have to
 * agree, the rules compiled afresh from the file and the cached snapshot. Tests of unset paths,
 * listener registration and migration work without the fixture.
 */
#include "corvane/policy/auto_accept.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The id is computed while the rule's own id is still empty, so two rules built here from the same
// arguments compare equal, id included. Many expectations below rely on that.
PolicyRule make_rule(std::string predicate, json value, std::set<std::string> operations) {
  PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), {}};
  rule.id = rule_id_for_rule(rule);
  return rule;
}

// Gives the keys in the order the mapping holds them, so a test can check the order in the file
// and not just which keys exist.
std::vector<std::string> keys_of(const ordered_json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  return keys;
}

// Gives each test its own temporary directory, clock, write counter and state. Members are
// initialised in the order they are declared, so path_ has to stay below dir_, which it is built
// from.
class AutoAcceptStateTest : public ::testing::Test {
 protected:
  // The state is created in the body, once the other members are initialised, because its write
  // hook captures this and uses writes_ and fail_from_.
  AutoAcceptStateTest() {
    state_ = std::make_shared<AutoAcceptState>(
        clock_, [this](const std::filesystem::path& path, std::string_view text) {
          // Fails the fail_from_-th write of the test and every later one.
          if (++writes_ >= fail_from_ && fail_from_ > 0) {
            // Thrown before the real write, so a refused write leaves the file as it was, though
            // it has already been counted. While fail_from_ is 0 nothing is refused.
            throw std::filesystem::filesystem_error("write refused", path, {});
          }
          atomic_write_text(path, text);
        });
    state_->init_config_path(path_);
  }

  // Reads the disk on each call and does not ask state_, so a cache that differs from the file
  // shows up as a mismatch.
  ordered_json stored() const { return load_yaml_file(path_); }
  RuleList stored_rules() const { return compile_rules_from_config(stored()); }

  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config" / "settings.yaml";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Atomic because the write hook runs on whichever thread is writing, and one test writes from
  // several at once.
  std::atomic<int> writes_{0};
  int fail_from_ = 0;
  std::shared_ptr<AutoAcceptState> state_;
};

// --- Grace windows -----------------------------------------------------------

TEST_F(AutoAcceptStateTest, GraceWindowCoversOnlyTheSameOperationAndFile) {
  state_->register_temp_accept("sheets.write_range", "S1");
  struct Case {
    std::string name;
    std::string operation;
    std::optional<std::string> file_key;
    bool expected;
  };
  // The first case matches the window registered above; each of the others changes one thing, the
  // file key or the operation. A call without a file key must not match a window that has one.
  const std::vector<Case> cases = {
      {"same operation and file", "sheets.write_range", "S1", true},
      {"other file", "sheets.write_range", "S2", false},
      {"other operation on the same file", "sheets.format_range", "S1", false},
      {"no file key", "sheets.write_range", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_->is_temp_accepted(c.operation, c.file_key), c.expected);
  }
}

TEST_F(AutoAcceptStateTest, GraceWindowLastsFiveMinutesOnTheMonotonicClock) {
  state_->register_temp_accept("docs.edit_content", "D1");
  // At 299.5 seconds the window is open, and at exactly 300 it is closed. The step back then puts
  // the clock at 290, inside the old window, so a refusal there shows that the check at 300
  // removed the entry and did not merely compare times.
  clock_->advance(299.5);
  EXPECT_TRUE(state_->is_temp_accepted("docs.edit_content", "D1"));
  clock_->advance(0.5);  // the deadline itself is past the window
  EXPECT_FALSE(state_->is_temp_accepted("docs.edit_content", "D1"));
  // The expired window was pruned, so stepping back cannot revive it.
  clock_->advance(-10);
  EXPECT_FALSE(state_->is_temp_accepted("docs.edit_content", "D1"));

  // A second Allow once restarts the window.
  state_->register_temp_accept("drive.comment_file", "F1");
  // The first approval is at 0 and the second at 200. At 400 the first would have run out, but the
  // second is only 200 seconds old, so the call passes. Another 100 seconds brings the second to
  // its own limit of 300.
  clock_->advance(200);
  state_->register_temp_accept("drive.comment_file", "F1");
  clock_->advance(200);
  EXPECT_TRUE(state_->is_temp_accepted("drive.comment_file", "F1"));
  clock_->advance(100);
  EXPECT_FALSE(state_->is_temp_accepted("drive.comment_file", "F1"));
}

class AutoAcceptRegistryTest : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so it is emptied after each test to keep one
  // test's windows from letting a call through in another.
  void TearDown() override { auto_accept_registry().reset(); }
};

TEST_F(AutoAcceptRegistryTest, GraceWindowsArePerPrincipalAndFeedTheEvaluator) {
  const ReviewContext call("drive", "drive_sheets_write_range", json{{"spreadsheet_id", "S1"}});
  // The file key is taken from the call's own arguments, here the spreadsheet_id. Registering and
  // checking must both use this key, or the window would not match.
  const auto key = temp_accept_key("sheets.write_range", call);
  ASSERT_EQ(key, std::optional<std::string>("S1"));
  {
    // The free functions work for whichever principal is in scope. Alice's scope ends with this
    // block, so the checks after it run as Bob, who has no window.
    principal_scope alice(Principal{"alice", "", "", false});
    register_temp_accept("sheets.write_range", *key);
    // The rule list is empty, so the grace window is the only thing that can allow the call. The
    // matched id then names the temporary acceptance instead of a stored rule.
    const Evaluation verdict = evaluate({}, "sheets.write_range", call, is_temp_accepted);
    EXPECT_TRUE(verdict.allowed);
    EXPECT_EQ(verdict.matched_id, SESSION_TEMP_ACCEPT);
  }
  principal_scope bob(Principal{"bob", "", "", false});
  EXPECT_FALSE(is_temp_accepted("sheets.write_range", key));
  EXPECT_FALSE(evaluate({}, "sheets.write_range", call, is_temp_accepted).allowed);
}

// --- Rule writers --------------------------------------------------------------

TEST_F(AutoAcceptStateTest, AddWritesTheSectionAndKeepsThePersonsFile) {
  // The keys start out of alphabetical order and the name holds a two-byte UTF-8 letter, so the
  // checks below can tell sorting, escaping and lost keys apart.
  write_file(path_, "zeta: 1\nname: \"Zo\xc3\xab\"\nauto_accept:\n  version: 2\n  rules: []\nweb:\n  port: 8765\n");
  const PolicyRule rule = make_rule("approved_folder", {"F\xc3\xa9"}, {"drive.write_file"});

  EXPECT_TRUE(state_->add_policy_v2_rules({rule}));

  const std::string text = read_file(path_);
  // Non-ASCII text stays as written, not escaped.
  EXPECT_NE(text.find("Zo\xc3\xab"), std::string::npos);
  EXPECT_NE(text.find("F\xc3\xa9"), std::string::npos);
  EXPECT_EQ(text.find("\\x"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  const ordered_json settings = stored();
  // The rewrite sorts the top-level keys, and adding a rule also sets the migration marker, which
  // the starting file did not have.
  EXPECT_EQ(keys_of(settings),
            (std::vector<std::string>{"auto_accept", "migrated_to_policy_v2", "name", "web", "zeta"}));
  EXPECT_EQ(settings["zeta"], 1);
  EXPECT_EQ(settings["web"]["port"], 8765);
  EXPECT_EQ(settings["migrated_to_policy_v2"], true);
  EXPECT_EQ(stored_rules(), RuleList{rule});
  EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{rule});
  // The rewritten file may be read and written by its owner only.
  EXPECT_EQ(testing::mode_of(path_), 0600u);
}

TEST_F(AutoAcceptStateTest, AddMergesIntoAnEqualRuleAndKeepsItsId) {
  // These two share predicate and operations but differ in value, so they stay separate rules. The
  // later add matches the first in predicate and value, so only its operation is merged in.
  const PolicyRule first = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  const PolicyRule other = make_rule("approved_folder", {"F2"}, {"drive.write_file"});
  ASSERT_TRUE(state_->add_policy_v2_rules({first, other}));

  EXPECT_TRUE(state_->add_policy_v2_rules({make_rule("approved_folder", {"F1"}, {"sheets.write_range"})}));

  const RuleList rules = stored_rules();
  ASSERT_EQ(rules.size(), 2u);
  // The merged rule keeps the id it was first stored under, although its operations have grown. A
  // caller that already holds that id can still remove or replace the rule.
  EXPECT_EQ(rules[0].id, first.id);
  EXPECT_EQ(rules[0].operations, (std::set<std::string>{"drive.write_file", "sheets.write_range"}));
  EXPECT_EQ(rules[1], other);
}

TEST_F(AutoAcceptStateTest, IdenticalRulesAreNotWrittenTwice) {
  int notified = 0;
  state_->add_rules_changed_listener(make_rules_changed_listener([&notified] { ++notified; }));
  const PolicyRule rule = make_rule("approved_folder", {"F1", "F2"}, {"drive.write_file"});
  ASSERT_TRUE(state_->add_policy_v2_rules({rule}));
  const std::string before = read_file(path_);
  // The modification time is kept as well as the text, because a rewrite with identical content
  // would leave the text equal.
  const auto mtime = std::filesystem::last_write_time(path_);

  // Also an equal rule whose value lists the same items in another order.
  EXPECT_FALSE(state_->add_policy_v2_rules({rule}));
  EXPECT_FALSE(state_->add_policy_v2_rules({make_rule("approved_folder", {"F2", "F1"}, {"drive.write_file"}), rule}));

  // Both counts come from the first add alone. An add that changes nothing returns false, does not
  // reach the write hook and tells no listener.
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(std::filesystem::last_write_time(path_), mtime);
}

// A confirmed rule is written beside the hand-written entries that give no
// rule, never over them.
TEST_F(AutoAcceptStateTest, AddKeepsEntriesTheReaderCannotUse) {
  // This entry has a predicate and an operation but no id, and the reader gives no rule for it.
  // Rebuilding the section from compiled rules alone would lose it.
  const ordered_json no_id = {{"predicate", "i_am_owner"}, {"operations", {"drive.write_file"}}};
  write_file(path_, dump_yaml(ordered_json{{AUTO_ACCEPT_CONFIG_KEY, {{"rules", ordered_json::array({no_id})}}}}));
  const PolicyRule rule = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  EXPECT_TRUE(state_->add_policy_v2_rules({rule}));
  // Compared without key order: the file holds its keys sorted.
  EXPECT_EQ(json(stored()[AUTO_ACCEPT_CONFIG_KEY]["rules"]), json(ordered_json::array({rule_to_dict(rule), no_id})));
  // The cache holds only the usable rule, while the file holds both entries.
  EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{rule});
}

TEST_F(AutoAcceptStateTest, RemoveDropsOnlyAKnownIdAndLeavesTheMarker) {
  const PolicyRule keep = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  const PolicyRule drop = make_rule("approved_chats", {"C1"}, {"telegram.send_message"});
  // The file is written directly, not through the state, so the removal has to find the id in the
  // file and then bring the cache up to date.
  write_file(path_, dump_yaml(ordered_json{{AUTO_ACCEPT_CONFIG_KEY, rules_to_config({keep, drop})}}));
  int notified = 0;
  state_->add_rules_changed_listener(make_rules_changed_listener([&notified] { ++notified; }));

  EXPECT_FALSE(state_->remove_policy_v2_rule("r-0000000000"));
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(notified, 0);

  EXPECT_TRUE(state_->remove_policy_v2_rule(drop.id));
  EXPECT_EQ(stored_rules(), RuleList{keep});
  EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{keep});
  // Removing a rule does not set the migration marker, unlike adding one.
  EXPECT_FALSE(stored().contains(MIGRATED_TO_POLICY_V2_MARKER));
  EXPECT_EQ(notified, 1);
}

TEST_F(AutoAcceptStateTest, ReplaceIsOneWriteThatSwapsTheRule) {
  const PolicyRule old_rule = make_rule("approved_folder", {"F1"}, {"drive.write_file", "sheets.write_range"});
  const PolicyRule new_rule = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  ASSERT_TRUE(state_->add_policy_v2_rules({old_rule}));
  int notified = 0;
  state_->add_rules_changed_listener(make_rules_changed_listener([&notified] { ++notified; }));
  // Cleared after the setup add, so the count of one below belongs to the replacement alone. A
  // removal followed by a separate add would count two writes and two notifications.
  writes_ = 0;

  EXPECT_TRUE(state_->replace_policy_v2_rule(old_rule.id, {new_rule}));

  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(stored_rules(), RuleList{new_rule});
  EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{new_rule});
  // Putting back exactly what was removed still counts, as a removal did happen.
  EXPECT_TRUE(state_->replace_policy_v2_rule(new_rule.id, {new_rule}));
  // Neither half changes anything here: no rule has this id, and the rule to add is already
  // stored. An id that matches nothing does not by itself give false: the next test passes an
  // empty id to add its first rule and expects true.
  EXPECT_FALSE(state_->replace_policy_v2_rule("r-0000000000", {new_rule}));
}

TEST_F(AutoAcceptStateTest, FailedReplaceLeavesTheOldRuleInPlace) {
  const PolicyRule old_rule = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  const PolicyRule new_rule = make_rule("approved_folder", {"F2"}, {"drive.write_file"});
  // Whichever write of the update fails, the file holds the old rule or the
  // new one; a failure keeps the old rule, its cache, and tells nobody.
  for (int failing_write : {1, 2}) {
    // With a limit of 1 the replacement's write is refused and the old rule must remain. With a
    // limit of 2 a replacement that needs one write succeeds and the new rule must be there. The
    // test accepts either outcome but no mixture of the two.
    SCOPED_TRACE("failing write " + std::to_string(failing_write));
    std::filesystem::remove(path_);
    // Refusals are switched off before the old rule is put back, since the previous round may have
    // left them on. The counter is cleared again after that, so the limit counts only writes made
    // by the replacement.
    fail_from_ = 0;
    ASSERT_TRUE(state_->replace_policy_v2_rule("", {old_rule}));
    int notified = 0;
    auto listener = make_rules_changed_listener([&notified] { ++notified; });
    state_->add_rules_changed_listener(listener);
    writes_ = 0;
    fail_from_ = failing_write;

    bool failed = false;
    try {
      state_->replace_policy_v2_rule(old_rule.id, {new_rule});
    } catch (const std::filesystem::filesystem_error&) {
      failed = true;
    }

    // The file, the cache and the listener count are all judged by the same outcome, so a failure
    // that had updated the cache or told a listener would show here.
    const RuleList expected{failed ? old_rule : new_rule};
    EXPECT_EQ(stored_rules(), expected);
    EXPECT_EQ(*state_->get_policy_v2_store_rules(), expected);
    EXPECT_EQ(notified, failed ? 0 : 1);
    // The listener refers to this round's counter, which ends with the loop body. Left registered,
    // it would write to a dead variable in the next round.
    state_->remove_rules_changed_listener(listener);
  }
}

TEST_F(AutoAcceptStateTest, UnreadableSettingsFailAndKeepTheCompiledRules) {
  const PolicyRule cached = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  // Puts a rule in the cache without touching the file, so the test can see that a failed read
  // does not clear it.
  state_->set_policy_v2_store_rules({cached});
  struct Case {
    std::string name;
    std::string text;
  };
  // The inputs fail in different ways: one does not parse, one parses to the wrong shape, and two
  // hold bytes that are not usable text. The NUL case gives its length because a plain literal
  // would end at the first NUL.
  const std::vector<Case> cases = {
      {"not YAML", "web: [unclosed\n"},
      {"a list instead of a mapping", "- one\n- two\n"},
      {"NUL bytes", std::string(3, '\0')},
      {"a UTF-16 byte-order mark alone", "\xFE\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.text);
    EXPECT_THROW(state_->add_policy_v2_rules({make_rule("approved_folder", {"F2"}, {"drive.write_file"})}),
                 InvalidValueError);
    // The person's broken file must stay byte for byte as it was, so that it can still be mended
    // by hand.
    EXPECT_EQ(read_file(path_), c.text);
    EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{cached});
  }
  EXPECT_EQ(writes_, 0);
}

TEST(AutoAcceptState, WritersAndFreshReadsNeedTheSettingsPath) {
  // No settings path is given to this state, so whatever needs the file has to fail with the same
  // message and not treat the file as empty.
  AutoAcceptState state(std::make_shared<ManualClock>());
  const PolicyRule rule = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"get", [&] { state.get_policy_v2_rules(); }},
      {"add", [&] { state.add_policy_v2_rules({rule}); }},
      {"remove", [&] { state.remove_policy_v2_rule(rule.id); }},
      {"replace", [&] { state.replace_policy_v2_rule(rule.id, {rule}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returns normally, which makes a missing exception a failure.
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "auto_accept config path not initialized");
    }
  }
  // The cached list needs no path and starts empty, even after the failed calls.
  EXPECT_TRUE(state.get_policy_v2_store_rules()->empty());
}

TEST_F(AutoAcceptStateTest, FreshReadsSeeTheFileAndCachedListsStayAsTheyWere) {
  // A missing file counts as having no rules and is not an error.
  EXPECT_TRUE(state_->get_policy_v2_rules().empty());  // no file yet
  const PolicyRule rule = make_rule("approved_folder", {"F1"}, {"drive.write_file"});
  write_file(path_, dump_yaml(ordered_json{{AUTO_ACCEPT_CONFIG_KEY, rules_to_config({rule})}}));
  EXPECT_EQ(state_->get_policy_v2_rules(), RuleList{rule});

  // The fresh read above did not fill the cache, so this snapshot is empty. Setting new rules puts
  // another list in place and leaves this one alone, so a reader can go on using the snapshot it
  // holds.
  const RulesSnapshot held = state_->get_policy_v2_store_rules();
  state_->set_policy_v2_store_rules({rule});
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(*state_->get_policy_v2_store_rules(), RuleList{rule});
}

TEST_F(AutoAcceptStateTest, ConcurrentWritersLoseNoRule) {
  constexpr int THREADS = 6;
  constexpr int RULES_EACH = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < RULES_EACH; ++i) {
        // Each thread and step gives its own value, from F0-0 to F5-3, so no two rules merge. If
        // two writers read the same old file, one rule would be overwritten and fewer than 24
        // would remain.
        state_->add_policy_v2_rules(
            {make_rule("approved_folder", {"F" + std::to_string(t) + "-" + std::to_string(i)}, {"drive.write_file"})});
      }
    });
  }
  // The threads must finish before the counts are read, or a write still under way would look like
  // a lost rule.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored_rules().size(), static_cast<std::size_t>(THREADS * RULES_EACH));
  EXPECT_EQ(state_->get_policy_v2_store_rules()->size(), static_cast<std::size_t>(THREADS * RULES_EACH));
}

// --- Listeners -----------------------------------------------------------------

TEST_F(AutoAcceptStateTest, ListenersRunAfterTheLockIsReleasedOnTheWritersThread) {
  bool lock_was_free = false;
  std::thread::id ran_on;
  std::size_t fresh_rules = 0;
  std::size_t cached_rules = 0;
  auto listener = make_rules_changed_listener([&] {
    ran_on = std::this_thread::get_id();
    // Tries the lock instead of waiting for it, so a writer that still held it would give a failed
    // check. It is released at once because the calls below may need it.
    lock_was_free = state_->write_lock().try_lock();
    if (!lock_was_free) return;  // calling back in would deadlock; fail instead of hanging
    state_->write_lock().unlock();
    fresh_rules = state_->get_policy_v2_rules().size();
    cached_rules = state_->get_policy_v2_store_rules()->size();
  });
  state_->add_rules_changed_listener(listener);

  ASSERT_TRUE(state_->add_policy_v2_rules({make_rule("approved_folder", {"F1"}, {"drive.write_file"})}));

  EXPECT_TRUE(lock_was_free);
  // The listener ran on the calling thread, before the add returned, which is why its results can
  // be read here without waiting.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(fresh_rules, 1u);
  EXPECT_EQ(cached_rules, 1u);
}

TEST_F(AutoAcceptStateTest, ListenerMayWriteRulesItself) {
  const PolicyRule follow_up = make_rule("approved_folder", {"F2"}, {"drive.write_file"});
  int calls = 0;
  state_->add_rules_changed_listener(make_rules_changed_listener([&] {
    // The count goes up before the lock is tried, which stops the recursion. The outer add makes
    // call 1, which adds F2; that add makes call 2, which does nothing more. Hence the two calls
    // expected below.
    if (++calls == 1 && state_->write_lock().try_lock()) {
      state_->write_lock().unlock();
      state_->add_policy_v2_rules({follow_up});
    }
  }));
  ASSERT_TRUE(state_->add_policy_v2_rules({make_rule("approved_folder", {"F1"}, {"drive.write_file"})}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stored_rules().size(), 2u);
}

TEST(AutoAcceptState, ListenerSlotAndListKeepOneRegistrationEach) {
  AutoAcceptState state(std::make_shared<ManualClock>());
  std::vector<std::string> calls;
  auto a = make_rules_changed_listener([&] { calls.push_back("A"); });
  auto b = make_rules_changed_listener([&] { calls.push_back("B"); });
  auto c = make_rules_changed_listener([&] { calls.push_back("C"); });
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> expected;
  };
  // The steps build on each other, so their order matters. The slot holds one listener, and
  // setting it replaces the last one: after B takes A's place, removing A finds nothing. Listeners
  // in the list are added and removed without touching the slot.
  const std::vector<Case> cases = {
      {"added twice counts once", [&] { state.add_rules_changed_listener(c); state.add_rules_changed_listener(c); },
       {"C"}},
      {"slot set to A", [&] { state.set_rules_changed_listener(a); }, {"C", "A"}},
      {"slot set to A again", [&] { state.set_rules_changed_listener(a); }, {"C", "A"}},
      {"slot set to B replaces A", [&] { state.set_rules_changed_listener(b); }, {"C", "B"}},
      {"removing C keeps the slot", [&] { state.remove_rules_changed_listener(c); }, {"B"}},
      {"removing an absent one does nothing", [&] { state.remove_rules_changed_listener(a); }, {"B"}},
      {"slot cleared", [&] { state.set_rules_changed_listener(nullptr); }, {}},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.name);
    step.change();
    // Cleared after the change and before notifying, so the comparison sees one round of calls
    // only.
    calls.clear();
    state.notify_rules_changed();
    EXPECT_EQ(calls, step.expected);
  }
}

TEST(AutoAcceptState, FailingListenerIsLoggedAndTheRestRun) {
  AutoAcceptState state(std::make_shared<ManualClock>());
  LogCapture log;
  bool later_ran = false;
  // The failing listener is added before the other, so the second one runs only if the exception
  // is caught for each listener separately.
  state.add_rules_changed_listener(make_rules_changed_listener([] { throw std::runtime_error("boom"); }));
  state.add_rules_changed_listener(make_rules_changed_listener([&] { later_ran = true; }));

  EXPECT_NO_THROW(state.notify_rules_changed());

  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(log.contains("Rules-changed listener raised"));
  EXPECT_TRUE(log.contains("boom"));
}

// --- Telegram search key migration ---------------------------------------------

TEST(AutoAcceptMigration, FoldsTheTelegramSearchKeyIntoTheReadKey) {
  // The two chat entries share a rule name and differ in value, so they count as different
  // entries. In the first case the read key already has A, and moving A and B gives A, B with A
  // held once.
  const ordered_json chat_a = {{"rule", "approved_chats"}, {"value", {"A"}}};
  const ordered_json chat_b = {{"rule", "approved_chats"}, {"value", {"B"}}};
  const ordered_json drive = {{"rule", "approved_folder"}, {"value", {"F"}}};
  const std::string marker(TELEGRAM_SEARCH_OPERATION_KEY_MIGRATION_MARKER);
  struct Case {
    std::string name;
    ordered_json input;
    ordered_json expected;
    // True only when an entry was really added to the read key. With duplicates alone the old key
    // still goes and the marker is still set, but this stays false.
    bool moved;
  };
  // The marker is set in every case, even where there is nothing to move or the section is
  // malformed. Once present it stops the migration: the already migrated case keeps its old search
  // key as it is.
  const std::vector<Case> cases = {
      {"entries move without duplicates",
       {{"auto_accept_rules",
         {{"drive.write_file", {drive}},
          {"telegram.search_messages", {chat_a, chat_b}},
          {"telegram.read_chat_messages", {chat_a}}}},
        {"web", {{"port", 8765}}}},
       {{"auto_accept_rules", {{"drive.write_file", {drive}}, {"telegram.read_chat_messages", {chat_a, chat_b}}}},
        {"web", {{"port", 8765}}},
        {marker, true}},
       true},
      {"the read key is created when missing",
       {{"auto_accept_rules", {{"telegram.search_messages", {chat_a}}}}},
       {{"auto_accept_rules", {{"telegram.read_chat_messages", {chat_a}}}}, {marker, true}},
       true},
      {"only duplicates: nothing moved",
       {{"auto_accept_rules", {{"telegram.search_messages", {chat_a}}, {"telegram.read_chat_messages", {chat_a}}}}},
       {{"auto_accept_rules", {{"telegram.read_chat_messages", {chat_a}}}}, {marker, true}},
       false},
      {"an emptied section is dropped",
       {{"auto_accept_rules", ordered_json::object()}, {"web", {{"port", 1}}}},
       {{"web", {{"port", 1}}}, {marker, true}},
       false},
      {"a null section is dropped", {{"auto_accept_rules", nullptr}}, {{marker, true}}, false},
      {"no old section", {{"web", {{"port", 1}}}}, {{"web", {{"port", 1}}}, {marker, true}}, false},
      {"already migrated",
       {{"auto_accept_rules", {{"telegram.search_messages", {chat_a}}}}, {marker, true}},
       {{"auto_accept_rules", {{"telegram.search_messages", {chat_a}}}}, {marker, true}},
       false},
      {"a malformed section is left alone",
       {{"auto_accept_rules", "see notes"}},
       {{"auto_accept_rules", "see notes"}, {marker, true}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json original = c.input;
    auto [migrated, moved] = migrate_telegram_search_operation_key(c.input);
    // Comparing ordered_json also compares the order of keys, so this checks that a newly added
    // marker comes last.
    EXPECT_EQ(migrated, c.expected) << migrated.dump();
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(c.input, original);  // worked on a copy
    // A second run on the result must change nothing, so the migration can be repeated without
    // harm.
    auto [again, moved_again] = migrate_telegram_search_operation_key(migrated);
    EXPECT_EQ(again, migrated);
    EXPECT_FALSE(moved_again);
  }
}

}  // namespace
}  // namespace corvane::policy
