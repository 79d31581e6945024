// The server measured by web_server_bench.sh: the real transport and the full
// local request layers (security headers, Host allowlist, principal scope,
// sign-in-code exchange) around a trivial route and the state stream, on a
// free loopback port. Prints "<port> <session id>" and serves until SIGINT or
// SIGTERM. Writes no discovery file, unlike WebServer, so it can run from a
// source checkout without touching its data directory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvane/approvals/approvals.hpp"
#include "corvane/web/http/http_server.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/http/state_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::web;

asio::awaitable<HttpResponse> pong(HttpRequest&) { co_return HttpResponse::text(200, "pong"); }

}  // namespace

int main() {
  asio::io_context io{1};
  auto sessions = std::make_shared<LocalSessionStore>();
  auto bootstrap = std::make_shared<BootstrapStore>();
  auto registry = std::make_shared<corvane::PendingApprovalRegistry>();
  StateStream stream([]() -> std::optional<nlohmann::json> { return std::nullopt; },
                     [registry] { return registry->list_pending(); });

  RouteTable routes;
  routes.add(Route{{"GET"}, "/ping", pong});
  routes.add(state_stream_route(stream, *sessions));
  HttpHandler app = routes.as_handler();
  app = with_bootstrap_exchange(std::move(app), bootstrap, sessions);
  app = with_principal_scope(std::move(app), [](const HttpRequest&) { return corvane::LOCAL_PRINCIPAL; });
  app = with_host_allowlist(std::move(app), {"localhost", "127.0.0.1", "::1"});
  app = with_security_headers(std::move(app), false);

  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  HttpServer server(io, std::move(app), options);
  server.start();
  set_loop(io.get_executor());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](boost::system::error_code, int) { server.stop(); });

  std::cout << server.port() << " " << sessions->create() << std::endl;
  io.run();
  set_loop(std::nullopt);
  return 0;
}
