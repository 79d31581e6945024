// The command-line sign-in runs: one service's interactive sign-in for the
// local principal, started by its flag, printing one result line.
//
// The sign-ins themselves belong to the service modules, which register
// them here at start-up; a run whose service registered nothing says so and
// fails. The registrations are process-wide and may be replaced.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::daemon {

// One Google service's sign-in, built for a client configuration
// ({"installed": {...}}, empty without a registration) and a token file.
struct GoogleSignIn {
  // Runs the browser sign-in (writing the token file), then the connection
  // check, and answers what the check returned. Whatever it throws becomes
  // the run's failure line.
  std::function<std::string()> authorize_and_check;
};
using GoogleSignInFactory =
    std::function<GoogleSignIn(const nlohmann::json& client_config, const std::filesystem::path& token_file)>;

// `service` is the connector name: "gmail", "drive", "contacts", "calendar",
// "tasks" or "apps_script".
void register_google_sign_in(std::string service, GoogleSignInFactory factory);

// Slack, Salesforce and Atlassian: run the module's browser sign-in, save the
// token record to the request's token file and answer that record (with
// "team_name", "instance_url" or "site_url"). Whatever it throws becomes the
// run's failure line.
using SlackSignInRun = std::function<nlohmann::json(const web::SlackSignIn&)>;
using SalesforceSignInRun = std::function<nlohmann::json(const web::SalesforceSignIn&)>;
using AtlassianSignInRun = std::function<nlohmann::json(const web::AtlassianSignIn&)>;
void register_slack_sign_in(SlackSignInRun run);
void register_salesforce_sign_in(SalesforceSignInRun run);
void register_atlassian_sign_in(AtlassianSignInRun run);

// Telegram: the terminal sign-in (phone number, login code, password) asked
// on `out` and read from `in`, leaving the session file behind. Its own
// sign-in error (a ServiceClientError) becomes the run's failure line.
using TelegramSetupRun = std::function<void(const web::TelegramAppCredentials& app,
                                            const std::filesystem::path& session_file, std::istream& in,
                                            std::ostream& out)>;
void register_telegram_setup(TelegramSetupRun run);

// Tests only: forgets every registration.
void clear_sign_in_registrations();

inline constexpr std::string_view SALESFORCE_PRODUCTION_LOGIN_URL = "https://login.salesforce.com";

// Runs the sign-in of `flag` (a SIGN_IN_FLAGS entry, without "--") with the
// organisation bundle and returns the exit status: the success line goes to
// `out`, refusals and failures of the OAuth sign-ins to `err` with status 1,
// and so does the address of a sign-in that could open no browser. Other
// failures of the Telegram setup throw (main reports them as fatal). `in`
// and `out` are also the terminal of the Atlassian site chooser. Without a
// bundle the refusal says where to put one, and with `settings_page` (the
// install serves it) also how to install one there.
int run_sign_in(std::string_view flag, const nlohmann::json& org_config, std::istream& in, std::ostream& out,
                std::ostream& err, bool settings_page = false);
// The same on the process's standard streams, with refusals to `err`.
int run_sign_in(std::string_view flag, const nlohmann::json& org_config, std::ostream& err,
                bool settings_page = false);

// One per flag, on the process's standard streams.
int run_gmail_oauth(const nlohmann::json& org_config);
int run_drive_oauth(const nlohmann::json& org_config);
int run_contacts_oauth(const nlohmann::json& org_config);
int run_calendar_oauth(const nlohmann::json& org_config);
int run_tasks_oauth(const nlohmann::json& org_config);
int run_apps_script_oauth(const nlohmann::json& org_config);
int run_slack_oauth(const nlohmann::json& org_config);
int run_salesforce_oauth(const nlohmann::json& org_config);
int run_atlassian_oauth(const nlohmann::json& org_config);
int run_telegram_setup();

// The terminal site chooser over a JSON array of site records: the first
// record when they carry at most one distinct "url" (a missing one counts as
// empty), else a numbered list on `out` and a prompt on `in` until a valid
// index is typed. Throws RuntimeError when there is no record or `in` ends
// first.
nlohmann::json cli_pick_atlassian_resource(const nlohmann::json& resources, std::istream& in, std::ostream& out);

}  // namespace corvane::daemon
