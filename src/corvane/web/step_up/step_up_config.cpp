// Reads the step_up section of the settings file and of the organisation
// bundle into a StepUpConfig, and holds local mode's live record.
//
// A default never refuses a start: it only follows from how the install is
// built and separated. What refuses is a value someone wrote that cannot be
// honoured, above all a passkey requirement on an install where the agent
// can write the very credential store the passkey is checked against.
#include "corvane/web/step_up/step_up_config.hpp"

#include <nlohmann/json.hpp>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane::web {
namespace {

// Turns the step_up section into a StepUpConfig and words the notices about it. Each reader looks
// its key up through find_key, then returns the value or a default, or throws a ConfigurationError
// built with key_path and literal. from_local_config takes the defaults of its switches from the
// install and checks an explicit passkey requirement against it, while from_org_config defaults
// both switches to off. LiveStepUpConfig holds the result as an immutable snapshot behind a mutex:
// readers copy the pointer, and update swaps in a whole new record, so nobody sees a half-changed
// one.
constexpr std::string_view LOCAL_FILE = "config/settings.yaml";
constexpr std::string_view ORG_FILE = "org_config.json";

// Inserted as HTML, like the notices below, so any text added to them from outside must be escaped
// first.
constexpr std::string_view ENROLLMENT_BANNER =
    "Passkey required: no passkey is enrolled, so approving decisions and sensitive settings changes are "
    "blocked until you <a href=\"/security\">add one</a>.";
constexpr std::string_view OFF_NOTICE =
    "Approvals are not passkey-protected: anyone (or anything) with a session on this install can approve its "
    "own writes. <a href=\"/settings\">Turn on step-up</a> to require a passkey first.";
// Followed by the settings file's full path and OFF_NOTICE_END.
constexpr std::string_view OFF_NOTICE_WITHOUT_SETTINGS =
    "Approvals are not passkey-protected: anyone (or anything) with a session on this install can approve its "
    "own writes. To require a passkey first, set <code>step_up.enabled</code> and "
    "<code>step_up.require_passkey</code> to true in <code>";
constexpr std::string_view OFF_NOTICE_END = "</code> and restart Corvane.";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.step_up"); }

// Truth by content: null, false, 0, 0.0, an empty text and an empty list or mapping are false, the
// rest true. It is a template because the settings file arrives as ordered_json and the bundle as
// json.
template <class Json>
bool truthy(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.template get<double>() != 0.0;
    // A text is judged by its length alone, not by the word it holds; read_local_switch takes
    // another route for that reason.
    case nlohmann::json::value_t::string:
      // empty() is false for every text, the empty one included.
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::binary:
      return !value.get_binary().empty();
    default:
      return !value.empty();  // list, mapping
  }
}

// The value as the messages quote it: a text between single quotes, other
// values as written in the file.
template <class Json>
std::string literal(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>() ? "True" : "False";
  // Dumped compactly on one line. Invalid UTF-8 is replaced, since the default handler would throw
  // and hide the configuration error being reported.
  if (!value.is_string()) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = "'";
  // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, do not turn negative and
  // fall under the `c < 0x20` test; they pass through unchanged.
  for (const unsigned char c : value.template get_ref<const std::string&>()) {
    // Escaping both characters keeps the quoting unambiguous: it's comes out as 'it\'s'.
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Kept visible: the message ends up on a terminal.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string key_path(std::string_view file, std::string_view key) {
  return fmt::format("{}'s \"step_up\".\"{}\"", file, key);
}

// The key's value; nullptr when absent or null, which both read as unset.
template <class Json>
const Json* find_key(const Json& section, std::string_view key) {
  // The pointer returned points into `section`, so it is valid only while the parsed configuration
  // lives unchanged.
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class Json>
const Json& step_up_section(const Json& config) {
  // Static because a reference to it is returned; a local object would be gone by the time the
  // caller reads it.
  static const Json empty = Json::object();
  if (!config.is_object()) return empty;
  auto it = config.find("step_up");
  return it != config.end() && it->is_object() ? *it : empty;
}

template <class Json>
StepUpScope read_scope(const Json& section, std::string_view file) {
  // Unset gives the default, while a value that is present must match a known name. An unknown
  // text and a value of another type both fall through to the same throw, so a mistyped scope
  // stops the load instead of silently becoming the default.
  const Json* value = find_key(section, "scope");
  if (value == nullptr) return DEFAULT_STEP_UP_SCOPE;
  if (value->is_string()) {
    if (auto scope = parse_step_up_scope(value->template get_ref<const std::string&>())) return *scope;
  }
  throw ConfigurationError(fmt::format("{} must be one of \"{}\", \"{}\", \"{}\", got {}", key_path(file, "scope"),
                                       STEP_UP_SCOPES[0], STEP_UP_SCOPES[1], STEP_UP_SCOPES[2], literal(*value)));
}

template <class Json>
StepUpBatchMode read_batch(const Json& section, std::string_view file) {
  // Same rule as read_scope: unset takes the default, anything else must be one of the two known
  // texts or the load is refused.
  const Json* value = find_key(section, "batch");
  if (value == nullptr) return DEFAULT_STEP_UP_BATCH_MODE;
  if (value->is_string()) {
    if (auto mode = parse_step_up_batch_mode(value->template get_ref<const std::string&>())) return *mode;
  }
  throw ConfigurationError(fmt::format("{} must be \"{}\" or \"{}\", got {}", key_path(file, "batch"),
                                       STEP_UP_BATCH_MODES[0], STEP_UP_BATCH_MODES[1], literal(*value)));
}

// An absent or empty name takes the fallback; a name that is not a text
// cannot name a relying party.
template <class Json>
std::string read_name(const Json& section, std::string_view key, std::string_view fallback, std::string_view file) {
  const Json* value = find_key(section, key);
  // The emptiness test comes before the type test, so 0 or an empty list also takes the fallback,
  // while 7 is refused below.
  if (value == nullptr || !truthy(*value)) return std::string(fallback);
  if (!value->is_string()) {
    throw ConfigurationError(fmt::format("{} must be a string, got {}", key_path(file, key), literal(*value)));
  }
  return value->template get<std::string>();
}

template <class Json>
std::optional<bool> read_truth(const Json& section, std::string_view key) {
  // Unset stays distinct from false, so each caller chooses its own default with value_or.
  const Json* value = find_key(section, key);
  if (value == nullptr) return std::nullopt;
  return truthy(*value);
}

// The settings file's switches read as every other settings switch:
// "require_passkey: off" (a text under the core schema) must mean off, and a
// word that is no truth value is refused rather than taken as true.
std::optional<bool> read_local_switch(const nlohmann::ordered_json& section, std::string_view key) {
  // Checked first so that an unset switch comes back as nullopt, not as false; from_local_config
  // needs the difference to apply the install's default and to tell a written requirement from a
  // defaulted one.
  if (find_key(section, key) == nullptr) return std::nullopt;
  return setting_truth(section, key, false, fmt::format("step_up.{}", key));
}

}  // namespace

// The enumerator's value is the index into the name table, so the table and the enum must keep the
// same order. The same holds for the batch modes and for both parsers, which cast the index back.
std::string_view to_string(StepUpScope scope) { return STEP_UP_SCOPES[static_cast<std::size_t>(scope)]; }

std::string_view to_string(StepUpBatchMode mode) { return STEP_UP_BATCH_MODES[static_cast<std::size_t>(mode)]; }

std::optional<StepUpScope> parse_step_up_scope(std::string_view name) {
  for (std::size_t i = 0; i < STEP_UP_SCOPES.size(); ++i) {
    // The comparison is exact, so a name in another letter case or with surrounding blanks is
    // unknown.
    if (STEP_UP_SCOPES[i] == name) return static_cast<StepUpScope>(i);
  }
  return std::nullopt;
}

std::optional<StepUpBatchMode> parse_step_up_batch_mode(std::string_view name) {
  for (std::size_t i = 0; i < STEP_UP_BATCH_MODES.size(); ++i) {
    if (STEP_UP_BATCH_MODES[i] == name) return static_cast<StepUpBatchMode>(i);
  }
  return std::nullopt;
}

bool is_truthy(const nlohmann::json& value) { return truthy(value); }
bool is_truthy(const nlohmann::ordered_json& value) { return truthy(value); }

// A build that is not packaged gets false without a warning. A packaged one gets true when it is
// separated or the development override allows it, and otherwise false with the warning below.
bool default_local_step_up() {
  if (!is_bundled()) return false;
  if (is_enabled() || dev_allows_unseparated()) return true;
  log()->warn(
      "This is a packaged build that is not privilege-separated, so step-up is defaulting to off rather than on -- "
      "a passkey checked against a credential store the agent can write guarantees nothing.");
  return false;
}

StepUpConfig StepUpConfig::from_local_config(const nlohmann::ordered_json& config) {
  const auto& section = step_up_section(config);
  StepUpConfig result;
  result.scope = read_scope(section, LOCAL_FILE);
  result.batch = read_batch(section, LOCAL_FILE);
  const bool fallback = default_local_step_up();
  const auto require_passkey = read_local_switch(section, "require_passkey");
  result.require_passkey = require_passkey.value_or(fallback);
  // Tests the written value, not the result: an unset switch never refuses a start. A default of
  // true could not trip this anyway, since default_local_step_up gives it only when one of the two
  // install conditions holds.
  if (require_passkey.value_or(false) && !is_enabled() && !dev_allows_unseparated()) {
    throw ConfigurationError(fmt::format(
        "{} is true, but this install is not privilege-separated -- the credential store "
        "a passkey is checked against is writable by the same account the agent runs as, so turning this on makes "
        "the guarantee worse, not better. Separate this install first, or set {}=1 for local development (never in "
        "a real deployment).",
        key_path(LOCAL_FILE, "require_passkey"), DEV_ALLOW_UNSEPARATED_ENV));
  }
  // Independent of require_passkey: a file that sets only one of the two switches leaves the other
  // at the install's default.
  result.enabled = read_local_switch(section, "enabled").value_or(fallback);
  result.rp_id = read_name(section, "rp_id", DEFAULT_LOCAL_RP_ID, LOCAL_FILE);
  result.rp_name = read_name(section, "rp_name", DEFAULT_RP_NAME, LOCAL_FILE);
  return result;
}

// Unlike the local reader, this one does not look at how the install is separated, and a missing
// switch means off. The caller supplies the rp_id used when the bundle names none.
StepUpConfig StepUpConfig::from_org_config(const nlohmann::json& org_config, std::string_view default_rp_id) {
  const auto& section = step_up_section(org_config);
  StepUpConfig result;
  result.scope = read_scope(section, ORG_FILE);
  result.batch = read_batch(section, ORG_FILE);
  result.enabled = read_truth(section, "enabled").value_or(false);
  result.require_passkey = read_truth(section, "require_passkey").value_or(false);
  result.rp_id = read_name(section, "rp_id", default_rp_id, ORG_FILE);
  result.rp_name = read_name(section, "rp_name", DEFAULT_RP_NAME, ORG_FILE);
  return result;
}

std::optional<std::string> StepUpConfig::local_enrollment_banner(bool has_credentials) const {
  if (!required() || has_credentials) return std::nullopt;
  return std::string(ENROLLMENT_BANNER);
}

std::optional<std::string> StepUpConfig::off_notice(bool settings_page) const {
  if (required()) return std::nullopt;
  // The settings page gets the text with a link to it; elsewhere the notice names the settings
  // file to edit.
  if (settings_page) return std::string(OFF_NOTICE);
  std::string notice(OFF_NOTICE_WITHOUT_SETTINGS);
  // The path is the one part not fixed in this code, and the notice is HTML, so a character such
  // as & or < in a directory name has to be escaped.
  append_html_escaped(notice, settings_file_for_texts().string());
  return notice + std::string(OFF_NOTICE_END);
}

LiveStepUpConfig::LiveStepUpConfig(StepUpConfig initial)
    : config_(std::make_shared<const StepUpConfig>(std::move(initial))) {}

// Returns a snapshot that stays valid and unchanged after a later update. Code that needs several
// fields to agree should call this once and read them all from the result.
std::shared_ptr<const StepUpConfig> LiveStepUpConfig::current() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void LiveStepUpConfig::update(StepUpConfig config) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<const StepUpConfig>(std::move(config));
  std::lock_guard lock(mutex_);
  // After the swap `next` holds the old record. It was declared before `lock`, so it is destroyed
  // after the mutex is released, and freeing the old record never happens under the lock.
  config_.swap(next);
}

// Each of these takes a snapshot of its own, so two calls in a row can straddle an update and
// answer from different records.
bool LiveStepUpConfig::enabled() const { return current()->enabled; }
StepUpScope LiveStepUpConfig::scope() const { return current()->scope; }
// Returned by value: the snapshot may be the last owner of its record and is gone when the
// statement ends, so a reference into it could dangle.
std::string LiveStepUpConfig::rp_id() const { return current()->rp_id; }
std::string LiveStepUpConfig::rp_name() const { return current()->rp_name; }
bool LiveStepUpConfig::require_passkey() const { return current()->require_passkey; }
StepUpBatchMode LiveStepUpConfig::batch() const { return current()->batch; }
bool LiveStepUpConfig::required() const { return current()->required(); }

std::optional<std::string> LiveStepUpConfig::local_enrollment_banner(bool has_credentials) const {
  return current()->local_enrollment_banner(has_credentials);
}

std::optional<std::string> LiveStepUpConfig::off_notice(bool settings_page) const {
  return current()->off_notice(settings_page);
}

}  // namespace corvane::web
