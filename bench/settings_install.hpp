// What the settings benchmarks stand on: an installed layout in a fresh
// home whose settings file holds auto-accept rules, and the settings page's
// controller over that file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/connector_model/connector_host.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "test_support.hpp"

namespace corvane::bench {

class SettingsInstall {
 public:
  // Writes the settings file with `count` rules, rule(n) the n-th. The
  // controller is made by open_controller(), so that what it finds at its
  // start (the audit logger) can be set up first.
  SettingsInstall(int count, const std::function<policy::PolicyRule(int)>& rule) {
    set_bundled_override(true);
    reset_cache();
    for (int n = 0; n < count; ++n) rules_.push_back(rule(n));
    config_ = authority_dir() / "config" / "settings.yaml";
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["auto_accept"] = policy::rules_to_config(rules_);
    settings["migrated_to_policy_v2"] = true;
    testing::write_file(config_, dump_yaml(settings));
    policy::init_config_path(config_);
  }

  void open_controller() {
    web::SettingsControllerOptions options;
    options.config_path = config_;
    options.connector_host = &host_;
    controller_ = web::SettingsController::create(std::move(options));
  }

  const std::vector<policy::PolicyRule>& rules() const { return rules_; }
  const std::filesystem::path& config() const { return config_; }
  web::SettingsController& controller() { return *controller_; }

 private:
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv system_env_{"CORVANE_SYSTEM_ROOT", std::nullopt};
  ConnectorHost host_;
  std::vector<policy::PolicyRule> rules_;
  std::filesystem::path config_;
  std::shared_ptr<web::SettingsController> controller_;
};

// The one `Install` built for `size`, kept for every benchmark that asks
// for that size.
template <class Install>
Install& install_of(int size) {
  static std::map<int, std::unique_ptr<Install>> installs;
  auto& install = installs[size];
  if (!install) install = std::make_unique<Install>(size);
  return *install;
}

}  // namespace corvane::bench
