// Command-line sign-ins. Each checks, before any browser opens, that the
// organisation bundle carries the service's app registration (Telegram: that
// the application credentials are set), then runs the sign-in its service
// module registered and prints one result line. Every failure of the
// sign-in itself, whether the service's own error or one that reached it
// from below (no network), becomes the same "<Service> OAuth setup failed"
// line. When no browser can be opened here, the sign-in's address is
// printed and the sign-in keeps waiting for it. A failed run leaves an
// earlier token file as it was: writing it is the module's last step.
#include "corvane/daemon/sign_in_runs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "corvane/daemon/command_line.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/org/bundle_registration.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/net/sign_in_address.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Flag to connector name for the Google services.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GOOGLE_FLAGS = {{
    {"gmail-oauth", "gmail"},
    {"drive-oauth", "drive"},
    {"contacts-oauth", "contacts"},
    {"calendar-oauth", "calendar"},
    {"tasks-oauth", "tasks"},
    {"apps-script-oauth", "apps_script"},
}};

struct Registrations {
  std::mutex mutex;
  std::map<std::string, GoogleSignInFactory, std::less<>> google;
  SlackSignInRun slack;
  SalesforceSignInRun salesforce;
  AtlassianSignInRun atlassian;
  TelegramSetupRun telegram;
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

// A copy taken under the lock, so the sign-in runs without it.
template <typename T>
T registered(T Registrations::*member) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  return r.*member;
}

GoogleSignInFactory registered_google(std::string_view service) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  const auto it = r.google.find(service);
  return it == r.google.end() ? GoogleSignInFactory{} : it->second;
}

json section_of(const json& org_config, std::string_view name) {
  if (!org_config.is_object()) return json::object();
  const auto it = org_config.find(name);
  return it != org_config.end() && it->is_object() ? *it : json::object();
}

std::string text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every failed run ends here: its one line on standard error, and the same
// line once in the log file (standard error has it already).
int failed(std::ostream& err, const std::string& line) {
  err << line << "\n" << std::flush;
  log_to_file_only("Sign-in from the command line failed: " + line);
  return 1;
}

int setup_failed(std::string_view service, std::string_view reason, std::ostream& err) {
  return failed(err, fmt::format("{} OAuth setup failed: {}", service, reason));
}

int not_available(std::string_view service, std::ostream& err) {
  return setup_failed(service, fmt::format("{} sign-in is not available in this build.", service), err);
}

// Runs one sign-in with its address printed to `err` when no browser opens,
// printing "<label> OAuth setup failed: ..." for any failure.
template <typename Run>
int run_reporting(std::string_view label, const Run& run, std::ostream& err) {
  SignInAddressScope address([&err, service = std::string(label)](const SignInAddress& a) {
    err << sign_in_address_text(service, a) << std::flush;
  });
  try {
    return run();
  } catch (const std::exception& e) {
    return setup_failed(label, e.what(), err);
  }
}

// Empty when the bundle registers the service's app; else what is missing,
// and without any bundle where to put one.
std::string registration_gap(const json& org_config, std::string_view section, std::string_view label,
                             std::initializer_list<std::string_view> keys, bool settings_page) {
  std::string joined;
  for (const auto key : keys) joined += (joined.empty() ? "" : " and ") + std::string(key);
  return missing_registration(org_config, section, keys,
                              missing_bundle_advice(org_dir() / "org_config.json", settings_page, label, section, joined));
}

int run_google(std::string_view service, std::string_view label, const json& org_config, bool settings_page,
               std::ostream& out, std::ostream& err) {
  // The clients refuse an empty configuration too; saying it here keeps a
  // browser from opening whatever the module does.
  const std::string missing = registration_gap(org_config, "google", label, {"client_id", "client_secret"}, settings_page);
  if (!missing.empty()) return setup_failed(label, missing, err);
  const json client_config = google_client_config(org_config);
  const GoogleSignInFactory factory = registered_google(service);
  if (!factory) return not_available(label, err);
  const fs::path token_file = token_file_path(service);
  return run_reporting(
      label,
      [&] {
        const GoogleSignIn sign_in = factory(client_config, token_file);
        if (!sign_in.authorize_and_check) return not_available(label, err);
        const std::string result = sign_in.authorize_and_check();
        out << label << " OAuth complete. Authorized as: " << result << "\n";
        return 0;
      },
      err);
}


std::optional<json> user_scopes_of(const json& section) {
  const auto it = section.find("user_scopes");
  if (it == section.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Runs a module's sign-in and prints the line naming what the saved token
// record says it reached.
template <typename Run>
int run_oauth(std::string_view label, std::string_view record_key, std::string_view what, const Run& run,
              std::ostream& out, std::ostream& err) {
  return run_reporting(
      label,
      [&] {
        const json record = run();
        out << label << " OAuth complete. Authorized for " << what << ": " << text_of(record, record_key) << "\n";
        return 0;
      },
      err);
}

int run_slack(const json& org_config, bool settings_page, std::ostream& out, std::ostream& err) {
  const json section = section_of(org_config, "slack");
  if (const auto gap = registration_gap(org_config, "slack", "Slack", {"client_id", "client_secret"}, settings_page);
      !gap.empty()) {
    return setup_failed("Slack", gap, err);
  }
  const SlackSignInRun run = registered(&Registrations::slack);
  if (!run) return not_available("Slack", err);
  const web::SlackSignIn request{text_of(section, "client_id"), text_of(section, "client_secret"),
                                 token_file_path("slack"), user_scopes_of(section)};
  return run_oauth("Slack", "team_name", "workspace", [&] { return run(request); }, out, err);
}

int run_salesforce(const json& org_config, bool settings_page, std::ostream& out, std::ostream& err) {
  const json section = section_of(org_config, "salesforce");
  if (const auto gap = registration_gap(org_config, "salesforce", "Salesforce", {"consumer_key", "consumer_secret"}, settings_page);
      !gap.empty()) {
    return setup_failed("Salesforce", gap, err);
  }
  const SalesforceSignInRun run = registered(&Registrations::salesforce);
  if (!run) return not_available("Salesforce", err);
  std::string login_url = text_of(section, "login_url");
  if (login_url.empty()) login_url = SALESFORCE_PRODUCTION_LOGIN_URL;
  const web::SalesforceSignIn request{text_of(section, "consumer_key"), text_of(section, "consumer_secret"),
                                      token_file_path("salesforce"), login_url};
  return run_oauth("Salesforce", "instance_url", "instance", [&] { return run(request); }, out, err);
}

int run_atlassian(const json& org_config, bool settings_page, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  const json section = section_of(org_config, "atlassian");
  if (const auto gap = registration_gap(org_config, "atlassian", "Atlassian", {"client_id", "client_secret"}, settings_page);
      !gap.empty()) {
    return setup_failed("Atlassian", gap, err);
  }
  const AtlassianSignInRun run = registered(&Registrations::atlassian);
  if (!run) return not_available("Atlassian", err);
  const web::AtlassianSignIn request{
      text_of(section, "client_id"), text_of(section, "client_secret"), token_file_path("atlassian"),
      [&in, &out](const json& sites) { return cli_pick_atlassian_resource(sites, in, out); }};
  return run_oauth("Atlassian", "site_url", "site", [&] { return run(request); }, out, err);
}

// Telegram signs in without OAuth, so its one failure line is "Telegram
// setup failed: <reason>"; a value the person can correct (the credentials
// in the environment) reads that way too, never as a fatal error.
int telegram_failed(std::string_view reason, std::ostream& err) {
  return failed(err, fmt::format("Telegram setup failed: {}", reason));
}

int run_telegram(std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<web::TelegramAppCredentials> app;
  try {
    app = web::telegram_app_credentials();
  } catch (const InvalidValueError& e) {
    return telegram_failed(fmt::format("{}. Set it to your Telegram application's api_id (a number) and run this "
                                       "again.",
                                       e.what()),
                           err);
  }
  if (!app) {
    return telegram_failed("No Telegram app credentials in this build. For local dev, set "
                           "CORVANE_TELEGRAM_API_ID and CORVANE_TELEGRAM_API_HASH.",
                           err);
  }
  const TelegramSetupRun run = registered(&Registrations::telegram);
  if (!run) return telegram_failed("Telegram sign-in is not available in this build.", err);
  const fs::path session_file = token_file_path("telegram");
  try {
    run(*app, session_file, in, out);
  } catch (const std::exception& e) {
    return telegram_failed(e.what(), err);
  }
  out << "Telegram session saved to " << session_file.string() << "\n";
  return 0;
}

std::string_view strip(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An integer answer (optional sign, decimal digits) within [0, last].
std::optional<std::size_t> parse_choice(std::string_view answer, std::size_t last) {
  bool negative = false;
  if (!answer.empty() && (answer.front() == '+' || answer.front() == '-')) {
    negative = answer.front() == '-';
    answer.remove_prefix(1);
  }
  if (answer.empty() || answer.size() > 18 ||
      !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t value = std::stoull(std::string(answer));
  if (negative && value != 0) return std::nullopt;
  if (value > last) return std::nullopt;
  return value;
}

}  // namespace

void register_google_sign_in(std::string service, GoogleSignInFactory factory) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.google.insert_or_assign(std::move(service), std::move(factory));
}

void register_slack_sign_in(SlackSignInRun run) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.slack = std::move(run);
}

void register_salesforce_sign_in(SalesforceSignInRun run) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.salesforce = std::move(run);
}

void register_atlassian_sign_in(AtlassianSignInRun run) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.atlassian = std::move(run);
}

void register_telegram_setup(TelegramSetupRun run) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.telegram = std::move(run);
}

void clear_sign_in_registrations() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.google.clear();
  r.slack = nullptr;
  r.salesforce = nullptr;
  r.atlassian = nullptr;
  r.telegram = nullptr;
}

int run_sign_in(std::string_view flag, const json& org_config, std::istream& in, std::ostream& out,
                std::ostream& err, bool settings_page) {
  const auto known =
      std::find_if(SIGN_IN_FLAGS.begin(), SIGN_IN_FLAGS.end(), [flag](const auto& f) { return f.flag == flag; });
  if (known == SIGN_IN_FLAGS.end()) throw InvalidValueError(fmt::format("Unknown sign-in flag --{}.", flag));
  const auto google =
      std::find_if(GOOGLE_FLAGS.begin(), GOOGLE_FLAGS.end(), [flag](const auto& g) { return g.first == flag; });
  if (google != GOOGLE_FLAGS.end()) {
    return run_google(google->second, known->service, org_config, settings_page, out, err);
  }
  if (flag == "slack-oauth") return run_slack(org_config, settings_page, out, err);
  if (flag == "salesforce-oauth") return run_salesforce(org_config, settings_page, out, err);
  if (flag == "atlassian-oauth") return run_atlassian(org_config, settings_page, in, out, err);
  return run_telegram(in, out, err);
}

int run_sign_in(std::string_view flag, const json& org_config, std::ostream& err, bool settings_page) {
  return run_sign_in(flag, org_config, std::cin, std::cout, err, settings_page);
}

int run_gmail_oauth(const json& org_config) { return run_sign_in("gmail-oauth", org_config, std::cerr); }
int run_drive_oauth(const json& org_config) { return run_sign_in("drive-oauth", org_config, std::cerr); }
int run_contacts_oauth(const json& org_config) { return run_sign_in("contacts-oauth", org_config, std::cerr); }
int run_calendar_oauth(const json& org_config) { return run_sign_in("calendar-oauth", org_config, std::cerr); }
int run_tasks_oauth(const json& org_config) { return run_sign_in("tasks-oauth", org_config, std::cerr); }
int run_apps_script_oauth(const json& org_config) { return run_sign_in("apps-script-oauth", org_config, std::cerr); }
int run_slack_oauth(const json& org_config) { return run_sign_in("slack-oauth", org_config, std::cerr); }
int run_salesforce_oauth(const json& org_config) { return run_sign_in("salesforce-oauth", org_config, std::cerr); }
int run_atlassian_oauth(const json& org_config) { return run_sign_in("atlassian-oauth", org_config, std::cerr); }
int run_telegram_setup() { return run_sign_in("telegram-setup", json::object(), std::cerr); }

json cli_pick_atlassian_resource(const json& resources, std::istream& in, std::ostream& out) {
  if (!resources.is_array() || resources.empty()) {
    throw RuntimeError("No Atlassian site is accessible with this account.");
  }
  // The same site often comes back once per kind of scope; that is no choice.
  std::set<std::string> urls;
  for (const auto& record : resources) urls.insert(text_of(record, "url"));
  if (urls.size() <= 1) return resources.front();

  out << "Multiple Atlassian sites are accessible with this account:\n";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const json& record = resources[i];
    const bool has_url = record.is_object() && record.contains("url");
    out << "  [" << i << "] " << (has_url ? text_of(record, "url") : std::string("?")) << "\n";
  }
  const std::size_t last = resources.size() - 1;
  for (;;) {
    out << "Choose a site [0-" << last << "]: " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) {
      throw RuntimeError("Standard input ended before an Atlassian site was chosen.");
    }
    if (const auto choice = parse_choice(strip(answer), last)) return resources[*choice];
    out << "Invalid choice, try again.\n";
  }
}

}  // namespace corvane::daemon
