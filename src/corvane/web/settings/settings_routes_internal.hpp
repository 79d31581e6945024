// What the settings route files share: the one application state of a
// build (options and its challenge store), the person check, the step-up
// round trip, and the snapshot answer (the answers and checks every local
// page route runs come from route_support.hpp). Not for use outside the
// settings routes.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/web/http/http_message.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/step_up/step_up.hpp"

namespace corvane::web::settings_routes_detail {

struct SettingsApp {
  explicit SettingsApp(SettingsRouteOptions o) : options(std::move(o)) {}

  SettingsRouteOptions options;
  StepUpChallengeStore challenges;

  SettingsController& controller() const { return *options.controller; }
  LocalSessionStore& sessions() const { return *options.sessions; }
  // One view of the live settings per request, and only while step-up is
  // on; null otherwise.
  std::shared_ptr<const StepUpConfig> step_up_on() const;
  // The passkey origin without a trailing "/".
  std::string origin() const;
};
using App = std::shared_ptr<SettingsApp>;

HttpResponse snapshot_reply(SettingsController& controller);

// Runs `work` where the controller's state lives: on the settings thread
// when the routes have one (never on the event loop), else at once.
boost::asio::awaitable<void> on_settings_thread(const SettingsApp& app, std::function<void()> work);

// The 403 for a session no person opened on a separated install, or none.
std::optional<HttpResponse> human_session_refusal(const SettingsApp& app, const HttpRequest& request,
                                                  std::string_view what);

// "sha256(subject|canonical JSON of body)" in lower-case hexadecimal.
std::string request_fingerprint(std::string_view subject, const nlohmann::json& body);

// What a change of what a rule or the gate decides asks while step-up is
// on: what the card's Confirm of a rule asks (step_up_answer, off the loop)
// for `subject` and `fingerprint`. None when it may go on. `assertion` is
// none when the request has none.
boost::asio::awaitable<std::optional<HttpResponse>> step_up_refusal(App app, std::string subject,
                                                                    std::string fingerprint,
                                                                    std::optional<nlohmann::json> assertion);

// The bespoke routes.
boost::asio::awaitable<HttpResponse> settings_page(App app, HttpRequest& request, std::string initial_section);
HttpResponse quit(const SettingsApp& app, const HttpRequest& request);
boost::asio::awaitable<HttpResponse> upload_org_config(App app, HttpRequest& request);
boost::asio::awaitable<HttpResponse> download_audit_log(App app, HttpRequest& request);

// The two script elements and hidden input appended to the page.
std::string settings_bridge(std::string_view csrf, std::string_view repo_url, std::string_view nonce);

}  // namespace corvane::web::settings_routes_detail
