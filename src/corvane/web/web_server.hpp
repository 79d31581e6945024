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
#include "corvane/net/held_addresses.hpp"
#include "corvane/web/connection_owner.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/http/route_groups.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane::web {

struct WebServerOptions {
  std::shared_ptr<WebApprovalUI> web_ui;  // required
  std::string host = "localhost";
  unsigned short port = DEFAULT_PORT;  // 0: any free port (tests)
  // Listening sockets a service manager passed (socket activation): served
  // in place of binding `port`; start() refuses a set without every
  // address of `host`.
  std::optional<HeldSockets> listen_sockets;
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
  // Local mode: who owns the other end of a connection (tests replace it);
  // only the person's account is served (connection_owner.hpp).
  PeerOwnerLookup peer_owner = platform::tcp_peer_owner;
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
