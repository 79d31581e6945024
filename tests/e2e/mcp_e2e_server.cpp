// The daemon's MCP face for the interoperability tests: a real WebServer on a
// free loopback port with the dispatcher, the meta-tools and one fake Gmail
// connector whose draft tool goes through the real gate and approval
// registry with a short hold window. It writes the discovery files (mcp_url,
// mcp_token) where a real client finds them and prints one JSON line naming
// the URL and the handoff directory; the token itself is never printed.
//
// The test plays the person through stdin: "allow <id>" or "deny <id>"
// answers an approval as the decide route would, and the server acknowledges
// each line with a JSON line. "pending" answers the ids of the approvals
// waiting on a person, "audit" the decisions recorded so far, oldest first.
// Stdin's end or SIGTERM stops it cleanly.
//
// The data root comes from HOME, which the test points at a fresh temporary
// tree (with CORVANE_SYSTEM_ROOT beside it); without both it refuses to run,
// so it never writes into a real home directory.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/web_server.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
namespace web = corvane::web;

constexpr double DEFAULT_HOLD_SECONDS = 1.0;

// Gmail as far as the tests need it: one tool the gate runs without asking
// ("auto") and one it puts before a person ("popup").
class FakeGmail final : public corvane::Connector {
 public:
  explicit FakeGmail(std::shared_ptr<const corvane::Clock> clock) : clock_(std::move(clock)) {}

  std::string name() const override { return "gmail"; }

  std::vector<corvane::ToolSpec> tool_specs() const override {
    using corvane::ToolParam;
    return {
        {"gmail_list_labels", "List the mailbox's labels.", {corvane::reason_param()}, true},
        {"gmail_create_draft",
         "Save a draft; nothing is sent.",
         {ToolParam{"to", "str", true, nullptr, "Recipient address."},
          ToolParam{"body", "str", true, nullptr, "Text of the draft."}, corvane::reason_param()},
         false},
    };
  }

  nlohmann::ordered_json call(const std::string& tool, const json& args) override {
    if (tool == "gmail_list_labels") return {{"labels", json::array({"INBOX", "Work"})}};
    corvane::policy::GateRequest request;
    request.connector = "gmail";
    request.tool = tool;
    request.tool_name = "Create draft";
    request.summary = "Draft to " + args.at("to").get<std::string>();
    request.raw_data = {{"to", args.at("to")}};
    request.filtered_data = {{"draft_id", "draft-" + args.at("to").get<std::string>()}};
    request.gate = "popup";
    request.details_text = args.at("body").get<std::string>();
    request.args = args;
    request.call_args = args;
    return corvane::policy::gated_call(request, {clock_, nullptr});
  }

 private:
  std::shared_ptr<const corvane::Clock> clock_;
};

double hold_window_of(int argc, char** argv) {
  if (argc == 1) return DEFAULT_HOLD_SECONDS;
  if (argc == 3 && std::string(argv[1]) == "--hold-window") {
    char* end = nullptr;
    const double value = std::strtod(argv[2], &end);
    if (end != argv[2] && *end == '\0' && value >= 0) return value;
  }
  throw std::invalid_argument("usage: mcp_e2e_server [--hold-window SECONDS]");
}

// stdout carries the protocol lines; one lock keeps them whole.
std::mutex stdout_mutex;
void emit(const json& line) {
  std::lock_guard lock(stdout_mutex);
  std::cout << line.dump() << std::endl;
}

json pending_ids(const corvane::PendingApprovalRegistry& registry) {
  json ids = json::array();
  for (const auto& approval : registry.list_pending()) ids.push_back(approval->id);
  return ids;
}

json audit_decisions() {
  auto entries = corvane::get_audit_logger()->recent_entries(1000);
  json decisions = json::array();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) decisions.push_back(it->decision);
  return decisions;
}

// Applies "allow <id>" / "deny <id>" lines and answers "pending" and
// "audit" until stdin ends, then asks the main thread to stop. Owns its
// share of the UI, so a line arriving during shutdown never touches a
// destroyed registry.
void read_commands(std::shared_ptr<web::WebApprovalUI> ui) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pending") {
      emit({{"pending", pending_ids(*ui->deferred_registry())}});
      continue;
    }
    if (line == "audit") {
      emit({{"audit", audit_decisions()}});
      continue;
    }
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string id = space == std::string::npos ? "" : line.substr(space + 1);
    if ((verb != "allow" && verb != "deny") || id.empty()) {
      emit({{"error", "unknown command"}, {"line", line}});
      continue;
    }
    const bool applied = ui->resolve(id, verb == "allow" ? "accept" : "deny");
    emit({{"decided", id}, {"verb", verb}, {"applied", applied}});
  }
  kill(getpid(), SIGTERM);
}

int run(double hold_window) {
  if (!corvane::testing::prepare_temporary_tree("mcp_e2e_server")) return 2;

  const auto clock = corvane::system_clock();
  corvane::init_audit_logger(corvane::authority_dir() / "audit");
  corvane::policy::auto_accept_registry().set(std::make_shared<corvane::policy::AutoAcceptState>(clock));
  corvane::policy::init_config_path(corvane::data_dir() / "settings.yaml");
  corvane::policy::set_policy_v2_store_rules({});
  corvane::init_pii_detection(true);

  corvane::ApprovalSettings settings;
  settings.hold_window = hold_window;
  auto registry = std::make_shared<corvane::PendingApprovalRegistry>(settings, clock);
  auto ui = std::make_shared<web::WebApprovalUI>(registry);
  corvane::init_approval_ui(ui);

  auto workers = std::make_unique<corvane::WorkerPool>("e2e-workers", 4);
  corvane::ConnectorHost host({std::make_shared<FakeGmail>(clock)});
  web::DispatcherOptions dispatcher_options;
  dispatcher_options.registry = registry;
  dispatcher_options.clock = clock;
  auto dispatcher = std::make_shared<web::McpDispatcher>(*workers, [&host] { return host.connectors(); },
                                                         std::move(dispatcher_options));

  web::WebServerOptions options;
  options.web_ui = ui;
  options.host = "127.0.0.1";
  options.port = 0;
  options.mcp_dispatcher = dispatcher;  // the token comes from the handoff directory
  auto server = std::make_unique<web::WebServer>(std::move(options));
  server->start();
  if (!server->wait_until_ready()) throw std::runtime_error("the web server's loop did not start");
  registry->set_base_url(server->base_url());

  emit({{"mcp_url", *server->mcp_url()}, {"handoff_dir", corvane::handoff_dir().string()}});
  std::thread(read_commands, ui).detach();

  corvane::testing::wait_for_stop_signal();

  server->stop();
  // A card nobody answered still holds a prompt thread; release them all so
  // the pools can be joined.
  for (const auto& approval : registry->list_pending()) registry->answer(approval->id, "deny");
  workers.reset();
  server.reset();
  dispatcher.reset();
  corvane::init_approval_ui(nullptr);
  corvane::reset_audit_loggers();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("mcp_e2e_server", [&] { return run(hold_window_of(argc, argv)); });
}
