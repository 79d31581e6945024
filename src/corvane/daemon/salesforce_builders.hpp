// Salesforce's registrations with the daemon: the connector builder (the
// bundle's `salesforce` section with the person's token record over it),
// the name client that names reports in rules, and the browser sign-in
// that `--salesforce-oauth` and the settings page's Authenticate… run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::daemon {

// Registers the builder, its name client and the sign-in.
// register_service_builders() calls it.
void register_salesforce_builders();

// The Salesforce browser sign-in: writes the token record to the request's
// token file and answers it (with "instance_url"). Throws
// SalesforceClientError.
nlohmann::json salesforce_sign_in(const web::SalesforceSignIn& request);

}  // namespace corvane::daemon
