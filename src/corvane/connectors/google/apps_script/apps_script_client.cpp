// AppsScriptClient's calls: the Drive listing and account check, the project,
// content and process reads of Script v1, and the content replacement with
// its per-file checks.
#include "corvane/connectors/google/apps_script/apps_script_client.hpp"

#include <algorithm>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const auto& logger() {
  static const auto instance = get_logger("corvane.apps_script");
  return instance;
}

// Only the service's error answers are this client's failures; a transport
// failure (status 0) passes as it is.
template <class F>
auto wrapped(const std::string& prefix, F&& call) -> decltype(call()) {
  // Both ways out of the catch throw, so the function returns only what `call` gave. The service's
  // error stays nested inside the new one, and the prefix tells which call failed.
  try {
    return call();
  } catch (const GoogleApiError& e) {
    if (e.status() == 0) throw;
    std::throw_with_nested(AppsScriptClientError(prefix + e.what()));
  }
}

// The fallback covers four cases alike: `object` is no object, the key is missing, its value is
// not a string, or the string is empty. A project titled "" is therefore shown under its id in
// get_project_metadata.
std::string text_of(const json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty() ? it->get<std::string>()
                                                                                             : fallback;
}

// A listing's items, each carrying `id_key` when one is given.
const json& list_of(const json& object, const char* key, WhenAbsent absent, const char* id_key = nullptr) {
  // The result is a reference, so callers hold the parsed answer in a named local for as long as
  // they loop over the items.
  const ServiceAnswer reader("Apps Script");
  const json& items = reader.list(object, key, absent);
  if (id_key != nullptr) reader.texts_in_each(items, id_key);
  return items;
}

std::string project_path(const std::string& script_id) { return "/v1/projects/" + GoogleApi::id_segment(script_id); }

// A value as text, the way a person typed it: strings as they are, other
// values in their JSON spelling, nothing for null.
std::string as_text(const json& value) {
  // Null gives an empty string, so a missing name fails write_content's emptiness check, while the
  // number 12 becomes "12". Invalid UTF-8 inside a dumped value is replaced, where the default
  // handler would throw.
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Changes ASCII letters only and ignores the locale, which is enough for the file types:
// "server_js" becomes "SERVER_JS".
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// A root equal to the default is handed on as an empty string, so with_api_root sees a value only
// when the root differs.
AppsScriptClient::AppsScriptClient(const json& client_config, fs::path token_path, std::string api_root)
    : auth_(std::make_unique<GoogleClient<AppsScriptClientError>>(
          APPS_SCRIPT_PROFILE, with_api_root(client_config, api_root == DEFAULT_API_ROOT ? std::string() : api_root),
          std::move(token_path))) {}

AppsScriptClient::~AppsScriptClient() = default;

void AppsScriptClient::authorize_interactive() { auth_->authorize_interactive(); }

const fs::path& AppsScriptClient::token_path() const { return auth_->token_path(); }

// The index keeps the two services apart: 0 carries the /v1 paths, 1 the /drive/v3 paths. A new
// call must pick the accessor that matches its path.
GoogleApi& AppsScriptClient::script_api() { return auth_->thread_api(0); }
GoogleApi& AppsScriptClient::drive_api() { return auth_->thread_api(1); }

std::string AppsScriptClient::check_connection() {
  auto& api = drive_api();
  // Drive's about call requires a `fields` parameter, so it can't be dropped as a mere saving.
  const json about =
      wrapped("Apps Script connection check failed: ", [&] { return api.get("/drive/v3/about", {{"fields", "user"}}); });
  // value() throws on anything but an object, hence the check first. An answer without an address
  // still counts as a working connection and is reported as "unknown".
  const std::string address = text_of(about.is_object() ? about.value("user", json::object()) : json(),
                                      "emailAddress", "unknown");
  logger()->info("Connected to Apps Script as {}", address);
  return address;
}

std::vector<ScriptProject> AppsScriptClient::list_projects(std::int64_t max_results) {
  // Zero or a negative count asks for 1 project and 5000 asks for 1000. Only one page is
  // requested, so this is also the most a call can return.
  const std::int64_t size = std::clamp<std::int64_t>(max_results, 1, 1000);
  auto& api = drive_api();
  const json listing = wrapped("list_projects failed: ", [&] {
    // The query keeps to script projects outside the trash. `fields` limits the answer to what the
    // loop below reads, so a new ScriptProject member must be named here too, or it stays empty.
    return api.get("/drive/v3/files",
                   {{"q", "mimeType='" + std::string(apps_script::SCRIPT_MIME_TYPE) + "' and trashed=false"},
                    {"pageSize", std::to_string(size)},
                    {"fields", "files(id,name,createdTime,modifiedTime)"}});
  });
  std::vector<ScriptProject> projects;
  for (const json& file : list_of(listing, "files", WhenAbsent::Refuse, "id")) {
    projects.push_back({text_of(file, "id"), text_of(file, "name"), text_of(file, "createdTime"),
                        text_of(file, "modifiedTime")});
  }
  logger()->info("list_projects returned {} project(s)", projects.size());
  return projects;
}

ScriptProject AppsScriptClient::get_project_metadata(const std::string& script_id) {
  // Checked before the API is asked for, because an empty id would leave a path that names no
  // project.
  if (script_id.empty()) throw AppsScriptClientError("get_project_metadata requires a non-empty script_id");
  auto& api = script_api();
  const json project = wrapped("get_project_metadata(" + script_id + ") failed: ",
                               [&] { return api.get(project_path(script_id)); });
  // The id is read strictly and comes from the answer, not from the argument. The other fields are
  // lenient: a missing title falls back to this id, and missing times stay empty.
  const std::string id = ServiceAnswer("Apps Script").text(project, "scriptId");
  return {id, text_of(project, "title", id), text_of(project, "createTime"), text_of(project, "updateTime")};
}

ScriptContent AppsScriptClient::get_content(const std::string& script_id) {
  if (script_id.empty()) throw AppsScriptClientError("get_content requires a non-empty script_id");
  auto& api = script_api();
  const json content = wrapped("get_content(" + script_id + ") failed: ",
                               [&] { return api.get(project_path(script_id) + "/content"); });
  ScriptContent result{.script_id = script_id};
  // A project always holds at least its manifest.
  for (const json& file : list_of(content, "files", WhenAbsent::Refuse, "name")) {
    // The source goes through as_text rather than text_of, so a value that is not a string is kept
    // in its JSON spelling instead of being lost. A missing or null source becomes an empty
    // string.
    result.files.push_back({text_of(file, "name"), text_of(file, "type"),
                            file.is_object() && file.contains("source") ? as_text(file["source"]) : ""});
  }
  logger()->info("get_content {}: {} file(s)", script_id, result.files.size());
  return result;
}

std::vector<ScriptExecution> AppsScriptClient::get_execution_log(const std::string& script_id,
                                                                 std::int64_t max_results) {
  if (script_id.empty()) throw AppsScriptClientError("get_execution_log requires a non-empty script_id");
  // The ceiling is lower than for projects: a request for 200 runs asks for 50.
  const std::int64_t size = std::clamp<std::int64_t>(max_results, 1, 50);
  auto& api = script_api();
  const json listing = wrapped("get_execution_log(" + script_id + ") failed: ", [&] {
    return api.get("/v1/processes:listScriptProcesses", {{"scriptId", script_id}, {"pageSize", std::to_string(size)}});
  });
  std::vector<ScriptExecution> runs;
  // Left out when the script never ran.
  for (const json& process : list_of(listing, "processes", WhenAbsent::Empty)) {
    runs.push_back({text_of(process, "functionName", "(unknown)"), text_of(process, "processStatus", "(unknown)"),
                    text_of(process, "startTime"), text_of(process, "duration", "(unknown)"),
                    text_of(process, "processType")});
  }
  logger()->info("get_execution_log {}: {} run(s)", script_id, runs.size());
  return runs;
}

// The PUT replaces the project's whole content, so a file left out of `files` is removed from the
// project. A caller changing one file must send the others along. Every entry is checked before
// the request goes out, so a bad third file means that the first two are not written either.
ordered_json AppsScriptClient::write_content(const std::string& script_id, const json& files) {
  if (script_id.empty()) throw AppsScriptClientError("write_content requires a non-empty script_id");
  if (!files.is_array() || files.empty()) throw AppsScriptClientError("write_content requires at least one file");
  json normalised = json::array();
  for (const json& file : files) {
    // An entry that is not an object is read as an empty one, so it fails with the same message as
    // a file without name and type. `empty` has to outlive `entry`, which may refer to it.
    const json empty = json::object();
    const json& entry = file.is_object() ? file : empty;
    const std::string name(trim_unicode_space(as_text(entry.value("name", json()))));
    // Trimmed and upper-cased before the exact comparison below, so " html " is accepted and sent
    // as "HTML".
    const std::string type = upper(std::string(trim_unicode_space(as_text(entry.value("type", json())))));
    const bool known = std::find(std::begin(apps_script::VALID_FILE_TYPES), std::end(apps_script::VALID_FILE_TYPES),
                                 type) != std::end(apps_script::VALID_FILE_TYPES);
    if (name.empty() || !known) {
      throw AppsScriptClientError(
          "write_content: each file needs a non-empty 'name' and a 'type' of SERVER_JS/HTML/JSON, got name='" + name +
          "' type='" + type + "'");
    }
    // The source is passed on untouched, neither trimmed nor turned into text. Only an absent one
    // is replaced, by an empty string.
    normalised.push_back({{"name", name}, {"type", type}, {"source", entry.value("source", json(""))}});
  }
  auto& api = script_api();
  wrapped("write_content(" + script_id + ") failed: ",
          [&] { return api.put(project_path(script_id) + "/content", json{{"files", normalised}}); });
  logger()->info("write_content {}: {} file(s) written", script_id, normalised.size());
  // The count is of the files sent; the service's answer to the PUT is not read.
  return {{"script_id", script_id}, {"file_count", normalised.size()}};
}

}  // namespace corvane::connectors
