// The settings controller: the domain logic behind the local settings page.
// It keeps a little live state (the built connectors, sign-ins in flight, the
// last update check, an error line), re-reads config/settings.yaml on every
// action and snapshot, and answers every action with a fresh snapshot, the
// one mapping the page renders. Open pages get the same snapshot whenever
// something changes in the background.
//
// State is touched only on one thread, the settings thread the web server
// runs for it (never the event loop, since a large settings file takes a
// while to read and save): the routes run actions there, and background
// completions come back through call_on_main. Jobs
// run on short-lived threads of their own and only see values. A settings
// file that exists but cannot be parsed is never overwritten.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "corvane/web/settings/update_checker.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"
#include "corvane/web/settings/settings_file_calls.hpp"

namespace corvane::policy {
class ResourceNameResolver;
}

namespace corvane::web {

class LiveStepUpConfig;

// The connectors the page lists, in this order.
inline constexpr std::array<std::string_view, 10> ALL_CONNECTORS = {
    "gmail", "drive", "contacts", "calendar", "tasks", "slack", "jira", "confluence", "salesforce", "telegram"};
inline constexpr std::string_view LICENSE_NAME = "Proprietary";
inline constexpr std::string_view REPO_URL = "https://github.com/corvane/corvane";

// Registers (or, with an empty function, clears) the process-wide hand-off
// to the controller's thread; it must accept calls from any thread.
using MainDispatcher = std::function<void(std::function<void()>)>;
void set_main_dispatcher(MainDispatcher dispatcher);
// Hands `fn` to the dispatcher, or runs it at once when none is registered.
void call_on_main(std::function<void()> fn);

// "just now", "<n>m ago", "<n>h ago" or "<n>d ago" since an ISO 8601 time (no
// zone: UTC); empty for a text that is not one.
std::string relative_time(std::string_view timestamp, std::chrono::system_clock::time_point now);
// An identifier of at most 15 characters as it is, a longer one as its first
// 8 characters, "…" and its last 6.
std::string shorten_identifier(std::string_view id);

// The Atlassian sign-in's choice among several sites: asked on the approvals
// page (blocking the calling job thread) when the approval surface has a
// registry; the first site without one, and on a cancelled or stray answer.
nlohmann::json pick_atlassian_site(const nlohmann::json& sites);

// Listeners are identified by pointer, so one can be removed again.
using ChangeListener = std::shared_ptr<const std::function<void(const nlohmann::ordered_json&)>>;
ChangeListener make_change_listener(std::function<void(const nlohmann::ordered_json&)> callback);

struct SettingsControllerOptions {
  std::filesystem::path config_path;
  std::vector<std::string> connectors;      // names of the built connectors
  ConnectorHost* connector_host = nullptr;  // outlives the controller; may be absent
  ConnectorList connector_objs;
  std::map<std::string, std::string> connector_failures;
  SettingsControllerHooks hooks;
  std::shared_ptr<const Clock> clock;  // times, weeks, update cache; system clock when null
};

class SettingsController : public std::enable_shared_from_this<SettingsController> {
 public:
  // Built for the current principal; takes the auto-accept state's single
  // rules-changed slot. Completions that arrive after the controller is gone
  // are dropped.
  static std::shared_ptr<SettingsController> create(SettingsControllerOptions options);
  ~SettingsController();

  void wire_unattended_listener(McpDispatcher& dispatcher);
  void wire_step_up(std::shared_ptr<LiveStepUpConfig> holder);
  std::optional<std::string> policy_v2_migration_notice_html();
  void set_connectors_changed_listener(std::function<void()> listener);
  void set_on_change(std::function<void(const nlohmann::ordered_json&)> callback);
  void add_change_listener(ChangeListener listener);
  void remove_change_listener(const ChangeListener& listener);
  nlohmann::ordered_json snapshot();
  // Why the last snapshot could not read the settings file because it did
  // not answer (the page then says so instead of showing defaults); none
  // when it was read.
  const std::optional<std::string>& settings_not_answered() const { return settings_not_answered_; }
  // Whom the controller acts for; work it hands to a worker runs as them.
  const Principal& principal() const { return principal_; }
  // The last action's refusal or failure text; empty when there is none.
  const std::string& error() const { return error_; }
  // Before each action: an earlier action's text no longer applies once the
  // person has done something else.
  void clear_error() {
    error_.clear();
    save_failure_.clear();
  }
  // These two may be called from any thread (the status tool runs on the
  // MCP workers); everything else runs on the controller's thread.
  bool any_connector_authenticated() const;
  std::vector<ConnectorStatusRow> status_connectors();

  // Privacy, rules, general settings, organisation bundle, audit, quit.
  nlohmann::ordered_json toggle_pii_detection();
  nlohmann::ordered_json toggle_pii_category(const std::string& category_key);
  nlohmann::ordered_json enable_step_up();
  nlohmann::ordered_json set_notifications_detail(const std::string& level);
  nlohmann::ordered_json toggle_update_check();
  nlohmann::ordered_json toggle_update_check_beta();
  nlohmann::ordered_json check_for_updates_now();
  nlohmann::ordered_json skip_update();
  nlohmann::ordered_json remind_later_update();
  nlohmann::ordered_json add_policy_rule(const std::string& group, const std::string& value,
                                         const nlohmann::json& verbs);
  nlohmann::ordered_json remove_policy_rule(const std::string& rule_id);
  nlohmann::ordered_json set_default_policy(const std::string& group, const std::string& policy);
  nlohmann::ordered_json set_category_policy(const std::string& group, const std::string& category,
                                             const std::string& policy);
  nlohmann::ordered_json toggle_calendar_free_busy();
  nlohmann::ordered_json set_log_level(const std::optional<std::string>& level);
  void on_update_check_timer();
  void install_org_config_bytes(std::string_view bytes);
  bool would_pin_new_org_signing_key(std::string_view bytes);
  // The same two in steps, so the upload route parses, verifies and writes
  // off the event loop: what the uploaded bytes hold, whether installing it
  // would pin a signing key, the install itself (the refusal or failure
  // text, empty when installed), all three safe on any thread; then the
  // outcome noted in error(). The pin check throws DataFileStalledError when
  // the organization folder stops answering; the install returns its text.
  struct OrgBundleUpload {
    std::optional<nlohmann::ordered_json> bundle;  // the JSON object, when it is one
    std::string refusal;                           // why it cannot be installed; empty when it can
  };
  static OrgBundleUpload read_org_bundle(std::string_view bytes);
  static bool would_pin_org_signing_key(const OrgBundleUpload& upload);
  static std::string install_org_bundle(const OrgBundleUpload& upload);
  void note_org_install(std::string refusal) { error_ = std::move(refusal); }
  std::optional<std::filesystem::path> export_audit_log_path();
  // The same export in three steps, so the route builds the workbook off the
  // event loop: where this week's log is (none, with error() saying why), the
  // export itself (safe on any thread), and its outcome noted in error().
  struct AuditExportSource {
    Principal principal;
    std::filesystem::path directory;
    std::string week;
  };
  struct AuditExportOutcome {
    std::optional<std::filesystem::path> path;  // none: nothing to export, or a failure
    std::string failure;
    // The HTTP status that fits when there is no workbook: 404 nothing to
    // export, 503 a disk that stopped answering, 507 one that is full, 500
    // any other failure.
    int status = 404;
  };
  // `refused`, when given, gets what answers the route when there is none.
  std::optional<AuditExportSource> audit_export_source(AuditExportOutcome* refused = nullptr);
  static AuditExportOutcome export_audit_log(const AuditExportSource& source);
  void note_audit_export(const AuditExportOutcome& outcome);
  void quit_app();

  // Connectors and sign-ins.
  nlohmann::ordered_json enable_connector(const std::string& connector);
  nlohmann::ordered_json disable_connector(const std::string& connector);
  nlohmann::ordered_json refresh_connectors();
  nlohmann::ordered_json authenticate_connector(const std::string& connector);
  nlohmann::ordered_json telegram_start_auth(const std::string& phone);
  nlohmann::ordered_json telegram_submit_code(const std::string& code);
  nlohmann::ordered_json telegram_submit_2fa(const std::string& password);
  nlohmann::ordered_json telegram_cancel_auth();

 private:
  struct LoadedSettings {
    nlohmann::ordered_json settings;
    std::string error;  // the refusal text when the file exists but is unusable
    bool unanswered = false;  // the file did not answer
  };
  // Replaced whole when a rebuild completes, so readers off the loop see
  // either the old set or the new one.
  struct LiveConnectors {
    std::vector<std::string> names;  // in build order
    ConnectorMap objects;
    std::map<std::string, std::string> failures;
  };
  struct TelegramAuthState {
    std::string step;
    std::string error;
    std::string phone;
    std::string phone_code_hash;
  };

  explicit SettingsController(SettingsControllerOptions options);

  // Shared routines.
  // The settings `read` gives (none: no file) as the page reads them, or
  // why they cannot be.
  static LoadedSettings parse_settings(const std::filesystem::path& path,
                                       const std::function<std::optional<std::string>()>& read);
  // Off the settings thread (a job's own thread): waits as long as the
  // file takes.
  static LoadedSettings read_settings(const std::filesystem::path& path);
  // The settings file read under the stall limit.
  LoadedSettings load_config() const;
  // The page's failure text naming the file and the reason; empty when saved.
  std::string save_config(const nlohmann::ordered_json& settings);
  // After a save reached the file: the audit log's hash of the settings.
  static void note_saved(const nlohmann::ordered_json& settings);
  // A save given up on at the stall limit that reached the file after all.
  void note_save_landed_late(const nlohmann::ordered_json& settings);
  // Read, change and save under the auto-accept write lock; `change` answers
  // false to write nothing. Rule writes install the compiled rules before
  // the lock is released. Answers whether the file was written; a failed
  // save sets `error` and changes nothing else, the next save clears it.
  bool write_settings(const std::function<bool(nlohmann::ordered_json&)>& change, bool install_rules = false,
                      nlohmann::ordered_json* written = nullptr);
  // Shows a failed save's text as `error` until a later save succeeds;
  // answers whether `failure` is empty.
  bool note_save(std::string failure);
  bool flip_setting(std::initializer_list<std::string_view> path, bool fallback, bool* new_value = nullptr);
  void reload_privacy(const nlohmann::ordered_json& settings);
  void notify_rules();
  void push_snapshot();
  // A broken bundle reads as empty and sets `error`; off the loop the error
  // is handed to the loop instead.
  nlohmann::json org_config_or_empty(bool on_loop = true);
  std::shared_ptr<policy::ResourceNameClient> client_for(const std::string& connector) const;
  template <class Job, class Completion>
  void run_async(Job job, Completion completion);

  // Snapshot parts.
  nlohmann::ordered_json general_section(const nlohmann::ordered_json& settings) const;
  nlohmann::ordered_json connector_rows(const nlohmann::ordered_json& settings, const nlohmann::json& org,
                                        const std::set<std::string>& busy) const;
  // Whether `name` is switched on and built, and what keeps it from being.
  ConnectorStatusRow connector_state(const LiveConnectors& live, const nlohmann::ordered_json& switches,
                                     const std::string& name) const;
  nlohmann::ordered_json auto_accept_section(const nlohmann::ordered_json& settings);
  std::string resolved_rule_value(const std::string& predicate, const nlohmann::json& value);
  void resolve_names_async(const std::string& predicate, const std::vector<std::string>& values);

  // The token (or session) file of a connector.
  std::filesystem::path token_file(std::string_view connector) const;
  // Whether the principal has a passkey, under the stall limit; throws
  // what SettingsFileCalls::run throws.
  bool has_passkey() const;

  // Background work.
  void start_update_check(bool include_beta);
  void start_rebuild();
  nlohmann::ordered_json set_connector_enabled(const std::string& connector, bool enabled);
  void start_sign_in(std::string service, std::vector<std::string> busy, std::function<void()> job);
  // A new attempt for these connectors starts clean; a failed one leaves its
  // reason on their rows and one line in the log.
  void clear_sign_in_errors(const std::vector<std::string>& connectors);
  void note_sign_in_failure(const std::vector<std::string>& connectors, const std::string& reason);
  // Telegram's application credentials, or none with the row saying why.
  std::optional<TelegramAppCredentials> telegram_credentials();
  void start_telegram_sign_in(std::function<TelegramSignInResult()> job);

  Principal principal_;
  std::filesystem::path config_path_;
  // Every file call the controller makes from its thread (and the status
  // tool's read of the settings file).
  SettingsFileCalls file_calls_;
  // Found once: finding them creates and re-tightens their folders, calls
  // the settings thread must not make outside file_calls_.
  std::filesystem::path data_dir_;
  std::filesystem::path user_dir_;
  std::filesystem::path org_file_;
  std::filesystem::path audit_dir_;
  std::filesystem::path passkeys_file_;
  // The snapshot being built: the first of its data directory reads that
  // did not answer, said once on the page.
  mutable std::string unanswered_;
  std::optional<std::string> settings_not_answered_;
  ConnectorHost* connector_host_;
  SettingsControllerHooks hooks_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<policy::ResourceNameResolver> resolver_;
  std::shared_ptr<const UpdateChecker> update_checker_;

  std::atomic<std::shared_ptr<const LiveConnectors>> live_;
  std::optional<UpdateCheckResult> latest_update_;
  std::set<std::string> busy_;
  // Per busy connector: the address its sign-in is waiting on when no
  // browser could be opened on this machine.
  std::map<std::string, SignInAddress> sign_in_addresses_;
  // Per connector: why its last sign-in failed, shown on its row until its
  // next attempt starts or succeeds.
  std::map<std::string, std::string> sign_in_errors_;
  std::string error_;
  std::string save_failure_;  // the last failed save's text, until a save succeeds
  std::optional<TelegramAuthState> telegram_;
  // Stamped on every snapshot: an action's answer and a pushed snapshot
  // travel on different connections, so a page keeps only the newest.
  std::atomic<std::uint64_t> revision_{0};
  std::function<void(const nlohmann::ordered_json&)> on_change_;
  std::vector<ChangeListener> change_listeners_;
  std::function<void()> connectors_changed_;
  std::shared_ptr<LiveStepUpConfig> step_up_;
  std::uint64_t notices_listener_ = 0;
};

}  // namespace corvane::web
