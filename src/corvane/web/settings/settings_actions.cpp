// The settings controller's actions on privacy, personal-data detection,
// rules, general settings, the organisation bundle, the audit export, update
// checks and quitting. Each reads the settings file afresh, writes under the
// auto-accept write lock, applies what must apply at once only after the
// lock is released, and answers with a fresh snapshot. Input outside the
// page's own choices changes nothing.
#include <algorithm>
#include <cctype>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_export.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/settings/settings_controller_internal.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

using namespace settings_detail;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_PASSKEY = "Add a passkey at /security before turning step-up on.";
constexpr std::string_view NOT_A_BUNDLE =
    "That file doesn't look like a Corvane organization config bundle (expected a JSON object with at least one "
    "of its sections, such as \"google\", \"slack\", \"salesforce\" or \"atlassian\", as the README's "
    "\"Trying a connector: Gmail\" shows).";
constexpr std::string_view UNSIGNED_ORG_BUNDLE =
    "That bundle has \"mode\": \"org\" but is not signed -- org mode requires a signed bundle (build one with "
    "scripts/build_org_bundle --sign-key ...).";
// Matched exactly and in this case, so "Minimal" is not taken. Log levels are listed in capitals
// because set_log_level raises its input to capitals before it looks here.
constexpr std::array<std::string_view, 3> NOTIFICATION_LEVELS = {"minimal", "standard", "detailed"};
constexpr std::array<std::string_view, 5> LOG_LEVELS = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& choices, std::string_view value) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}


// JSON text may arrive as UTF-8, UTF-16 or UTF-32; the encoding is told by a
// byte-order mark or by where the zero bytes of the first characters fall.
std::string utf8_json_text(std::string_view bytes) {
  // Reads a byte as unsigned, because a signed char such as 0xFE would widen to 0xFFFFFFFE and
  // spoil the comparisons and the shifts below. It refers to `bytes` itself, so once the mark is
  // removed, index 0 is the first byte after it.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  struct Encoding {
    int unit = 1;  // bytes per code unit
    bool big_endian = false;
    // Length in bytes of the byte-order mark, which is dropped before decoding; 0 when the
    // encoding was told from zero bytes instead.
    std::size_t bom = 0;
  };
  using namespace std::string_view_literals;
  Encoding encoding;
  // The four-byte marks are tested first: FF FE 00 00 also begins with the UTF-16 mark FF FE, so
  // the other order would read UTF-32 text as UTF-16. The sv suffix keeps the zero bytes inside
  // the literals, where a plain C string would end.
  if (starts("\x00\x00\xFE\xFF"sv)) {
    encoding = {4, true, 4};
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    encoding = {4, false, 4};
  } else if (starts("\xFE\xFF"sv)) {
    encoding = {2, true, 2};
  } else if (starts("\xFF\xFE"sv)) {
    encoding = {2, false, 2};
  } else if (starts("\xEF\xBB\xBF"sv)) {
    encoding = {1, false, 3};
  } else if (bytes.size() >= 4 && at(0) == 0) {
    // A leading zero byte means big-endian. The opening {" is 00 7B 00 22 in UTF-16, whose second
    // byte is not zero, while { alone is 00 00 00 7B in UTF-32.
    encoding = {at(1) != 0 ? 2 : 4, true, 0};
  } else if (bytes.size() >= 4 && at(1) == 0) {
    // The little-endian counterpart: {" is 7B 00 22 00 in UTF-16, so the third byte is set, while
    // { is 7B 00 00 00 in UTF-32, with both later bytes zero.
    encoding = {(at(2) != 0 || at(3) != 0) ? 2 : 4, false, 0};
  } else if (bytes.size() == 2 && at(0) == 0) {
    // Two bytes hold a single UTF-16 character at most, such as the digit 00 31, so there is no
    // third or fourth byte to look at.
    encoding = {2, true, 0};
  } else if (bytes.size() == 2 && at(1) == 0) {
    encoding = {2, false, 0};
  }
  const int unit = encoding.unit;
  const bool big_endian = encoding.big_endian;
  const std::size_t skip = encoding.bom;
  bytes.remove_prefix(skip);
  // One-byte text goes to the parser as it came, less its mark; only the wider units need
  // decoding.
  if (unit == 1) return std::string(bytes);
  // The loop below reads whole units, so a remainder would take it past the end: 5 bytes of UTF-16
  // are two units and one byte over. The mark no longer counts towards the size here.
  if (bytes.size() % static_cast<std::size_t>(unit) != 0) {
    throw InvalidValueError("the text ends in the middle of a UTF-" + std::to_string(unit * 8) + " character");
  }
  std::vector<std::uint32_t> units;
  for (std::size_t i = 0; i < bytes.size(); i += static_cast<std::size_t>(unit)) {
    std::uint32_t value = 0;
    for (int k = 0; k < unit; ++k) {
      // Picks the most significant byte first in either byte order. The euro sign in little-endian
      // UTF-16 is AC 20: k = 0 reads index i + 1 (0x20), k = 1 reads index i (0xAC), and the value
      // becomes 0x20AC.
      const std::size_t index = big_endian ? i + static_cast<std::size_t>(k) : i + static_cast<std::size_t>(unit - 1 - k);
      value = (value << 8) | at(index);
    }
    units.push_back(value);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    // In UTF-16 a high surrogate followed by a low one is a single character, and ++i consumes the
    // second half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      // Reached by a UTF-16 surrogate without its partner, and in UTF-32, where pairs are not
      // joined, by a surrogate or a value above 0x10FFFF. None of these is a character that UTF-8
      // can hold.
      throw InvalidValueError("the text holds an invalid UTF-" + std::to_string(unit * 8) + " character");
    }
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// The group's mapping for a privacy write. An empty group ('' or []) reads
// as not configured, as at start-up, so it is replaced by a mapping like an
// absent one; any other value that is no mapping is never overwritten.
ordered_json* writable_privacy_group(ordered_json& settings, const std::string& group) {
  if (settings.is_object()) {
    auto it = settings.find(group);
    if (it != settings.end() && is_empty_group_value(*it)) *it = ordered_json::object();
  }
  // May be null, when something that is no mapping stands in the way. The callers check for that
  // and return false from their edit, so nothing is saved.
  return writable_section(settings, {group});
}

// Splits at commas, trims the pieces and drops the empty ones: " a, ,b," gives "a" and "b", while
// "" and " , " give an empty list.
std::vector<std::string> comma_separated(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    // After the last comma find returns npos, which min turns into the end of the text, so the
    // last piece is taken as well. start then becomes size() + 1 and ends the loop.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    std::string piece = trimmed(std::string_view(value).substr(start, comma - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = comma + 1;
  }
  return pieces;
}

// The refusal of a name the page never offers: a hand-made request (or a
// page older than the daemon) hears which of its names was not taken,
// instead of a success that changed nothing.
constexpr std::string_view UNKNOWN_KEY_OPENING = "Nothing was changed: ";

// The text has to begin with UNKNOWN_KEY_OPENING, since clear_unknown_key_refusal knows these
// refusals by that opening alone and leaves other errors standing.
std::string unknown_key_text(std::string_view what, std::string_view key) {
  return std::string(UNKNOWN_KEY_OPENING) + quote_text(key) + " is not a " + std::string(what) + " Corvane knows.";
}

// Such a refusal stands until the next action that could give it.
void clear_unknown_key_refusal(std::string& error) {
  if (error.starts_with(UNKNOWN_KEY_OPENING)) error.clear();
}

}  // namespace

// --- Personal data and step-up --------------------------------------------------

ordered_json SettingsController::toggle_pii_detection() {
  principal_scope scope(principal_);
  bool enabled = true;
  // A missing switch counts as on, so the first flip turns detection off. The running detector is
  // told the new value only when the file has taken it, which keeps the two in step.
  if (flip_setting({"pii_detection", "enabled"}, true, &enabled)) set_pii_detection_enabled(enabled);
  return snapshot();
}

// Flips one optional category, first in the file and then in the running detector. The key is
// checked against optional_category_keys before anything is written, because it becomes a key in
// the settings file.
ordered_json SettingsController::toggle_pii_category(const std::string& category_key) {
  principal_scope scope(principal_);
  clear_unknown_key_refusal(error_);
  const auto keys = optional_category_keys();
  if (std::find(keys.begin(), keys.end(), category_key) == keys.end()) {
    error_ = unknown_key_text("personal-data category", category_key);
    return snapshot();
  }
  bool enabled = true;
  const bool written = write_settings([&](ordered_json& settings) {
    ordered_json* section = writable_section(settings, {"pii_detection"});
    // While detection as a whole is off, its categories cannot be flipped: the edit returns false
    // and the page gets an unchanged snapshot. A missing "enabled" counts as on.
    if (section == nullptr || !read_flag(*section, "enabled", true)) return false;
    // A category without an entry counts as on, so its first flip stores false.
    enabled = !read_flag(*section, category_key, true);
    (*section)[category_key] = enabled;
    return true;
  });
  if (written) set_pii_category_enabled(category_key, enabled);
  return snapshot();
}

// Turns step-up on in stages: a passkey must exist, then both flags are written together with a
// check that they make a valid configuration, then the live step_up_ takes that configuration
// over, and last the change is noted in the audit log. When an earlier stage fails, step_up_ keeps
// what it had.
ordered_json SettingsController::enable_step_up() {
  principal_scope scope(principal_);
  bool passkey = false;
  try {
    // Without a step_up_ no passkey is looked for and the answer is NO_PASSKEY. Past the check
    // below, step_up_ is therefore known to be set, which the update further down relies on.
    passkey = step_up_ && has_passkey();
  } catch (const std::exception& e) {
    // A store that did not answer gets a text naming the passkeys file; for other failures the
    // exception's own message is shown.
    error_ = not_answered_text(e, "read", passkeys_file_).value_or(e.what());
    return snapshot();
  }
  if (!passkey) {
    error_ = NO_PASSKEY;
    return snapshot();
  }
  std::optional<StepUpConfig> config;
  std::string refusal;
  const bool written = write_settings([&](ordered_json& settings) {
    ordered_json* section = writable_section(settings, {"step_up"});
    if (section == nullptr) return false;
    (*section)["enabled"] = true;
    (*section)["require_passkey"] = true;
    try {
      // Built from the very settings about to be saved, with both flags already set. If they make
      // no valid configuration, the edit returns false before the save, and `refusal` carries the
      // reason out of the lambda.
      config = StepUpConfig::from_local_config(settings);
    } catch (const ConfigurationError& e) {
      refusal = e.what();
      return false;
    }
    return true;
  });
  if (!refusal.empty()) error_ = refusal;
  if (!written) return snapshot();
  // `config` has a value here: the edit returns true only after from_local_config has filled it.
  step_up_->update(*config);
  error_.clear();
  // Step-up is already in force at this point, so a failed audit write is logged and neither
  // undoes the switch nor shows on the page.
  try {
    if (observe_step_up_requirement(principal_, true, true)) {
      AuditEntry entry;
      entry.timestamp = iso_utc_timestamp(clock_->now());
      entry.week = current_week(*clock_);
      entry.request_id = random_hex(6);
      entry.summary = "local mode's step_up.require_passkey is now enforced";
      entry.decision = "step_up_requirement_enabled";
      get_audit_logger()->record(std::move(entry));
    }
  } catch (const std::exception& e) {
    logger()->warn("Audit log write failed for step_up_requirement_enabled: {}", e.what());
  }
  return snapshot();
}

// --- General settings ------------------------------------------------------------

ordered_json SettingsController::set_notifications_detail(const std::string& level) {
  principal_scope scope(principal_);
  // A level outside the list is answered with the current snapshot and no message, unlike an
  // unknown category or group, which is named in error_.
  if (!one_of(NOTIFICATION_LEVELS, level)) return snapshot();
  write_settings([&](ordered_json& settings) {
    ordered_json* section = writable_section(settings, {"web", "notifications"});
    if (section == nullptr) return false;
    (*section)["detail"] = level;
    return true;
  });
  return snapshot();
}

ordered_json SettingsController::set_log_level(const std::optional<std::string>& level) {
  principal_scope scope(principal_);
  // No level reads as "", which is in no list and so is refused like an unknown one; "debug" is
  // accepted as "DEBUG".
  std::string upper = level.value_or("");
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!one_of(LOG_LEVELS, upper)) return snapshot();
  ordered_json written;
  const bool saved = write_settings(
      [&](ordered_json& settings) {
        ordered_json* section = writable_section(settings, {"logging"});
        if (section == nullptr) return false;
        (*section)["level"] = upper;
        return true;
      },
      false, &written);
  // The hook gets the settings just saved, through `written`, so it works from the same content as
  // the file. If it throws, the level stays saved and the failure is only logged.
  if (saved && hooks_.setup_logging) {
    try {
      hooks_.setup_logging(written);
    } catch (const std::exception& e) {
      logger()->warn("Logging reload failed: {}", e.what());
    }
  }
  return snapshot();
}

// The rebuild runs in the background, so this answer may still show the connectors as they were;
// the end of the rebuild pushes a newer snapshot.
ordered_json SettingsController::toggle_calendar_free_busy() {
  principal_scope scope(principal_);
  // The Calendar connector reads the switch when it is built.
  if (flip_setting({"calendar", "free_busy_full_event_details"}, true)) return refresh_connectors();
  return snapshot();
}

// --- Update checks ---------------------------------------------------------------

ordered_json SettingsController::toggle_update_check() {
  principal_scope scope(principal_);
  // This switch governs the timer alone: on_update_check_timer looks at it, while
  // check_for_updates_now does not, so a check by hand still works when it is off.
  flip_setting({"update_check", "enabled"}, true);
  return snapshot();
}

ordered_json SettingsController::toggle_update_check_beta() {
  principal_scope scope(principal_);
  // Beta versions are left out by default, hence the false. The check started here reads the flag
  // back from the file, so the flip has to be saved first; a failed save starts no check.
  if (flip_setting({"update_check", "include_beta"}, false)) return check_for_updates_now();
  return snapshot();
}

ordered_json SettingsController::check_for_updates_now() {
  principal_scope scope(principal_);
  start_update_check(read_flag(section_at(load_config().settings, {"update_check"}), "include_beta", false));
  return snapshot();
}

// Reads both flags at each tick, so a change in the file counts from the next tick on without the
// timer being set up again.
void SettingsController::on_update_check_timer() {
  principal_scope scope(principal_);
  const ordered_json settings = load_config().settings;
  const auto& section = section_at(settings, {"update_check"});
  if (!read_flag(section, "enabled", true)) return;
  start_update_check(read_flag(section, "include_beta", false));
}

// Runs the check as a background job that holds its own reference to the checker and does not
// touch the controller. Only the completion stores the result. A failed check is logged and leaves
// the last result standing, without a push to the page.
void SettingsController::start_update_check(bool include_beta) {
  run_async([checker = update_checker_, include_beta] { return checker->check_for_update(false, include_beta); },
            [](SettingsController& self, Outcome<std::optional<UpdateCheckResult>>& outcome) {
              if (outcome.failure) {
                logger()->warn("Update check failed: {}", exception_text(outcome.failure));
                return;
              }
              // The value is itself an optional: the outer one says that the check finished, the
              // inner one may be empty. An empty one clears an update found earlier, after which
              // skip_update has nothing to skip.
              self.latest_update_ = *outcome.value;
              self.push_snapshot();
            });
}

ordered_json SettingsController::skip_update() {
  principal_scope scope(principal_);
  if (!latest_update_) return snapshot();
  std::string failure;
  try {
    // The lambda carries copies of the checker and the version, so it does not depend on
    // latest_update_ staying as it is while the file call runs.
    file_calls_.run(data_dir_, [checker = update_checker_, version = latest_update_->latest_version] {
      checker->mark_skipped(version);
    });
  } catch (const std::exception& e) {
    logger()->warn("Could not record the skipped update: {}", e.what());
    failure = not_answered_text(e, "record the skipped update in", data_dir_).value_or(e.what());
  }
  // Called after success as well, with an empty text, so the outcome of this save is noted either
  // way.
  note_save(std::move(failure));
  return snapshot();
}

ordered_json SettingsController::remind_later_update() {
  principal_scope scope(principal_);
  std::string failure;
  try {
    file_calls_.run(data_dir_, [checker = update_checker_] { checker->mark_remind_later(); });
  } catch (const std::exception& e) {
    logger()->warn("Could not record the update reminder: {}", e.what());
    failure = not_answered_text(e, "record the reminder in", data_dir_).value_or(e.what());
  }
  note_save(std::move(failure));
  return snapshot();
}

// --- Rules -------------------------------------------------------------------

ordered_json SettingsController::add_policy_rule(const std::string& group, const std::string& value,
                                                 const nlohmann::json& verbs) {
  principal_scope scope(principal_);
  clear_unknown_key_refusal(error_);
  const auto parsed = policy::parse_verbs(verbs);
  if (parsed.empty()) return snapshot();
  const auto pieces = comma_separated(value);
  // "a, b" becomes the array ["a", "b"], while a blank field becomes null, not an empty array.
  const json values = pieces.empty() ? json(nullptr) : json(pieces);
  const auto& catalogue = policy::scope_catalogue();
  if (std::none_of(catalogue.begin(), catalogue.end(),
                   [&group](const policy::CatalogueEntry& entry) { return entry.id == group; })) {
    error_ = unknown_key_text("rule scope", group);
    return snapshot();
  }
  const auto added = policy::rules_for_catalogue_entry(group, values, parsed);
  // Verbs and values that make no rule end here without a message, as unusable verbs do above.
  // Only an unknown scope and a refusal by rules_refusal are explained in error_, and all of these
  // checks come before the file is touched.
  if (added.empty()) return snapshot();
  if (auto refusal = policy::rules_refusal(added)) {
    error_ = *refusal;
    return snapshot();
  }
  const bool written = write_settings(
      [&](ordered_json& settings) {
        // The rules are compiled from the settings as they stand inside the edit, not from what
        // the page last showed, so a rule added elsewhere in the meantime is kept.
        auto rules = policy::compile_rules_from_config(settings);
        rules.insert(rules.end(), added.begin(), added.end());
        settings[std::string(policy::AUTO_ACCEPT_CONFIG_KEY)] =
            policy::rules_section(settings, policy::merge_rules(rules));
        // Set in the same edit as the rules, so neither is saved without the other.
        settings[std::string(policy::MIGRATED_TO_POLICY_V2_MARKER)] = true;
        return true;
      },
      true);
  if (written) {
    // A saved rule clears whatever error was showing, and listeners hear of the change only once
    // the file holds it.
    error_.clear();
    notify_rules();
  }
  return snapshot();
}

// Drops the rules whose id matches. An id that matches none, as when the rule was already removed
// in another window, makes the edit return false: the file is not rewritten and notify_rules is
// not called.
ordered_json SettingsController::remove_policy_rule(const std::string& rule_id) {
  principal_scope scope(principal_);
  const bool written = write_settings(
      [&](ordered_json& settings) {
        auto rules = policy::compile_rules_from_config(settings);
        const auto removed = std::erase_if(rules, [&](const policy::PolicyRule& rule) { return rule.id == rule_id; });
        if (removed == 0) return false;
        settings[std::string(policy::AUTO_ACCEPT_CONFIG_KEY)] = policy::rules_section(settings, rules);
        return true;
      },
      true);
  if (written) notify_rules();
  return snapshot();
}

// --- Privacy ---------------------------------------------------------------------

ordered_json SettingsController::set_default_policy(const std::string& group, const std::string& policy) {
  principal_scope scope(principal_);
  clear_unknown_key_refusal(error_);
  if (find_privacy_group(group) == nullptr) {
    error_ = unknown_key_text("privacy group", group);
    return snapshot();
  }
  if (!one_of(VALID_POLICIES, policy)) return snapshot();
  ordered_json written;
  const bool saved = write_settings(
      [&](ordered_json& settings) {
        // A group stored as "" or [] becomes a mapping here before the policy goes in; a group
        // holding some other non-mapping yields null and stays as it is.
        ordered_json* section = writable_privacy_group(settings, group);
        if (section == nullptr) return false;
        (*section)["default_policy"] = policy;
        return true;
      },
      false, &written);
  // The privacy settings are reloaded from what was just saved, and only if the save worked, so
  // the policy in force does not run ahead of the file.
  if (saved) reload_privacy(written);
  return snapshot();
}

// Sets the policy of one category in the group's "categories" mapping. The category must be one
// that this very group offers: a key known only to another group is refused as not a category of
// this one.
ordered_json SettingsController::set_category_policy(const std::string& group, const std::string& category,
                                                     const std::string& policy) {
  principal_scope scope(principal_);
  clear_unknown_key_refusal(error_);
  const auto* labels = find_privacy_group(group);
  if (labels == nullptr) {
    error_ = unknown_key_text("privacy group", group);
    return snapshot();
  }
  if (std::none_of(labels->categories.begin(), labels->categories.end(),
                   [&](const PrivacyCategoryLabel& c) { return c.key == category; })) {
    error_ = unknown_key_text("category of " + group, category);
    return snapshot();
  }
  if (!one_of(VALID_POLICIES, policy)) return snapshot();
  ordered_json written;
  const bool saved = write_settings(
      [&](ordered_json& settings) {
        ordered_json* group_section = writable_privacy_group(settings, group);
        // The group is made a mapping first, since "categories" can only be opened inside one. A
        // null from either step ends the edit with nothing saved.
        ordered_json* section = group_section == nullptr ? nullptr : writable_section(*group_section, {"categories"});
        if (section == nullptr) return false;
        (*section)[category] = policy;
        return true;
      },
      false, &written);
  if (saved) reload_privacy(written);
  return snapshot();
}

// --- Organisation bundle, audit export, quit ----------------------------------------

SettingsController::OrgBundleUpload SettingsController::read_org_bundle(std::string_view bytes) {
  OrgBundleUpload upload;
  ordered_json bundle;
  try {
    // Bounded: a deeply nested upload would otherwise overflow the stack
    // of whatever copies or signs it next.
    bundle = read_input_ordered_json(utf8_json_text(bytes));
  } catch (const std::exception& e) {
    upload.refusal = std::string("Could not read that file as JSON: ") + e.what();
    return upload;
  }
  if (!bundle.is_object()) {
    upload.refusal = std::string(NOT_A_BUNDLE);
    return upload;
  }
  const auto known = [&bundle](std::string_view key) { return bundle.contains(std::string(key)); };
  // The bundle is kept even when it is refused for lacking the known sections, so an upload can
  // carry both. Callers must look at `refusal` before installing, as install_org_bundle does; a
  // filled `bundle` alone does not mean it was accepted.
  if (std::none_of(BUNDLE_KEYS.begin(), BUNDLE_KEYS.end(), known)) upload.refusal = std::string(NOT_A_BUNDLE);
  upload.bundle = std::move(bundle);
  return upload;
}

namespace {

// The folder of the organization's bundle and pinned key, as named when it
// stops answering (finding it makes it, on that very drive).
std::string org_folder_name() { return (data_dir_path() / "org").string(); }

// Returns "" when the bundle is installed, else the sentence to show. The signature is verified
// first, then the demand that org mode be signed, and the file is written last, so a refused
// bundle does not replace the installed one.
std::string install_org_bundle_file(const ordered_json& bundle) {
  try {
    const fs::path directory = org_dir();
    // Verification works on plain JSON, whose keys are sorted, while the file below is written
    // from the ordered original and so keeps the order of the upload.
    const json plain(bundle);
    const BundleTrust verdict = verify_and_maybe_pin(plain, directory);
    if (!verdict.ok()) {
      return "Refusing to install: organization config bundle failed signing-key verification (" + verdict.detail() +
             "). If a legitimate signing-key rotation is expected, an administrator must delete " +
             pinned_public_key_path(directory).string() + " first.";
    }
    const auto mode = plain.find("mode");
    // Only "mode": "org" demands a signature. A bundle without a mode, or with a different one,
    // may go on unsigned once the verdict is ok.
    if (mode != plain.end() && *mode == "org" && !verdict.is_signed()) return std::string(UNSIGNED_ORG_BUNDLE);
    if (verdict.newly_pinned()) {
      logger()->info("Organization config bundle signing key trusted for the first time (TOFU) and pinned to {}",
                     pinned_public_key_path(directory).string());
    }
    JsonStyle style;
    style.indent = 2;
    const fs::path file = directory / std::string(ORG_CONFIG_FILE);
    try {
      atomic_write_json(file, bundle, DEFAULT_FILE_MODE, style);
    } catch (const fs::filesystem_error& e) {
      // The file the person knows, not the temporary one beside it.
      return "Could not install organization config: could not write " + file.string() + ": " +
             e.code().message() + ".";
    }
  } catch (const std::exception& e) {
    return std::string("Could not install organization config: ") + e.what();
  }
  return {};
}

}  // namespace

// Asks whether installing would pin a new key, without installing. A folder that does not answer
// is passed on as an exception, because false would claim an answer nobody got; other failures
// count as no.
bool SettingsController::would_pin_org_signing_key(const OrgBundleUpload& upload) {
  if (!upload.bundle) return false;
  try {
    // org_dir() is called inside the limited call because finding the folder also creates it and
    // can stall on the same drive. The lambda owns its copy of the bundle and so does not lean on
    // the caller's upload.
    return within_data_file_stall_limit("organization config folder", org_folder_name(),
                                        [plain = json(*upload.bundle)] { return would_pin_new_key(plain, org_dir()); });
  } catch (const DataFileStalledError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives back a refusal from read_org_bundle unchanged, before the disk is touched, and otherwise
// installs within the stall limit. It uses no member of the controller; recording the result is
// left to note_org_install.
std::string SettingsController::install_org_bundle(const OrgBundleUpload& upload) {
  if (!upload.refusal.empty()) return upload.refusal;
  try {
    return within_data_file_stall_limit("organization config folder", org_folder_name(),
                                        [bundle = *upload.bundle] { return install_org_bundle_file(bundle); });
  } catch (const DataFileStalledError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("Could not install organization config: ") + e.what();
  }
}

void SettingsController::install_org_config_bytes(std::string_view bytes) {
  principal_scope scope(principal_);
  note_org_install(install_org_bundle(read_org_bundle(bytes)));
}

bool SettingsController::would_pin_new_org_signing_key(std::string_view bytes) {
  return would_pin_org_signing_key(read_org_bundle(bytes));
}

// Runs the export's three stages in a row: choose and check the week's log, make the workbook,
// note the result. Without a source, audit_export_source has already put the reason in error_, so
// nothing more is noted.
std::optional<fs::path> SettingsController::export_audit_log_path() {
  const auto source = audit_export_source();
  if (!source) return std::nullopt;
  principal_scope scope(principal_);
  const auto outcome = export_audit_log(*source);
  note_audit_export(outcome);
  return outcome.path;
}

std::optional<SettingsController::AuditExportSource> SettingsController::audit_export_source(
    AuditExportOutcome* refused) {
  // Principal, folder and week are fixed together here, so an export that runs across the turn of
  // the week still reads the file that was checked.
  AuditExportSource source{principal_, audit_dir_, current_week(*clock_)};
  bool present = false;
  try {
    present = file_calls_.run(source.directory, [directory = source.directory, week = source.week] {
      // With an error code these calls answer false for a folder that is missing or cannot be
      // read, instead of throwing, and the person is then told that there is no log yet.
      std::error_code ec;
      return fs::is_directory(directory, ec) && fs::exists(directory / (week + ".jsonl"), ec);
    });
  } catch (const std::exception& e) {
    const auto unanswered = not_answered_text(e, "read", source.directory, "no workbook was made");
    // Only a folder that did not answer becomes a 503 with a text; a different failure goes on to
    // the caller as it is.
    if (!unanswered) throw;
    error_ = *unanswered;
    if (refused != nullptr) *refused = {std::nullopt, error_, 503};
    return std::nullopt;
  }
  if (!present) {
    error_ = "No audit log for this week yet.";
    if (refused != nullptr) *refused = {std::nullopt, error_, 404};
    return std::nullopt;
  }
  return source;
}

// Works from `source` alone and returns its failure as text and status, leaving error_ to
// note_audit_export. A log that does not answer in time gives 503.
SettingsController::AuditExportOutcome SettingsController::export_audit_log(const AuditExportSource& source) {
  const fs::path log_file = source.directory / (source.week + ".jsonl");
  try {
    return {within_data_file_stall_limit("audit log", log_file.string(),
                                         [directory = source.directory, week = source.week] {
                                           return export_audit_week_to_excel(directory, week);
                                         }),
            ""};
  } catch (const DataFileStalledError& e) {
    return {std::nullopt, e.what(), 503};
  } catch (const AuditExportWriteError& e) {
    // A full disk and a file over the size limit both mean that storage ran out, answered with
    // 507; other write errors give 500.
    const bool full = e.reason() == std::errc::no_space_on_device || e.reason() == std::errc::file_too_large;
    return {std::nullopt, std::string("Could not export the audit log: ") + e.what(), full ? 507 : 500};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Could not export the audit log: ") + e.what(), 500};
  }
}

// A successful export carries an empty failure, so noting it also clears an earlier error.
void SettingsController::note_audit_export(const AuditExportOutcome& outcome) { error_ = outcome.failure; }

void SettingsController::quit_app() {
  if (hooks_.request_shutdown) hooks_.request_shutdown();
}

}  // namespace corvane::web
