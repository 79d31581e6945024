// The org-mode web start. The route groups of the org pages plug into the
// OrgAuth slots as they are built; this start mounts /mcp, the
// authorization server and the identity provider's callback.
#include "corvane/daemon/org_web_start.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/connector_model/connector_registry.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/org_authorization_server.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/org/org_install_policy.hpp"
#include "corvane/web/org/routes_connect.hpp"
#include "corvane/web/org/routes_downloads.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/org/routes_org_approvals.hpp"
#include "corvane/web/org/routes_org_identity.hpp"
#include "corvane/web/org/routes_org_security.hpp"
#include "corvane/web/org/routes_org_settings.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/web_server.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::daemon {
namespace {

using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

// Strips every slash at the end, so a path can be joined on without doubling one: "host/base//"
// gives "host/base". Text made only of slashes comes back empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Takes just the host, without scheme, port or path. A URL that does not parse as an absolute one
// gives an empty string instead of an error, so callers get no sign of it here.
std::string issuer_host(const std::string& issuer_url) {
  const auto parsed = boost::urls::parse_absolute_uri(issuer_url);
  return parsed ? std::string(parsed->host()) : std::string();
}

// Serves only the start-up log line. It reads the step-up rules from the org config anew, through
// the same issuer host the routes use, and does not touch the step-up object those routes share.
std::string step_up_state(const nlohmann::json& org_config, const std::string& issuer_url) {
  const auto step_up = web::StepUpConfig::from_org_config(org_config, issuer_host(issuer_url));
  return step_up.enabled ? fmt::format("enabled (scope={})", web::to_string(step_up.scope)) : "disabled";
}

// Puts counts in the log instead of the domain and group names: two allowed domains and one
// required group read "enabled (2 allowed domain(s), 1 required group(s))".
std::string policy_state(const AuthzPolicyConfig& policy) {
  if (!policy.enabled()) return "disabled";
  return fmt::format("enabled ({} allowed domain(s), {} required group(s))", policy.allowed_domains().size(),
                     policy.required_groups().size());
}

}  // namespace

// Builds from the inside out: approval registry and its UI, settings and connectors, workers,
// authorization server, sessions and dispatcher, then the route slots, and last the WebServer that
// takes them all. The slots hold lambdas that capture shared pointers and copies by value, since
// they may run once this function's locals are gone. Throws ConfigurationError when the org config
// has no idp section.
StartedWebServer start_org_web_server(const ordered_json& config, bool unattended_sessions_enabled,
                                      const nlohmann::json& org_config,
                                      const std::filesystem::path& install_wide_config_path) {
  const ServerConfig server = ServerConfig::from_org_config(org_config);
  auto idp = IdpConfig::from_org_config(org_config);
  // Checked before the approval registry, expiry sweeps and approval UI are set up, so a missing
  // section refuses the start with none of them in place.
  if (!idp) {
    throw ConfigurationError(
        "org mode (org_config.json \"mode\": \"org\") requires an \"idp\" section (issuer, client_id, "
        "client_secret)");
  }

  const auto& web_section = settings_section(config, "web", "web");
  auto registry = std::make_shared<PendingApprovalRegistry>(approval_settings(web_section));
  // Sized from the registry's own limit, so the two follow the same approvals setting.
  policy::configure_popup_executor(registry->max_pending());
  policy::start_expiry_sweeps(*registry);
  // One UI object goes both to init_approval_ui and, through the options below, to the web server,
  // so approvals raised by calls and those shown on the pages are the same ones.
  auto web_ui = web::init_web_approval_ui(registry);
  init_approval_ui(web_ui);

  // The daemon's own settings are the install-wide privacy policy, which
  // administrators change in place from /settings/privacy. A person's
  // settings are made live under its lock, so a change landing meanwhile
  // reloads them too.
  auto install_wide = std::make_shared<web::org::InstallWideSettings>(config, install_wide_config_path);
  // Takes no principal: whose settings are loaded depends on the principal in scope at the call,
  // so callers must have entered that scope first.
  auto load_settings = [install_wide] {
    return install_wide->with_current([](const ordered_json& wide) { return load_principal_settings(&wide); });
  };
  // Each person's connectors, built in their own scope on first use.
  auto connectors = std::make_shared<ConnectorRegistry>([load_settings, org_config](const Principal& principal) {
    // Must stand before load_settings(), which is told nothing about the person and would
    // otherwise load under whatever principal the calling thread had.
    principal_scope scope(principal);
    const ordered_json settings = load_settings();
    return build_connectors(settings, org_config).connectors;
  });

  const AuthzPolicyConfig policy = AuthzPolicyConfig::from_org_config(org_config);
  StartedWebServer started;
  started.workers = std::make_shared<WorkerPool>("mcp-worker", mcp_worker_count());

  web::OrgAuthorizationServerOptions provider_options;
  provider_options.idp = *idp;
  provider_options.idp_callback_url = without_trailing_slashes(server.issuer_url()) + std::string(web::IDP_CALLBACK_PATH);
  provider_options.policy = policy;
  provider_options.org_directory = org_dir();
  provider_options.workers = started.workers;
  auto provider = std::make_shared<web::OrgAuthorizationServer>(std::move(provider_options));
  // One store for sign-in, the page routes and the principal resolver. With separate stores, a
  // session made at sign-in would not be found by the others.
  auto sessions = std::make_shared<web::org::OrgSessionStore>();
  // Over https the session cookie is one only this host can set.
  web::org::use_host_only_session_cookie(is_https_origin(server.issuer_url()));

  web::DispatcherOptions dispatcher_options;
  dispatcher_options.mode = "org";
  dispatcher_options.unattended_sessions_enabled = unattended_sessions_enabled;
  dispatcher_options.registry = registry;
  // The principal is looked up when the dispatcher calls this, not now, so each call gets the
  // connectors of the person it runs for.
  auto provide = [connectors] { return connectors->get(current_principal())->connectors(); };
  // The dispatcher gets the pool by reference, not as a shared owner, so the pool has to outlive
  // it; `started` holds both for that reason.
  started.dispatcher = std::make_shared<web::McpDispatcher>(*started.workers, provide, dispatcher_options);

  web::WebServerOptions options;
  options.web_ui = web_ui;
  options.host = server.bind_host();
  options.port = static_cast<unsigned short>(server.port());
  options.mcp_dispatcher = started.dispatcher;
  // The route slots begin empty and are assigned by name below. They have to be filled before the
  // options are moved into the WebServer.
  options.org = web::OrgAuth{provider, server.issuer_url(), {}, {}, {}, {}, {}, {}};
  options.org->downloads = [sessions, workers = started.workers](const web::OrgRouteContext&) {
    return web::org::download_routes({sessions, workers, nullptr});
  };
  options.org->connect = [sessions, connectors, org_config,
                          workers = started.workers](const web::OrgRouteContext& context) {
    web::org::ConnectOptions connect;
    connect.sessions = sessions;
    connect.registry = connectors;
    connect.org_config = org_config;
    connect.issuer_url = context.issuer_url;
    connect.token_files = TOKEN_FILES;
    connect.workers = workers;
    return web::org::connect_routes(std::move(connect));
  };
  options.org->sign_in = [sessions, idp = *idp, policy, workers = started.workers](const web::OrgRouteContext& context) {
    web::org::OrgIdentityOptions identity;
    identity.idp = idp;
    identity.sessions = sessions;
    identity.base_url = context.issuer_url;
    // A person's first stop is connecting their services.
    identity.landing_path = std::string(web::org::CONNECT_PATH);
    identity.policy = policy;
    identity.workers = workers;
    return web::org::org_identity_routes(std::move(identity));
  };
  // One step-up for the card's Confirm and the settings routes, so a change
  // of the rules asks what the card asks and one re-login serves both.
  auto shared_step_up = [org_config, made = std::make_shared<std::shared_ptr<web::org::OrgStepUp>>()](
                            const web::OrgRouteContext& context) {
    // The lambda is copied into three slots, and the copies share `made` through its outer
    // pointer. The first slot to run builds the step-up, and the later ones get that same object.
    // Holding a plain inner pointer would give each copy its own null and so three separate
    // step-ups. No lock guards this, so the slots must be run one after another.
    if (!*made) {
      *made = std::make_shared<web::org::OrgStepUp>(
          web::StepUpConfig::from_org_config(org_config, issuer_host(context.issuer_url)), context.issuer_url,
          nullptr);
    }
    return *made;
  };
  options.org->approvals = [sessions, idp = *idp, shared_step_up,
                            workers = started.workers](const web::OrgRouteContext& context) {
    web::org::OrgApprovalOptions approvals;
    approvals.web_ui = context.web_ui;
    approvals.sessions = sessions;
    approvals.shared_step_up = shared_step_up(context);
    // Read from the shared object, so this line has to follow the one that sets it.
    approvals.step_up = approvals.shared_step_up->config;
    approvals.idp = idp;
    approvals.issuer_url = context.issuer_url;
    approvals.workers = workers;
    return web::org::org_approval_routes(std::move(approvals));
  };
  options.org->security = [sessions, org_config, shared_step_up,
                           workers = started.workers](const web::OrgRouteContext& context) {
    web::org::OrgSecurityOptions security;
    security.sessions = sessions;
    security.shared_step_up = shared_step_up(context);
    security.step_up = web::StepUpConfig::from_org_config(org_config, issuer_host(context.issuer_url));
    security.issuer_url = context.issuer_url;
    security.workers = workers;
    return web::org::org_security_routes(std::move(security));
  };
  options.org->settings = [sessions, install_wide, load_settings, shared_step_up,
                           workers = started.workers](const web::OrgRouteContext& context) {
    web::org::OrgSettingsOptions settings;
    settings.step_up = shared_step_up(context);
    settings.sessions = sessions;
    settings.install_wide = install_wide;
    settings.workers = workers;
    // The returned settings are dropped on purpose: the call is made for its effect of putting the
    // current person's settings into force.
    settings.load_principal_settings = [load_settings] { load_settings(); };
    return web::org::org_settings_routes(std::move(settings));
  };
  // A request without a valid session is not refused here; it goes on as the anonymous principal.
  options.principal_resolver = [sessions](const web::HttpRequest& request) {
    return web::org::authenticated(request, *sessions).value_or(ANONYMOUS_PRINCIPAL);
  };
  // Without TLS configured, both file options keep their defaults.
  if (server.tls_configured()) {
    options.ssl_certfile = server.cert_file();
    options.ssl_keyfile = server.key_file();
  }
  options.trusted_proxies = server.trusted_proxies();
  started.server = std::make_unique<web::WebServer>(std::move(options));
  // If this throws, `started` is unwound, and its destructor stops the server before the
  // dispatcher and workers it uses go.
  started.server->start();
  const std::string base_url = started.server->base_url();
  // The address comes from the started server, not the config, so the registry and the log line
  // below name the same one.
  registry->set_base_url(base_url);

  // Copied out and sorted so that the log line lists the hosts in a fixed order; "b" and "a" are
  // logged as "a, b".
  std::vector<std::string> hosts(started.server->allowed_hosts().begin(), started.server->allowed_hosts().end());
  std::sort(hosts.begin(), hosts.end());
  std::string accepted;
  for (const auto& host : hosts) accepted += (accepted.empty() ? "" : ", ") + host;
  log()->info(
      "Org mode active -- MCP-over-HTTP at {} (OAuth 2.1, DCR at {}/register), IdP {}, WebAuthn step-up {}, "
      "app-level authz policy {}, accepting Host {}",
      started.server->mcp_url().value_or(base_url + "/mcp"), base_url, idp->issuer,
      step_up_state(org_config, server.issuer_url()), policy_state(policy), accepted);
  return started;
}

}  // namespace corvane::daemon
