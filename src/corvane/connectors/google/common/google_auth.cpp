// The six clients' words and the shared client base: sign-in, loading the
// token file with a refresh, writing it, and the per-thread API handles.
#include "corvane/connectors/google/common/google_auth.hpp"

#include <pthread.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvane/connectors/google/common/google_auth_flow.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

std::string scope(const char* name) { return std::string("https://www.googleapis.com/auth/") + name; }

std::string substitute(std::string text, std::string_view placeholder, std::string_view value) {
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// The cause goes in front of ". Re-run ...": one full stop, not two.
std::string without_full_stop(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && name[0] != '\0') return name;
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.google_auth"); }

GoogleClientProfile make_profile(std::vector<std::string> scopes, std::string token_file, std::string word,
                                 std::string start_line, std::string flag, bool short_invalid,
                                 std::vector<GoogleServiceSlot> services) {
  const std::string prefix = word.empty() ? "" : word + " ";
  GoogleClientProfile profile;
  profile.scopes = std::move(scopes);
  profile.token_file = std::move(token_file);
  profile.start_line = std::move(start_line);
  profile.refresh_line = "Refreshing expired " + prefix + "OAuth token";
  profile.saved_line = prefix + "OAuth token saved to '{path}'";
  profile.missing_text = "No OAuth token found at '{path}'. Use Authenticate\u2026 in Corvane Settings to sign in.";
  profile.refresh_failed_text =
      "Failed to refresh " + prefix + "OAuth token: {cause}. Re-run with '" + flag + "' to re-authorize.";
  profile.invalid_text = short_invalid ? "Cached " + prefix + "OAuth token is invalid. Re-run with '" + flag + "'."
                                       : "Cached " + prefix + "OAuth token is invalid and cannot be refreshed. " +
                                             "Re-run with '" + flag + "' to re-authorize.";
  profile.services = std::move(services);
  return profile;
}

const GoogleServiceSlot DRIVE_SLOT{"Drive", "https://www.googleapis.com"};

}  // namespace

const std::vector<std::string> GMAIL_SCOPES = {scope("gmail.modify"), scope("gmail.settings.basic")};
const std::vector<std::string> DRIVE_SCOPES = {scope("drive")};
const std::vector<std::string> CALENDAR_SCOPES = {scope("calendar")};
const std::vector<std::string> CONTACTS_SCOPES = {scope("contacts")};
const std::vector<std::string> TASKS_SCOPES = {scope("tasks")};
const std::vector<std::string> APPS_SCRIPT_SCOPES = {scope("script.projects"), scope("script.processes"),
                                                     scope("drive.metadata.readonly")};

const GoogleClientProfile GMAIL_PROFILE =
    make_profile(GMAIL_SCOPES, "credentials/token.json", "", "Starting interactive OAuth flow", "--gmail-oauth",
                 false, {{"Gmail", "https://gmail.googleapis.com"}});
const GoogleClientProfile DRIVE_PROFILE =
    make_profile(DRIVE_SCOPES, "credentials/drive_token.json", "", "Starting interactive OAuth flow",
                 "--drive-oauth", false,
                 {DRIVE_SLOT, {"Docs", "https://docs.googleapis.com"}, {"Sheets", "https://sheets.googleapis.com"}});
const GoogleClientProfile CALENDAR_PROFILE =
    make_profile(CALENDAR_SCOPES, "credentials/calendar_token.json", "Calendar",
                 "Starting Calendar interactive OAuth flow", "--calendar-oauth", true,
                 {{"Calendar", "https://www.googleapis.com"}});
// People now and then labels an answer with an encoding its body lacks.
const GoogleClientProfile CONTACTS_PROFILE =
    make_profile(CONTACTS_SCOPES, "credentials/contacts_token.json", "Contacts",
                 "Starting interactive OAuth flow for Contacts", "--contacts-oauth", false,
                 {{"People", "https://people.googleapis.com", true}});
const GoogleClientProfile TASKS_PROFILE =
    make_profile(TASKS_SCOPES, "credentials/tasks_token.json", "Tasks", "Starting Tasks interactive OAuth flow",
                 "--tasks-oauth", true, {{"Tasks", "https://tasks.googleapis.com"}});
const GoogleClientProfile APPS_SCRIPT_PROFILE = [] {
  GoogleClientProfile profile = make_profile(
      APPS_SCRIPT_SCOPES, "credentials/apps_script_token.json", "Apps Script",
      "Starting Apps Script interactive OAuth flow", "--apps-script-oauth", false,
      {{"Apps Script", "https://script.googleapis.com"}, DRIVE_SLOT});
  // Apps Script has no row on the settings page, so it keeps the flag hint;
  // its refresh texts carry no service word.
  profile.missing_text =
      "No OAuth token found at '{path}'. Run the application once with '--apps-script-oauth' to authorize.";
  profile.refresh_failed_text =
      "Failed to refresh OAuth token: {cause}. Re-run with '--apps-script-oauth' to re-authorize.";
  profile.invalid_text =
      "Cached OAuth token is invalid and cannot be refreshed. Re-run with '--apps-script-oauth' to re-authorize.";
  return profile;
}();

// Per-thread handles. A thread's token holder is touched by that thread's
// API calls; its mutex only guards the cached credentials.
struct GoogleAuthClient::State {
  struct TokenHolder {
    std::mutex mutex;
    GoogleCredentials credentials;
  };
  struct ThreadSlot {
    std::shared_ptr<TokenHolder> holder;
    std::unique_ptr<GoogleApi> api;
  };

  // Serialises reading, refreshing and writing the token file. It is held
  // across that file and network I/O on purpose: two threads must never
  // refresh one token at once, and nothing else waits on it.
  std::mutex token_mutex;
  // Taken once: finding the file's guard looks the file up on disk.
  std::shared_ptr<TokenFileGuard> guard;
  std::mutex slots_mutex;
  std::map<std::pair<std::thread::id, std::size_t>, std::unique_ptr<ThreadSlot>> slots;
};

GoogleAuthClient::GoogleAuthClient(GoogleClientProfile profile, json client_config, std::filesystem::path token_path,
                                   ErrorFactory make_error)
    : profile_(std::move(profile)),
      client_config_(std::move(client_config)),
      token_path_(std::move(token_path)),
      make_error_(std::move(make_error)),
      clock_(system_clock()),
      state_(std::make_unique<State>()) {
  // Its secrets count as live from now on, before the first call reads it.
  state_->guard = token_path_.empty() ? std::make_shared<TokenFileGuard>() : token_file_guard(token_path_);
}

GoogleAuthClient::~GoogleAuthClient() = default;

void GoogleAuthClient::fail(std::string text) const { std::rethrow_exception(make_error_(std::move(text))); }

void GoogleAuthClient::authorize_interactive() {
  const auto installed = client_config_.is_object() ? client_config_.find("installed") : client_config_.end();
  if (!client_config_.is_object() || installed == client_config_.end() || !installed->is_object() ||
      installed->empty()) {
    fail(NO_GOOGLE_CONFIG_TEXT);
  }
  log()->info("{}", profile_.start_line);
  InstalledAppSignIn sign_in;
  try {
    sign_in.client_id = installed->value("client_id", "");
    sign_in.client_secret = installed->value("client_secret", "");
    sign_in.auth_uri = google_endpoint(*installed, "auth_uri", GOOGLE_AUTH_URI);
    sign_in.token_uri = google_endpoint(*installed, "token_uri", GOOGLE_TOKEN_URI);
  } catch (const json::exception&) {
    fail("The organization config's google client_id and client_secret must be texts.");
  } catch (const ConfigurationError& e) {
    fail(e.what());
  }
  sign_in.scopes = profile_.scopes;
  sign_in.timeout = sign_in_timeout_;
  try {
    // Saved before the browser's page is answered, so "connected" there
    // means the token is on disk.
    run_installed_app_sign_in(sign_in, current_browser_opener(), [this] { return clock_->now(); },
                              [this](const GoogleCredentials& credentials) { save_token(credentials); });
  } catch (const GoogleSignInError& e) {
    fail(e.what());
  }
  log()->info("{}", substitute(profile_.saved_line, "{path}", token_path_.string()));
}

void GoogleAuthClient::save_token(const GoogleCredentials& credentials) {
  std::lock_guard lock(state_->token_mutex);
  save_token_text(token_path_, credentials.to_file_text());
}

GoogleCredentials GoogleAuthClient::load_credentials() {
  std::lock_guard lock(state_->token_mutex);
  const auto& guard = state_->guard;
  std::lock_guard file_lock(guard->mutex);
  GoogleCredentials credentials;
  try {
    // The file's record, or a newer one it refused to take.
    const auto text = current_token_text(*guard, token_path_);
    if (!text) fail(substitute(profile_.missing_text, "{path}", token_path_.string()));
    credentials = GoogleCredentials::from_file_text(*text);
  } catch (const InvalidValueError& e) {
    fail("The OAuth token file at '" + token_path_.string() + "' cannot be read: " + e.what());
  }
  const auto now = clock_->now();
  if (credentials.valid(now)) return credentials;
  // A stored refresh token is used whenever the access token is unusable,
  // also when a writer left the access token out.
  if (!credentials.refresh_token.empty()) {
    log()->info("{}", profile_.refresh_line);
    GoogleCredentials refreshed;
    try {
      refreshed = refresh_credentials(credentials, now);
    } catch (const std::exception& e) {
      // No answer from the token endpoint: kept as it is, so that the
      // connector reads as unreachable rather than as signed out.
      if (is_unreachable(std::current_exception())) throw;
      fail(substitute(profile_.refresh_failed_text, "{cause}", without_full_stop(e.what())));
    }
    store_refreshed_token(*guard, token_path_, refreshed.to_file_text(), "Google");
    return refreshed;
  }
  fail(profile_.invalid_text);
}

std::string GoogleAuthClient::root_for(std::size_t slot) const {
  static const json no_section = json::object();
  const json* section = &no_section;
  if (client_config_.is_object()) {
    if (const auto it = client_config_.find("installed"); it != client_config_.end() && it->is_object()) {
      section = &*it;
    }
  }
  return google_api_root(*section, profile_.services.at(slot).default_root);
}

GoogleApi& GoogleAuthClient::thread_api(std::size_t slot) {
  if (slot >= profile_.services.size()) throw LookupFailureError("No such Google API slot: " + std::to_string(slot));
  const auto key = std::make_pair(std::this_thread::get_id(), slot);
  {
    std::lock_guard lock(state_->slots_mutex);
    if (const auto it = state_->slots.find(key); it != state_->slots.end()) return *it->second->api;
  }
  auto entry = std::make_unique<State::ThreadSlot>();
  entry->holder = std::make_shared<State::TokenHolder>();
  entry->holder->credentials = load_credentials();
  // Long-lived worker threads outlast an access token; an expiring one is
  // renewed through the client's lock before the request leaves.
  GoogleApi::TokenSource token = [this, holder = entry->holder] {
    {
      std::lock_guard lock(holder->mutex);
      if (holder->credentials.valid(clock_->now())) return holder->credentials.token;
    }
    GoogleCredentials fresh = load_credentials();
    std::lock_guard lock(holder->mutex);
    holder->credentials = std::move(fresh);
    return holder->credentials.token;
  };
  entry->api = std::make_unique<GoogleApi>(root_for(slot), std::move(token));
  entry->api->set_uncompressed(profile_.services[slot].uncompressed);
  entry->api->set_label(profile_.services[slot].label);
  log()->debug("{} API service initialized for thread {}", profile_.services[slot].label, thread_name());
  std::lock_guard lock(state_->slots_mutex);
  return *state_->slots.emplace(key, std::move(entry)).first->second->api;
}

}  // namespace corvane::connectors
