// The local-mode start of the web surfaces: approval registry, approval
// workers, the web approval UI, the MCP dispatcher when /mcp is on, and the
// WebServer itself, the live step-up configuration with its start-up record
// and warnings, the wiring of all of them to the settings controller, and
// the log lines that tell a person how to get in.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "corvane/daemon/connector_building.hpp"

namespace corvane {
struct ApprovalSettings;
class ConnectorHost;
class WorkerPool;
}  // namespace corvane

namespace corvane::web {
class LiveStepUpConfig;
class McpDispatcher;
class SettingsController;
class WebServer;
}  // namespace corvane::web

namespace corvane::daemon {

struct StartedWebServer {
  StartedWebServer();
  StartedWebServer(StartedWebServer&&) noexcept;
  StartedWebServer& operator=(StartedWebServer&&) noexcept;
  // Stops the server before the dispatcher and workers it uses go.
  ~StartedWebServer();

  // After the server stopped and every wait on a person was cancelled:
  // waits for the calls already on the workers to finish (each records its
  // outcome), then lets the workers go. The dispatcher takes no call after.
  // False when a worker was still blocked at CALLS_END_WITHIN: the pool is
  // then kept (never destroyed), since that thread still uses it.
  bool finish_calls();

  std::unique_ptr<web::WebServer> server;  // null: org mode without web.mcp.enabled
  // Kept alive as long as the server.
  std::shared_ptr<web::McpDispatcher> dispatcher;
  std::shared_ptr<WorkerPool> workers;
  // Local mode: the record the approval, settings and security routes read.
  std::shared_ptr<web::LiveStepUpConfig> step_up;
};

// The approval registry's settings from the web section's "approvals";
// throws ConfigurationError for a value out of range.
ApprovalSettings approval_settings(const nlohmann::ordered_json& web);

// Reads every number setting of the web section (web.port and the
// approvals' keys) and throws ConfigurationError for the first that is not a
// number in its range, so the start refuses before anything is built.
void check_web_numbers(const nlohmann::ordered_json& config);

// Threads for connector calls, which mostly wait on the network.
std::size_t mcp_worker_count();

// Org mode hands over to the organisation start (org_web_start); local mode builds and
// starts everything above. With a `controller` (the daemon always has one)
// the dispatcher's status rows, unattended and tool-list notifications and
// the step-up record are wired to it, and with web.settings.enabled the
// settings page, the state stream's settings events and the approval list's
// "nothing signed in yet" empty state come from it. Throws
// for an unconvertible web setting or an invalid step_up section.
StartedWebServer maybe_start_web_server(const nlohmann::ordered_json& config, ConnectorHost& host,
                                        bool unattended_sessions_enabled, const nlohmann::json& org_config,
                                        const std::filesystem::path& config_path,
                                        std::shared_ptr<web::SettingsController> controller);

// Records whether the local principal's passkey requirement is in force at
// this start; a change since the last start gets an audit entry.
void record_step_up_requirement(const web::LiveStepUpConfig& step_up);

// Logs the start-up warnings while a required passkey is not enrolled and
// while a switch-off of the requirement is latched.
// `settings_page`: whether /settings is served, which decides the way to
// /security that the warning names.
void warn_step_up_state(const web::LiveStepUpConfig& step_up, bool settings_page = true);

}  // namespace corvane::daemon
