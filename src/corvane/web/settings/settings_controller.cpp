// The settings controller's construction, wiring and the routines every
// action shares: reading and writing the settings file under the auto-accept
// write lock, the hot reloads that follow a write, pushing snapshots, and the
// hand-off of background results to the web server's loop.
//
// The settings file belongs to the person. One that exists but does not parse
// is never overwritten: every write refuses and the page shows why, since
// writing the defaults over it would silently throw their settings away.
#include "corvane/web/settings/settings_controller.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "corvane/audit/audit_log.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/web/settings/settings_controller_internal.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

using namespace settings_detail;
namespace fs = std::filesystem;

// --- Hand-off to the loop ----------------------------------------------------

namespace {

std::mutex& dispatcher_mutex() {
  static std::mutex mutex;
  return mutex;
}

MainDispatcher& dispatcher_slot() {
  static MainDispatcher dispatcher;
  return dispatcher;
}

std::string without_final_period(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void set_main_dispatcher(MainDispatcher dispatcher) {
  std::lock_guard lock(dispatcher_mutex());
  dispatcher_slot() = std::move(dispatcher);
}

void call_on_main(std::function<void()> fn) {
  MainDispatcher dispatcher;
  {
    std::lock_guard lock(dispatcher_mutex());
    dispatcher = dispatcher_slot();
  }
  if (dispatcher) {
    dispatcher(std::move(fn));
  } else {
    fn();
  }
}

// --- Free helpers --------------------------------------------------------------

std::optional<TelegramAppCredentials> telegram_app_credentials() {
  const auto id = env_var("CORVANE_TELEGRAM_API_ID");
  const auto hash = env_var("CORVANE_TELEGRAM_API_HASH");
  if (!id || !hash || id->empty() || hash->empty()) return std::nullopt;
  // A mistyped id is said out loud rather than read as "no credentials".
  const std::string digits = trimmed(*id);
  const bool negative = !digits.empty() && digits.front() == '-';
  const std::string_view magnitude = std::string_view(digits).substr(negative ? 1 : 0);
  if (magnitude.empty() ||
      !std::all_of(magnitude.begin(), magnitude.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw InvalidValueError("CORVANE_TELEGRAM_API_ID is not a decimal integer: " + quote_text(*id));
  }
  if (magnitude.size() > 18) throw InvalidValueError("CORVANE_TELEGRAM_API_ID is out of range: " + quote_text(*id));
  const std::int64_t api_id = std::stoll(digits);
  if (api_id <= 0) return std::nullopt;
  return TelegramAppCredentials{api_id, *hash};
}

std::string relative_time(std::string_view timestamp, std::chrono::system_clock::time_point now) {
  const auto then = parse_utc_timestamp(timestamp);
  if (!then) return {};
  const auto seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - *then).count());
  if (seconds < 60) return "just now";
  const auto minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + "m ago";
  const auto hours = minutes / 60;
  if (hours < 24) return std::to_string(hours) + "h ago";
  return std::to_string(hours / 24) + "d ago";
}

std::string shorten_identifier(std::string_view id) {
  // Counted in characters, not bytes, so a name is never cut inside one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 15) return std::string(id);
  return std::string(id.substr(0, starts[8])) + "\u2026" + std::string(id.substr(starts[starts.size() - 6]));
}

ChangeListener make_change_listener(std::function<void(const nlohmann::ordered_json&)> callback) {
  return std::make_shared<const std::function<void(const nlohmann::ordered_json&)>>(std::move(callback));
}

// --- Construction and wiring ------------------------------------------------

SettingsController::SettingsController(SettingsControllerOptions options)
    : principal_(current_principal()),
      config_path_(std::move(options.config_path)),
      connector_host_(options.connector_host),
      hooks_(std::move(options.hooks)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      resolver_(policy::get_resolver()),
      live_(nullptr) {
  auto live = std::make_shared<LiveConnectors>();
  live->names = std::move(options.connectors);
  live->failures = std::move(options.connector_failures);
  for (const auto& connector : options.connector_objs) {
    if (connector) live->objects[connector->name()] = connector;
  }
  live_.store(std::move(live));
  try {
    data_dir_ = data_dir();
    user_dir_ = user_dir(principal_);
    org_file_ = org_dir() / std::string(ORG_CONFIG_FILE);
    const fs::path authority = authority_dir(principal_);
    audit_dir_ = authority / "logs" / "audit";
    passkeys_file_ = authority / std::string(CREDENTIALS_FILE_NAME);
  } catch (const std::exception& e) {
    logger()->warn("Could not find the data directory's folders for the settings page: {}", e.what());
  }
  UpdateCheckerOptions update_options;
  const std::string base = read_text(section_at(load_config().settings, {"update_check"}), "api_base_url", "");
  if (!base.empty()) update_options.api_base_url = base;
  update_options.clock = clock_;
  update_checker_ = std::make_shared<const UpdateChecker>(std::move(update_options));
}

SettingsController::~SettingsController() {
  if (notices_listener_ != 0) remove_notices_listener(notices_listener_);
}

std::shared_ptr<SettingsController> SettingsController::create(SettingsControllerOptions options) {
  std::shared_ptr<SettingsController> controller(new SettingsController(std::move(options)));
  std::weak_ptr<SettingsController> weak = controller;
  // Fires on whichever thread changed the rules.
  policy::set_rules_changed_listener(policy::make_rules_changed_listener([weak] {
    call_on_main([weak] {
      if (auto self = weak.lock()) {
        principal_scope scope(self->principal_);
        self->push_snapshot();
      }
    });
  }));
  // A notice raised or cleared on any thread (a refresh's save, an audit
  // append) reaches open pages at once.
  controller->notices_listener_ = add_notices_listener([weak] {
    call_on_main([weak] {
      if (auto self = weak.lock()) {
        principal_scope scope(self->principal_);
        self->push_snapshot();
      }
    });
  });
  return controller;
}

void SettingsController::wire_unattended_listener(McpDispatcher& dispatcher) {
  std::weak_ptr<SettingsController> weak = weak_from_this();
  dispatcher.set_unattended_changed_listener([weak] {
    call_on_main([weak] {
      if (auto self = weak.lock()) {
        principal_scope scope(self->principal_);
        self->push_snapshot();
      }
    });
  });
}

void SettingsController::wire_step_up(std::shared_ptr<LiveStepUpConfig> holder) { step_up_ = std::move(holder); }

void SettingsController::set_connectors_changed_listener(std::function<void()> listener) {
  connectors_changed_ = std::move(listener);
}

void SettingsController::set_on_change(std::function<void(const ordered_json&)> callback) {
  on_change_ = std::move(callback);
}

void SettingsController::add_change_listener(ChangeListener listener) {
  if (listener) change_listeners_.push_back(std::move(listener));
}

void SettingsController::remove_change_listener(const ChangeListener& listener) {
  auto it = std::find(change_listeners_.begin(), change_listeners_.end(), listener);
  if (it != change_listeners_.end()) change_listeners_.erase(it);
}

std::optional<std::string> SettingsController::policy_v2_migration_notice_html() {
  principal_scope scope(principal_);
  const ordered_json settings = load_config().settings;
  if (!read_flag(settings, policy::MIGRATED_TO_POLICY_V2_MARKER, false)) return std::nullopt;
  const auto rules = policy::destructive_or_send_rules(settings);
  if (rules.empty()) return std::nullopt;
  std::string html = "Your auto-accept rules were migrated to the new format. " + std::to_string(rules.size()) +
                     " existing rule(s) allow a <b>destructive</b> or <b>send</b> action without review: <ul>";
  const auto& labels = operation_labels();
  for (const auto& rule : rules) {
    std::string names;
    for (const auto& operation : rule.operations) {  // a std::set: sorted
      if (!names.empty()) names += ", ";
      auto label = labels.find(operation);
      names += label == labels.end() ? operation : label->second;
    }
    html += "<li><code>" + html_escape(rule.id) + "</code> (" + html_escape(names) + ")</li>";
  }
  return html + "</ul> Review them under Rules.";
}

fs::path SettingsController::token_file(std::string_view connector) const {
  return user_dir_ / token_file_name(connector);
}

bool SettingsController::has_passkey() const {
  return file_calls_.run(passkeys_file_, [principal = principal_] { return has_credentials(principal); });
}

bool SettingsController::any_connector_authenticated() const { return !live_.load()->names.empty(); }

std::vector<ConnectorStatusRow> SettingsController::status_connectors() {
  principal_scope scope(principal_);
  const ordered_json settings = load_config().settings;
  const ordered_json rows = connector_rows(settings, org_config_or_empty(false), {});
  std::vector<ConnectorStatusRow> out;
  for (const auto& row : rows) {
    ConnectorStatusRow status;
    status.name = row["key"].get<std::string>();
    status.enabled = row["enabled"].get<bool>();
    status.authenticated = row["authed"].get<bool>();
    if (row["blocked_by"].is_string()) status.blocked_by = row["blocked_by"].get<std::string>();
    const bool tasks = status.name == "tasks";
    out.push_back(std::move(status));
    // Apps Script has no row on the page (it signs in from the command line
    // only), but the assistant hears of it with the other Google services,
    // whose registration it shares with Tasks.
    if (tasks) {
      auto apps_script = connector_state(*live_.load(), section_at(settings, {"connectors"}), "apps_script");
      if (apps_script.blocked_by) {
        apps_script.blocked_by = registration_now_installed(*apps_script.blocked_by, row["has_org"].get<bool>());
      }
      out.push_back(std::move(apps_script));
    }
  }
  return out;
}

// --- Shared routines -----------------------------------------------------------

SettingsController::LoadedSettings SettingsController::parse_settings(
    const fs::path& config_path, const std::function<std::optional<std::string>()>& read) {
  LoadedSettings loaded{ordered_json::object(), {}};
  try {
    // Not on the loop: a FIFO or a link to a device must not stall it.
    const std::optional<std::string> text = read();
    if (!text) return loaded;
    // Bytes that are no text would read as an empty document, and the next
    // write would replace the person's file with one built from defaults.
    if (auto reason = non_text_reason(*text)) throw InvalidValueError(*reason);
    // The daemon's own reading: merge keys applied, a second document refused.
    ordered_json value = parse_yaml_document(*text);
    if (value.is_null()) return loaded;
    if (!value.is_object()) throw InvalidValueError("the file does not hold a mapping of settings");
    loaded.settings = std::move(value);
  } catch (const std::exception& e) {
    logger()->warn("Could not load config: {}", e.what());
    if (auto unanswered = not_answered_text(e, "read", config_path)) {
      loaded.error = std::move(*unanswered);
      loaded.unanswered = true;
    } else {
      loaded.error = "Could not read " + config_path.string() + ": " + without_final_period(e.what()) +
                     ". Fix or remove the file; nothing was changed.";
    }
  }
  return loaded;
}

SettingsController::LoadedSettings SettingsController::read_settings(const fs::path& config_path) {
  return parse_settings(config_path, [&] { return read_regular_file(config_path, MAX_SETTINGS_FILE_BYTES); });
}

SettingsController::LoadedSettings SettingsController::load_config() const {
  return parse_settings(config_path_, [&] {
    return file_calls_.run(config_path_, [path = config_path_] { return read_regular_file(path, MAX_SETTINGS_FILE_BYTES); });
  });
}

std::string SettingsController::save_config(const ordered_json& settings) {
  // A save given up on does not replace the file once the disk answers
  // (caller_still_waits, asked before the rename), but a rename the disk
  // already held may still land: the page then says so instead of leaving
  // "not saved" standing.
  auto landed_late = [weak = weak_from_this(), settings] {
    call_on_main([weak, settings] {
      if (auto self = weak.lock()) {
        principal_scope scope(self->principal_);
        self->note_save_landed_late(settings);
      }
    });
  };
  try {
    file_calls_.run(
        config_path_,
        [path = config_path_, settings] { policy::write_settings_file(path, settings, caller_still_waits); },
        std::move(landed_late));
  } catch (const std::exception& e) {
    logger()->warn("Could not save config: {}", e.what());
    if (const auto* unanswered = dynamic_cast<const FileNotAnsweringError*>(&e); unanswered && !unanswered->still_held()) {
      // Given up on while under way: the write may still end once the disk
      // answers, and the person must not read "saved" or "nothing changed".
      return "Could not save " + config_path_.string() + ": " + unanswered->reason_for(config_path_) +
             ", so the change is not in effect; should it answer later, the file may yet receive it, and this page "
             "will say so.";
    }
    if (auto unanswered = not_answered_text(e, "save", config_path_)) return std::move(*unanswered);
    // The operating system's words, not the temporary file's name: the
    // person knows the settings file, not how it is replaced.
    const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
    const std::string reason = fs_error != nullptr ? fs_error->code().message() : without_final_period(e.what());
    return "Could not save " + config_path_.string() + ": " + reason +
           ". Nothing was changed; free some space or make the file writable, then try again.";
  }
  note_saved(settings);
  return {};
}

void SettingsController::note_saved(const ordered_json& settings) {
  try {
    get_audit_logger()->set_security_config_hash(compute_security_config_hash(nlohmann::json(settings)));
  } catch (const std::exception& e) {
    logger()->warn("Could not update audit log's security-config hash: {}", e.what());
  }
}

void SettingsController::note_save_landed_late(const ordered_json& settings) {
  logger()->warn("A save of {} given up on earlier reached the file once it answered again.", config_path_.string());
  note_saved(settings);
  save_failure_.clear();
  // Not applied while running: the person was told it was not in effect.
  error_ = config_path_.string() +
           " answered again and now holds a change Corvane had given up saving; it takes effect when Corvane next "
           "starts, unless you change it back here.";
  push_snapshot();
}

bool SettingsController::write_settings(const std::function<bool(ordered_json&)>& change, bool install_rules,
                                        ordered_json* written) {
  auto state = policy::current_auto_accept_state();
  // Not re-entrant: nothing below may take it again, and reloads that could
  // run listeners happen only after it is released.
  std::lock_guard lock(state->write_lock());
  LoadedSettings loaded = load_config();
  if (!loaded.error.empty()) return false;
  if (!change(loaded.settings)) return false;
  // A change is in effect only once it is on disk: one that took effect in
  // memory alone would be undone unseen by the next start.
  if (!note_save(save_config(loaded.settings))) return false;
  if (install_rules) {
    try {
      state->set_policy_v2_store_rules(policy::compile_rules_from_config(loaded.settings));
    } catch (const std::exception& e) {
      logger()->warn("Policy v2 store hot-reload failed: {}", e.what());
    }
  }
  if (written != nullptr) *written = std::move(loaded.settings);
  return true;
}

bool SettingsController::note_save(std::string failure) {
  if (!save_failure_.empty() && error_ == save_failure_) error_.clear();
  save_failure_ = std::move(failure);
  if (save_failure_.empty()) return true;
  error_ = save_failure_;
  return false;
}

bool SettingsController::flip_setting(std::initializer_list<std::string_view> path, bool fallback, bool* new_value) {
  const std::vector<std::string_view> keys(path);
  return write_settings([&](ordered_json& settings) {
    ordered_json* section = &settings;
    for (std::size_t i = 0; i + 1 < keys.size() && section != nullptr; ++i) {
      section = writable_section(*section, {keys[i]});
    }
    if (section == nullptr) return false;
    const bool flipped = !read_flag(*section, keys.back(), fallback);
    (*section)[std::string(keys.back())] = flipped;
    if (new_value != nullptr) *new_value = flipped;
    return true;
  });
}

void SettingsController::reload_privacy(const ordered_json& settings) {
  try {
    init_privacy_filter(settings);
  } catch (const std::exception& e) {
    logger()->warn("Privacy filter hot-reload failed: {}", e.what());
  }
}

void SettingsController::notify_rules() {
  try {
    policy::current_auto_accept_state()->notify_rules_changed();
  } catch (const std::exception& e) {
    logger()->warn("Rule hot-reload failed: {}", e.what());
  }
}

void SettingsController::push_snapshot() {
  const ordered_json state = snapshot();
  if (on_change_) on_change_(state);
  // A copy: a listener may remove itself.
  const auto listeners = change_listeners_;
  for (const auto& listener : listeners) {
    try {
      (*listener)(state);
    } catch (const std::exception& e) {
      logger()->warn("Settings change listener failed: {}", e.what());
    }
  }
}

nlohmann::json SettingsController::org_config_or_empty(bool on_loop) {
  if (!hooks_.load_org_config) return nlohmann::json::object();
  try {
    return hooks_.load_org_config();
  } catch (const std::exception& e) {
    // A broken bundle shows as an error line, never takes the page down.
    if (on_loop) {
      error_ = e.what();
    } else {
      call_on_main([weak = weak_from_this(), text = std::string(e.what())] {
        if (auto self = weak.lock()) self->error_ = text;
      });
    }
    return nlohmann::json::object();
  }
}

std::shared_ptr<policy::ResourceNameClient> SettingsController::client_for(const std::string& connector) const {
  const auto live = live_.load();
  auto it = live->objects.find(connector);
  if (it == live->objects.end() || !hooks_.name_client_for) return nullptr;
  try {
    return hooks_.name_client_for(it->second);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::web
