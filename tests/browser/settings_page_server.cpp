// The settings page for the browser test: the real web server in local mode
// (security headers, sessions, the state stream) with the real settings
// routes over a real SettingsController whose settings file lives in a
// temporary HOME. Outside services are stand-ins: the connector build answers
// the names signed in so far, the organisation bundle carries a Google
// section, and the Telegram steps accept code "12345" (then ask for the
// two-step password "secret") without reaching Telegram, each after a short
// pause standing in for Telegram's round trip. A few audit entries
// are written first so the Audit Log section has something to show.
//
// It listens on a free loopback port and prints one JSON line with the
// origin and a sign-in link, which the test's browser opens as a person's
// would. Stdin's end or SIGTERM stops it.
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/web_server.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace web = corvane::web;

constexpr std::string_view SETTINGS_YAML = R"(pii_detection:
  enabled: true
privacy:
  default_policy: allow
  categories:
    attachments: redact
web:
  settings:
    enabled: true
logging:
  level: INFO
auto_accept:
  version: 2
  rules: []
)";

// A built connector: only its name matters to the page.
class NamedConnector : public corvane::Connector {
 public:
  explicit NamedConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<corvane::ToolSpec> tool_specs() const override { return {}; }
  nlohmann::ordered_json call(const std::string&, const json&) override { throw corvane::RuntimeError("Not callable in this test."); }

 private:
  std::string name_;
};

// A real sign-in step answers after a network round trip, never before the
// action that started it has been answered.
void round_trip() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The names signed in so far; the Telegram stand-in adds "telegram".
struct SignedIn {
  std::mutex mutex;
  std::set<std::string> names;
};

void write_audit_entries() {
  corvane::AuditLogger audit(corvane::authority_dir() / "logs" / "audit");
  const auto now = std::chrono::system_clock::now();
  struct Row {
    const char* connector;
    const char* tool;
    const char* decision;
    int minutes_ago;
  };
  for (const Row& row : {Row{"gmail", "gmail_search", "accepted", 95}, Row{"slack", "slack_send_message", "denied", 42},
                         Row{"drive", "drive_read_file", "auto_accepted", 3},
                         Row{"", "", "status_checked", 1}}) {
    corvane::AuditEntry entry;
    entry.timestamp = corvane::iso_utc_timestamp(now - std::chrono::minutes(row.minutes_ago));
    entry.week = corvane::current_week();
    entry.connector = row.connector;
    entry.tool = row.tool;
    entry.decision = row.decision;
    audit.record(entry);
  }
}

web::SettingsControllerHooks hooks(const std::shared_ptr<SignedIn>& signed_in) {
  web::SettingsControllerHooks h;
  h.build_connectors = [signed_in](const ordered_json&, const json&) {
    web::ConnectorBuild build;
    std::lock_guard lock(signed_in->mutex);
    for (const auto& name : signed_in->names) build.connectors.push_back(std::make_shared<NamedConnector>(name));
    return build;
  };
  h.load_org_config = [] { return json{{"google", {{"client_id", "test-client"}}}}; };
  h.telegram_send_code = [](const std::string&, const std::filesystem::path&, const web::TelegramAppCredentials&) {
    round_trip();
    return std::string("code-hash");
  };
  h.telegram_sign_in = [](const std::string&, const std::string& code, const std::string&,
                          const std::filesystem::path&, const web::TelegramAppCredentials&) {
    round_trip();
    if (code != "12345") throw corvane::RuntimeError("That code is not valid.");
    return web::TelegramSignInResult{true, ""};
  };
  h.telegram_sign_in_2fa = [signed_in](const std::string& password, const std::filesystem::path&,
                                       const web::TelegramAppCredentials&) {
    round_trip();
    if (password != "secret") throw corvane::RuntimeError("That password is not right.");
    std::lock_guard lock(signed_in->mutex);
    signed_in->names.insert("telegram");
    return std::string("Test Person");
  };
  return h;
}

int run() {
  if (!corvane::testing::prepare_temporary_tree("settings_page_server")) return 2;

  const auto config_path = corvane::authority_dir() / "config" / "settings.yaml";
  corvane::secure_mkdir(config_path.parent_path());
  corvane::atomic_write_text(config_path, SETTINGS_YAML);
  const ordered_json config = corvane::load_yaml_file(config_path);
  corvane::policy::init_config_path(config_path);
  corvane::policy::set_policy_v2_store_rules(corvane::policy::compile_rules_from_config(config));
  corvane::init_pii_detection(true);
  corvane::init_privacy_filter(config);
  write_audit_entries();

  auto signed_in = std::make_shared<SignedIn>();
  web::SettingsControllerOptions controller_options;
  controller_options.config_path = config_path;
  controller_options.hooks = hooks(signed_in);
  auto controller = web::SettingsController::create(std::move(controller_options));
  auto step_up = std::make_shared<web::LiveStepUpConfig>(web::StepUpConfig{});
  controller->wire_step_up(step_up);

  web::WebServerOptions options;
  options.web_ui = std::make_shared<web::WebApprovalUI>();
  options.port = 0;
  options.step_up = step_up;
  options.controller = controller;
  options.local_routes.settings = web::local_settings_routes(controller);
  web::WebServer server(std::move(options));
  server.start();
  if (!server.wait_until_ready()) throw corvane::RuntimeError("The web server's loop did not start.");
  std::cout << json{{"origin", server.base_url()},
                    {"sign_in", server.base_url() + "/settings?bootstrap=" + server.bootstrap()->mint()}}
                   .dump()
            << std::endl;
  std::thread(corvane::testing::stop_on_stdin_end).detach();

  corvane::testing::wait_for_stop_signal();
  server.stop();
  return 0;
}

}  // namespace

int main() { return corvane::testing::run_test_server("settings_page_server", run); }
