// The settings snapshot: the one mapping the settings page renders, rebuilt
// from the settings file, the organisation bundle, the audit summary (held in
// memory by the daemon's logger, so no render reads the log) and the
// controller's live state on every call. Every value reads with its default,
// so a file that is missing, partial or unparsable still renders a page.
#include <algorithm>
#include <ctime>
#include <set>

#include "corvane/audit/audit_summary.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/web/settings/settings_controller_internal.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

using namespace settings_detail;
namespace fs = std::filesystem;

namespace {

// "Mar 5, 2026" in local time; English month names whatever the locale.
std::string install_date(const fs::path& file) {
  // tm_mon counts months from 0 and tm_year counts years from 1900, so the tm for Mar 5, 2026
  // holds 2, 5 and 126. The month indexes this table as it stands, and the year has 1900 added
  // back.
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The error_code form keeps a missing or unreadable file from throwing. The caller gets an empty
  // text instead, and general_section still counts the bundle as installed if the file exists.
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return {};
  // File times run on a clock with its own epoch and tick, so they are moved to the system clock
  // and cut to its tick before to_time_t can take them.
  const auto seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return std::string(MONTHS[static_cast<std::size_t>(local.tm_mon)]) + " " + std::to_string(local.tm_mday) + ", " +
         std::to_string(local.tm_year + 1900);
}

// A string comes back bare, without JSON quotes; anything else becomes compact JSON, so 42 gives
// "42" and true gives "true". The replace handler puts a substitute character in place of invalid
// UTF-8, where dump would otherwise throw and lose the page.
std::string value_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A list value as its texts, a single non-empty value as one, else none.
std::vector<std::string> value_list(const json& value) {
  // The array ["a", 7] gives "a" and "7", while null and "" give an empty list. An empty text
  // inside an array is kept as an item, which is why resolve_names_async skips empty ids itself.
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(value_text(item));
  } else if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
    out.push_back(value_text(value));
  }
  return out;
}

// The separator goes in once something has been written, so "a" and "b" give "a, b" and an empty
// list gives an empty text.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// A value of a file in the data directory for the page, read under the
// stall limit; none when the file did not answer, the first such file said
// once in `unanswered`.
template <class Read>
auto page_read(const SettingsFileCalls& calls, const fs::path& path, std::string& unanswered, Read read)
    -> std::optional<decltype(read())> {
  // Just the two stall failures are turned into a missing part here. Any other exception leaves
  // through this function, so a read that may fail in other ways has to catch that itself, as
  // rule_usage_of and recent_entries_of do.
  try {
    return calls.run(path, std::move(read));
  } catch (const FileNotAnsweringError& e) {
    logger()->warn("The settings page shows no part read from {}: {}", path.string(), e.what());
    // Later failures in the same render are logged but leave this text alone. snapshot() clears it
    // before the first section and adds it to the page's error after the last.
    if (unanswered.empty()) unanswered = "Parts of this page are missing: " + std::string(e.what()) + "; reload it once it answers.";
  } catch (const StalledFilesLimitError& e) {
    logger()->warn("The settings page shows no part read from {}: {}", path.string(), e.what());
    if (unanswered.empty()) unanswered = "Parts of this page are missing. " + std::string(e.what());
  }
  // None here means the file did not answer. A read that itself returns an optional therefore
  // yields two layers, which callers flatten with value_or(std::nullopt) when both mean the same
  // to the page.
  return std::nullopt;
}

// No directory gives none without a warning, since nothing need have been audited yet; a summary
// that throws gives none with one. In both cases the rules are still listed, shown as never
// matched.
std::optional<std::map<std::string, RuleUsage>> rule_usage_of(const fs::path& audit_dir) {
  std::error_code ec;
  if (!fs::is_directory(audit_dir, ec)) return std::nullopt;
  try {
    return audit_summary_for(audit_dir)->rule_usage();
  } catch (const std::exception& e) {
    logger()->warn("Could not read rule usage from the audit log: {}", e.what());
    return std::nullopt;
  }
}

// Follows the same pattern as rule_usage_of, with an empty list for both a missing directory and a
// failed summary, so the audit section renders with no recent rows.
std::vector<AuditEntry> recent_entries_of(const fs::path& audit_dir, const std::string& week) {
  std::error_code ec;
  if (!fs::is_directory(audit_dir, ec)) return {};
  try {
    return audit_summary_for(audit_dir)->recent_entries(20, week);
  } catch (const std::exception& e) {
    logger()->warn("Could not read recent audit entries: {}", e.what());
    return {};
  }
}

// Builds three parts that share the group key: the list of groups, each group's default policy and
// each group's category rows. The page needs the same key in all of them to match them up, so a
// change to one has to be made in the others.
ordered_json privacy_section(const ordered_json& settings) {
  ordered_json groups = ordered_json::array();
  ordered_json defaults = ordered_json::object();
  ordered_json categories = ordered_json::object();
  for (const auto& group : privacy_groups()) {
    groups.push_back({{"key", group.key}, {"label", group.label}});
    // This starting value is what remains if parse_group throws: the group then renders with
    // "allow" throughout, a warning goes to the log and the other groups are unaffected.
    PrivacyGroup parsed{"allow", {}};
    const ordered_json* raw = find_value(settings, group.key);
    try {
      // A group absent from the settings is passed on as a null JSON value, so absent and present
      // groups take the same path through the parser.
      parsed = parse_group(raw == nullptr ? ordered_json() : *raw, group.key, "allow");
    } catch (const std::exception& e) {
      logger()->warn("Could not render current {} settings: {}", group.key, e.what());
    }
    defaults[std::string(group.key)] = parsed.default_policy;
    ordered_json rows = ordered_json::array();
    for (const auto& category : group.categories) {
      // A category without its own entry shows the group's default. With a default of "allow" and
      // an entry for one category alone, that row shows its entry and the others show "allow".
      auto own = parsed.categories.find(category.key);
      rows.push_back({{"key", category.key},
                      {"label", category.label},
                      {"policy", own == parsed.categories.end() ? parsed.default_policy : own->second}});
    }
    categories[std::string(group.key)] = std::move(rows);
  }
  // Calendar is listed as a group but gets no entry in default_policy or categories. Its one
  // setting is the calendar_free_busy flag below, so code that walks the groups must allow for the
  // missing keys.
  groups.push_back({{"key", "calendar"}, {"label", "Calendar"}});
  ordered_json section = ordered_json::object();
  section["groups"] = std::move(groups);
  section["default_policy"] = std::move(defaults);
  section["categories"] = std::move(categories);
  section["calendar_free_busy"] = read_flag(section_at(settings, {"calendar"}), "free_busy_full_event_details", true);
  return section;
}

// The entries arrive already read, so this function touches no file and can run after a read that
// did not answer, with an empty list.
ordered_json audit_section(const ordered_json& settings, const std::vector<AuditEntry>& entries,
                           const std::string& week, const std::shared_ptr<const Clock>& clock) {
  const auto& logging = section_at(settings, {"logging"});
  std::string level = read_text(logging, "level", "INFO");
  // The character is taken as unsigned because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127. A level written "debug" shows as "DEBUG".
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ordered_json recent = ordered_json::array();
  for (const auto& entry : entries) {
    // An entry without a connector keeps an empty text rather than passing one to capitalized, and
    // an entry without a tool_name falls back to its tool field.
    recent.push_back({{"connector", entry.connector.empty() ? std::string() : capitalized(entry.connector)},
                      {"tool", entry.tool_name.empty() ? entry.tool : entry.tool_name},
                      {"decision", entry.decision},
                      {"time", relative_time(entry.timestamp, clock->now())}});
  }
  ordered_json section = ordered_json::object();
  section["log_level"] = level;
  section["log_file"] = read_text(logging, "file", "logs/corvane.log");
  // This is wording for the page, built from the week text alone. It does not look at audit_dir_
  // or check that either file exists.
  section["export_hint"] = "logs/audit/" + week + ".jsonl \u2192 " + week + ".xlsx";
  section["recent"] = std::move(recent);
  return section;
}

}  // namespace

// Builds the page's state in a fixed order: load the settings, render each section, then add what
// the sections could not read to the error. The sections fill unanswered_ as they go, so that last
// step has to stay after all of them.
ordered_json SettingsController::snapshot() {
  // Lives until the function returns, so every section is built inside the principal's scope.
  principal_scope scope(principal_);
  // Drops what the previous render could not read; without this, an old message would stay on the
  // page after the file answers again.
  unanswered_.clear();
  const LoadedSettings loaded = load_config();
  // Set again on every render, so the value goes back to none as soon as the settings file
  // answers. A file that answered but has another error leaves it empty, too.
  settings_not_answered_ = loaded.unanswered ? std::optional<std::string>(loaded.error) : std::nullopt;
  const json org = org_config_or_empty();
  const ordered_json& settings = loaded.settings;

  ordered_json state = ordered_json::object();
  std::string error = loaded.error;
  if (loaded.unanswered && !error_.empty()) {
    // The action's own failure (a save the disk holds) already says why
    // the file is not read now.
    error = error_;
  } else if (!error_.empty() && error_ != error) {
    // Both messages are shown when they differ, the load error first. When they are the same text,
    // the branch is not taken and it appears once.
    error = error.empty() ? error_ : error + " " + error_;
  }
  // Stored now and again near the end if a part did not answer. ordered_json keeps the place of
  // the first insertion, so the key stays at the front either way.
  state["error"] = error;
  // Failures the daemon rides out, shown for as long as they hold.
  state["notices"] = standing_notices(principal_.id, principal_.id == LOCAL_PRINCIPAL_ID);
  // general_section is const but still records unanswered files in unanswered_, so it counts among
  // the calls that must come before that text is read below.
  state["general"] = general_section(settings);
  // The page's words while no bundle is read (none installed, or a broken
  // one): no sign-in but Telegram's can work yet.
  const bool no_bundle = !org.is_object() || org.empty();
  state["general"]["org_missing_advice"] =
      no_bundle ? missing_bundle_advice(org_file_, true) : std::string();
  state["connectors"] = connector_rows(settings, org, busy_);
  // A null step with an empty error stands for no Telegram sign-in under way, so the page finds
  // both keys whether or not telegram_ is set.
  ordered_json telegram = {{"step", nullptr}, {"error", ""}};
  if (telegram_) telegram = {{"step", telegram_->step}, {"error", telegram_->error}};
  state["telegram_auth"] = std::move(telegram);
  state["auto_accept"] = auto_accept_section(settings);
  state["privacy"] = privacy_section(settings);
  // Taken once and used for both the entries and the export hint, so the two name the same week
  // even if the week turns during the render.
  const std::string week = current_week(*clock_);
  // The lambda holds its own copies of the directory and the week, so the read does not lean on
  // this controller's members while it runs.
  const auto recent = page_read(file_calls_, audit_dir_, unanswered_,
                                [dir = audit_dir_, week] { return recent_entries_of(dir, week); });
  state["audit"] = audit_section(settings, recent.value_or(std::vector<AuditEntry>()), week, clock_);
  state["about"] = {{"version", program_version()}, {"license", LICENSE_NAME}, {"repo_url", REPO_URL}};
  // Said once: with the settings file unread, the rest did not answer either.
  if (!unanswered_.empty() && !loaded.unanswered) {
    // Appended to the combined error built above, not to loaded.error, so a failed action's
    // message is kept in front of it.
    error = error.empty() ? unanswered_ : error + " " + unanswered_;
    state["error"] = error;
  }
  // Each snapshot gets a number one higher than the one before, so of two snapshots from this
  // controller the later can be told by its revision.
  state["revision"] = ++revision_;
  return state;
}

// Gathers the plain switches, the update state, the bundle's state and the passkey state. Two of
// these need files that may not answer; each is read through page_read and falls back by itself,
// so one stalled file does not blank the other.
ordered_json SettingsController::general_section(const ordered_json& settings) const {
  const auto& pii = section_at(settings, {"pii_detection"});
  const auto& updates = section_at(settings, {"update_check"});
  const auto& notifications = section_at(settings, {"web", "notifications"});
  // The bundle's date when one is installed.
  const std::optional<std::string> installed_on =
      page_read(file_calls_, org_file_, unanswered_, [file = org_file_] {
        std::error_code ec;
        // Existence and date are kept apart: a missing file gives none, while a file whose date
        // cannot be read gives an empty text inside the optional. The test below is therefore
        // has_value() and not whether the text is empty.
        return fs::exists(file, ec) ? std::optional<std::string>(install_date(file)) : std::nullopt;
      }).value_or(std::nullopt);
  const bool installed = installed_on.has_value();
  // Read once, so that the enabled and require_passkey tests below look at the same configuration.
  // It is null when there is no step-up object, and may be null otherwise too, hence the check
  // before use.
  const auto step_up = step_up_ ? step_up_->current() : nullptr;

  ordered_json section = ordered_json::object();
  section["pii_enabled"] = read_flag(pii, "enabled", true);
  section["pii_ip"] = read_flag(pii, "detect_ip_addresses", true);
  section["pii_financial"] = read_flag(pii, "detect_financial_figures", true);
  section["update_check_enabled"] = read_flag(updates, "enabled", true);
  section["update_check_beta"] = read_flag(updates, "include_beta", false);
  section["notifications_enabled"] = read_flag(notifications, "enabled", true);
  section["notifications_detail"] = read_text(notifications, "detail", "minimal");
  // Until an update result is held, the four update fields read as no update with empty texts.
  section["update_available"] = latest_update_ && latest_update_->is_update_available;
  section["update_latest_version"] = latest_update_ ? latest_update_->latest_version : "";
  section["update_release_url"] = latest_update_ ? latest_update_->release_url : "";
  section["update_is_beta"] = latest_update_ && latest_update_->is_beta;
  section["org_installed"] = installed;
  section["org_installed_date"] = installed_on.value_or("");
  section["org_button_label"] = installed ? "Install/Update Organization Config\u2026" : "Install Organization Config\u2026";

  section["version"] = program_version();
  // Available says that a step-up object exists; on also needs a current configuration with both
  // enabled and require_passkey set.
  section["step_up_available"] = step_up_ != nullptr;
  section["step_up_on"] = step_up != nullptr && step_up->enabled && step_up->require_passkey;
  section["step_up_has_passkey"] =
      page_read(file_calls_, passkeys_file_, unanswered_, [principal = principal_] { return has_credentials(principal); })
          .value_or(false);
  return section;
}

// The failure recorded when the connectors were built, as it reads now: a
// bundle (or Telegram's credentials) installed since then leaves the
// connector only to be signed in, as the page's "Not connected" says.
std::string settings_detail::registration_now_installed(const std::string& recorded, bool has_org) {
  // With a bundle present, a recorded "no_org_config" becomes "not_authenticated". Without one, or
  // for any other recorded reason, the text passes through unchanged.
  if (has_org && (recorded == "no_org_config" || recorded == "no_app_credentials")) return "not_authenticated";
  return recorded;
}

ordered_json SettingsController::connector_rows(const ordered_json& settings, const json& org,
                                               const std::set<std::string>& busy) const {
  // Loaded once for the whole list, so all rows describe the same set of live connectors even if
  // it is replaced during the loop.
  const auto live = live_.load();
  const auto& switches = section_at(settings, {"connectors"});
  bool telegram_credentials = false;
  try {
    // Looked up once before the loop, because Telegram's has_org rests on these credentials and
    // not on the organisation bundle.
    telegram_credentials = telegram_app_credentials().has_value();
  } catch (const InvalidValueError&) {
    // A mistyped id: the row shows the credentials as missing; the sign-in
    // action says why.
  }
  ordered_json rows = ordered_json::array();
  // The fixed list drives the rows and their order, so a connector that the settings do not
  // mention still gets a row.
  for (auto name_view : ALL_CONNECTORS) {
    const std::string name(name_view);
    const ConnectorStatusRow state = connector_state(*live, switches, name);
    const bool authed = state.authenticated;
    const bool enabled = state.enabled;
    bool has_org = telegram_credentials;
    if (name != "telegram") {
      const std::string_view service = org_config_service(name);
      auto it = org.is_object() ? org.find(service) : org.end();
      // The bundle may be something other than an object, so its type is tested before the
      // iterator is used. An entry that is present but empty in the sense of is_truthy counts as
      // not configured.
      has_org = org.is_object() && it != org.end() && is_truthy(*it);
    }
    ordered_json blocked = nullptr;
    // Uses this row's has_org, so it has to follow the block above. The value stays null when
    // connector_state found nothing in the way.
    if (state.blocked_by) blocked = registration_now_installed(*state.blocked_by, has_org);
    ordered_json row = ordered_json::object();
    row["key"] = name;
    row["label"] = capitalized(name);
    row["icon"] = name;
    row["authed"] = authed;
    row["enabled"] = enabled;
    row["busy"] = busy.contains(name);
    row["has_org"] = has_org;
    row["blocked_by"] = std::move(blocked);
    row["auth_label"] = authed ? "Reconnect\u2026" : "Authenticate\u2026";
    // Stays null unless a sign-in of this connector is waiting, in which case the page gets the
    // address, the port and the wait as text.
    ordered_json address = nullptr;
    if (auto waiting = sign_in_addresses_.find(name); waiting != sign_in_addresses_.end()) {
      address = {{"url", waiting->second.url},
                 {"port", waiting->second.port},
                 {"wait", wait_text(waiting->second.wait)}};
    }
    row["sign_in_address"] = std::move(address);
    const auto failed = sign_in_errors_.find(name);
    row["sign_in_error"] = failed == sign_in_errors_.end() ? std::string() : failed->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

ConnectorStatusRow SettingsController::connector_state(const LiveConnectors& live, const ordered_json& switches,
                                                       const std::string& name) const {
  ConnectorStatusRow state;
  state.name = name;
  // Being in the live set is what counts as authenticated; nothing is asked of the service here.
  state.authenticated = std::find(live.names.begin(), live.names.end(), name) != live.names.end();
  // A connector without a switch in the settings counts as enabled.
  state.enabled = read_flag(section_at(switches, {name}), "enabled", true);
  // A recorded failure is shown just for a connector that is switched on and not live. One that
  // was switched off, or that has come up since, shows no reason even if a failure is still
  // recorded.
  if (!state.authenticated && state.enabled) {
    if (auto failure = live.failures.find(name); failure != live.failures.end()) state.blocked_by = failure->second;
  }
  return state;
}

// Joins three sources into one section: the rules compiled from the settings, their usage from the
// audit summary, and the catalogue of scopes. It is not const, because showing a rule's value may
// start a name lookup.
ordered_json SettingsController::auto_accept_section(const ordered_json& settings) {
  const auto rules = policy::compile_rules_from_config(settings);
  // An audit directory that did not answer and a summary without usage come to the same here, so
  // both layers are flattened into one optional.
  const auto usage = page_read(file_calls_, audit_dir_, unanswered_, [dir = audit_dir_] { return rule_usage_of(dir); })
                         .value_or(std::nullopt);
  ordered_json rows = ordered_json::array();
  std::set<std::string> connectors;
  for (const auto& rule : rules) {
    std::set<std::string> rule_connectors;
    for (const auto& operation : rule.operations) rule_connectors.insert(policy::connector_of_operation(operation));
    // The set is sorted, so a rule whose operations span "calendar" and "mail" is filed under
    // "calendar", and the connector does not depend on the order of the operations. A rule without
    // operations gets an empty name, which is kept out of the section's list.
    const std::string connector = rule_connectors.empty() ? std::string() : *rule_connectors.begin();
    if (!connector.empty()) connectors.insert(connector);
    ordered_json verbs = ordered_json::array();
    for (auto verb : policy::rule_verbs(rule)) {
      verbs.push_back({{"verb", policy::to_string(verb)}, {"family", policy::to_string(policy::verb_family(verb))}});
    }
    const RuleUsage* used = nullptr;
    if (usage) {
      // Points into `usage`, which outlives the loop and is not changed, so the pointer stays
      // valid while the row is filled.
      if (auto it = usage->find(rule.id); it != usage->end()) used = &it->second;
    }
    ordered_json row = ordered_json::object();
    row["id"] = rule.id;
    row["sentence"] = policy::rule_sentence(rule);
    row["connector"] = connector;
    row["connector_label"] = connector.empty() ? std::string() : policy::connector_label(connector);
    row["scope_type"] = policy::scope_type_of(rule);
    // The text for reading may hold names or shortened ids, and can change between renders;
    // value_ids beside it carries the full values from the settings.
    row["value"] = resolved_rule_value(rule.predicate, rule.value);
    row["value_ids"] = value_list(rule.value);
    row["verbs"] = std::move(verbs);
    row["covered_tools"] = policy::covered_tools(rule);
    row["match_count"] = used ? used->count : 0;
    row["last_matched"] = used ? relative_time(used->last_matched, clock_->now()) : "";
    row["never_matched"] = used == nullptr;
    rows.push_back(std::move(row));
  }
  // Compares bytes, so capitals sort before small letters. The stable sort leaves rules with equal
  // sentences in the order in which they were compiled.
  std::stable_sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["sentence"].get_ref<const std::string&>() < b["sentence"].get_ref<const std::string&>();
  });
  ordered_json groups = ordered_json::array();
  for (const auto& entry : policy::scope_catalogue()) {
    groups.push_back(policy::catalogue_entry_to_dict(entry));
    // Adds connectors that have scopes to offer but no rule yet. The set holds a connector once
    // however many rules and catalogue entries name it.
    connectors.insert(entry.connector);
  }
  ordered_json section = ordered_json::object();
  section["rules"] = std::move(rows);
  section["scope_groups"] = std::move(groups);
  section["connectors"] = connectors;
  return section;
}

// Answers from the cache at once and does not wait for a lookup. The first render may thus show
// shortened ids, with names following once the lookup has pushed a new snapshot.
std::string SettingsController::resolved_rule_value(const std::string& predicate, const json& value) {
  const auto values = value_list(value);
  if (values.empty()) return {};
  const auto& types = rule_name_to_resource_type();
  auto type = types.find(predicate);
  // A predicate without a resource type has nothing to look up, so its values are shown as they
  // were written.
  if (type == types.end() || type->second == nullptr) return joined(values);
  resolve_names_async(predicate, values);
  std::vector<std::string> shown;
  for (const auto& id : values) {
    auto name = resolver_->cached_name(*type->second, id);
    shown.push_back(name ? *name : shorten_identifier(id));
  }
  return joined(shown);
}

// The predicate must be in the type table with a non-null type, which resolved_rule_value checks
// before calling: at() throws for an unknown one, and the pointer is used without a test.
void SettingsController::resolve_names_async(const std::string& predicate, const std::vector<std::string>& values) {
  const policy::GrantResourceType* type = rule_name_to_resource_type().at(predicate);
  auto client = client_for(std::string(type->connector));
  // Without a client for the connector no lookup is possible, so the ids stay shortened until a
  // later render finds one.
  if (!client) return;
  std::vector<std::string> missing;
  for (const auto& id : values) {
    if (!id.empty() && !resolver_->cached_name(*type, id)) missing.push_back(id);
  }
  if (missing.empty()) return;
  // One name per job: the push it causes renders the snapshot again, which
  // starts the lookup of the next missing value. A value that never resolves
  // pushes nothing, so it cannot cause a loop of pushes.
  run_async(
      [resolver = resolver_, type, client, missing] {
        // With A, B and C missing and A unresolvable, this job tries A, resolves B and stops. The
        // push renders again, and the next job tries A and then C.
        for (const auto& id : missing) {
          if (resolver->resolve(*type, id, client.get())) return true;
        }
        return false;
      },
      [](SettingsController& self, Outcome<bool>& outcome) {
        // The first test asks whether the job delivered a result at all, the second whether it
        // found a name.
        if (outcome.value && *outcome.value) self.push_snapshot();
      });
}

}  // namespace corvane::web
