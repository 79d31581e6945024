// A settings controller in a temporary installed layout, with a main-loop
// stand-in that queues completions until the test runs them, a recorder of
// pushed snapshots, and fake hooks whose calls the test can inspect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/banner_read.hpp"
#include "corvane/web/settings/settings_controller.hpp"

namespace corvane::web::testing {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace corvane::testing;

// A connector that only has a name.
class NamedConnector : public Connector {
 public:
  explicit NamedConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  nlohmann::ordered_json call(const std::string&, const json&) override { throw std::runtime_error("not callable"); }

 private:
  std::string name_;
};

// Completions handed to call_on_main wait here until the test runs them on
// its own thread, as the web server's loop would.
class CompletionQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    ready_.notify_all();
  }

  // Runs completions as they arrive until `count` have run; false on time-out.
  bool run(std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t done = 0; done < count; ++done) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

class SettingsControllerTest : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    reset_audit_loggers();
    policy::auto_accept_registry().reset();
    policy::resource_name_registry().reset();
    policy::init_config_path(config_path_);
    init_pii_detection(true);
    init_privacy_filter(ordered_json::object());
    set_main_dispatcher([queue = queue_](std::function<void()> fn) { queue->post(std::move(fn)); });
    hooks_.build_connectors = [calls = build_calls_, built = built_](const ordered_json&, const json&) {
      ++*calls;
      ConnectorBuild build;
      for (const auto& name : *built) build.connectors.push_back(std::make_shared<NamedConnector>(name));
      return build;
    };
  }

  void TearDown() override {
    expect_banner_read_ended();
    controller_.reset();
    set_main_dispatcher({});
    policy::auto_accept_registry().reset();
    policy::resource_name_registry().reset();
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // Builds the controller with the current hooks and the given live state.
  SettingsController& make(std::vector<std::string> names = {}, std::map<std::string, std::string> failures = {}) {
    SettingsControllerOptions options;
    options.config_path = config_path_;
    options.connectors = names;
    for (const auto& name : names) options.connector_objs.push_back(std::make_shared<NamedConnector>(name));
    options.connector_failures = std::move(failures);
    options.connector_host = &host_;
    options.hooks = hooks_;
    options.clock = clock_;
    controller_ = SettingsController::create(std::move(options));
    pushes_ = std::make_shared<std::vector<ordered_json>>();
    controller_->add_change_listener(make_change_listener([pushes = pushes_](const ordered_json& state) {
      pushes->push_back(state);
    }));
    return *controller_;
  }

  void write_settings(const std::string& yaml) { write_file(config_path_, yaml); }
  ordered_json stored() const { return load_yaml_file(config_path_); }
  std::string stored_text() const { return read_file(config_path_); }

  // The organisation bundle the fake load_org_config answers.
  void use_bundle(json bundle) {
    hooks_.load_org_config = [bundle] { return bundle; };
  }

  TempDir files_;
  std::filesystem::path config_path_ = files_.path() / "config" / "settings.yaml";
  std::shared_ptr<CompletionQueue> queue_ = std::make_shared<CompletionQueue>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1'772'000'000)));
  std::shared_ptr<int> build_calls_ = std::make_shared<int>(0);
  // The names the fake build answers.
  std::shared_ptr<std::vector<std::string>> built_ = std::make_shared<std::vector<std::string>>();
  SettingsControllerHooks hooks_;
  ConnectorHost host_;
  std::shared_ptr<SettingsController> controller_;
  std::shared_ptr<std::vector<ordered_json>> pushes_ = std::make_shared<std::vector<ordered_json>>();
};

// The row of a connector in a snapshot.
inline const ordered_json& connector_row(const ordered_json& state, std::string_view name) {
  for (const auto& row : state["connectors"]) {
    if (row["key"] == std::string(name)) return row;
  }
  static const ordered_json none;
  return none;
}

inline std::vector<std::string> keys_of(const ordered_json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace corvane::web::testing
