// The daemon's one settings controller: the hooks through which it reaches
// the daemon (connector building, the organisation bundle, logging,
// shutdown) and the services (sign-ins, resource names), and the
// update-check timer that drives its periodic check.
//
// The services' sign-ins come from service_builders.hpp; how a built
// connector names resources is registered by its service module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane {
class ConnectorHost;
}

namespace corvane::web {
class SettingsController;
}

namespace corvane::daemon {

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMER_INTERVAL{
    static_cast<std::chrono::seconds::rep>(UPDATE_CHECK_TIMER_INTERVAL_SECONDS)};
// Linux keeps the first 15 characters of a thread's name.
inline constexpr std::string_view UPDATE_CHECK_TIMER_THREAD_NAME = "update-check-timer";

// How a built connector of `connector` names resources (the client its
// listing calls go through); answers null when it cannot. A later
// registration for a name replaces the earlier one.
using NameClientSource =
    std::function<std::shared_ptr<policy::ResourceNameClient>(const std::shared_ptr<Connector>& connector)>;
void register_name_client_source(std::string connector, NameClientSource source);

// Tests only: forgets every name client source.
void clear_name_client_sources();

// The daemon's hooks: build_connectors, load_org_config, setup_logging and
// request_shutdown of the daemon, name_client_for through the registered
// sources, and the sign-ins of the services built into this program.
web::SettingsControllerHooks settings_controller_hooks();

// The controller for the current principal over the start-up's build:
// `config_path` is the resolved settings file, `host` outlives it.
std::shared_ptr<web::SettingsController> build_settings_controller(const std::filesystem::path& config_path,
                                                                   ConnectorHost& host, const BuiltConnectors& built);

// A thread (named `thread_name`) that calls `tick` at once and then after
// every `interval` until stop(), which wakes it at once rather than after
// the interval. The update check's, and the retry of renewed sign-ins a
// full disk refused.
class UpdateCheckTimer {
 public:
  explicit UpdateCheckTimer(std::function<void()> tick,
                            std::chrono::milliseconds interval = UPDATE_CHECK_TIMER_INTERVAL,
                            std::string_view thread_name = UPDATE_CHECK_TIMER_THREAD_NAME);
  ~UpdateCheckTimer();
  UpdateCheckTimer(const UpdateCheckTimer&) = delete;
  UpdateCheckTimer& operator=(const UpdateCheckTimer&) = delete;

  // Waits for a tick in progress; idempotent.
  void stop();

 private:
  void run();

  std::function<void()> tick_;
  std::chrono::milliseconds interval_;
  std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::daemon
