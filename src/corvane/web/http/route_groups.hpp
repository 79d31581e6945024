// What the route groups of the web server are built with, and the names of
// the discovery files it writes: the parts of the server's assembly that the
// route groups (approvals, settings, security) and the control channel see.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/install/control_paths.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane {
class SerialExecutor;
}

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
using corvane::WEB_BASE_URL_FILE_NAME;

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
  // Whether /settings is served (web.settings.enabled): no page links there
  // otherwise.
  bool settings_page = false;
  // The settings controller's thread, off the event loop; none without a controller.
  std::shared_ptr<SerialExecutor> settings_executor;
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

}  // namespace corvane::web
