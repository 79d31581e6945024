// A fixture for the dispatcher's policy handlers and the meta-tools: fake
// connectors in a host, a fresh audit directory and settings file, a worker
// pool, and an io_context the test runs to drive the coroutines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "test_support.hpp"

namespace corvane::web::testing {

using nlohmann::json;
using nlohmann::ordered_json;

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  nlohmann::ordered_json call(const std::string&, const json&) override { return {{"ok", true}}; }

 private:
  std::string name_;
};

class PolicyDispatchTest : public ::testing::Test {
 protected:
  PolicyDispatchTest() {
    // What earlier tests of the process left standing is no concern of status here.
    reset_standing_notices();
    reset_audit_loggers();
    init_audit_logger(dir_.path() / "audit");
    policy::auto_accept_registry().set(std::make_shared<policy::AutoAcceptState>());
    policy::init_config_path(dir_.path() / "config" / "settings.yaml");
    policy::set_policy_v2_store_rules({});
  }
  ~PolicyDispatchTest() override {
    // The unattended-session audit lines are posted to the pool; let them
    // land in this test's directory before the loggers are forgotten.
    workers_.submit([] {}).get();
    // A proposal's prompt hands its answer to this test's loop, which must
    // outlive it.
    policy::finish_prompts(std::chrono::seconds(30));
    init_approval_ui(nullptr);
    reset_audit_loggers();
  }

  McpDispatcher& make(DispatcherOptions options = {}) {
    dispatcher_ = std::make_unique<McpDispatcher>(workers_,
                                                  [this] { return host_.connectors(); }, std::move(options));
    return *dispatcher_;
  }

  static DispatcherOptions options_in_mode(std::string mode) {
    DispatcherOptions options;
    options.mode = std::move(mode);
    return options;
  }
  static DispatcherOptions unattended_enabled() {
    DispatcherOptions options;
    options.unattended_sessions_enabled = true;
    return options;
  }

  // Runs one coroutine to its end on the test's loop.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value = std::move(v);
    });
    io_.restart();
    io_.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // The message of the exception a coroutine ends with; empty when none.
  template <class Error, class T>
  std::string failure_of(boost::asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const Error& error) {
      return error.what();
    }
    return {};
  }

  std::vector<AuditEntry> audit_entries() const {
    std::vector<AuditEntry> all;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "audit")) {
      if (file.path().extension() != ".jsonl" || !file.is_regular_file()) continue;
      for (auto& entry : read_audit_entries(file.path())) all.push_back(std::move(entry));
    }
    return all;
  }

  static CallContext local_context() { return CallContext{LOCAL_PRINCIPAL, false, ""}; }

  corvane::testing::TempDir dir_;
  // Declared before the pool: workers post their completions to the loop.
  boost::asio::io_context io_;
  // One thread, so a task queued last runs after every earlier one.
  WorkerPool workers_{"test-workers", 1};
  ConnectorHost host_{{std::make_shared<FakeConnector>("gmail"), std::make_shared<FakeConnector>("drive")}};
  std::unique_ptr<McpDispatcher> dispatcher_;
};

}  // namespace corvane::web::testing
