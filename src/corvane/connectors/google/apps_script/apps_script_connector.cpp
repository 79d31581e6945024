// The Apps Script tools: the tool table, the audited listing, the two reads
// behind the review card and the source replacement behind approval. The
// write's file list is checked for its shape before anything is fetched;
// each file's type is judged by the client only after approval, so the
// person still sees what the assistant meant to write. The write's card
// also names the project's files the new set leaves out, which it deletes.
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/card_guard.hpp"
#include "corvane/crypto_util.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/argument_json.hpp"
#include "corvane/connectors/google/apps_script/apps_script_reach.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t RAW_PREVIEW_CHARS = 200;

constexpr const char* FILES_SHAPE_ERROR =
    "apps_script_write_content: 'files' must be a JSON array of {\"name\",\"type\",\"source\"} objects, e.g. "
    "[{\"name\":\"Code\",\"type\":\"SERVER_JS\",\"source\":\"function foo() {}\"}]";

// A key that is present and holds something: not null, not "".
bool filled(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

json parse_files_json(const std::string& text) {
  const json files = parse_argument_json("apps_script_write_content: 'files'", text);
  const bool shaped = files.is_array() && !files.empty() && std::all_of(files.begin(), files.end(), [](const json& f) {
                        return f.is_object() && filled(f, "name") && filled(f, "type");
                      });
  if (files.is_discarded() || !shaped) throw InvalidValueError(FILES_SHAPE_ERROR);
  return files;
}

std::string text_of(const json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `count` characters of UTF-8 text, never splitting a character.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) return text.substr(0, i);
  }
  return text;
}

// A file as the service tells files apart: its name and its type, read the
// way the client will send them.
std::string file_identity(const json& name, const json& type) {
  std::string kind(trim_unicode_space(text_of(type)));
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::string(trim_unicode_space(text_of(name))) + "\n" + kind;
}

// What differs between two reads of a project's files: "Billing
// (SERVER_JS) added, Code (SERVER_JS) changed"; empty when nothing does.
std::string files_changed(const ScriptContent& before, const ScriptContent& after) {
  const auto find = [](const ScriptContent& content, const ScriptFile& file) {
    return std::find_if(content.files.begin(), content.files.end(), [&](const ScriptFile& other) {
      return file_identity(other.name, other.type) == file_identity(file.name, file.type);
    });
  };
  std::vector<std::string> parts;
  for (const ScriptFile& file : after.files) {
    const auto was = find(before, file);
    if (was == before.files.end()) {
      parts.push_back(file.name + " (" + file.type + ") added");
    } else if (was->source != file.source) {
      parts.push_back(file.name + " (" + file.type + ") changed");
    }
  }
  for (const ScriptFile& file : before.files) {
    if (find(after, file) == after.files.end()) parts.push_back(file.name + " (" + file.type + ") removed");
  }
  return and_list(parts);
}

// A project's files as an approval keeps them: each source by its digest,
// so a card over a large project does not hold it twice.
json files_version(const ScriptContent& content) {
  json out = json::array();
  for (const ScriptFile& file : content.files) out.push_back({file.name, file.type, sha256_hex(file.source)});
  return out;
}

ScriptContent digested(ScriptContent content) {
  for (ScriptFile& file : content.files) file.source = sha256_hex(file.source);
  return content;
}

ScriptContent from_files_version(const json& version) {
  ScriptContent content;
  if (!version.is_array()) return content;
  for (const json& file : version) content.files.push_back({file.at(0).get<std::string>(), file.at(1).get<std::string>(), file.at(2).get<std::string>()});
  return content;
}

}  // namespace

AppsScriptConnector::AppsScriptConnector(std::shared_ptr<AppsScriptClient> client)
    : ConnectorFrame("apps_script", "Apps Script", std::string("Apps Script fetch failed: ")),
      client_(std::move(client)) {
  add_tool(read_tool("apps_script_list_projects",
                     "List standalone Google Apps Script projects visible to the user (id, name, last-modified time). "
                     "Container-bound scripts attached to a Sheet/Doc/Form are not returned. Auto-approved.",
                     {opt_int_param("max_results", 50)}),
           [this](const ToolCall& call) { return list_projects(call); });
  add_tool(read_tool("apps_script_get_content",
                     "Fetch the full source of a Google Apps Script project -- every file (.gs/.html) plus the "
                     "appsscript.json manifest. Requires user approval.",
                     {str_param("script_id")}),
           [this](const ToolCall& call) { return get_content(call); });
  add_tool(
      write_tool("apps_script_write_content",
                "Write new source to a Google Apps Script project. Replaces the project's entire file set -- there "
                "is no single-file/partial update, so always pass every file the project should have afterward, not "
                "just the ones you changed (fetch the current set with apps_script_get_content first if you need to "
                "preserve files you aren't touching). This only writes source -- Corvane never runs the script; the "
                "user runs it themselves in the Apps Script editor once this write is approved. Requires user "
                "approval.",
                {str_param("script_id"),
                 str_param("files",
                           "JSON array of {\"name\": str, \"type\": \"SERVER_JS\"|\"HTML\"|\"JSON\", \"source\": str}, "
                           "one entry per file (a JSON manifest file is named \"appsscript\" with type \"JSON\").")}, WriteGuard::ReadBeforeWrite),
      [this](const ToolCall& call) { return write_content(call); });
  add_tool(read_tool("apps_script_get_execution_log",
                     "Read the result of the most recent run(s) of a script that the user triggered themselves outside "
                     "Corvane (status, duration, which function ran) -- not a live console.log transcript. Requires "
                     "user approval.",
                     {str_param("script_id"), opt_int_param("max_results", 10)}),
           [this](const ToolCall& call) { return get_execution_log(call); });
}

policy::GateRequest AppsScriptConnector::gated_request(const ToolCall& call, std::string tool_name,
                                                       std::string summary) const {
  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.args = json{{"script_id", call.str("script_id")}};
  return request;
}

std::string AppsScriptConnector::project_name(const std::string& script_id) {
  return fetch_script([&] { return client_->get_project_metadata(script_id); }).label();
}

ordered_json AppsScriptConnector::list_projects(const ToolCall& call) {
  const auto started = start_time();
  const std::int64_t max_results = call.integer("max_results");
  const auto projects = fetch_script([&] { return client_->list_projects(max_results); });
  auto_audit(call.tool, "List Apps Script Projects", "List projects (max " + std::to_string(max_results) + ")",
             std::to_string(projects.size()) + " project(s)", started);
  return record_list(projects);
}

ordered_json AppsScriptConnector::get_content(const ToolCall& call) {
  const std::string script_id = call.str("script_id");
  const ScriptContent content = fetch_script([&] { return client_->get_content(script_id); });
  const std::string name = project_name(script_id);
  const std::string files_text = apps_script::format_files(content.files);
  policy::GateRequest request = gated_request(call, "Read Apps Script Project", "Read \"" + name + "\"");
  request.gate = "review";
  request.preview = {{"Project", name}, {"Files", std::to_string(content.files.size()) + " file(s)"}};
  request.raw_data = json(content.to_json());
  request.filtered_data = content.to_json();
  request.details_text = files_text;
  // The whole released source is scanned, not only its start: a matching
  // rule must not release personal data further in unasked.
  request.pii_scan_text = files_text;
  return gate(std::move(request));
}

ordered_json AppsScriptConnector::get_execution_log(const ToolCall& call) {
  const std::string script_id = call.str("script_id");
  const std::int64_t max_results = call.integer("max_results");
  const std::string name = project_name(script_id);
  const auto runs = fetch_script([&] { return client_->get_execution_log(script_id, max_results); });
  ordered_json records = ordered_json::array();
  json rows = json::array();
  std::string details;
  for (const auto& run : runs) {
    records.push_back(run.to_json());
    rows.push_back({run.function_name, run.status, run.start_time, run.duration});
    if (!details.empty()) details += '\n';
    details += run.function_name + ": " + run.status + " (started " + run.start_time + ", took " + run.duration + ")";
  }
  if (runs.empty()) details = "No executions found.";
  policy::GateRequest request =
      gated_request(call, "Read Apps Script Execution Log", "Read execution log for \"" + name + "\"");
  request.gate = "review";
  request.preview = {{"Project", name}, {"Executions", std::to_string(runs.size()) + " run(s)"}};
  if (!runs.empty()) {
    request.preview_tables =
        json::array({{{"headers", {"Function", "Status", "Start time", "Duration"}}, {"rows", std::move(rows)}}});
    request.table_only = true;
  }
  request.details_text = details;
  request.pii_scan_text = details;
  request.raw_data = json(records);
  request.filtered_data = records;
  request.args = json{{"script_id", script_id}, {"max_results", max_results}};
  return gate(std::move(request));
}

ordered_json AppsScriptConnector::write_content(const ToolCall& call) {
  const std::string script_id = call.str("script_id");
  const json files = parse_files_json(call.str("files"));
  const std::string name = project_name(script_id);
  std::string listed;
  for (const json& file : files) {
    if (!listed.empty()) listed += ", ";
    listed += text_of(file.at("name")) + " (" + text_of(file.at("type")) + ")";
  }
  // The new set replaces the whole project: a file left out is deleted.
  const ScriptContent current = fetch_script([&] { return client_->get_content(script_id); });
  std::string removed;
  for (const ScriptFile& file : current.files) {
    const std::string identity = file_identity(file.name, file.type);
    const bool kept = std::any_of(files.begin(), files.end(), [&](const json& given) {
      return file_identity(given.at("name"), given.at("type")) == identity;
    });
    if (!kept) removed += (removed.empty() ? "" : ", ") + file.name + " (" + file.type + ")";
  }
  const std::string files_text = apps_script::format_files(files);
  policy::GateRequest request =
      gated_request(call, "Write Apps Script Project", "Write new source to \"" + name + "\"");
  request.gate = "popup";
  request.preview = {{"Project", name}, {"Files", listed}};
  // What the code can do once it runs, wherever it stands in the files.
  apps_script::ScriptReach reach = apps_script::script_reach(files);
  request.outward = std::move(reach.effects);
  if (!reach.scopes.empty()) request.destinations.emplace_back("Scopes", std::move(reach.scopes));
  if (!removed.empty()) request.preview.emplace_back("Removes", removed);
  request.details_text = files_text;
  request.raw_data = json{{"script_id", script_id}, {"files_preview", first_chars(files_text, RAW_PREVIEW_CHARS)}};
  request.card_version = {{"files", files_version(current)}, {"name", name}};
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  // The write replaces the whole project and the service takes no version
  // to write against: the files are read again, and a project changed
  // since the card that released this (a fix, a file added) is not
  // overwritten.
  const ScriptContent now = fetch_script([&] { return client_->get_content(script_id); });
  const std::string changed = files_changed(from_files_version(decided.card_version.value("files", json())), digested(now));
  if (!changed.empty()) {
    throw changed_after_card(shown_target("Apps Script project", decided.card_version.value("name", ""), script_id),
                             "written", "its files changed (" + changed + ")", "project");
  }
  return fetch_script([&] { return client_->write_content(script_id, files); });
}

}  // namespace corvane::connectors
