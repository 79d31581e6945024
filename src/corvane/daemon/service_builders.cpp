// The built-in services' registrations with the daemon: the Gmail, Drive and
// Calendar connector builders and their sign-ins (command line and settings page),
// and the browser opener the Google sign-in uses.
#include "corvane/daemon/service_builders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "corvane/connectors/google/calendar/calendar_client.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/slack/slack_auth.hpp"
#include "corvane/connectors/slack/slack_client.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/daemon/apps_script_builders.hpp"
#include "corvane/daemon/atlassian_builders.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/google_contacts_tasks_builders.hpp"
#include "corvane/daemon/salesforce_builders.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/daemon/telegram_builders.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/control/companion_channel.hpp"
#include "corvane/control/control_channel_clients.hpp"

namespace corvane::daemon {

namespace fs = std::filesystem;
using connectors::CalendarClient;
using connectors::CalendarConnector;
using connectors::DriveClient;
using connectors::DriveConnector;
using connectors::GmailClient;
using connectors::GmailConnector;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

// The bundle's google section inside {"installed": section}; empty without.
json google_section(const json& client_config) {
  // A bundle of {"installed": {...}} gives the inner object, while {"installed": 3}, an array or
  // null gives an empty object, so callers can pass the result on without checking its type.
  if (!client_config.is_object()) return json::object();
  const auto found = client_config.find("installed");
  return found != client_config.end() && found->is_object() ? *found : json::object();
}

// Used by both build_gmail and the sign-in run, so a sign-in and the later build talk to the same
// API root with the same token file handling.
std::shared_ptr<GmailClient> make_gmail_client(const json& client_config, const fs::path& token_file) {
  // A bundle may point every Google API at another root (a test fake);
  // google_api_root refuses a root that could leak the token.
  auto client = std::make_shared<GmailClient>(
      client_config, token_file,
      connectors::google_api_root(google_section(client_config), GmailClient::DEFAULT_API_ROOT));
  // Set before the client is handed to anyone, so "~" stands for the served person's home from its
  // first use, even where the daemon runs under another account.
  client->set_home_directory(served_home_directory());
  return client;
}

// Checks the connection before the connector exists: an exception from check_connection ends the
// build and no half-configured connector is returned. The address that the check answers becomes
// the connector's my_email, so the identity comes from the live account and not from the
// configuration.
std::shared_ptr<Connector> build_gmail(const ConnectorBuildContext& context) {
  auto client = make_gmail_client(context.google_config, token_file_path("gmail"));
  const std::string address = client->check_connection();
  auto connector = std::make_shared<GmailConnector>(client);
  connector->set_attributes({.my_email = address,
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Gmail connector ready for {}", address);
  return connector;
}

// The Drive counterpart of make_gmail_client, shared in the same way by build_drive and the Drive
// sign-in; it differs only in the client type and the default API root.
std::shared_ptr<DriveClient> make_drive_client(const json& client_config, const fs::path& token_file) {
  auto client = std::make_shared<DriveClient>(
      client_config, token_file,
      connectors::google_api_root(google_section(client_config), DriveClient::DEFAULT_API_ROOT));
  client->set_home_directory(served_home_directory());
  return client;
}

// Follows the same order as build_gmail: client, connection check, connector, attributes. The
// connector keeps the very client that passed the check.
std::shared_ptr<Connector> build_drive(const ConnectorBuildContext& context) {
  auto client = make_drive_client(context.google_config, token_file_path("drive"));
  const std::string address = client->check_connection();
  auto connector = std::make_shared<DriveConnector>(client);
  connector->set_attributes({.my_email = address,
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Drive connector ready for {}", address);
  return connector;
}

// Unlike the Gmail and Drive makers, this one sets no home directory on the client.
std::shared_ptr<CalendarClient> make_calendar_client(const json& client_config, const fs::path& token_file) {
  return std::make_shared<CalendarClient>(
      client_config, token_file,
      connectors::google_api_root(google_section(client_config), CalendarClient::DEFAULT_API_ROOT));
}

// calendar.free_busy_full_event_details, true when absent; a value that is
// no truth value stops the build with a sentence naming the key.
bool free_busy_full_details(const nlohmann::ordered_json& settings) {
  // The section is held by reference, so it must not outlive the settings passed in. The dotted
  // name given in the next call is the one that appears in the error sentence.
  const auto& section = settings_section(settings, "calendar", "calendar");
  return setting_truth(section, "free_busy_full_event_details", true, "calendar.free_busy_full_event_details");
}

std::shared_ptr<Connector> build_calendar(const ConnectorBuildContext& context) {
  auto client = make_calendar_client(context.google_config, token_file_path("calendar"));
  const std::string address = client->check_connection();
  // When the organisation's configuration is not an object, the iterator is set to end() directly,
  // so the comparison below treats that case like a missing "rooms" key. Both cases give the
  // connector an empty array; a "rooms" value that is present is passed on as it stands, whatever
  // its type.
  const auto rooms = context.org_config.is_object() ? context.org_config.find("rooms") : context.org_config.end();
  auto connector = std::make_shared<CalendarConnector>(
      client, rooms != context.org_config.end() ? *rooms : json::array());
  connector->set_attributes({.my_email = address,
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  // Read only after the connection check, but still before the connector is returned, so a value
  // that is no truth value fails the whole build instead of leaving a connector with a default the
  // person did not choose.
  connector->set_free_busy_full_details(free_busy_full_details(context.settings));
  logger()->info("Calendar connector ready for {}", address);
  return connector;
}

// Calendar names for rule values and the settings page's grant list.
class CalendarNames final : public policy::ResourceNameClient {
 public:
  // Shares ownership of the client, so the names stay available even if the connector that
  // supplied it is released first.
  explicit CalendarNames(std::shared_ptr<CalendarClient> client) : client_(std::move(client)) {}
  json list_calendars() override {
    // Starts as an array so that an account without calendars gives [] and not null.
    json out = json::array();
    for (const auto& entry : client_->list_calendars()) out.push_back(json(entry.to_json()));
    return out;
  }

 private:
  std::shared_ptr<CalendarClient> client_;
};

// The source receives the general Connector type. The cast gives null for a null pointer or
// another kind of connector, and the caller then gets no name client instead of one on the wrong
// service.
std::shared_ptr<policy::ResourceNameClient> calendar_names(const std::shared_ptr<Connector>& connector) {
  const auto calendar = std::dynamic_pointer_cast<CalendarConnector>(connector);
  return calendar ? std::make_shared<CalendarNames>(calendar->client()) : nullptr;
}

// The Slack connector with the start-up warm-up of its directories, which
// the daemon runs on its "slack-cache-warm" thread.
class WarmedSlackConnector final : public connectors::SlackConnector, public CacheWarming {
 public:
  using SlackConnector::SlackConnector;
  // Refreshes through the connector's own client, so lookups made later on that client find the
  // directories already loaded.
  void warm_on_thread() override { client()->ensure_directories_fresh(); }
};

// Names channels in rule descriptions ("#general") from the listing.
class SlackNameClient final : public policy::ResourceNameClient {
 public:
  explicit SlackNameClient(std::shared_ptr<connectors::slack::SlackClient> client) : client_(std::move(client)) {}
  json list_channels() override {
    // Only the id and the name of each channel are passed on; an empty listing stays an empty
    // array.
    json out = json::array();
    for (const auto& channel : client_->list_channels()) out.push_back({{"id", channel.id}, {"name", channel.name}});
    return out;
  }

 private:
  std::shared_ptr<connectors::slack::SlackClient> client_;
};

// Reads a text field without throwing: a record that is no object, a missing key and a value of
// another type all give an empty string. For example, {"email": 5} read for "email" gives "". The
// object test is repeated on the return line because it must come before the iterator is used.
std::string record_text(const json& record, const char* key) {
  const auto found = record.is_object() ? record.find(key) : record.end();
  return record.is_object() && found != record.end() && found->is_string() ? found->get<std::string>()
                                                                            : std::string();
}

std::shared_ptr<Connector> build_slack(const ConnectorBuildContext& context) {
  // A missing file is "not signed in" (its text says "Use Authenticate…").
  const json record = connectors::slack::load_token_file(token_file_path("slack"));
  connectors::slack::SlackClientOptions options;
  // The root is taken from the "slack" section of the organisation's configuration, or from an
  // empty object without one. slack_sign_in picks its root by the same rule, so the token is
  // obtained from and used against the same root.
  options.api_root = connectors::slack::slack_api_root(
      context.org_config.is_object() && context.org_config.contains("slack") ? context.org_config["slack"]
                                                                             : json::object());
  // Both caches sit in the user directory under fixed names, so they are found again by the next
  // build or start.
  options.user_cache_file = user_dir() / "slack_user_cache.json";
  options.channel_cache_file = user_dir() / "slack_channel_cache.json";
  // A record without a usable access token gives the client an empty token here; nothing in this
  // function rejects it before the connection check.
  auto client = connectors::slack::SlackClient::create(record_text(record, "access_token"), std::move(options));
  const std::string workspace = client->check_connection();
  // Must be the warmed type and not a plain SlackConnector, since only it also carries
  // CacheWarming, through which the start-up warm-up is run.
  auto connector = std::make_shared<WarmedSlackConnector>(client);
  connector->set_attributes({.my_email = record_text(record, "email"),
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  // The e-mail address and the user id come from the token record, while the workspace in the log
  // comes from the live check.
  connector->set_my_user_id(record_text(record, "user_id"));
  logger()->info("Slack connector ready for workspace '{}'", workspace);
  return connector;
}

// Google sign-ins by connector name: authorize in the browser, then check.
using GoogleSignInRun = std::function<std::string(const json& client_config, const fs::path& token_file)>;

// Built once on first use and never changed afterwards, so the reference stays valid for the life
// of the program. Both the registration loop and google_sign_in read this map, so an entry added
// here reaches the two routes at once.
const std::map<std::string, GoogleSignInRun, std::less<>>& google_sign_ins() {
  static const std::map<std::string, GoogleSignInRun, std::less<>> runs = {
      {"gmail",
       [](const json& client_config, const fs::path& token_file) {
         auto client = make_gmail_client(client_config, token_file);
         // Authorization has to come first: the check that follows uses the same client and its
         // text is the answer of the run. An exception from either step leaves through the caller.
         client->authorize_interactive();
         return client->check_connection();
       }},
      {"drive",
       [](const json& client_config, const fs::path& token_file) {
         auto client = make_drive_client(client_config, token_file);
         client->authorize_interactive();
         return client->check_connection();
       }},
      {"calendar",
       [](const json& client_config, const fs::path& token_file) {
         auto client = make_calendar_client(client_config, token_file);
         client->authorize_interactive();
         return client->check_connection();
       }},
      {"contacts", contacts_sign_in},
      {"tasks", tasks_sign_in},
  };
  return runs;
}

// Tries the companion, then the default browser on this machine, and answers whether one of them
// took the address. A failure to start the browser is logged and becomes false, so it does not
// break off the sign-in that asked.
bool open_in_browser(const std::string& url) {
  // A companion opens it in the person's own desktop session, which a
  // daemon under a service account cannot reach itself.
  if (web::request_open_url(url)) return true;
  // A desktop without a browser (or without xdg-open) is a "no": the
  // sign-in then tells the person which address to visit by hand.
  try {
    return web::open_default_browser(url, current_platform());
  } catch (const std::exception& e) {
    logger()->warn("Could not start the default browser: {}", e.what());
    return false;
  }
}

}  // namespace

// Ties each service name to its functions by plain text, so the names must match across the calls:
// "calendar" and "slack" each have a builder and a name client source under the same key.
void register_service_builders() {
  register_connector_builder("gmail", build_gmail);
  register_connector_builder("drive", build_drive);
  register_connector_builder("calendar", build_calendar);
  register_name_client_source("calendar", calendar_names);
  register_connector_builder("slack", build_slack);
  register_name_client_source("slack", [](const std::shared_ptr<Connector>& connector)
                                           -> std::shared_ptr<policy::ResourceNameClient> {
    // Casts to the base SlackConnector, which the WarmedSlackConnector from build_slack also
    // satisfies; any other connector gives no name client.
    const auto slack = std::dynamic_pointer_cast<connectors::SlackConnector>(connector);
    return slack ? std::make_shared<SlackNameClient>(slack->client()) : nullptr;
  });
  for (const auto& [service, run] : google_sign_ins()) {
    // Works in two stages: the outer function receives the configuration and token file, and
    // returns a GoogleSignIn that holds the actual work. Nothing contacts Google until that inner
    // function is called. Both functions capture by value, because the references passed in may be
    // gone by the time the sign-in runs.
    register_google_sign_in(service, [run = run](const json& client_config, const fs::path& token_file) {
      return GoogleSignIn{[run, client_config, token_file] { return run(client_config, token_file); }};
    });
  }
  register_slack_sign_in(slack_sign_in);
  register_atlassian_builders();
  register_salesforce_builders();
  register_contacts_tasks_builders();
  register_apps_script_builders();
  register_telegram_builders();
  connectors::set_browser_opener(open_in_browser);
}

// Loads the organisation's configuration afresh on each call, so a changed "slack" section counts
// from the next sign-in. The client id, secret, scopes and token file come from the request alone.
json slack_sign_in(const web::SlackSignIn& request) {
  const json org = load_org_config();
  const json section = org.is_object() && org.contains("slack") ? org["slack"] : json::object();
  connectors::slack::InteractiveOptions options;
  options.root = connectors::slack::slack_api_root(section);
  const auto record = connectors::slack::authorize_interactive(request.client_id, request.client_secret,
                                                              request.token_file,
                                                              connectors::slack::user_scopes_from(request.user_scopes),
                                                              options);
  return json(record.to_json());
}

std::string google_sign_in(const std::string& connector, const json& client_config, const fs::path& token_file) {
  const auto& runs = google_sign_ins();
  const auto found = runs.find(connector);
  // A name outside the map is reported as an error with the connector's name in it, before any
  // client is created.
  if (found == runs.end()) {
    throw RuntimeError("Signing in to " + connector + " is not available in this build yet.");
  }
  // Runs on the calling thread and returns only when the browser sign-in and the connection check
  // are over.
  return found->second(client_config, token_file);
}

fs::path served_home_directory() {
  const auto marker = separation();
  // Without a separation marker, or with one that names no owner, the daemon's own home is the
  // answer and the account database is not consulted.
  if (!marker || marker->owner_user.empty()) return home_dir();
  // sysconf gives -1 when the system states no limit; the buffer then gets 16384 bytes, as a
  // negative number cast to size_t would ask for a huge one.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* result = nullptr;
  // getpwnam_r returns 0 with a null result for an unknown user, so the return code alone proves
  // nothing. An empty home field is passed over too, since it would make "~" an empty path. The
  // entry's text lies in the local buffer; returning it builds a path that holds its own copy.
  if (::getpwnam_r(marker->owner_user.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  // Without the owner's entry there is no right answer; the daemon's own
  // home at least keeps "~" working, and the log says why it differs.
  logger()->warn("Could not find the home directory of {}; \"~\" stands for {} instead",
                 marker->owner_user, home_dir().string());
  return home_dir();
}

}  // namespace corvane::daemon
