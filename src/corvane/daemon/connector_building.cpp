// Connector building for the current principal: which connectors the
// settings switch on, whether the organisation bundle and the token files
// let each one be built, the builders the service connectors register, and
// the failure map that tells the settings page why a connector is missing.
// Also the organisation bundle loader with its refusals, the per-principal
// settings load of org mode, and the background cache warm-up.
//
// No connector is faked: an enabled connector whose requirements hold but
// whose builder is not linked into this build is reported as unavailable.
#include "corvane/daemon/connector_building.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/daemon/daemon_secrets.hpp"
#include "corvane/daemon/settings_file.hpp"
#include "corvane/daemon/telegram_builders.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const std::map<std::string, std::string, std::less<>> TOKEN_FILES = {
    {"gmail", "credentials/token.json"},
    {"drive", "credentials/drive_token.json"},
    {"calendar", "credentials/calendar_token.json"},
    {"contacts", "credentials/contacts_token.json"},
    {"tasks", "credentials/tasks_token.json"},
    {"apps_script", "credentials/apps_script_token.json"},
    {"slack", "credentials/slack_token.json"},
    {"salesforce", "credentials/salesforce_token.json"},
    {"atlassian", "credentials/atlassian_token.json"},
    {"telegram", "credentials/telegram.session"},
};

namespace {

constexpr std::string_view NOT_AUTHENTICATED = "not_authenticated";
constexpr std::string_view NO_ORG_CONFIG = "no_org_config";
// Telegram's registration is the build's application credentials, not a
// bundle section; the settings page says "App credentials missing" too.
constexpr std::string_view NO_APP_CREDENTIALS = "no_app_credentials";
constexpr std::string_view ORG_CONFIG_FILE = "org_config.json";
constexpr std::string_view UNREACHABLE =
    "The service could not be reached. Refresh the connectors in Corvane Settings once the network is back.";
// The same where the settings page is off: only a restart builds again.
constexpr std::string_view UNREACHABLE_NO_SETTINGS =
    "The service could not be reached. Restart Corvane once the network is back.";
// Where the clients' "not signed in" texts send the person.
constexpr std::string_view SETTINGS_SIGN_IN = "Use Authenticate\u2026";
// The installer writes at most a 1,000,000-byte upload, indented and with
// every non-ASCII character escaped; a hand-placed file gets the same room.
constexpr std::size_t MAX_ORG_BUNDLE_FILE_BYTES = 16 * 1024 * 1024;
// The kernel keeps 15 bytes of a thread name.
constexpr std::size_t THREAD_NAME_BYTES = 15;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

enum class Service { google, slack, salesforce, atlassian, telegram };

struct ConnectorSpec {
  std::string_view name;
  std::string_view label;
  Service service;
  std::string_view sign_in_flag;  // corvane-app's option that signs it in
  bool page_sign_in = true;       // whether the settings page has its Authenticate…
};

constexpr std::array<ConnectorSpec, CONNECTOR_NAMES.size()> CONNECTOR_SPECS = {{
    {"gmail", "Gmail", Service::google, "--gmail-oauth"},
    {"drive", "Drive", Service::google, "--drive-oauth"},
    {"calendar", "Calendar", Service::google, "--calendar-oauth"},
    {"contacts", "Contacts", Service::google, "--contacts-oauth"},
    {"tasks", "Tasks", Service::google, "--tasks-oauth"},
    {"apps_script", "Apps Script", Service::google, "--apps-script-oauth", false},
    {"slack", "Slack", Service::slack, "--slack-oauth"},
    {"salesforce", "Salesforce", Service::salesforce, "--salesforce-oauth"},
    {"jira", "Jira", Service::atlassian, "--atlassian-oauth"},
    {"confluence", "Confluence", Service::atlassian, "--atlassian-oauth"},
    {"telegram", "Telegram", Service::telegram, "--telegram-setup"},
}};

struct BuilderTable {
  std::mutex mutex;
  std::map<std::string, ConnectorBuilder, std::less<>> builders;
};

BuilderTable& builder_table() {
  static BuilderTable table;
  return table;
}

// Copied out so the builder runs without the lock.
ConnectorBuilder find_builder(std::string_view name) {
  auto& table = builder_table();
  std::lock_guard lock(table.mutex);
  const auto it = table.builders.find(name);
  return it == table.builders.end() ? ConnectorBuilder{} : it->second;
}

// The bundle's registration fields are read the way an administrator writes
// them: missing, null, false, 0 and "" all mean "not configured".
bool is_set(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  // json::empty() is false for every text, the empty one included.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

json section(const json& bundle, const char* key) {
  if (!bundle.is_object()) return json::object();
  const auto it = bundle.find(key);
  return it != bundle.end() && it->is_object() ? *it : json::object();
}

bool section_has(const json& bundle, const char* section_key, const char* key) {
  const json part = section(bundle, section_key);
  const auto it = part.find(key);
  return it != part.end() && is_set(*it);
}

// JSON booleans only: a text like "no" switching a connector on would be a
// surprise, so it stops the build with a sentence naming the key.
bool connector_enabled(const ordered_json& settings, std::string_view name) {
  if (!settings.is_object()) return true;
  const auto connectors = settings.find("connectors");
  if (connectors == settings.end() || connectors->is_null()) return true;
  if (!connectors->is_object()) throw SettingsValueError("The setting connectors must be a mapping.");
  const auto entry = connectors->find(std::string(name));
  if (entry == connectors->end() || entry->is_null()) return true;
  if (!entry->is_object()) {
    throw SettingsValueError("The setting connectors." + std::string(name) + " must be a mapping.");
  }
  const auto enabled = entry->find("enabled");
  if (enabled == entry->end() || enabled->is_null()) return true;
  if (!enabled->is_boolean()) {
    throw SettingsValueError("The setting connectors." + std::string(name) + ".enabled must be true or false, not " +
                             enabled->dump(-1, ' ', false, ordered_json::error_handler_t::replace) + ".");
  }
  return enabled->get<bool>();
}

// Reads a whole file; an error code instead of an exception, so each caller
// words (or swallows) the failure itself.
std::error_code read_file_bytes(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return error;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// The shared Jira/Confluence record. Absent: no record (the two connectors
// then report "not authenticated"). Present but unreadable, or not a JSON
// object, is a broken install: Jira and Confluence report it rather than
// "not signed in", which would send the person to sign in again over a
// file that already holds their tokens.
std::optional<json> load_atlassian_record() {
  const fs::path path = token_file_path("atlassian");
  auto [error, text] = connectors::on_token_file(path, [path] {
    std::string read;
    auto failed = read_file_bytes(path, read);
    return std::pair(failed, std::move(read));
  });
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      logger()->debug("No Atlassian token record at {}", path.string());
      return std::nullopt;
    }
    throw InvalidValueError("Could not read the Atlassian token file " + path.string() + ": " + error.message());
  }
  json record;
  try {
    record = json::parse(text);
  } catch (const json::parse_error& e) {
    throw InvalidValueError("Atlassian token file " + path.string() + " is not valid JSON: " + e.what());
  }
  if (!record.is_object()) {
    throw InvalidValueError("Atlassian token file " + path.string() + " does not hold a JSON object.");
  }
  return record;
}

// Telegram needs the application credentials from the environment and a
// session that a sign-in left behind.
std::optional<std::string> unmet_telegram_requirement() {
  constexpr std::string_view MISSING =
      "Telegram app credentials not available in this build: set CORVANE_TELEGRAM_API_ID and "
      "CORVANE_TELEGRAM_API_HASH in Corvane's environment and restart it";
  try {
    if (!web::telegram_app_credentials()) return std::string(MISSING);
  } catch (const InvalidValueError& e) {
    return std::string(MISSING) + " (" + e.what() + ")";
  }
  try {
    if (!telegram_session_exists(token_file_path("telegram"))) {
      return "Telegram is not authenticated. Use Authenticate\u2026 in Corvane Settings.";
    }
  } catch (const DataFileStalledError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// "<Service> organization config not installed", and without any bundle
// where one goes and what it needs.
std::string not_installed(const ConnectorSpec& spec, const ConnectorBuildContext& context, std::string_view service,
                          std::string_view section, std::string_view keys) {
  std::string text = std::string(service) + " organization config not installed";
  if (!context.org_config.is_object() || context.org_config.empty()) {
    text += ". " + missing_bundle_advice(org_dir() / "org_config.json",
                                         settings_page_served(context.settings, context.org_config), spec.label,
                                         section, keys);
  }
  return text;
}

// The refusal text when the bundle (or sign-in state) lacks what the
// connector needs, else nothing.
std::optional<std::string> unmet_requirement(const ConnectorSpec& spec, const ConnectorBuildContext& context) {
  constexpr std::string_view CLIENT_KEYS = "client_id and client_secret";
  switch (spec.service) {
    case Service::google:
      if (context.google_config.empty()) return not_installed(spec, context, "Google", "google", CLIENT_KEYS);
      return std::nullopt;
    case Service::slack:
      if (!section_has(context.org_config, "slack", "client_id")) {
        return not_installed(spec, context, "Slack", "slack", CLIENT_KEYS);
      }
      return std::nullopt;
    case Service::salesforce:
      if (!section_has(context.org_config, "salesforce", "consumer_key")) {
        return not_installed(spec, context, "Salesforce", "salesforce", "consumer_key and consumer_secret");
      }
      return std::nullopt;
    case Service::atlassian:
      if (!section_has(context.org_config, "atlassian", "client_id")) {
        return not_installed(spec, context, "Atlassian", "atlassian", CLIENT_KEYS);
      }
      if (!context.atlassian_record) {
        return std::string(spec.label) + " is not authenticated. Use Authenticate\u2026 in Corvane Settings.";
      }
      return std::nullopt;
    case Service::telegram:
      return unmet_telegram_requirement();
  }
  return std::nullopt;
}

bool is_missing_file(const fs::filesystem_error& error) { return error.code() == std::errc::no_such_file_or_directory; }

// Builds one connector into `out`, or returns the failure to record.
std::exception_ptr build_one(const ConnectorSpec& spec, const ConnectorBuildContext& context,
                             std::vector<std::shared_ptr<Connector>>& out) {
  if (auto refusal = unmet_requirement(spec, context)) {
    return std::make_exception_ptr(ServiceClientError(*refusal));
  }
  const ConnectorBuilder builder = find_builder(spec.name);
  if (!builder) {
    return std::make_exception_ptr(InvalidValueError(std::string(spec.label) + " is not available in this build."));
  }
  try {
    auto connector = builder(context);
    if (!connector) throw RuntimeError(std::string(spec.label) + " connector builder returned no connector.");
    out.push_back(std::move(connector));
    return nullptr;
  } catch (const ServiceClientError&) {
    return std::current_exception();
  } catch (const MissingFileError&) {
    return std::current_exception();
  } catch (const HttpClientError&) {
    // No network yet (Wi-Fi, DNS) or the service is down: this connector
    // waits for the next refresh, the others and the daemon go on.
    return std::current_exception();
  } catch (const ConfigurationError&) {
    // A settings value the connector cannot use stops the start, naming its key.
    throw;
  } catch (...) {
    // Anything else (an unreadable token file, a refused write, an answer
    // the client cannot use) is this connector's failure too: the others
    // and the daemon go on.
    return std::current_exception();
  }
}

bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}


// A failure's log text. A "not signed in" text keeps its "Use
// Authenticate…" where the page has that button; elsewhere (the page off, or
// a connector it has no row for) what is missing is followed, once, by the
// command-line sign-in.
std::string disabled_reason(const ConnectorSpec& spec, const std::exception_ptr& failure, std::string_view kind,
                            bool settings_page) {
  std::string text = exception_text(failure);
  if (kind != NOT_AUTHENTICATED) return text;
  if (settings_page && spec.page_sign_in) {
    // Both ways in: someone reading the log may be at a terminal.
    return text + " Or sign in from a terminal with `" + daemon_command() + " " + std::string(spec.sign_in_flag) +
           "`.";
  }
  constexpr std::string_view NO_TOKEN = "No OAuth token found at '";
  if (const auto at = text.find(SETTINGS_SIGN_IN); at != std::string::npos) {
    text.erase(at);
  } else if (text.starts_with(NO_TOKEN)) {
    // The client's own hint (Apps Script's) would say the same again.
    if (const auto end = text.find("'.", NO_TOKEN.size()); end != std::string::npos) text.erase(end + 2);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty()) text += ' ';
  text += "Sign in with `" + daemon_command() + " " + std::string(spec.sign_in_flag) + "`";
  if (!spec.page_sign_in) return text + ": " + std::string(spec.label) + " signs in only from a terminal.";
  return text + " (the settings page, where Authenticate\u2026 is, is off on this install).";
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool settings_page_served(const ordered_json& settings, const json& org_config) {
  if (resolve_mode(org_config) == "org") return true;  // org mode words its own way in
  const auto& web = settings_section(settings, "web", "web");
  return setting_truth(settings_section(web, "settings", "web.settings"), "enabled", false, "web.settings.enabled");
}

fs::path token_file_path(std::string_view name) {
  const auto it = TOKEN_FILES.find(name);
  if (it == TOKEN_FILES.end()) throw LookupFailureError("Unknown token file name: " + std::string(name));
  return resolve_path(it->second);
}

void register_connector_builder(std::string name, ConnectorBuilder builder) {
  auto& table = builder_table();
  std::lock_guard lock(table.mutex);
  table.builders.insert_or_assign(std::move(name), std::move(builder));
}

void clear_connector_builders() {
  auto& table = builder_table();
  std::lock_guard lock(table.mutex);
  table.builders.clear();
}

json google_client_config(const json& org_config) {
  const json google = section(org_config, "google");
  const auto id = google.find("client_id");
  const auto secret = google.find("client_secret");
  if (id == google.end() || secret == google.end() || !is_set(*id) || !is_set(*secret)) return json::object();
  return json{{"installed", google}};
}

std::string classify_connector_failure(const std::exception_ptr& failure) {
  if (!failure) return std::string(GENERIC_PUBLIC_MESSAGE);
  // Whichever client error carries it: every connector says the same.
  if (is_unreachable(failure)) return std::string(UNREACHABLE);
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const MissingFileError&) {
    return std::string(NOT_AUTHENTICATED);
  } catch (const fs::filesystem_error& e) {
    if (is_missing_file(e)) return std::string(NOT_AUTHENTICATED);
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  if (contains(text, SETTINGS_SIGN_IN)) return std::string(NOT_AUTHENTICATED);
  if (contains(text, "No OAuth token found at ")) return std::string(NOT_AUTHENTICATED);
  if (contains(text, "organization config not installed")) return std::string(NO_ORG_CONFIG);
  if (contains(text, "app credentials not available")) return std::string(NO_APP_CREDENTIALS);
  // A service client's own error is a RuntimeError: only the generic
  // sentence comes out, never the service's text.
  return public_message(failure);
}

BuiltConnectors build_connectors(const ordered_json& settings, const json& org_config) {
  ConnectorBuildContext context{.settings = settings,
                                .org_config = org_config,
                                .google_config = google_client_config(org_config),
                                .download_mode = "local",
                                .download_config = std::nullopt,
                                .download_base_url = "",
                                .atlassian_record = std::nullopt,
                                .atlassian_config = section(org_config, "atlassian")};
  if (resolve_mode(org_config) == "org") {
    context.download_mode = "org";
    context.download_config = DownloadDeliveryConfig::from_org_config(org_config);
    context.download_base_url = strip_trailing_slashes(ServerConfig::from_org_config(org_config).issuer_url());
  }

  // A token of a service left off still opens its account: it never leaves either.
  watch_token_files();
  const bool settings_page = settings_page_served(settings, org_config);
  BuiltConnectors built;
  bool atlassian_loaded = false;
  std::exception_ptr atlassian_failure;  // the shared record's, for Jira and Confluence
  for (const auto& spec : CONNECTOR_SPECS) {
    if (!connector_enabled(settings, spec.name)) continue;
    if (spec.service == Service::atlassian && !atlassian_loaded) {
      atlassian_loaded = true;
      if (section_has(org_config, "atlassian", "client_id")) {
        try {
          context.atlassian_record = load_atlassian_record();
          if (context.atlassian_record) context.atlassian_config.update(*context.atlassian_record);
        } catch (...) {
          atlassian_failure = std::current_exception();
        }
      }
    }
    const auto failure = spec.service == Service::atlassian && atlassian_failure
                             ? atlassian_failure
                             : build_one(spec, context, built.connectors);
    if (failure) {
      std::string kind = classify_connector_failure(failure);
      if (!settings_page && kind == UNREACHABLE) kind = UNREACHABLE_NO_SETTINGS;
      logger()->warn("{} connector disabled: {}", spec.label, disabled_reason(spec, failure, kind, settings_page));
      built.failures[std::string(spec.name)] = std::move(kind);
    }
  }
  return built;
}

void warm_connector_caches(const std::vector<std::shared_ptr<Connector>>& connectors,
                           boost::asio::any_io_executor loop) {
  for (const auto& connector : connectors) {
    auto warming = std::dynamic_pointer_cast<CacheWarming>(connector);
    if (!warming) continue;
    if (warming->warms_on_loop()) {
      // The client binds to the loop that first connects it, which must be
      // the loop that serves its tool calls.
      boost::asio::post(loop, bind_call_context([warming] {
                          try {
                            warming->warm_on_loop();
                          } catch (const std::exception& e) {
                            logger()->warn("Background Telegram cache warm failed: {}", e.what());
                          } catch (...) {
                            logger()->warn("Background Telegram cache warm failed: unknown error");
                          }
                        }));
      continue;
    }
    const std::string thread_name = (connector->name() + "-cache-warm").substr(0, THREAD_NAME_BYTES);
    std::thread(bind_call_context([warming, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      // An exception leaving a thread would end the process.
      try {
        warming->warm_on_thread();
      } catch (const std::exception& e) {
        logger()->warn("Background cache warm failed: {}", e.what());
      } catch (...) {
        logger()->warn("Background cache warm failed: unknown error");
      }
    })).detach();
  }
}

namespace {

json read_org_config(const fs::path& directory, const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(path, MAX_ORG_BUNDLE_FILE_BYTES);
  } catch (const InvalidValueError& e) {
    throw ConfigurationError("Could not read organization config at " + path.string() + ": " + e.what());
  }
  if (!text) return json::object();
  json bundle;
  try {
    bundle = read_input_json(*text);
  } catch (const InvalidValueError& e) {
    throw ConfigurationError("Organization config at " + path.string() + " is not valid JSON: " + e.what());
  }
  if (!bundle.is_object()) {
    throw ConfigurationError("Organization config at " + path.string() + " is not a JSON object");
  }

  const BundleTrust trust = verify_and_maybe_pin(bundle, directory);
  const fs::path pinned = pinned_public_key_path(directory);
  if (!trust.ok()) {
    throw ConfigurationError("Organization config at " + path.string() + " failed signing-key verification (" +
                             trust.detail() +
                             ") -- refusing to start. If a legitimate signing-key rotation is expected, an "
                             "administrator must delete " +
                             pinned.string() + " to re-trust a new key.");
  }
  if (trust.newly_pinned()) {
    logger()->warn(
        "Organization config bundle signing key trusted for the first time (TOFU) and pinned to {} -- every "
        "future bundle must verify against this key",
        pinned.string());
  }
  if (resolve_mode(bundle) == "org" && !trust.is_signed()) {
    throw ConfigurationError("Organization config at " + path.string() +
                             " has \"mode\": \"org\" but is not signed -- org mode requires a signed bundle "
                             "(build one with scripts/build_org_bundle --sign-key ...; generate a signing key "
                             "first with --generate-signing-key if you haven't yet).");
  }
  return bundle;
}

}  // namespace

json load_org_config() {
  // A bundle or folder that does not answer (on a mount that stopped
  // answering) would hold the start, or whoever reads it, for good. The
  // folder is made or tightened on the file's thread as well.
  const fs::path path = data_dir() / "org" / ORG_CONFIG_FILE;
  return within_data_file_stall_limit("organization config", path.string(), [] {
    const fs::path directory = org_dir();
    return read_org_config(directory, directory / ORG_CONFIG_FILE);
  });
}

ordered_json load_principal_settings(const ordered_json* install_wide_config) {
  const fs::path path = resolve_authority_path("config/settings.yaml");
  ordered_json config = load_config(path);
  policy::init_config_path(path);
  config = migrate_settings_to_policy_v2(std::move(config), path);
  policy::set_policy_v2_store_rules(policy::compile_rules_from_config(config));
  warn_unusable_rule_entries(config, path);

  const ordered_json& wide = install_wide_config != nullptr ? *install_wide_config : config;
  init_privacy_filter(wide, /*org_managed=*/true);
  init_pii_detection(read_pii_detection_settings(wide));
  return config;
}

}  // namespace corvane::daemon
