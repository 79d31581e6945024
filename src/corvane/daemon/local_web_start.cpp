// The local-mode web start: the approval registry sized from web.approvals,
// the approval workers, the web approval UI installed as the approval
// surface, the MCP dispatcher when /mcp is on, the live step-up record with
// what the start records and warns about it, the server itself, and their
// wiring to the settings controller.
#include "corvane/daemon/local_web_start.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/org_web_start.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/startup_records.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/net/socket_activation.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/web/step_up/security_routes.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/web_server.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::daemon {
namespace {

using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

int bounded_int(const ordered_json& section, std::string_view key, int fallback, std::string_view name, int low,
                int high) {
  return static_cast<int>(setting_integer(section, key, fallback, name, low, high));
}

// A year: longer than any wait a person would set, short enough that a
// deadline computed from it never overflows the clock.
constexpr double MAX_APPROVAL_SECONDS = 365.0 * 24 * 3600;
// Every call sees the stop within a second (transfers, pauses and waits are
// interrupted); a thread blocked in the system past this is left behind.
constexpr std::chrono::seconds CALLS_END_WITHIN{3};

double approval_seconds(const ordered_json& approvals, std::string_view key, double fallback) {
  return setting_number(approvals, key, fallback, fmt::format("web.approvals.{}", key), 0.0, MAX_APPROVAL_SECONDS);
}

// The dispatcher's status rows come from the controller, which reads the
// settings and the bundle afresh; the controller hears of unattended
// sessions and tells the MCP client when a rebuild changed the tools.
void wire_dispatcher(web::SettingsController& controller, const std::shared_ptr<web::McpDispatcher>& dispatcher) {
  controller.wire_unattended_listener(*dispatcher);
  // Weak both ways: neither keeps the other alive past the daemon's stop.
  dispatcher->set_connectors_state_provider([weak = controller.weak_from_this()] {
    auto live = weak.lock();
    return live ? live->status_connectors() : std::vector<web::ConnectorStatusRow>{};
  });
  controller.set_connectors_changed_listener([weak = std::weak_ptr<web::McpDispatcher>(dispatcher)] {
    if (auto live = weak.lock()) live->notify_tools_changed();
  });
}

}  // namespace

ApprovalSettings approval_settings(const ordered_json& web) {
  const auto& approvals = settings_section(web, "approvals", "web.approvals");
  constexpr int MAX_INT = std::numeric_limits<int>::max();
  ApprovalSettings s;
  s.hold_window = approval_seconds(approvals, "hold_window_seconds", DEFAULT_HOLD_WINDOW_SECONDS);
  s.pending_ttl = approval_seconds(approvals, "pending_ttl_seconds", DEFAULT_PENDING_TTL_SECONDS);
  s.ledger_ttl = approval_seconds(approvals, "ledger_ttl_seconds", DEFAULT_LEDGER_TTL_SECONDS);
  s.max_pending =
      bounded_int(approvals, "max_pending", DEFAULT_MAX_PENDING, "web.approvals.max_pending", 1, MAX_INT);
  s.max_pending_per_principal = bounded_int(approvals, "max_pending_per_principal", DEFAULT_MAX_PENDING_PER_PRINCIPAL,
                                            "web.approvals.max_pending_per_principal", 1, MAX_INT);
  s.adaptive_hold = setting_truth(approvals, "adaptive_hold", DEFAULT_ADAPTIVE_HOLD, "web.approvals.adaptive_hold");
  return s;
}

namespace {
int web_port(const ordered_json& web_section) {
  return bounded_int(web_section, "port", web::DEFAULT_PORT, "web.port", 0, 65535);
}
}  // namespace

void check_web_numbers(const ordered_json& config) {
  const auto& web_section = settings_section(config, "web", "web");
  approval_settings(web_section);
  web_port(web_section);
}

// As many threads as the standard library's default executor would use:
// connector calls mostly wait on the network.
std::size_t mcp_worker_count() {
  return std::min<std::size_t>(32, std::max(1u, std::thread::hardware_concurrency()) + 4);
}

StartedWebServer::StartedWebServer() = default;
StartedWebServer::StartedWebServer(StartedWebServer&&) noexcept = default;
StartedWebServer& StartedWebServer::operator=(StartedWebServer&&) noexcept = default;
StartedWebServer::~StartedWebServer() {
  server.reset();
  dispatcher.reset();
  workers.reset();
}

bool StartedWebServer::finish_calls() {
  if (server) server->stop();
  if (workers && !workers->stop_within(CALLS_END_WITHIN)) {
    get_logger("corvane.daemon")->warn("{} of the call workers were still blocked when the daemon stopped.",
                                       workers->started());
    // Kept for good: a blocked thread still reads the pool.
    new std::shared_ptr<WorkerPool>(std::move(workers));
    return false;
  }
  workers.reset();
  return true;
}

void record_step_up_requirement(const web::LiveStepUpConfig& step_up) {
  const auto config = step_up.current();
  std::optional<web::StepUpRequirementChange> change;
  try {
    change = web::observe_step_up_requirement(LOCAL_PRINCIPAL, config->enabled, config->require_passkey);
  } catch (const std::filesystem::filesystem_error& e) {
    throw RuntimeError(file_failure_text("write", authority_dir(LOCAL_PRINCIPAL) / web::STEP_UP_STATE_FILE_NAME,
                                         "whether a passkey was required, so that switching it off is announced",
                                         e.code()));
  }
  if (!change) return;
  if (change->is_required) {
    record_startup_audit_entry("step_up_requirement_enabled", "local mode's step_up.require_passkey is now enforced",
                               "step_up_requirement_enabled");
  } else {
    record_startup_audit_entry("step_up_requirement_disabled", "local mode's step_up.require_passkey was turned off",
                               "step_up_requirement_disabled");
  }
}

void warn_step_up_state(const web::LiveStepUpConfig& step_up, bool settings_page) {
  if (step_up.local_enrollment_banner(web::has_credentials(LOCAL_PRINCIPAL))) {
    // Without the settings page there is no Manage passkeys link to follow;
    // the /security page itself is served all the same.
    const std::string way =
        settings_page ? fmt::format("open Settings through {}, or run `{} --print-sign-in-link`, and follow the "
                                    "Manage passkeys link",
                                    companion_way_in("open-settings"), daemon_command())
                      : fmt::format("open approvals through {}, or run `{} --print-sign-in-link`, then go to "
                                    "/security on the same address",
                                    companion_way_in("open-approvals"), daemon_command());
    log()->warn(
        "step_up.require_passkey is set but no passkey is enrolled yet -- approving decisions and sensitive "
        "settings changes will be refused until one is added on this install's /security page ({})",
        way);
  }
  if (web::step_up_disabled_notice(LOCAL_PRINCIPAL)) {
    log()->warn(
        "step_up.require_passkey was turned off after previously being required -- if this wasn't done "
        "deliberately, treat this install as compromised: whatever turned it off can write Corvane's settings, "
        "and so can also change what is approved without asking");
  }
}

StartedWebServer maybe_start_web_server(const ordered_json& config, ConnectorHost& host,
                                        bool unattended_sessions_enabled, const nlohmann::json& org_config,
                                        const std::filesystem::path& config_path,
                                        std::shared_ptr<web::SettingsController> controller) {
  const auto& web_section = settings_section(config, "web", "web");
  const bool mcp_enabled = setting_truth(settings_section(web_section, "mcp", "web.mcp"), "enabled", false,
                                         "web.mcp.enabled");
  StartedWebServer started;
  if (resolve_mode(org_config) == "org") {
    if (!mcp_enabled) return started;
    return start_org_web_server(config, unattended_sessions_enabled, org_config, config_path);
  }

  // Every conversion first, so a bad value refuses before anything is built.
  const ApprovalSettings approvals = approval_settings(web_section);
  const int port = web_port(web_section);
  const auto& settings_web = settings_section(web_section, "settings", "web.settings");
  const bool settings_enabled = setting_truth(settings_web, "enabled", false, "web.settings.enabled");
  const bool allow_quit = setting_truth(settings_web, "allow_quit", true, "web.settings.allow_quit");
  const auto& notifications = settings_section(web_section, "notifications", "web.notifications");
  const bool notifications_enabled =
      setting_truth(notifications, "enabled", true, "web.notifications.enabled");
  const std::string notifications_detail =
      setting_text(notifications, "detail", "minimal", "web.notifications.detail");
  auto step_up = std::make_shared<web::LiveStepUpConfig>(web::StepUpConfig::from_local_config(config));
  const bool settings_mounted = settings_enabled && controller != nullptr;

  auto registry = std::make_shared<PendingApprovalRegistry>(approvals);
  policy::configure_popup_executor(registry->max_pending());
  policy::start_expiry_sweeps(*registry);
  auto web_ui = web::init_web_approval_ui(registry);
  init_approval_ui(web_ui);

  if (mcp_enabled) {
    started.workers = std::make_shared<WorkerPool>("mcp-worker", mcp_worker_count());
    web::DispatcherOptions options;
    options.mode = "local";
    options.unattended_sessions_enabled = unattended_sessions_enabled;
    options.registry = registry;
    options.settings_page = settings_mounted;
    options.settings_file = config_path.string();
    options.bundle_file = (org_dir() / "org_config.json").string();
    // Fetched on every call, so a later set_connectors reaches /mcp as is.
    auto provider = [&host] { return host.connectors(); };
    started.dispatcher = std::make_shared<web::McpDispatcher>(*started.workers, provider, options);
    if (controller) wire_dispatcher(*controller, started.dispatcher);
  }

  // One holder: a step-up switched on from the settings page reaches every
  // route at its next request.
  started.step_up = step_up;
  if (controller) controller->wire_step_up(step_up);
  record_step_up_requirement(*step_up);

  web::WebServerOptions options;
  options.web_ui = web_ui;
  options.host = "localhost";
  options.port = static_cast<unsigned short>(port);
  // A service manager that holds the port while the daemon is down passes
  // its sockets on (docs/running.md: Keeping the port while Corvane is down).
  options.listen_sockets = take_activation_sockets();
  options.mcp_dispatcher = started.dispatcher;
  options.allow_quit = allow_quit;
  options.notifications_enabled = notifications_enabled;
  options.notifications_detail = notifications_detail;
  options.step_up = step_up;
  options.local_routes.approvals = web::approval_routes;
  options.local_routes.security = web::local_security_routes(dev_unseparated_notice);
  if (settings_mounted) {
    options.controller = controller;
    options.local_routes.settings = web::local_settings_routes(controller);
    // Built connectors are the signed-in ones (a connector without usable
    // credentials is never built); read per request, so a rebuild counts.
    // Only with the settings page mounted: the "Authenticate a connector"
    // empty state links there, and without it the list says "Nothing is
    // waiting." rather than pointing at a page that answers 404.
    options.any_connector_authenticated = [weak = std::weak_ptr<web::SettingsController>(controller)] {
      auto live = weak.lock();
      return live && live->any_connector_authenticated();
    };
  }
  // Only the control channel's QUIT calls this one.
  options.request_shutdown = [] { request_shutdown_for("Quit requested on the control channel (--action quit)"); };
  started.server = std::make_unique<web::WebServer>(std::move(options));
  try {
    started.server->start();
  } catch (const RuntimeError& e) {
    // Most often another program (or another Corvane with its own settings)
    // holds the port: name the setting that moves this one elsewhere.
    if (!std::string_view(e.what()).starts_with("The web server could not listen")) throw;
    throw RuntimeError(fmt::format("{} Choose another port with web.port in {}, or stop the program that holds "
                                   "this one, and start Corvane again.",
                                   e.what(), config_path.string()));
  }
  const std::string base_url = started.server->base_url();
  registry->set_base_url(base_url);
  warn_step_up_state(*step_up, settings_mounted);

  log()->info("Web approval UI active -- open approvals through {}, or run `{} --print-sign-in-link` for a one-time "
              "link ({}/approvals)",
              companion_way_in("open-approvals"), daemon_command(), base_url);
  if (settings_mounted) {
    log()->info("Web settings active -- same two ways in ({}/settings)", base_url);
  } else {
    log()->info("Web settings page off -- set web.settings.enabled to true in {} and restart Corvane to serve it at "
                "{}/settings",
                config_path.string(), base_url);
  }
  if (auto mcp_url = started.server->mcp_url()) {
    log()->info("MCP-over-HTTP active -- {} (Authorization: Bearer <token in {}>)", *mcp_url,
                (handoff_dir() / web::MCP_TOKEN_FILE_NAME).string());
  }
  return started;
}

}  // namespace corvane::daemon
