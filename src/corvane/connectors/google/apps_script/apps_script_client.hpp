// AppsScriptClient: the blocking client of the Apps Script API v1 (and of
// Drive v3 for finding and naming projects) that the Apps Script connector
// calls on worker threads. It lists a person's standalone projects, reads a
// project's name, its whole file set and its recent runs, and replaces the
// file set. It has no operation that runs a script, on purpose: a person
// runs scripts in the editor under their own account.
//
// Sign-in, the token file and the per-thread API handles (Apps Script and
// Drive) come from the shared Google base. An error answer of the service
// leaves as AppsScriptClientError naming the operation; a transport failure
// passes as the transport's own error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/apps_script/apps_script_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

class GoogleApi;
template <class ClientError>
class GoogleClient;

class AppsScriptClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

namespace apps_script {
inline constexpr std::string_view VALID_FILE_TYPES[] = {"SERVER_JS", "HTML", "JSON"};
}  // namespace apps_script

class AppsScriptClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://script.googleapis.com";

  // `client_config` is {"installed": <bundle's google section>} or empty; a
  // non-empty `api_root` overrides the section's. Touches neither network
  // nor disk.
  AppsScriptClient(const nlohmann::json& client_config, std::filesystem::path token_path, std::string api_root = {});
  virtual ~AppsScriptClient();
  AppsScriptClient(const AppsScriptClient&) = delete;
  AppsScriptClient& operator=(const AppsScriptClient&) = delete;

  virtual void authorize_interactive();
  // The account's address, "unknown" when none.
  virtual std::string check_connection();

  // The first page of standalone projects; the count held to 1..1,000.
  virtual std::vector<ScriptProject> list_projects(std::int64_t max_results = 50);
  // The title (else the id) and times of one project.
  virtual ScriptProject get_project_metadata(const std::string& script_id);
  // Every file, the manifest included, in the service's order.
  virtual ScriptContent get_content(const std::string& script_id);
  // The person's recent runs; the count held to 1..50.
  virtual std::vector<ScriptExecution> get_execution_log(const std::string& script_id, std::int64_t max_results = 10);
  // Replaces the whole file set with `files` (mappings of name, type and
  // source), each checked and normalised before anything is sent.
  virtual nlohmann::ordered_json write_content(const std::string& script_id, const nlohmann::json& files);

  const std::filesystem::path& token_path() const;

 protected:
  GoogleApi& script_api();
  GoogleApi& drive_api();

 private:
  std::unique_ptr<GoogleClient<AppsScriptClientError>> auth_;
};

}  // namespace corvane::connectors
