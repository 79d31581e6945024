// The Atlassian services' registrations with the daemon: the Jira and
// Confluence connector builders, their name clients for rule descriptions
// (projects, spaces), and the Atlassian browser sign-in that the command
// line and the settings page run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::daemon {

// Registers the Jira and Confluence builders, their name clients and the
// Atlassian sign-in.
// register_service_builders() calls it.
void register_atlassian_builders();

// The Atlassian browser sign-in against the bundle's endpoints: writes the
// shared token record to the request's token file and answers it (with
// "site_url"). Throws AtlassianOAuthError.
nlohmann::json atlassian_sign_in(const web::AtlassianSignIn& request);

}  // namespace corvane::daemon
