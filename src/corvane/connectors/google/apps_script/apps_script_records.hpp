// The plain records the Apps Script client hands out (projects, their files,
// the runs a person started) and the one text both script cards show of a
// file set. Field order is fixed: the assistant and the audit read these
// JSON forms by name.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors {

struct ScriptProject {
  std::string id;
  std::string name;
  std::string created_time{};
  std::string modified_time{};
  // The name, else the id.
  std::string label() const { return name.empty() ? id : name; }
  nlohmann::ordered_json to_json() const;
};

struct ScriptFile {
  std::string name;
  std::string type;  // SERVER_JS, HTML or JSON
  std::string source;
  nlohmann::ordered_json to_json() const;
};

struct ScriptContent {
  std::string script_id;
  std::vector<ScriptFile> files{};
  nlohmann::ordered_json to_json() const;
};

// One run, as the processes listing reports it: not a console transcript.
struct ScriptExecution {
  std::string function_name;
  std::string status;
  std::string start_time;
  std::string duration;
  std::string process_type{};
  nlohmann::ordered_json to_json() const;
};

namespace apps_script {

inline constexpr std::string_view SCRIPT_MIME_TYPE = "application/vnd.google-apps.script";

// "=== <name> (<type>) ===", a line break and the source, per file, files
// apart by one blank line. Takes records, or a write's parsed mappings (a
// missing key reads as empty).
std::string format_files(const std::vector<ScriptFile>& files);
std::string format_files(const nlohmann::json& files);

}  // namespace apps_script
}  // namespace corvane::connectors
