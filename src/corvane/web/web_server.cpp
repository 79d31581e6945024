// WebServer: builds the stores and the route table of its mode, wraps them in
// the request layers (security headers outermost, so even a refused Host gets
// them), and owns the io_context that the thread "web-server" runs. The
// discovery files are written only after the socket is bound, so an MCP
// client never finds the URL of a server that failed to listen.
#include "corvane/web/web_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/step_up/companion_hooks.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/control/daemon_channel.hpp"
#include "corvane/web/http/http_server.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/origin_binding.hpp"
#include "corvane/mcp/mcp_endpoint.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/mcp/org_oauth.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/http/state_stream.hpp"
#include "corvane/threads/serial_executor.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// Sign-in link files of older versions: a stale one would hand out a dead code.
constexpr std::array<std::string_view, 3> LEGACY_LINK_FILES = {"approvals_url", "settings_url", "security_url"};
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
// The calls in flight are told the daemon stops; only a client that reads
// nothing keeps its answer unwritten this long.
constexpr auto STOP_ANSWERS_WITHIN = std::chrono::seconds(2);
// How long the stop waits for open pages to be told it is stopping.
constexpr auto STOP_TELLS_PAGES_WITHIN = std::chrono::seconds(1);
// Threads asking the kernel which account each connection comes from: it
// answers in microseconds, so two keep up with any burst of connections.
constexpr std::size_t CONNECTION_JUDGES = 2;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.web_server"); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The host name of a URL, lower case and without IPv6 brackets; none when
// the URL has no host.
std::optional<std::string> url_host(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// The port a URL names, or its scheme's default; 0 when neither is known.
unsigned short url_port(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return 0;
  if (parsed->has_port()) return parsed->port_number();
  if (parsed->scheme_id() == boost::urls::scheme::https) return 443;
  if (parsed->scheme_id() == boost::urls::scheme::http) return 80;
  return 0;
}

template <class Group, class Context>
void mount(RouteTable& table, const Group& group, const Context& context) {
  if (group) table.add_all(group(context));
}

void remove_handoff_file(std::string_view name) {
  try {
    std::error_code ec;
    std::filesystem::remove(handoff_dir() / name, ec);
    if (ec) log()->warn("Could not remove the discovery file {}: {}", name, ec.message());
  } catch (const std::exception& e) {
    log()->warn("Could not remove the discovery file {}: {}", name, e.what());
  }
}

}  // namespace

struct WebServer::Impl {
  WebServerOptions options;
  bool org = false;
  std::shared_ptr<LocalSessionStore> sessions;
  std::shared_ptr<BootstrapStore> bootstrap;
  std::unique_ptr<ControlChannelServer> control_channel;  // local mode only
  std::shared_ptr<StateStream> state_stream;
  ChangeListener settings_listener;  // registered with the controller
  std::set<std::string> allowed_hosts;
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<McpSessions> mcp_sessions;
  std::function<void(std::function<void()>)> stop_mcp_calls;
  // After everything a coroutine frame may point to: a frame still queued
  // when the loop is abandoned unwinds while the stores and stream exist.
  asio::io_context io{1};
  // The settings controller's own thread (local mode with a controller): its
  // actions and snapshots read and save the settings file there, never on
  // the loop. Stopped before `io` goes, since its tasks resume on the loop.
  std::shared_ptr<SerialExecutor> settings_executor;
  // Where each connection's owner is asked of the kernel (local mode): a
  // blocking question kept off the loop. Its tasks resume on the loop, so
  // it goes after the server and before `io`.
  std::unique_ptr<WorkerPool> connection_judges;
  std::unique_ptr<HttpServer> http;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;      // the state stream captured the loop
  bool loop_done = false;  // the thread's run() returned
  bool started = false;
  bool stopped = false;
  bool calls_answered = false;
  bool pages_told = false;  // every state stream was sent "stopped"

  HttpHandler build_local_app();
  HttpHandler build_org_app();
  void mount_mcp_endpoint(McpMountOptions mount);
  void run();
};

HttpHandler WebServer::Impl::build_local_app() {
  LocalRouteContext context;
  context.web_ui = options.web_ui;
  context.sessions = sessions;
  context.bootstrap = bootstrap;
  context.require_human_session = is_enabled();  // read once, at build time
  context.step_up_issuer_url = [this] {
    const auto bound = http ? http->port() : 0;
    return "http://" + options.host + ":" + std::to_string(bound != 0 ? bound : options.port);
  };
  context.step_up = options.step_up;
  context.any_connector_authenticated = options.any_connector_authenticated;
  context.mcp_dispatcher = options.mcp_dispatcher;
  context.allow_quit = options.allow_quit;
  context.notifications_enabled = options.notifications_enabled;
  context.notifications_detail = options.notifications_detail;

  const auto& groups = options.local_routes;
  context.settings_page = static_cast<bool>(groups.settings);
  context.settings_executor = settings_executor;
  set_settings_page_served(context.settings_page);
  mount(*routes, groups.approvals, context);
  if (options.mcp_dispatcher) {
    McpMountOptions mount;
    mount.token = options.mcp_token;
    if (options.mcp_token) mount.token_file = (handoff_dir() / MCP_TOKEN_FILE_NAME).string();
    if (options.port != 0) mount.own_origins.push_back("http://" + options.host + ":" + std::to_string(options.port));
    mount_mcp_endpoint(std::move(mount));
  }
  mount(*routes, groups.settings, context);
  mount(*routes, groups.security, context);
  routes->add(state_stream_route(*state_stream, *sessions));

  PrincipalResolver resolver = options.principal_resolver;
  if (!resolver) resolver = [](const HttpRequest&) { return LOCAL_PRINCIPAL; };
  HttpHandler app = routes->as_handler();
  app = with_origin_binding(std::move(app), sessions);
  app = with_bootstrap_exchange(std::move(app), bootstrap, sessions);
  app = with_principal_scope(std::move(app), std::move(resolver));
  app = with_host_allowlist(std::move(app), allowed_hosts);
  app = with_connection_check(std::move(app));
  return with_security_headers(std::move(app), false);
}

HttpHandler WebServer::Impl::build_org_app() {
  const OrgAuth& org_auth = *options.org;
  OrgRouteContext context{options.web_ui, org_auth.issuer_url, options.mcp_dispatcher};
  if (options.mcp_dispatcher) {
    McpMountOptions mount;
    mount.verifier = org_auth.provider;
    mount.resource_metadata_url = protected_resource_metadata_url(org_auth.issuer_url);
    mount.own_origins.push_back(org_auth.issuer_url);
    mount_mcp_endpoint(std::move(mount));
  }
  routes->add_all(mount_org_oauth(org_auth.provider, org_auth.issuer_url));
  mount(*routes, org_auth.downloads, context);
  mount(*routes, org_auth.connect, context);
  mount(*routes, org_auth.sign_in, context);
  mount(*routes, org_auth.approvals, context);
  mount(*routes, org_auth.security, context);
  mount(*routes, org_auth.settings, context);

  // Never the local principal: an org request is anonymous until its
  // session says otherwise.
  PrincipalResolver resolver = options.principal_resolver;
  if (!resolver) resolver = [](const HttpRequest&) { return ANONYMOUS_PRINCIPAL; };
  HttpHandler app = routes->as_handler();
  app = with_principal_scope(std::move(app), std::move(resolver));
  app = with_host_allowlist(std::move(app), allowed_hosts);
  // The connect, sign-out and settings pages post ordinary HTML forms.
  return with_security_headers(std::move(app), true, /*forms_to_self=*/true);
}

void WebServer::Impl::mount_mcp_endpoint(McpMountOptions mount) {
  McpMount mcp = mount_mcp(*options.mcp_dispatcher, std::move(mount));
  routes->add_all(std::move(mcp.routes));
  mcp_sessions = std::move(mcp.sessions);
  stop_mcp_calls = std::move(mcp.stop_calls);
}

void WebServer::Impl::run() {
  pthread_setname_np(pthread_self(), "web-server");
  // A handler that throws ends run(); the server keeps serving the rest.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      log()->error("A web server task failed: {}", e.what());
    }
  }
  if (state_stream) set_loop(std::nullopt);
  {
    std::lock_guard lock(mutex);
    loop_done = true;
  }
  changed.notify_all();
}

WebServer::WebServer(WebServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  WebServerOptions& o = s.options;
  if (!o.web_ui) throw InvalidValueError("The web server needs a web approval UI.");
  s.org = o.org.has_value();
  auto clock = o.clock ? o.clock : system_clock();

  if (!s.org) {
    s.sessions = std::make_shared<LocalSessionStore>(clock);
    s.bootstrap = std::make_shared<BootstrapStore>(clock);
    ControlChannelOptions channel;
    channel.bootstrap = s.bootstrap;
    channel.allow_quit = o.allow_quit;
    // Bound to the live record, so each ENROLLMENT reads the current values.
    channel.enrollment_state = [step_up = o.step_up] { return local_enrollment_state(step_up); };
    channel.reissue_recovery_code = reissue_local_recovery_code;
    channel.request_shutdown = o.request_shutdown;
    s.control_channel = std::make_unique<ControlChannelServer>(std::move(channel));
  }
  // The token is only for the local /mcp; org mode verifies OAuth bearers.
  if (s.org || !o.mcp_dispatcher) {
    o.mcp_token.reset();
  } else if (!o.mcp_token) {
    o.mcp_token = load_or_create_mcp_token(handoff_dir());
  }
  if (s.org && !o.org->provider) throw InvalidValueError("Org mode needs its OAuth provider.");
  if (s.org) o.controller.reset();  // the settings page is local only
  if (!s.org) {
    auto registry = o.web_ui->deferred_registry();
    auto list_pending = [registry] { return registry->list_pending(); };
    // Without a controller (the settings page is off) the stream carries
    // approvals only.
    s.state_stream = std::make_shared<StateStream>(StateStream::SettingsSnapshot(), std::move(list_pending));
    if (o.controller) {
      s.settings_executor = std::make_shared<SerialExecutor>("settings");
      // With icons, like every settings state a page receives, so a pushed
      // snapshot renders like the one the page was served with; built on
      // the controller's thread.
      s.state_stream->set_settings_source(
          [controller = o.controller, executor = s.settings_executor](StateStream::SettingsDelivery deliver) {
            executor->post([controller, deliver = std::move(deliver)] {
              std::optional<nlohmann::ordered_json> settings;
              std::exception_ptr error;
              try {
                settings = settings_snapshot_with_icons(*controller);
              } catch (...) {
                error = std::current_exception();
              }
              deliver(std::move(settings), error);
            });
          });
      // Weak: a controller outliving this server must not reach its stream.
      // Pushed from the controller's thread; the stream is the loop's.
      s.settings_listener = make_change_listener(
          [stream = std::weak_ptr<StateStream>(s.state_stream)](const nlohmann::ordered_json& snapshot) {
            call_soon_threadsafe([stream, state = augment_connectors_with_icons(snapshot)] {
              if (auto live = stream.lock()) live->push_settings(state);
            });
          });
      o.controller->add_change_listener(s.settings_listener);
      // Controller completions and notifications from other threads run on
      // the controller's thread.
      set_main_dispatcher(
          [executor = s.settings_executor](std::function<void()> fn) { executor->post(std::move(fn)); });
    }
  }

  s.allowed_hosts = {o.host, "127.0.0.1", "::1"};
  if (s.org) {
    if (auto issuer_host = url_host(o.org->issuer_url)) s.allowed_hosts.insert(*issuer_host);
  }

  s.routes = std::make_shared<RouteTable>();
  HttpHandler app = s.org ? s.build_org_app() : s.build_local_app();

  HttpServerOptions http_options;
  // The org pages post forms to their own origin, as in build_org_app.
  http_options.precheck =
      head_checks([routes = s.routes](HttpRequest& request) { return routes->precheck(request); }, s.allowed_hosts,
                  s.org, /*forms_to_self=*/s.org);
  http_options.host = o.host;
  http_options.port = o.port;
  // A browser sent to the issuer resolves its host, "localhost" to ::1 as
  // well as 127.0.0.1: every address it names at this port is held, so no
  // other program can take one and hear the sign-in.
  if (s.org && o.port != 0 && url_port(o.org->issuer_url) == o.port) {
    if (auto issuer_host = url_host(o.org->issuer_url)) http_options.also_hold.push_back(*issuer_host);
  }
  http_options.listen_sockets = std::move(o.listen_sockets);
  // Org mode serves the network, each person by their own sign-in; local
  // mode serves one person, whose connections the kernel names.
  if (!s.org) {
    http_options.connection_refusal =
        person_only(person_account(), o.peer_owner ? o.peer_owner : PeerOwnerLookup(platform::tcp_peer_owner));
    s.connection_judges =
        std::make_unique<WorkerPool>("web-peers", WorkerPool::OnDemand{.max_threads = CONNECTION_JUDGES, .starter = {}});
    http_options.connection_judges = s.connection_judges.get();
  }
  http_options.ssl_certfile = o.ssl_certfile;
  http_options.ssl_keyfile = o.ssl_keyfile;
  http_options.trusted_proxies = o.trusted_proxies;
  s.http = std::make_unique<HttpServer>(s.io, std::move(app), std::move(http_options));
}

WebServer::~WebServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    log()->error("Stopping the web server failed: {}", e.what());
  }
  if (impl_->settings_executor) {
    // Also for a server never started.
    set_main_dispatcher({});
    impl_->settings_executor->stop();
  }
  // The loop has ended, so nothing else touches the controller's listeners now.
  if (impl_->settings_listener) impl_->options.controller->remove_change_listener(impl_->settings_listener);
}

std::string WebServer::base_url() const {
  if (impl_->org) return without_trailing_slashes(impl_->options.org->issuer_url);
  return "http://" + impl_->options.host + ":" + std::to_string(port());
}

std::optional<std::string> WebServer::mcp_url() const {
  if (!impl_->options.mcp_dispatcher) return std::nullopt;
  return base_url() + "/mcp";
}

namespace {

// A clean stop removes the discovery files, since their absence is how
// other programs know Corvane is not running; a start on a full disk then
// could not write them again. It runs without them instead, and says so
// until the next start, rather than refusing to serve at all.
void write_discovery_file(std::string_view name, const std::string& text, std::string_view what,
                          std::string_view cost) {
  const std::string key = "discovery-file:" + std::string(name);
  try {
    write_handoff_file(handoff_dir() / name, text, what);
    clear_notice(key);
  } catch (const HandoffFileNoRoomError& e) {
    const std::string text = std::string(e.what()) + " Until then Corvane runs without it, so " +
                             std::string(cost) + ".";
    log()->warn("{}", text);
    raise_notice(key, text);
  }
}

}  // namespace

void WebServer::start() {
  Impl& s = *impl_;
  if (s.started) throw RuntimeError("The web server was already started.");
  // Read here, while starting: the pages then never read them on the loop.
  if (!s.org && s.options.step_up) refresh_step_up_banner_facts();
  s.http->start();
  s.started = true;
  if (s.state_stream) {
    // The state stream's loop capture: the first thing the loop runs.
    asio::post(s.io, [&s] {
      set_loop(s.io.get_executor());
      {
        std::lock_guard lock(s.mutex);
        s.ready = true;
      }
      s.changed.notify_all();
    });
  }
  s.thread = std::thread([&s] { s.run(); });

  log()->info("Web approval server listening on {}", base_url());
  if (auto url = mcp_url()) {
    write_discovery_file(MCP_URL_FILE_NAME, *url, "the MCP address an assistant reads",
                         "an assistant that reads its address from that file cannot find Corvane");
  }
  if (!s.org) {
    // Without its channel nobody could sign in: a bind failure ends the
    // start rather than leaving a server nobody can reach the pages of.
    try {
      s.control_channel->start();
    } catch (...) {
      stop();
      throw;
    }
    write_discovery_file(WEB_BASE_URL_FILE_NAME, base_url(), "the web address sign-in links are made from",
                         "the companion and --print-sign-in-link cannot find Corvane to make a sign-in link");
    for (auto name : LEGACY_LINK_FILES) remove_handoff_file(name);
  }
}

void WebServer::stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  if (s.stop_mcp_calls) {
    // Answered before the connections close, so no assistant is left with
    // a cut connection instead of a sentence.
    asio::post(s.io, [&s] {
      s.stop_mcp_calls([&s] {
        std::lock_guard lock(s.mutex);
        s.calls_answered = true;
        s.changed.notify_all();
      });
    });
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_for(lock, STOP_ANSWERS_WITHIN, [&s] { return s.calls_answered || s.loop_done; })) {
      log()->warn("Some MCP calls had not been answered within 2 seconds of the stop.");
    }
  }
  if (s.state_stream) {
    // Open pages are told before their connections close, so each says
    // Corvane stopped instead of waiting to reconnect.
    asio::post(s.io, [&s] {
      s.state_stream->stop([&s] {
        std::lock_guard lock(s.mutex);
        s.pages_told = true;
        s.changed.notify_all();
      });
    });
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, STOP_TELLS_PAGES_WITHIN, [&s] { return s.pages_told || s.loop_done; });
  }
  s.http->stop();
  {
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_for(lock, STOP_TIMEOUT, [&s] { return s.loop_done; })) {
      log()->warn("The web server did not stop within 5 seconds; abandoning its open connections.");
      s.io.stop();
    }
  }
  s.thread.join();
  if (s.settings_executor) {
    // Its queued work ends here, while what it resumes (the loop) still
    // exists; completions from now on run where they arrive.
    set_main_dispatcher({});
    s.settings_executor->stop();
  }
  // Gone with the server, so a client started later finds no stale URL.
  if (!s.org) {
    s.control_channel->stop();
    remove_handoff_file(WEB_BASE_URL_FILE_NAME);
  }
  if (mcp_url()) remove_handoff_file(MCP_URL_FILE_NAME);
}

std::optional<asio::any_io_executor> WebServer::wait_until_ready(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.state_stream) return std::nullopt;
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_for(lock, timeout, [&s] { return s.ready; })) return std::nullopt;
  return get_loop();
}

bool WebServer::org_mode() const { return impl_->org; }
const std::set<std::string>& WebServer::allowed_hosts() const { return impl_->allowed_hosts; }
std::shared_ptr<LocalSessionStore> WebServer::sessions() const { return impl_->sessions; }
std::shared_ptr<BootstrapStore> WebServer::bootstrap() const { return impl_->bootstrap; }
std::shared_ptr<McpSessions> WebServer::mcp_sessions() const { return impl_->mcp_sessions; }

unsigned short WebServer::port() const {
  auto bound = impl_->http->port();
  return bound != 0 ? bound : impl_->options.port;
}

}  // namespace corvane::web
