// The approval pages as a person meets them, for the keyboard and
// accessibility test: the real web server in local mode with the real
// approval, settings and security routes, step-up offered but off (so the
// list carries its notice), and real prompts of the web approval UI blocked
// on their popup threads: a read card, a write card and a rule confirmation
// at start.
//
// It listens on a free loopback port and prints one JSON line with the
// origin, a live session id and the ids of the three approvals. Each line it
// then reads names one more prompt to show ("card <summary>" or
// "rule <description>") and is answered by a JSON line with the new
// approval's id once its document is attached. Stdin's end or SIGTERM stops
// it; prompts still open are then released as unanswered.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/step_up/security_routes.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/web_server.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace web = corvane::web;

constexpr std::string_view SETTINGS_YAML = R"(pii_detection:
  enabled: false
web:
  settings:
    enabled: true
logging:
  level: INFO
auto_accept:
  version: 2
  rules: []
)";

// The prompts shown so far, each on a thread of its own as on the popup pool.
class Prompts {
 public:
  explicit Prompts(std::shared_ptr<web::WebApprovalUI> ui) : ui_(std::move(ui)) {}
  ~Prompts() {
    ui_->deferred_registry()->close();
    for (auto& thread : threads_) thread.join();
  }

  // A card of the gate's kind ("review" or "popup"), as a gated call
  // registers it; returns its id once its document is attached.
  std::string card(const std::string& gate_kind, const std::string& summary) {
    corvane::CardRequest request;
    request.dedupe_key = "card-" + std::to_string(++cards_);
    request.connector = gate_kind == "review" ? "gmail" : "drive";
    request.tool = gate_kind == "review" ? "gmail_get_message" : "drive_update_file";
    request.tool_name = gate_kind == "review" ? "Read message" : "Update file";
    request.gate_kind = gate_kind;
    request.operation_key = gate_kind == "review" ? "gmail.read_message" : "drive.write_file";
    request.summary = summary;
    request.preview = {{"Subject", summary}};
    auto approval = ui_->deferred_registry()->register_or_coalesce(request).first;
    return show([this, approval, gate_kind, summary] {
      if (gate_kind == "review") {
        corvane::ReadCardPrompt prompt;
        prompt.title = summary;
        prompt.connector = "gmail";
        prompt.preview = {{"From", "alice@example.com"}, {"Subject", summary}};
        prompt.claude_reason = "To summarise the thread you asked about.";
        prompt.approval = approval;
        ui_->show_read_popup(prompt);
      } else {
        corvane::WriteCardPrompt prompt;
        prompt.title = summary;
        prompt.connector = "drive";
        prompt.tool = "drive_update_file";
        prompt.preview = {{"File", "plan.md"}};
        prompt.details_text = "The new plan.";
        prompt.accept_all_choices = corvane::AcceptAllChoices{{"0", "updates to plan.md"}};
        prompt.approval = approval;
        ui_->show_popup(prompt);
      }
    });
  }

  std::string rule(const std::string& description) {
    return show([this, description] { ui_->show_rule_confirmation_popup(description, false); });
  }

 private:
  // Starts `prompt` on its own thread and waits until a new approval has its
  // document attached, which is the last thing a prompt does before it blocks.
  template <class Prompt>
  std::string show(Prompt prompt) {
    auto registry = ui_->deferred_registry();
    std::set<std::string> before;
    for (const auto& approval : registry->list_pending()) {
      if (!approval->html().empty()) before.insert(approval->id);
    }
    threads_.emplace_back([prompt = std::move(prompt)] {
      try {
        prompt();
      } catch (const std::exception& e) {
        std::cerr << "approval_pages_server: a prompt failed: " << e.what() << "\n";
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& approval : registry->list_pending()) {
        if (!approval->html().empty() && !before.count(approval->id)) return approval->id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw corvane::RuntimeError("A prompt did not show its document within 60 seconds.");
  }

  std::shared_ptr<web::WebApprovalUI> ui_;
  std::vector<std::thread> threads_;
  int cards_ = 0;
};

// Shows one prompt per command line; the end of stdin stops the server.
void serve_commands(Prompts& prompts) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
    try {
      std::string id;
      if (command == "card") id = prompts.card("review", text);
      else if (command == "rule") id = prompts.rule(text);
      else throw corvane::InvalidValueError("Unknown command \"" + command + "\".");
      std::cout << json{{"id", id}}.dump() << std::endl;
    } catch (const std::exception& e) {
      std::cout << json{{"error", e.what()}}.dump() << std::endl;
    }
  }
  kill(getpid(), SIGTERM);
}

int run() {
  if (!corvane::testing::prepare_temporary_tree("approval_pages_server")) return 2;

  const auto config_path = corvane::authority_dir() / "config" / "settings.yaml";
  corvane::secure_mkdir(config_path.parent_path());
  corvane::atomic_write_text(config_path, SETTINGS_YAML);
  const ordered_json config = corvane::load_yaml_file(config_path);
  corvane::policy::init_config_path(config_path);
  corvane::policy::set_policy_v2_store_rules(corvane::policy::compile_rules_from_config(config));
  corvane::init_pii_detection(false);
  corvane::init_privacy_filter(config);

  web::SettingsControllerOptions controller_options;
  controller_options.config_path = config_path;
  controller_options.hooks.build_connectors = [](const ordered_json&, const json&) { return web::ConnectorBuild{}; };
  controller_options.hooks.load_org_config = [] { return json::object(); };
  auto controller = web::SettingsController::create(std::move(controller_options));
  web::StepUpConfig step_up_config;
  step_up_config.rp_id = "localhost";
  auto step_up = std::make_shared<web::LiveStepUpConfig>(step_up_config);
  controller->wire_step_up(step_up);

  auto ui = std::make_shared<web::WebApprovalUI>();
  web::WebServerOptions options;
  options.web_ui = ui;
  options.port = 0;
  options.step_up = step_up;
  options.controller = controller;
  options.any_connector_authenticated = [] { return true; };
  options.local_routes.approvals = web::approval_routes;
  options.local_routes.settings = web::local_settings_routes(controller);
  options.local_routes.security = web::local_security_routes();
  web::WebServer server(std::move(options));
  server.start();
  if (!server.wait_until_ready()) throw corvane::RuntimeError("The web server's loop did not start.");

  {
    Prompts prompts(ui);
    const std::string read = prompts.card("review", "Read \"Quarterly numbers\"");
    const std::string write = prompts.card("popup", "Update \"plan.md\"");
    const std::string rule = prompts.rule("Always allow reading mail from alice@example.com");
    std::cout << json{{"origin", server.base_url()},
                      {"sign_in", server.base_url() + "/approvals?bootstrap=" + server.bootstrap()->mint()},
                      {"read", read},
                      {"write", write},
                      {"rule", rule}}
                     .dump()
              << std::endl;
    std::thread(serve_commands, std::ref(prompts)).detach();
    corvane::testing::wait_for_stop_signal();
    server.stop();
  }
  return 0;
}

}  // namespace

int main() { return corvane::testing::run_test_server("approval_pages_server", run); }
