// JSON forms of the Apps Script records and the files text of the cards.
#include "corvane/connectors/google/apps_script/apps_script_records.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps the keys in the order written here, where plain json would sort them by name,
// so moving a pair changes the text a reader gets.
ordered_json ScriptProject::to_json() const {
  return {{"id", id}, {"name", name}, {"created_time", created_time}, {"modified_time", modified_time}};
}

ordered_json ScriptFile::to_json() const { return {{"name", name}, {"type", type}, {"source", source}}; }

ordered_json ScriptContent::to_json() const {
  // Starting from an explicit array makes a project with no files come out as [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& file : files) list.push_back(file.to_json());
  return {{"script_id", script_id}, {"files", list}};
}

ordered_json ScriptExecution::to_json() const {
  return {{"function_name", function_name},
          {"status", status},
          {"start_time", start_time},
          {"duration", duration},
          {"process_type", process_type}};
}

namespace apps_script {

namespace {

std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // A value that is not a string is shown as its JSON text, so 12 reads as "12"; the replace
  // handler keeps invalid UTF-8 inside it from throwing.
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string format_files(const std::vector<ScriptFile>& files) {
  std::string out;
  for (const auto& file : files) {
    // Each block starts with a header, so an empty `out` can only mean the first file.
    if (!out.empty()) out += "\n\n";
    out += "=== " + file.name + " (" + file.type + ") ===\n" + file.source;
  }
  return out;
}

// Anything but an array gives empty text. An entry that is not an object still gets its header,
// "===  () ===", since each field reads as empty.
std::string format_files(const json& files) {
  std::vector<ScriptFile> records;
  if (files.is_array()) {
    for (const json& file : files) {
      records.push_back({text_of(file, "name"), text_of(file, "type"), text_of(file, "source")});
    }
  }
  return format_files(records);
}

}  // namespace apps_script
}  // namespace corvane::connectors
