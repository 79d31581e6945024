// What the six Google clients share: the installed-app sign-in that writes
// the person's token file, loading that file with a refresh when it has
// expired (one lock per client, so two threads never refresh together), and
// one API handle per worker thread. Each client differs only in the data of
// its GoogleClientProfile and in its error type; it derives from
// GoogleClient<ItsError> and never touches a token itself.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/connectors/browser_opener.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth_credentials.hpp"

namespace corvane::connectors {

// Google's scope identifiers, per client.
extern const std::vector<std::string> GMAIL_SCOPES;        // gmail.modify, gmail.settings.basic
extern const std::vector<std::string> DRIVE_SCOPES;        // drive
extern const std::vector<std::string> CALENDAR_SCOPES;     // calendar
extern const std::vector<std::string> CONTACTS_SCOPES;     // contacts
extern const std::vector<std::string> TASKS_SCOPES;        // tasks
extern const std::vector<std::string> APPS_SCRIPT_SCOPES;  // script.projects, script.processes, drive.metadata.readonly

// One API a client reaches: the name in its debug line ("Gmail API service
// initialized for thread %s") and Google's own root for it.
struct GoogleServiceSlot {
  std::string label;
  std::string default_root;
  // Every request asks for an uncompressed answer (GoogleApi::set_uncompressed).
  bool uncompressed = false;
};

// A client's fixed words. In the texts, "{path}" stands for the token file
// path and "{cause}" for the refresh failure's text.
struct GoogleClientProfile {
  std::vector<std::string> scopes;
  std::string token_file;           // relative to the storage root
  std::string start_line;           // "Starting interactive OAuth flow"
  std::string refresh_line;         // "Refreshing expired OAuth token"
  std::string saved_line;           // "OAuth token saved to '{path}'"
  std::string missing_text;         // no token file
  std::string refresh_failed_text;  // the refresh grant failed
  std::string invalid_text;         // expired and no refresh token
  std::vector<GoogleServiceSlot> services;  // slot 0 is the main API
};

extern const GoogleClientProfile GMAIL_PROFILE;
extern const GoogleClientProfile DRIVE_PROFILE;  // slots: drive, docs, sheets
extern const GoogleClientProfile CALENDAR_PROFILE;
extern const GoogleClientProfile CONTACTS_PROFILE;
extern const GoogleClientProfile TASKS_PROFILE;
extern const GoogleClientProfile APPS_SCRIPT_PROFILE;  // slots: script, drive

// Its callers check the bundle first and say where one goes; this is the
// client's own guard, which knows no page or file to send anyone to.
inline constexpr const char* NO_GOOGLE_CONFIG_TEXT =
    "No Google organization config installed: the organization config bundle has no \"google\" section with a "
    "client_id and client_secret.";


inline constexpr std::chrono::seconds DEFAULT_SIGN_IN_TIMEOUT{300};

class GoogleAuthClient {
 public:
  // Builds the client's own error (it is thrown as is); made inside a
  // handler, it keeps the handled error nested as its cause.
  using ErrorFactory = std::function<std::exception_ptr(std::string text)>;

  // `client_config` is {"installed": <the bundle's google section>} or empty;
  // touches neither network nor disk.
  GoogleAuthClient(GoogleClientProfile profile, nlohmann::json client_config,
                   std::filesystem::path token_path, ErrorFactory make_error);
  virtual ~GoogleAuthClient();
  GoogleAuthClient(const GoogleAuthClient&) = delete;
  GoogleAuthClient& operator=(const GoogleAuthClient&) = delete;

  // The loopback sign-in: blocks until the browser comes back (or the
  // time-out), then writes the token file. Every failure is the client's
  // error; nothing is written unless the code exchange succeeded.
  void authorize_interactive();

  // Usable credentials, refreshed and rewritten when expired; the client's
  // error otherwise. Serialised by the client's lock.
  GoogleCredentials load_credentials();

  // Writes the token file owner-only through the atomic writer.
  void save_token(const GoogleCredentials& credentials);

  // The calling thread's handle for API `slot` of the profile, built on
  // first use from freshly loaded credentials. Its token is renewed through
  // load_credentials when it nears expiry, so long-lived worker threads
  // keep working past the first hour.
  GoogleApi& thread_api(std::size_t slot = 0);

  const std::filesystem::path& token_path() const { return token_path_; }
  const nlohmann::json& client_config() const { return client_config_; }
  const GoogleClientProfile& profile() const { return profile_; }

  // Tests: how long a sign-in waits for the browser, and the clock that
  // judges expiry.
  void set_sign_in_timeout(std::chrono::milliseconds timeout) { sign_in_timeout_ = timeout; }
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

 protected:
  [[noreturn]] void fail(std::string text) const;

 private:
  struct State;
  std::string root_for(std::size_t slot) const;

  GoogleClientProfile profile_;
  nlohmann::json client_config_;
  std::filesystem::path token_path_;
  ErrorFactory make_error_;
  std::chrono::milliseconds sign_in_timeout_{DEFAULT_SIGN_IN_TIMEOUT};
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<State> state_;
};

// The base a Google client derives from, throwing ClientError(text).
template <class ClientError>
class GoogleClient : public GoogleAuthClient {
 public:
  GoogleClient(GoogleClientProfile profile, nlohmann::json client_config, std::filesystem::path token_path)
      : GoogleAuthClient(std::move(profile), std::move(client_config), std::move(token_path),
                         [](std::string text) {
                           // Made inside a handler, the error keeps its cause
                           // nested, so a token endpoint's answer refused for
                           // its depth still says so to the assistant.
                           try {
                             std::throw_with_nested(ClientError(std::move(text)));
                           } catch (...) {
                             return std::current_exception();
                           }
                         }) {}
};

}  // namespace corvane::connectors
