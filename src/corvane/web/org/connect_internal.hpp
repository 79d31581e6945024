// What the connection routes share between the OAuth flows, the page and
// the Telegram steps: the routes' state, the per-person Telegram sign-in
// store, and the helpers that resolve a person's token files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/org/routes_connect.hpp"

namespace corvane::web::org {

// One OAuth attempt as its callback reads it back from the browser's sealed
// record and the state.
struct PendingAuth {
  std::string principal_id;
  std::string service;        // a service key, not a grant key
  std::string code_verifier;  // unused by Slack
};

// One person's Telegram sign-in in progress. `step` is "", "phone", "code"
// or "password".
struct TelegramState {
  std::string step;
  std::string phone;
  std::string phone_code_hash;
  std::string error;
  double created_at = 0;
};

// Principal id to their Telegram sign-in, one per person; a state older than
// the lifetime reads as a fresh one. One lock guards the map.
class TelegramAuthStore {
 public:
  explicit TelegramAuthStore(double lifetime_seconds) : lifetime_(lifetime_seconds) {}
  // The person's state; a fresh empty one (stored) when there is none or it
  // has aged out.
  TelegramState get(const std::string& principal_id, double now);
  void set(const std::string& principal_id, TelegramState state);
  void clear(const std::string& principal_id);

 private:
  const double lifetime_;
  std::mutex mutex_;
  std::map<std::string, TelegramState> states_;
};

// What the worker threads read: the bundle and where tokens live. Kept
// apart from the routes' state so no worker ever holds the last reference to
// the state that owns the worker pool.
struct ConnectSetup {
  nlohmann::json org_config;
  std::map<std::string, std::string, std::less<>> token_files;

  // The grant's (or "telegram"'s) token file under the person's storage root.
  std::filesystem::path token_file(const std::string& principal_id, std::string_view key) const;
  // Whether the bundle carries what the service's flow needs.
  bool set_up(std::string_view service) const;
  // Whether the service's token (Telegram: session) file exists.
  bool connected(const std::string& principal_id, std::string_view service) const;
};

struct ConnectApp {
  explicit ConnectApp(ConnectOptions o);

  double now() const;
  // The connection attempts' cookie the browser presents.
  std::optional<std::string> attempt_cookie(const HttpRequest& request) const;

  ConnectOptions options;
  std::shared_ptr<const ConnectSetup> setup;
  std::shared_ptr<const Clock> clock;
  std::string base_url;  // the issuer URL without a trailing "/"
  bool secure_cookies = false;
  // The attempts live in the browsers' cookies; only the used states here.
  AttemptSeal seal;
  SpentStates spent;
  TelegramAuthStore telegram;
};
using ConnectAppPtr = std::shared_ptr<ConnectApp>;

std::string_view service_label(std::string_view service);
bool is_service(std::string_view service);
// The bundle's section of that name, an empty object when absent.
const nlohmann::json& bundle_section(const nlohmann::json& org_config, std::string_view name);
std::string section_text(const nlohmann::json& section, std::string_view key);
bool telegram_available();

HttpResponse connect_no_store(HttpResponse response);
HttpResponse connect_login_redirect();
HttpResponse plain_no_store(int status, std::string_view text);

// The 400 page of a provider's return that reached another browser or
// another person: the connect page's error box for the service, and a way
// back to /connect.
std::string render_connect_refusal(std::string_view service, const std::string& nonce);

// The whole /connect document for the person.
std::string render_connect_page(const ConnectSetup& setup, const Principal& person, const TelegramState& telegram,
                                const std::optional<std::string>& connected, const std::optional<std::string>& error,
                                const std::string& csrf, const std::string& nonce);

boost::asio::awaitable<HttpResponse> telegram_start(ConnectAppPtr app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> telegram_code(ConnectAppPtr app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> telegram_2fa(ConnectAppPtr app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> telegram_cancel(ConnectAppPtr app, HttpRequest& request);

}  // namespace corvane::web::org
