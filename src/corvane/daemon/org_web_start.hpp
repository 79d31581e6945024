// The organisation web start: the identity provider discovered and checked,
// the approval machinery, the per-person connector registry, the
// authorization server and the browser-session store, the MCP dispatcher in
// org mode and the WebServer in org mode, with the one log line that says
// how the install is reached.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvane/daemon/local_web_start.hpp"

namespace corvane::daemon {

// Builds and starts the org web application. Throws ConfigurationError
// without a usable "idp" section or when discovery refuses the provider, and
// lets the provider's network and HTTP failures propagate: each ends the
// daemon's start.
StartedWebServer start_org_web_server(const nlohmann::ordered_json& config, bool unattended_sessions_enabled,
                                      const nlohmann::json& org_config,
                                      const std::filesystem::path& install_wide_config_path);

}  // namespace corvane::daemon
