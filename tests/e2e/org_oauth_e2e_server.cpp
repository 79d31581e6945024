// Org mode's MCP face on a clock the test moves: a real WebServer in org mode
// with the authorization server (its clock a ManualClock starting at the
// real time), the dispatcher and the meta-tools, against the identity
// provider the test names. It prints one JSON line with the MCP URL; each
// stdin line "advance <seconds>" moves the clock and is acknowledged with a
// JSON line. Stdin's end or SIGTERM stops it.
//
//   org_oauth_e2e_server --port <p> --idp-issuer <url> --client-id <id> --client-secret <s>
//
// The identity provider speaks plain http on loopback, so the test sets
// CORVANE_DEV_ALLOW_INSECURE_IDP; HOME and CORVANE_SYSTEM_ROOT must name a
// temporary tree.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/org_authorization_server.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/web_server.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "../support/test_server_support.hpp"

namespace {

using nlohmann::json;
namespace web = corvane::web;

void emit(const json& line) {
  std::cout << line.dump() << std::endl;
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  for (const char* needed : {"--port", "--idp-issuer", "--client-id", "--client-secret"}) {
    if (!out.contains(needed)) throw std::runtime_error(std::string("missing ") + needed);
  }
  return out;
}

void read_commands(std::shared_ptr<corvane::ManualClock> clock) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("advance ", 0) == 0) {
      const double seconds = std::stod(line.substr(8));
      clock->advance(seconds);
      emit({{"advanced", seconds}});
    } else {
      emit({{"error", "unknown command"}, {"line", line}});
    }
  }
  kill(getpid(), SIGTERM);
}

int run(const std::map<std::string, std::string>& args) {
  if (!corvane::testing::prepare_temporary_tree("org_oauth_e2e_server")) return 2;
  const auto clock = std::make_shared<corvane::ManualClock>(0.0, std::chrono::system_clock::now());
  corvane::init_audit_logger(corvane::authority_dir() / "audit");
  corvane::policy::auto_accept_registry().set(std::make_shared<corvane::policy::AutoAcceptState>(clock));
  corvane::policy::init_config_path(corvane::data_dir() / "settings.yaml");
  corvane::policy::set_policy_v2_store_rules({});
  corvane::init_pii_detection(true);

  const json bundle = {{"idp",
                        {{"issuer", args.at("--idp-issuer")},
                         {"client_id", args.at("--client-id")},
                         {"client_secret", args.at("--client-secret")}}}};
  auto idp = corvane::IdpConfig::from_org_config(bundle);
  const std::string issuer = "http://localhost:" + args.at("--port");

  auto registry = std::make_shared<corvane::PendingApprovalRegistry>(corvane::ApprovalSettings{});
  auto ui = std::make_shared<web::WebApprovalUI>(registry);
  corvane::init_approval_ui(ui);
  auto workers = std::make_shared<corvane::WorkerPool>("e2e-workers", 4);

  web::OrgAuthorizationServerOptions provider_options;
  provider_options.idp = *idp;
  provider_options.idp_callback_url = issuer + std::string(web::IDP_CALLBACK_PATH);
  provider_options.org_directory = corvane::org_dir();
  provider_options.workers = workers;
  provider_options.clock = clock;
  auto provider = std::make_shared<web::OrgAuthorizationServer>(std::move(provider_options));

  corvane::ConnectorHost host;
  web::DispatcherOptions dispatcher_options;
  dispatcher_options.mode = "org";
  dispatcher_options.registry = registry;
  auto dispatcher = std::make_shared<web::McpDispatcher>(*workers, [&host] { return host.connectors(); },
                                                         std::move(dispatcher_options));

  web::WebServerOptions options;
  options.web_ui = ui;
  options.host = "localhost";
  options.port = static_cast<unsigned short>(std::stoi(args.at("--port")));
  options.mcp_dispatcher = dispatcher;
  options.org = web::OrgAuth{provider, issuer, {}, {}, {}, {}, {}, {}};
  auto server = std::make_unique<web::WebServer>(std::move(options));
  server->start();

  emit({{"mcp_url", *server->mcp_url()}});
  std::thread(read_commands, clock).detach();
  corvane::testing::wait_for_stop_signal();

  server->stop();
  server.reset();
  dispatcher.reset();
  corvane::init_approval_ui(nullptr);
  corvane::reset_audit_loggers();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("org_oauth_e2e_server", [&] { return run(arguments(argc, argv)); });
}
