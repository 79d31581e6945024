// The daemon's one embedded web server: assembles the route groups of local
// or org mode behind the fixed request layers, runs them on the thread
// "web-server" with its own event loop, runs the daemon's control channel
// in local mode, and writes the discovery files through which the MCP client
// and the companion find it.
//
// Route groups belong to the issues that own them and plug in through the
// builders below; this file owns only their order, the layers around them
// and the server's lifecycle.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/web/request_layers.hpp"
#include "corvane/web/router.hpp"

namespace corvane::web {

class BootstrapStore;
class LiveStepUpConfig;
class LocalSessionStore;
class McpDispatcher;
class McpSessions;
class OrgOAuthProvider;
class SettingsController;
class WebApprovalUI;

inline constexpr unsigned short DEFAULT_PORT = 8765;
inline constexpr std::string_view MCP_URL_FILE_NAME = "mcp_url";
inline constexpr std::string_view WEB_BASE_URL_FILE_NAME = "web_base_url";

// What a local route group is built with.
struct LocalRouteContext {
  std::shared_ptr<WebApprovalUI> web_ui;
  std::shared_ptr<LocalSessionStore> sessions;
  std::shared_ptr<BootstrapStore> bootstrap;
  // Privilege separation is on: viewing needs a session, deciding a human one.
  bool require_human_session = false;
  // "http://{host}:{port}" with the bound port once started: the origin
  // passkey ceremonies must come from. Read it per request.
  std::function<std::string()> step_up_issuer_url;
  // The live step-up settings; null means no step-up at all.
  std::shared_ptr<LiveStepUpConfig> step_up;
  // Whether any connector is signed in; empty means assume one is.
  std::function<bool()> any_connector_authenticated;
  std::shared_ptr<McpDispatcher> mcp_dispatcher;
  bool allow_quit = true;
  bool notifications_enabled = true;
  std::string notifications_detail = "minimal";
};
using LocalRouteGroup = std::function<std::vector<Route>(const LocalRouteContext&)>;

// The local route table's slots, mounted in this order (with /mcp after the
// approvals) before the state stream; an empty slot mounts nothing.
struct LocalRouteGroups {
  LocalRouteGroup approvals;
  LocalRouteGroup settings;
  LocalRouteGroup security;
};

struct OrgRouteContext {
  std::shared_ptr<WebApprovalUI> web_ui;
  std::string issuer_url;
  std::shared_ptr<McpDispatcher> mcp_dispatcher;
};
using OrgRouteGroup = std::function<std::vector<Route>(const OrgRouteContext&)>;

// Switches the server into org mode. The org route groups capture the
// session store and identity provider they need.
struct OrgAuth {
  // The authorization server; also the bearer verifier of /mcp. Required.
  std::shared_ptr<OrgOAuthProvider> provider;
  std::string issuer_url;  // the externally reachable origin
  // The org route table's slots, mounted in this order after /mcp and the
  // authorization-server routes.
  OrgRouteGroup downloads;
  OrgRouteGroup connect;
  OrgRouteGroup sign_in;
  OrgRouteGroup approvals;
  OrgRouteGroup security;
  OrgRouteGroup settings;
};

struct WebServerOptions {
  std::shared_ptr<WebApprovalUI> web_ui;  // required
  std::string host = "localhost";
  unsigned short port = DEFAULT_PORT;  // 0: any free port (tests)
  std::shared_ptr<McpDispatcher> mcp_dispatcher;
  // Local mode with a dispatcher: the token of /mcp; when absent it is read
  // from (or created in) the handoff directory's mcp_token file.
  std::optional<std::string> mcp_token;
  bool allow_quit = true;
  bool notifications_enabled = true;
  std::string notifications_detail = "minimal";
  // Replaces the mode's own (local: the local principal; org: anonymous).
  PrincipalResolver principal_resolver;
  std::optional<OrgAuth> org;
  std::optional<std::filesystem::path> ssl_certfile;  // both or neither
  std::optional<std::filesystem::path> ssl_keyfile;
  std::vector<std::string> trusted_proxies;
  std::shared_ptr<const Clock> clock;  // of the session and sign-in-code stores
  LocalRouteGroups local_routes;
  // Local mode: the live step-up settings (the control channel's ENROLLMENT
  // and the approval and security routes read them); null for none.
  std::shared_ptr<LiveStepUpConfig> step_up;
  std::function<bool()> any_connector_authenticated;
  // Local mode: the settings controller when the settings page is on (its
  // routes go in local_routes.settings). The state stream then sends its
  // snapshots, each connector row with its icon_data_uri, on connect and
  // whenever it pushes one.
  std::shared_ptr<SettingsController> controller;
  // Local mode: what the control channel's QUIT calls to end the daemon;
  // empty refuses QUIT as disabled.
  std::function<void()> request_shutdown;
};

class WebServer {
 public:
  // Builds the whole application; nothing listens yet. Throws
  // InvalidValueError without a web UI, for org mode without a provider, or
  // for bad TLS or proxy options, and the token file's errors.
  explicit WebServer(WebServerOptions options);
  // Stops the server if it still runs.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Org mode: the issuer URL without trailing "/"; local mode:
  // "http://{host}:{port}", with the bound port once started.
  std::string base_url() const;
  // base_url + "/mcp" with a dispatcher, else none.
  std::optional<std::string> mcp_url() const;

  // Binds (throwing RuntimeError when it cannot), starts the thread
  // "web-server", in local mode the control channel (a channel that cannot
  // bind stops the server again and throws), and writes the discovery files.
  void start();
  // Stops serving, waits up to 5 s for the thread, stops the control channel
  // and removes the discovery files. Safe to call twice.
  void stop();
  // The loop's executor once the state stream captured it, none after the
  // time-out, and none at once without a state stream (org mode).
  std::optional<boost::asio::any_io_executor> wait_until_ready(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool org_mode() const;
  const std::set<std::string>& allowed_hosts() const;
  // Local mode only; null in org mode.
  std::shared_ptr<LocalSessionStore> sessions() const;
  std::shared_ptr<BootstrapStore> bootstrap() const;
  // The MCP sessions; null without a dispatcher.
  std::shared_ptr<McpSessions> mcp_sessions() const;
  // The bound port once started, else the configured one.
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::web
