// Each principal's auto-accept state: the compiled rules the gate evaluates,
// the one writer of the rule section of the settings file, the rules-changed
// listeners, and the five-minute same-file grace windows that Allow once arms.
// Grace windows live only in memory; a restart clears them. Also the one-time
// fold of the old Telegram search operation key into the read key.
//
// The write lock serialises every read-modify-write of a principal's settings
// file (these writers and the settings controller alike). It is not
// re-entrant and never held while a listener runs: listeners run after it is
// released, on the writer's thread, so they may call back into this state.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/call/principal_registry.hpp"
#include "corvane/files/held_file_calls.hpp"
#include "corvane/policy/engine.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// The life of one grace window, in seconds.
inline constexpr double TEMP_ACCEPT_TTL_SECONDS = 300;
// Set true once the old Telegram search key was folded into the read key.
inline constexpr std::string_view TELEGRAM_SEARCH_OPERATION_KEY_MIGRATION_MARKER =
    "migrated_telegram_search_op_key_v1";
inline constexpr std::string_view CONFIG_PATH_NOT_INITIALIZED = "auto_accept config path not initialized";

// A listener is identified by its pointer, so adding the same one twice keeps
// one registration and removing it needs no comparison of callables.
using RulesChangedListener = std::shared_ptr<const std::function<void()>>;
RulesChangedListener make_rules_changed_listener(std::function<void()> callback);

using RuleList = std::vector<PolicyRule>;
// Replaced whole, never edited: an evaluation keeps the list it started with.
using RulesSnapshot = std::shared_ptr<const RuleList>;

// Puts the settings text in the file; atomic_write_text unless a test injects
// a failing one.
using SettingsWriter = std::function<void(const std::filesystem::path&, std::string_view)>;

class AutoAcceptState {
 public:
  explicit AutoAcceptState(std::shared_ptr<const Clock> clock = system_clock(), SettingsWriter writer = {});
  AutoAcceptState(const AutoAcceptState&) = delete;
  AutoAcceptState& operator=(const AutoAcceptState&) = delete;

  void init_config_path(std::filesystem::path path);
  std::optional<std::filesystem::path> config_path() const;
  // Held by the settings controller around its own read-modify-writes; it
  // must not call the rule writers below while holding it.
  std::mutex& write_lock() { return write_lock_; }

  // Arms (or restarts) the window of (operation key, file key).
  void register_temp_accept(const std::string& operation, const std::string& file_key,
                            double ttl_seconds = TEMP_ACCEPT_TTL_SECONDS);
  // Whether that window is open; a passed deadline removes the window.
  bool is_temp_accepted(const std::string& operation, const std::optional<std::string>& file_key);

  void set_policy_v2_store_rules(RuleList rules);
  RulesSnapshot get_policy_v2_store_rules() const;

  // The rules compiled fresh from the settings file. The writers return
  // whether the stored rule set changed; only then is the file written, the
  // compiled rules replaced and the listeners notified. A file that cannot be
  // read or written throws, and the compiled rules stay as they were. A rule
  // whose value no rule may hold (rules_value_refusal) throws
  // InvalidValueError with that sentence before anything is read.
  //
  // The settings file's calls are held to the local file stall limit: one
  // that gives nothing for it throws DataFileStalledError naming the file,
  // and until that call ends in the kernel every later read or write of the
  // file is refused at once the same way, so no two rewrites interleave and
  // the write lock is never held past the limit. A write given up on is not
  // in effect and does not replace the file once the disk answers, unless
  // the disk already held its rename when the limit passed; should that
  // land, the next start reads it.
  RuleList get_policy_v2_rules();
  bool add_policy_v2_rules(const RuleList& rules);
  bool remove_policy_v2_rule(const std::string& rule_id);
  // Removes the rule with that id and merges `rules` in, in one read-modify-
  // write: a failure leaves the old rule in place, never neither. Changed
  // when the removal or the addition changed something.
  bool replace_policy_v2_rule(const std::string& rule_id, const RuleList& rules);

  // The single slot: replaces the listener it installed last time (none
  // clears it); listeners added otherwise stay.
  void set_rules_changed_listener(RulesChangedListener listener);
  void add_rules_changed_listener(const RulesChangedListener& listener);
  void remove_rules_changed_listener(const RulesChangedListener& listener);
  // Calls every listener, in registration order; one that throws is logged
  // and the rest still run.
  void notify_rules_changed();

 private:
  struct Change {
    bool changed = false;
    RuleList rules;
    bool mark_migrated = false;
  };
  bool rewrite_rules(const std::function<Change(const RuleList& stored)>& change);
  std::filesystem::path require_config_path() const;
  // Runs `call` (system calls on the settings file at `path`; it owns what
  // it touches) under the stall limit; see get_policy_v2_rules.
  template <class Call>
  auto settings_file_call(const std::filesystem::path& path, Call call) -> decltype(call());

  std::shared_ptr<const Clock> clock_;
  SettingsWriter writer_;

  mutable std::mutex path_lock_;
  std::optional<std::filesystem::path> config_path_;

  std::mutex write_lock_;
  // The settings file calls given up on that the kernel still holds.
  HeldFileCalls held_calls_;

  std::mutex temp_accepts_lock_;
  std::map<std::pair<std::string, std::string>, double> temp_accepts_;

  std::mutex listeners_lock_;
  std::vector<RulesChangedListener> rules_changed_listeners_;
  RulesChangedListener rules_changed_listener_;

  mutable std::mutex rules_lock_;
  RulesSnapshot policy_v2_store_rules_;
};

// The standing notice (standing_notices.hpp) of a confirmed rule that could
// not be saved; the next save of the settings file takes it away.
inline constexpr std::string_view RULE_SAVE_NOTICE = "rule-save";

// "Could not save <the current principal's settings file>: <the system's
// reason>. Nothing was changed." for a rule write that failed with `error`.
std::string rule_save_failure(const std::exception& error);

// Every principal's state, built on first use with the real clock. Tests and
// the composition root may `set` a state built with other parts.
PrincipalRegistry<AutoAcceptState>& auto_accept_registry();
std::shared_ptr<AutoAcceptState> current_auto_accept_state();

// The operations of the current principal's state (see AutoAcceptState).
// Writers and fresh readers throw RuntimeError CONFIG_PATH_NOT_INITIALIZED
// before init_config_path.
void init_config_path(const std::filesystem::path& path);
void register_temp_accept(const std::string& operation, const std::string& file_key,
                          double ttl_seconds = TEMP_ACCEPT_TTL_SECONDS);
// Fits GraceWindowCheck: the engine's evaluation and preflight take it.
bool is_temp_accepted(const std::string& operation, const std::optional<std::string>& file_key);
void set_policy_v2_store_rules(RuleList rules);
RulesSnapshot get_policy_v2_store_rules();
RuleList get_policy_v2_rules();
bool add_policy_v2_rules(const RuleList& rules);
bool remove_policy_v2_rule(const std::string& rule_id);
bool replace_policy_v2_rule(const std::string& rule_id, const RuleList& rules);
void set_rules_changed_listener(RulesChangedListener listener);
void add_rules_changed_listener(const RulesChangedListener& listener);
void remove_rules_changed_listener(const RulesChangedListener& listener);
void notify_rules_changed();

// Moves the old rule entries of "telegram.search_messages" to
// "telegram.read_chat_messages" (identical entries once) on a copy and sets
// the marker. `moved` is true when an entry was appended. Settings that carry
// the marker come back unchanged; a malformed old section is left as it is.
std::pair<nlohmann::ordered_json, bool> migrate_telegram_search_operation_key(
    const nlohmann::ordered_json& settings);

}  // namespace corvane::policy
