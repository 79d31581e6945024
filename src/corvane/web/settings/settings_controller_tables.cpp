// The settings page's fixed tables (operation labels, bundle sections,
// token files) and the small readers of settings values the controller
// shares. Settings come from a file a person edits, so every reader takes a
// wrong type as "not set" instead of failing.
#include "corvane/web/settings/settings_controller_internal.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/install/paths.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane::web::settings_detail {

// The table is built on the first call and holds views of string literals, so the returned view
// stays valid for the life of the program. Several connectors share one registration: "jira" and
// "confluence" both give "atlassian", and the five Google connectors all give "google". A name
// without an entry gives an empty view instead of throwing, so callers test for emptiness.
std::string_view org_config_service(std::string_view connector) {
  static const std::map<std::string_view, std::string_view> services = {
      {"gmail", "google"}, {"drive", "google"},           {"contacts", "google"},
      {"calendar", "google"}, {"tasks", "google"},        {"slack", "slack"},
      {"jira", "atlassian"}, {"confluence", "atlassian"}, {"salesforce", "salesforce"},
  };
  auto it = services.find(connector);
  return it == services.end() ? std::string_view() : it->second;
}

// Built once, on first use, and shared by reference afterwards. The transparent std::less<> lets a
// lookup use a string_view without making a std::string first. Key prefixes are not always
// connector names: "sheets." and "docs." have rows here too.
const std::map<std::string, std::string, std::less<>>& operation_labels() {
  static const std::map<std::string, std::string, std::less<>> labels = [] {
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"gmail.read_message", "Gmail|Read message"},
        {"gmail.read_thread", "Gmail|Read thread"},
        {"gmail.download_attachment", "Gmail|Download attachment"},
        {"gmail.create_draft", "Gmail|Create draft"},
        {"gmail.add_label", "Gmail|Add label"},
        {"gmail.remove_label", "Gmail|Remove label"},
        {"gmail.archive_message", "Gmail|Archive message"},
        {"gmail.create_label", "Gmail|Create label"},
        {"drive.read_file_contents", "Drive|Read file"},
        {"drive.download_file", "Drive|Download file"},
        {"drive.write_file", "Drive|Write file"},
        {"drive.write_doc", "Drive|Write Google Doc"},
        {"drive.upload_file", "Drive|Upload file"},
        {"drive.move_file", "Drive|Move file"},
        {"drive.comment_file", "Drive|Add comment"},
        {"sheets.read_values", "Sheets|Read values"},
        {"sheets.write_range", "Sheets|Write range"},
        {"sheets.add_sheet", "Sheets|Add tab"},
        {"sheets.rename_sheet", "Sheets|Rename tab"},
        {"sheets.format_range", "Sheets|Format range"},
        {"sheets.insert_dimensions", "Sheets|Insert rows/columns"},
        {"sheets.delete_dimensions", "Sheets|Delete rows/columns"},
        {"docs.edit_content", "Docs|Edit content"},
        {"docs.format_content", "Docs|Format content"},
        {"slack.read_messages", "Slack|Read messages"},
        {"slack.send_message", "Slack|Send message"},
        {"calendar.read_event_details", "Calendar|Read event"},
        {"calendar.create_modify_event", "Calendar|Create/modify event"},
        {"calendar.set_visibility", "Calendar|Set event visibility"},
        {"calendar.set_color", "Calendar|Set event color"},
        {"calendar.delete_event", "Calendar|Delete event"},
        {"calendar.out_of_office", "Calendar|Create out-of-office"},
        {"calendar.working_location", "Calendar|Set working location"},
        {"salesforce.read_record", "Salesforce|Read record"},
        {"salesforce.run_report", "Salesforce|Run report"},
        {"salesforce.search", "Salesforce|Search"},
        {"contacts.edit", "Contacts|Update contact"},
        {"contacts.create", "Contacts|Create contact"},
        {"contacts.add_label", "Contacts|Add label"},
        {"contacts.remove_label", "Contacts|Remove label"},
        {"jira.read_issue", "Jira|Read issue"},
        {"jira.create_issue", "Jira|Create issue"},
        {"jira.add_comment", "Jira|Add comment"},
        {"jira.update_issue", "Jira|Update issue"},
        {"jira.transition_issue", "Jira|Transition issue"},
        {"confluence.read_page", "Confluence|Read page"},
        {"confluence.download_attachment", "Confluence|Download attachment"},
        {"confluence.create_page", "Confluence|Create page"},
        {"confluence.update_page", "Confluence|Update page"},
        {"telegram.read_chat_messages", "Telegram|Read/search chat messages"},
        {"telegram.send_message", "Telegram|Send message"},
        {"tasks.create_task", "Tasks|Create task"},
        {"tasks.update_task", "Tasks|Update task"},
        {"tasks.complete_task", "Tasks|Complete task"},
        {"tasks.uncomplete_task", "Tasks|Uncomplete task"},
        {"tasks.move_task", "Tasks|Move task"},
    };
    std::map<std::string, std::string, std::less<>> out;
    // Each row is cut at its first bar: "Gmail|Read message" splits at position 5 and becomes
    // "Gmail – Read message". Every row needs a bar; without one, npos + 1 wraps to 0 and the
    // whole text would appear on both sides of the dash. emplace keeps the first row if a key is
    // ever entered twice.
    for (const auto& [key, parts] : rows) {
      const auto bar = parts.find('|');
      out.emplace(std::string(key),
                  std::string(parts.substr(0, bar)) + " \u2013 " + std::string(parts.substr(bar + 1)));
    }
    return out;
  }();
  return labels;
}

// Turns the grant table inside out, from type, capability and target to scope name and type. The
// values are pointers to the elements of GRANT_RESOURCE_TYPES(), so that list has to stay in place
// as long as this table is used.
const std::map<std::string, const policy::GrantResourceType*, std::less<>>& rule_name_to_resource_type() {
  static const std::map<std::string, const policy::GrantResourceType*, std::less<>> table = [] {
    std::map<std::string, const policy::GrantResourceType*, std::less<>> out;
    for (const auto& type : policy::GRANT_RESOURCE_TYPES()) {
      for (const auto& [capability, grant] : type.capabilities) {
        // Plain assignment, so a scope named by several types ends up with the last one in list
        // order.
        for (const auto& [operation, scope] : grant.targets) out[std::string(scope)] = &type;
      }
    }
    // Set after the loop, so this entry wins over whatever the grant targets may have put under
    // the same name.
    out["parent_folder_allowlist"] = policy::resource_type("drive", "folders");
    return out;
  }();
  return table;
}

// The key is "atlassian", with no entry for "jira" or "confluence", so a caller must translate
// those two first. at() throws std::out_of_range for a name that is not in the table.
std::filesystem::path token_file_name(std::string_view connector) {
  static const std::map<std::string_view, std::string_view> files = {
      {"gmail", "credentials/token.json"},
      {"drive", "credentials/drive_token.json"},
      {"calendar", "credentials/calendar_token.json"},
      {"contacts", "credentials/contacts_token.json"},
      {"tasks", "credentials/tasks_token.json"},
      {"slack", "credentials/slack_token.json"},
      {"salesforce", "credentials/salesforce_token.json"},
      {"atlassian", "credentials/atlassian_token.json"},
      {"telegram", "credentials/telegram.session"},
  };
  return std::string(files.at(connector));
}

// Accepts a value of any type, so callers can chain lookups without checking each step. The
// pointer leads into `mapping` and holds only until that mapping is changed or destroyed.
const ordered_json* find_value(const ordered_json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  if (it == mapping.end() || it->is_null()) return nullptr;
  return &*it;
}

// Answers a reference into `settings` or to the shared empty object, never a copy, so `settings`
// must outlive the result. With {"a": 5} and the path a, b, the walk stops at a, because 5 is no
// mapping. An empty path gives `settings` itself, whatever its type.
const ordered_json& section_at(const ordered_json& settings, std::initializer_list<std::string_view> path) {
  static const ordered_json empty = ordered_json::object();
  const ordered_json* current = &settings;
  for (auto key : path) {
    current = find_value(*current, key);
    if (current == nullptr || !current->is_object()) return empty;
  }
  return *current;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool read_flag(const ordered_json& section, std::string_view key, bool fallback) {
  const ordered_json* value = find_value(section, key);
  if (value == nullptr) return fallback;
  // An explicit false survives a fallback of true; the fallback steps in only when truth_value
  // gives no answer.
  return truth_value(*value).value_or(fallback);
}

// An empty string in the file counts as set and is returned as it is, not replaced by the
// fallback.
std::string read_text(const ordered_json& section, std::string_view key, std::string_view fallback) {
  const ordered_json* value = find_value(section, key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  // dump() writes the JSON form, so 5 becomes "5" and true becomes "true".
  if (value->is_boolean() || value->is_number()) return value->dump();
  return std::string(fallback);
}

// A nullptr answer means nothing was changed: once one section has been created, everything below
// it is new, so a wrong type can only turn up before the first creation. The pointer is good until
// a key is added to a mapping on the way, since ordered_json keeps its entries in a vector that
// may move.
ordered_json* writable_section(ordered_json& settings, std::initializer_list<std::string_view> path) {
  ordered_json* current = &settings;
  for (auto key : path) {
    // Checked before the index below, because operator[] with a text key throws on a string,
    // number or array.
    if (!current->is_object()) return nullptr;
    // Indexing adds a null entry for an absent key, so absent and null are both handled by the
    // next line.
    ordered_json& next = (*current)[std::string(key)];
    if (next.is_null()) next = ordered_json::object();
    current = &next;
  }
  return current->is_object() ? current : nullptr;
}

// Lower-cases everything first, so "GMAIL" also gives "Gmail". Only the very first character is
// raised, not each word.
std::string capitalized(std::string_view name) {
  std::string out = lower(name);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Narrows a view from both ends and copies once at the end. Testing for emptiness before front()
// and back() lets an all-blank text shrink to an empty result.
std::string trimmed(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Rethrowing is the only way to look inside an exception_ptr. A null pointer and an exception not
// derived from std::exception both fall through to the fixed text at the end.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "unknown error";
}

// Returns a copy, unlike section_at, so the result can be kept after `org` is gone.
json bundle_section(const json& org, std::string_view service) {
  if (!org.is_object()) return json::object();
  auto it = org.find(service);
  if (it == org.end() || !it->is_object()) return json::object();
  return *it;
}

// Stricter than read_text: a number or boolean is not written out but reads as empty. Missing,
// mistyped and empty values look the same to the caller, so one empty() test covers them.
std::string bundle_text(const json& section, std::string_view key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace corvane::web::settings_detail
