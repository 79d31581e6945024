// The daemon's settings controller hooks, the registry of resource-name
// clients, and the update-check timer thread.
#include "corvane/daemon/settings_wiring.hpp"

#include <pthread.h>

#include <map>

#include "corvane/connector_model/connector_host.hpp"
#include "corvane/daemon/atlassian_builders.hpp"
#include "corvane/daemon/salesforce_builders.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/last_good_read.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/telegram_builders.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/web/settings/settings_controller.hpp"

namespace corvane::daemon {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

struct NameClientSources {
  std::mutex mutex;
  std::map<std::string, NameClientSource, std::less<>> by_connector;
};

NameClientSources& name_client_sources() {
  static NameClientSources sources;
  return sources;
}

std::shared_ptr<policy::ResourceNameClient> name_client_for(const std::shared_ptr<Connector>& connector) {
  if (!connector) return nullptr;
  NameClientSource source;
  {
    auto& sources = name_client_sources();
    std::lock_guard lock(sources.mutex);
    auto it = sources.by_connector.find(connector->name());
    if (it == sources.by_connector.end()) return nullptr;
    source = it->second;
  }
  return source(connector);
}

}  // namespace

void register_name_client_source(std::string connector, NameClientSource source) {
  auto& sources = name_client_sources();
  std::lock_guard lock(sources.mutex);
  if (source) {
    sources.by_connector[std::move(connector)] = std::move(source);
  } else {
    sources.by_connector.erase(connector);
  }
}

void clear_name_client_sources() {
  auto& sources = name_client_sources();
  std::lock_guard lock(sources.mutex);
  sources.by_connector.clear();
}

namespace {

// How long a page or a status waits for the organization config before it
// goes by the one read last.
constexpr std::chrono::seconds ORG_CONFIG_READ_WAIT{2};

}  // namespace

web::SettingsControllerHooks settings_controller_hooks() {
  web::SettingsControllerHooks hooks;
  hooks.build_connectors = [](const nlohmann::ordered_json& settings, const nlohmann::json& org_config) {
    BuiltConnectors built = build_connectors(settings, org_config);
    return web::ConnectorBuild{std::move(built.connectors), std::move(built.failures)};
  };
  // The settings page and corvane_status read it on every visit: bounded,
  // so they answer while the data directory's disk does not.
  auto org_config = std::make_shared<LastGoodRead<nlohmann::json>>(
      [] { return load_org_config(); }, ORG_CONFIG_READ_WAIT, "The organization config");
  hooks.load_org_config = [org_config] { return org_config->get(); };
  hooks.setup_logging = [](const nlohmann::ordered_json& settings) { setup_logging(settings); };
  hooks.request_shutdown = [] { request_shutdown_for("Quit requested from the settings page"); };
  hooks.name_client_for = name_client_for;

  // The sign-ins of the services built into this program. A slot left empty
  // makes the page say the sign-in is not available.
  hooks.google_sign_in = google_sign_in;
  hooks.slack_sign_in = [](const web::SlackSignIn& request) { slack_sign_in(request); };
  hooks.atlassian_sign_in = [](const web::AtlassianSignIn& request) { atlassian_sign_in(request); };
  hooks.salesforce_sign_in = [](const web::SalesforceSignIn& request) { salesforce_sign_in(request); };
  add_telegram_sign_in_hooks(hooks);
  return hooks;
}

std::shared_ptr<web::SettingsController> build_settings_controller(const std::filesystem::path& config_path,
                                                                   ConnectorHost& host, const BuiltConnectors& built) {
  web::SettingsControllerOptions options;
  options.config_path = config_path;
  for (const auto& connector : built.connectors) {
    if (connector) options.connectors.push_back(connector->name());
  }
  options.connector_host = &host;
  options.connector_objs = built.connectors;
  options.connector_failures = built.failures;
  options.hooks = settings_controller_hooks();
  return web::SettingsController::create(std::move(options));
}

UpdateCheckTimer::UpdateCheckTimer(std::function<void()> tick, std::chrono::milliseconds interval,
                                   std::string_view thread_name)
    : tick_(std::move(tick)), interval_(interval), thread_name_(thread_name) {
  thread_ = std::thread([this] { run(); });
}

UpdateCheckTimer::~UpdateCheckTimer() { stop(); }

void UpdateCheckTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UpdateCheckTimer::run() {
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // A failing check must not end the timer: the next one may work.
    try {
      if (tick_) tick_();
    } catch (const std::exception& e) {
      log()->warn("The {} thread's work failed: {}", thread_name_, e.what());
    }
    lock.lock();
    stopping_changed_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace corvane::daemon
