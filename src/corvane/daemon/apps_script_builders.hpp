// Apps Script's registrations with the daemon: the connector builder and the
// command-line sign-in (`--apps-script-oauth`). The settings page offers no
// Apps Script sign-in, so nothing is registered there.
#pragma once

namespace corvane::daemon {

// register_service_builders() calls it.
void register_apps_script_builders();

}  // namespace corvane::daemon
