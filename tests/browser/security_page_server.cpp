// The /security page and its passkey routes for the browser test, on the
// project's HTTP transport behind the security-headers layer (so the page
// runs under its real content-security policy), with local-mode session
// checks and step-up on. The first-enrolment confirmation is a fake that
// always confirms, standing in for the companion; no delivery hook is given,
// so an enrolment answers with the recovery code.
//
// It listens on a free loopback port and prints one JSON line with the
// origin and a live session id, which the test sets as the cv_session cookie;
// the page must be opened as http://localhost:<port>, since browsers refuse
// an IP address as a relying-party id.
//
// Data lives under HOME, which the test points at a fresh temporary tree
// (with CORVANE_SYSTEM_ROOT beside it); without both it refuses to run.
// Stdin's end or SIGTERM stops it.
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>
#include <thread>

#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/web/http/http_server.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/step_up/security_routes.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
namespace web = corvane::web;

std::string session_cookie(const web::HttpRequest& request) { return request.cookie(web::SESSION_COOKIE).value_or(""); }

int run() {
  if (!corvane::testing::prepare_temporary_tree("security_page_server")) return 2;

  boost::asio::io_context io;
  auto sessions = std::make_shared<web::LocalSessionStore>();
  web::StepUpConfig config;
  config.enabled = true;
  config.rp_id = "localhost";
  auto step_up = std::make_shared<web::LiveStepUpConfig>(config);
  auto origin = std::make_shared<std::string>();

  web::SecurityRouteOptions options;
  options.resolve_principal = [sessions](const web::HttpRequest& request) -> std::optional<corvane::Principal> {
    if (web::authenticated(session_cookie(request), *sessions)) return corvane::LOCAL_PRINCIPAL;
    return std::nullopt;
  };
  options.check_csrf = [](const web::HttpRequest& request, std::string_view submitted) {
    return web::check_csrf(session_cookie(request), submitted);
  };
  options.check_origin = [](const web::HttpRequest& request) {
    const auto header = request.headers.get("Origin");
    return web::check_origin(header ? std::optional<std::string_view>(*header) : std::nullopt, request.scheme,
                             request.headers.get("Host").value_or(""));
  };
  options.unauthenticated_response = [](const web::HttpRequest&) {
    return web::HttpResponse::text(401, "Not signed in.");
  };
  options.session_cookie_name = std::string(web::SESSION_COOKIE);
  options.step_up = step_up;
  options.issuer_url = [origin] { return *origin; };
  options.back_link = {"/settings/connectors", "Back to Connectors"};
  options.confirm_first_enrollment = [] {
    std::cerr << "security_page_server: first enrollment confirmed\n";
    return web::ChannelOutcome{true, ""};
  };
  // Owned by the routes, which are declared after the loop and so go first.
  options.workers = std::make_shared<corvane::WorkerPool>("cv-security", 2);

  web::RouteTable routes;
  routes.add_all(web::build_routes(std::move(options)));
  web::HttpServer http(io, web::with_security_headers(routes.as_handler(), false), {});
  http.start();
  *origin = "http://localhost:" + std::to_string(http.port());
  std::thread loop([&io] { io.run(); });
  std::cout << json{{"port", http.port()}, {"origin", *origin}, {"session", sessions->create()}}.dump() << std::endl;
  std::thread(corvane::testing::stop_on_stdin_end).detach();

  corvane::testing::wait_for_stop_signal();
  http.stop();
  io.stop();
  loop.join();
  return 0;
}

}  // namespace

int main() {
  return corvane::testing::run_test_server("security_page_server", run);
}
