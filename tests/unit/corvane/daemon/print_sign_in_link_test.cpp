// corvane-app --print-sign-in-link against a local web server started in
// this process (its control channel on the real socket) and a scripted
// companion: the one line on standard output, the unconfirmed fallback (view-
// only where the install is separated), and each way of finding no daemon to
// ask.
#include "corvane/daemon/daemon_main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "corvane/daemon/separation_gates.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/scripted_channel.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/web/web_server.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The daemons these tests start mount no settings page, so the command
// names the sign-in that works without it and the key that turns it on.
std::string open_soon() {
  return "Open this on this machine within ten minutes -- it is consumed by the first visit, successful or not. "
         "Corvane's settings page is off on this install. Sign in to a service from a terminal on this machine "
         "instead, for example with `" + daemon_command() + " --gmail-oauth` (`" + daemon_command() +
         " --help` lists the option for each service), or turn the page on by setting web.settings.enabled to true "
         "in " + (data_dir() / "authority" / "config" / "settings.yaml").string() +
         " (unless Corvane was started with --config) and restarting Corvane.\n";
}
const std::string VIEW_ONLY =
    "Printing a view-only link instead: it will show you what is waiting, but approving from it will be refused. "
    "Start Corvane's companion app and run this again for one that can approve.\n";
const std::string UNCONFIRMED =
    "Printing an unconfirmed link instead: it will show you what is waiting, and since this install is not "
    "privilege-separated, approving from it works too.\n";
const std::string NO_COMPANION =
    "Corvane could not reach its companion app, which is what asks you to confirm a sign-in link that can approve. "
    "Start Corvane's companion (the menu-bar/tray icon, or the Corvane entry in your applications menu) and try "
    "again.";

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

CommandRun print_link() {
  std::ostringstream out;
  std::ostringstream err;
  CommandRun run;
  run.status = run_print_sign_in_link(out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

class PrintSignInLink : public testing::InstalledLayout {
 protected:
  std::unique_ptr<web::WebServer> start_daemon() {
    web::WebServerOptions options;
    options.web_ui = std::make_shared<web::WebApprovalUI>();
    options.port = 0;
    auto server = std::make_unique<web::WebServer>(std::move(options));
    server->start();
    return server;
  }
};

// "<base>/approvals?bootstrap=<code>\n" -> the code.
std::string code_in(const CommandRun& run, const std::string& base_url) {
  const std::string prefix = base_url + "/approvals?bootstrap=";
  EXPECT_THAT(run.out, StartsWith(prefix));
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one line";
  if (run.out.size() <= prefix.size()) return {};
  return run.out.substr(prefix.size(), run.out.size() - prefix.size() - 1);
}

TEST_F(PrintSignInLink, PrintsOneLinkWhoseApprovingPowerFollowsTheCompanion) {
  struct Case {
    std::string name;
    std::optional<std::string> companion_reply;  // none: no companion runs
    std::string provenance;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"confirmed at the desktop", "OK\n", "human", open_soon()},
      {"denied at the desktop", "ERROR the sign-in link was denied\n", "unattested",
       "This link was not confirmed: the sign-in link was denied\n" + UNCONFIRMED + open_soon()},
      {"no companion", std::nullopt, "unattested",
       "This link was not confirmed: " + NO_COMPANION + "\n" + UNCONFIRMED + open_soon()},
  };
  auto daemon = start_daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ScriptedChannel> companion;
    if (c.companion_reply) {
      companion = testing::ScriptedChannel::companion(
          [reply = *c.companion_reply](const std::string&) { return reply; });
    }
    const CommandRun run = print_link();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(daemon->bootstrap()->consume(code_in(run, daemon->base_url())), c.provenance);
    if (companion) {
      // The dialog names who asked: this process.
      EXPECT_THAT(companion->lines(),
                  ::testing::ElementsAre(::testing::StartsWith("CONFIRM SIGNIN process " + std::to_string(::getpid()) + " ")));
    }
  }
}

// Only a separated install refuses an unattested session's approvals, so
// only there is the fallback link called view-only.
TEST_F(PrintSignInLink, OnASeparatedInstallTheFallbackLinkIsViewOnly) {
  // The daemon of this test runs as this account, which the marker names;
  // so does the command, which asks as the person (the owner) would.
  testing::write_file(system_.path() / MARKER_FILE_NAME,
                      R"({"version": 1, "platform": "linux", "service_account": ")" + current_user_name() +
                          R"(", "service_group": "corvane", "owner_user": ")" + current_user_name() + R"("})");
  reset_cache();
  ASSERT_TRUE(is_enabled());
  auto daemon = start_daemon();
  const CommandRun run = print_link();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "This link was not confirmed: " + NO_COMPANION + "\n" + VIEW_ONLY + open_soon());
  EXPECT_EQ(daemon->bootstrap()->consume(code_in(run, daemon->base_url())), "unattested");
}

TEST_F(PrintSignInLink, NoDaemonToAsk) {
  const CommandRun not_running = print_link();
  EXPECT_EQ(not_running.status, 1);
  EXPECT_EQ(not_running.out, "");
  EXPECT_EQ(not_running.err,
            "Corvane does not appear to be running in local mode -- there is no sign-in link to mint. (Organization "
            "mode signs in through its own /login page instead.)\n");

  // A daemon that ended without removing its discovery file.
  write_handoff_file(handoff_dir() / web::WEB_BASE_URL_FILE_NAME, "http://localhost:8765");
  const CommandRun unreachable = print_link();
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_THAT(unreachable.err, StartsWith("Could not reach Corvane's control channel: "));
  EXPECT_EQ(unreachable.err.find("This link was not confirmed"), std::string::npos);
}

TEST_F(PrintSignInLink, NeitherMintGivesACode) {
  write_handoff_file(handoff_dir() / web::WEB_BASE_URL_FILE_NAME, "http://localhost:8765");
  testing::ScriptedChannel refusing_daemon([] { return web::posix_socket_path(); },
                                           [](const std::string&) { return std::string("ERROR not today\n"); });
  const CommandRun run = print_link();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("This link was not confirmed: not today\nCould not mint a sign-in link at all: "));
  EXPECT_THAT(run.err, HasSubstr("'ERROR not today\\n'"));
  EXPECT_EQ(run.err.find("Printing"), std::string::npos);
  EXPECT_EQ(refusing_daemon.lines(), (std::vector<std::string>{"MINT CONSOLE", "MINT"}));
}

TEST_F(PrintSignInLink, AfterTheDaemonStopsThereIsNoLinkToMint) {
  auto daemon = start_daemon();
  daemon->stop();
  const CommandRun run = print_link();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, StartsWith("Corvane does not appear to be running in local mode"));
}

}  // namespace
}  // namespace corvane::daemon
