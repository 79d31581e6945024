// Registers the service connectors built into this program with the daemon:
// each connector's builder for connector building, its command-line sign-in,
// and the Google sign-in the settings page runs. The daemon calls
// register_service_builders() once at start, before the first build.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::daemon {

// Registers every built connector's builder and sign-in, and installs the
// browser opener the Google sign-in uses (a running companion first, then
// the default browser). Safe to call again: registrations are replaced.
void register_service_builders();

// The settings page's Google sign-in (SettingsControllerHooks::google_sign_in):
// builds `connector`'s client on the configuration and token file, runs the
// browser sign-in and the connection check, and answers the check's text.
// Throws RuntimeError for a Google connector not built into this program;
// the client's own error passes unchanged.
std::string google_sign_in(const std::string& connector, const nlohmann::json& client_config,
                           const std::filesystem::path& token_file);

// Slack's browser sign-in (the command line's and the settings page's):
// writes the token record and answers it. Throws SlackClientError.
nlohmann::json slack_sign_in(const web::SlackSignIn& request);

// The home directory "~" stands for in paths the assistant names: that of the
// person the daemon serves. On a privilege-separated install the daemon runs
// under its service account, so this is the marker's owner's home, not the
// daemon's; otherwise the daemon's own home.
std::filesystem::path served_home_directory();

}  // namespace corvane::daemon
