// Parsing of the six privacy groups, each principal's installed groups, and
// the filtering itself. Parsing is the only thing that fails; lookups and
// applications never throw, and a principal with no installed state falls
// back to the mode's fail-safe policy.
#include "corvane/privacy/privacy_filter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "corvane/text/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/call/principal_registry.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane {
namespace {

constexpr std::string_view ALLOW = "allow";
constexpr std::string_view BLOCK = "block";

// One principal's groups. `initialised` is false for the state a lookup
// builds for a principal nobody configured.
struct FilterState {
  bool initialised = false;
  std::map<std::string, PrivacyGroup, std::less<>> groups;
};

// Read by every lookup for a principal without installed state, possibly on worker threads, hence
// atomic. Installed states don't consult it: their fail-safe was fixed when they were parsed.
std::atomic<bool> org_mode{false};

// Built on first use, which C++ makes thread-safe. The factory's default FilterState keeps
// `initialised` false, and category_policy relies on that to tell an unconfigured principal from
// one whose settings were empty.
PrincipalRegistry<const FilterState>& registry() {
  static PrincipalRegistry<const FilterState> instance([] { return std::make_shared<const FilterState>(); });
  return instance;
}

// The match is exact, so "Block" or "allow " is refused. The type test must come first, because
// get_ref throws the library's own exception on a value that is not a string.
bool is_valid_policy(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(VALID_POLICIES.begin(), VALID_POLICIES.end(), text) != VALID_POLICIES.end();
}

// The kind names the settings page and the log have always shown.
std::string kind_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "str";
    case nlohmann::json::value_t::array:
      return "list";
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, so both cases are needed to
    // give one name.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

// A settings value written the way the messages show it: texts in quotes,
// True/False/None, lists and mappings in brackets.
std::string shown_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return quote_text(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + shown_value(value[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + quote_text(key) + ": " + shown_value(item);
        first = false;
      }
      return out + "}";
    }
    // Numbers end up here, in their JSON spelling.
    default:
      return dump_json(value);
  }
}

// Written out by hand for the error messages. A change to VALID_POLICIES has to be repeated here,
// since nothing derives one from the other.
const std::string& policies_text() {
  static const std::string text = "('allow', 'redact', 'block')";
  return text;
}

// Builds a complete state or throws, so a half-parsed one is never installed. With `org_managed`
// true and only privacy.default_policy set to "redact", "privacy" defaults to "redact" and the
// other five groups to "block".
std::shared_ptr<const FilterState> parse_all(const nlohmann::ordered_json& settings, bool org_managed) {
  const std::string_view fail_safe = org_managed ? BLOCK : ALLOW;
  // A null value standing in for a missing group. parse_group reads it as not configured, so
  // absent and empty groups take the same path, as do all six when `settings` is not a mapping.
  static const nlohmann::ordered_json absent;
  auto state = std::make_shared<FilterState>();
  state->initialised = true;
  for (const std::string_view group : PRIVACY_GROUPS) {
    const nlohmann::ordered_json* raw = &absent;
    if (settings.is_object()) {
      const auto it = settings.find(std::string(group));
      if (it != settings.end()) raw = &*it;
    }
    state->groups.emplace(std::string(group), parse_group(*raw, group, fail_safe));
  }
  return state;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é5" is the
// bytes C3 A9 35: A9 is skipped, so the count is 2.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

bool is_empty_group_value(const nlohmann::ordered_json& raw) {
  // json::empty() is false for every text, the empty one included.
  if (raw.is_string()) return raw.get_ref<const std::string&>().empty();
  // The kinds are spelled out so that 0 and false count as malformed, not empty, and reach
  // parse_group's mapping check.
  return raw.is_null() || ((raw.is_object() || raw.is_array()) && raw.empty());
}

void set_privacy_mode_org(bool org) { org_mode.store(org); }

bool privacy_mode_org() { return org_mode.load(); }

PrivacyGroup parse_group(const nlohmann::ordered_json& raw, std::string_view group,
                         std::string_view fail_safe_default) {
  // Set before any check, so both the early return and a mapping without "default_policy" keep the
  // fail-safe.
  PrivacyGroup parsed{std::string(fail_safe_default), {}};
  if (is_empty_group_value(raw)) return parsed;
  const std::string name(group);
  if (!raw.is_object()) {
    throw PrivacyFilterConfigError("settings.yaml's " + quote_text(name) + " section must be a mapping, got " +
                                   kind_name(raw));
  }
  // Only a missing key takes the fail-safe. A key present with null is refused, with a message
  // ending "got None".
  if (const auto it = raw.find("default_policy"); it != raw.end()) {
    if (!is_valid_policy(*it)) {
      throw PrivacyFilterConfigError("settings.yaml's " + name + ".default_policy must be one of " +
                                     policies_text() + ", got " + shown_value(*it));
    }
    parsed.default_policy = it->get<std::string>();
  }
  if (const auto it = raw.find("categories"); it != raw.end()) {
    // Unlike the group itself, an empty list or null is refused here; an empty mapping passes and
    // adds nothing.
    if (!it->is_object()) {
      throw PrivacyFilterConfigError("settings.yaml's " + name + ".categories must be a mapping, got " +
                                     kind_name(*it));
    }
    for (const auto& [category, policy] : it->items()) {
      if (!is_valid_policy(policy)) {
        throw PrivacyFilterConfigError("settings.yaml's " + name + ".categories." + category +
                                       " must be one of " + policies_text() + ", got " + shown_value(policy));
      }
      parsed.categories[category] = policy.get<std::string>();
    }
  }
  return parsed;
}

void init_privacy_filter(const nlohmann::ordered_json& settings, bool org_managed) {
  // The parse finishes before set is called, so an exception leaves the installed state untouched.
  registry().set(parse_all(settings, org_managed));
}

std::vector<std::string> reload_privacy_filter_for_all_principals(const nlohmann::ordered_json& settings,
                                                                  bool org_managed) {
  // Every principal gets the same settings, so one parse serves all, and a
  // malformed group fails here before any principal changes.
  const auto state = parse_all(settings, org_managed);
  std::vector<std::string> ids = registry().principal_ids();
  for (const auto& id : ids) {
    // set writes to the current principal, so each id is made current for its own pass of the
    // loop. All of them then share the one immutable state.
    principal_scope scope(Principal{id, "", "", false});
    registry().set(state);
  }
  return ids;
}

std::string category_policy(std::string_view group, std::string_view category) {
  // Holding the shared pointer keeps this state alive while the lookup runs, even if a reload
  // installs another meanwhile.
  const auto state = registry().get();
  if (!state->initialised) return std::string(privacy_mode_org() ? BLOCK : ALLOW);
  const auto group_it = state->groups.find(group);
  // parse_all fills in all six groups, so an initialised state gets here only for a name outside
  // PRIVACY_GROUPS.
  if (group_it == state->groups.end()) return std::string(ALLOW);
  const auto category_it = group_it->second.categories.find(category);
  if (category_it != group_it->second.categories.end()) return category_it->second;
  return group_it->second.default_policy;
}

std::string apply_text(std::string_view group, std::string_view category, std::string_view text) {
  if (text.empty()) return std::string();
  // Looked up once and kept, so a reload during the call cannot mix two policies in one answer.
  const std::string policy = category_policy(group, category);
  if (policy == ALLOW) return std::string(text);
  if (policy == BLOCK) return std::string(BLOCK_MARKER);
  // Whatever is neither "allow" nor "block" is redacted. For "é" the placeholder says "1 character
  // withheld", though the text is two bytes long.
  const std::size_t count = character_count(text);
  return fmt::format("[REDACTED BY PRIVACY FILTER \u2014 {} {} withheld]", count,
                     count == 1 ? "character" : "characters");
}

// An empty value returns before the policy is looked up, and null counts as empty, so null stays
// null and does not become []. Any other value under "redact" or "block" is replaced by [], even
// if it was not a list.
nlohmann::json apply_list(std::string_view group, std::string_view category, const nlohmann::json& list) {
  if (list.empty() || category_policy(group, category) == ALLOW) return list;
  return nlohmann::json::array();
}

// A separate overload because ordered_json keeps keys in insertion order, which a conversion to
// json would lose.
nlohmann::ordered_json apply_list(std::string_view group, std::string_view category,
                                  const nlohmann::ordered_json& list) {
  if (list.empty() || category_policy(group, category) == ALLOW) return list;
  return nlohmann::ordered_json::array();
}

// Reads the current principal's policies, so it belongs after init_privacy_filter. At most one
// warning results, as the two conditions exclude each other. "redact" beside "block" gives none,
// because both restrict the shared fields.
std::vector<std::string> check_consistency_warnings() {
  const std::string list_policy = category_policy("drive_privacy", "file_list");
  const std::string metadata_policy = category_policy("drive_privacy", "file_metadata");
  if (list_policy == ALLOW && metadata_policy != ALLOW) {
    return {"drive_privacy.file_metadata is " + quote_text(metadata_policy) +
            ", but drive_privacy.file_list is 'allow' -- a file's name/owners still reach Claude via "
            "drive_list_files even though drive_get_file_metadata restricts the same fields."};
  }
  if (metadata_policy == ALLOW && list_policy != ALLOW) {
    return {"drive_privacy.file_list is " + quote_text(list_policy) +
            ", but drive_privacy.file_metadata is 'allow' -- a file's name/owners still reach Claude via "
            "drive_get_file_metadata even though drive_list_files restricts the same fields."};
  }
  return {};
}

}  // namespace corvane
