// Tests of opening a page and of the one-shot actions, against a stand-in
// daemon channel, a real serving companion channel and a recording process
// runner in place of the dialog and browser programs.
#include "corvane/companion/companion_actions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "corvane/companion/fake_daemon_channel.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/companion_fakes.hpp"
#include "test_support.hpp"

namespace corvane::companion {
namespace {

using corvane::testing::exited;
using corvane::testing::FakeDaemonChannel;
using corvane::testing::LogCapture;
using corvane::testing::ScopedRecordingRunner;
using Argv = std::vector<std::string>;

constexpr std::string_view BASE = "http://127.0.0.1:8765";
constexpr std::string_view ZENITY = "/usr/bin/zenity";
constexpr std::string_view XDG_OPEN = "/usr/bin/xdg-open";
// The fixture's install is not privilege-separated: an unconfirmed link
// approves there, and the warnings say so.
constexpr std::string_view VIEW_ONLY_WARNING =
    "No Corvane companion is running in this session, so this link was not confirmed at your desktop; since this "
    "install is not privilege-separated, approving from it works all the same.";
constexpr std::string_view REFUSED_WARNING =
    "Opening a link that was not confirmed at your desktop instead; since this install is not privilege-separated, "
    "approving from it works all the same.";

// Sets the process-wide flag for one scope.
class FlagSet {
 public:
  FlagSet() { channel_running().set(); }
  ~FlagSet() { channel_running().clear(); }
};

class CompanionActions : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    channel_running().clear();
    // The person answers a dialog with `allow_`; the browser opens with `browser_status_`.
    runner_->respond([this](const platform::ProcessRequest& request) {
      if (request.argv.front() == ZENITY) return exited(allow_ ? 0 : 1);
      return exited(browser_status_);
    });
  }

  void write_base_url() { write_handoff_file(handoff_dir() / "web_base_url", std::string(BASE) + "\n"); }

  // A companion serving in this process, as `--serve` would; without
  // `dialogs`, on a desktop with no dialog program.
  std::unique_ptr<web::CompanionChannelServer> serving_companion(bool dialogs = true) {
    web::CompanionChannelOptions options;
    options.dialogs.program_exists = [dialogs](const std::filesystem::path& path) { return dialogs && path == ZENITY; };
    options.dialogs.platform = "linux";
    auto server = std::make_unique<web::CompanionChannelServer>(options);
    server->start();
    return server;
  }

  // Browser launches show the URL their page forwarded to.
  std::vector<Argv> argvs() const { return runner_->launches(); }
  static Argv opened(std::string_view path, std::string_view code) {
    return {std::string(XDG_OPEN), std::string(BASE) + std::string(path) + "?bootstrap=" + std::string(code)};
  }
  static bool is_dialog(const Argv& argv) { return argv.front() == ZENITY; }

  web::BrowserOpener browser_ = default_browser("linux");
  bool allow_ = true;
  int browser_status_ = 0;
  ScopedRecordingRunner runner_;
};

TEST_F(CompanionActions, WithoutADaemonNothingOpens) {
  struct Case {
    const char* name;
    bool base_url;
    const char* log;
  };
  const std::string not_running = "Corvane does not appear to be running (local mode) -- nothing to open. Start it "
                                  "in a terminal with `" + program_command("corvane-app") + "`, then run this again.";
  const std::vector<Case> cases = {
      {"no local-mode daemon", false, not_running.c_str()},
      {"a stale base URL, no channel", true, "Could not reach Corvane's control channel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.base_url) write_base_url();
    LogCapture logs;
    EXPECT_FALSE(run_action("open-settings", browser_));
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_FALSE(logs.contains(std::string(VIEW_ONLY_WARNING)));
    EXPECT_TRUE(argvs().empty());
  }
}

// A serving companion that cannot show its dialog is not asked while no
// daemon runs: the one error says Corvane is not running and how to start it.
TEST_F(CompanionActions, WithoutADaemonTheCompanionIsNotAskedFirst) {
  const auto companion = serving_companion(false);
  LogCapture logs;
  EXPECT_FALSE(run_action("open-approvals", browser_));
  EXPECT_TRUE(logs.contains("Corvane does not appear to be running (local mode) -- nothing to open. Start it in a "
                            "terminal with `"));
  EXPECT_FALSE(logs.contains("dialog")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(argvs().empty());
}

TEST_F(CompanionActions, WithoutACompanionTheLinkIsViewOnlyAndSaysSo) {
  write_base_url();
  FakeDaemonChannel daemon;
  LogCapture logs;
  EXPECT_TRUE(run_action("open-approvals", browser_));
  EXPECT_EQ(argvs(), std::vector<Argv>{opened("/approvals", FakeDaemonChannel::UNATTESTED_CODE)});
  EXPECT_TRUE(logs.contains(std::string(VIEW_ONLY_WARNING)));
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"MINT"});
  // The code signs a browser in: it stays out of the log.
  EXPECT_FALSE(logs.contains(std::string(FakeDaemonChannel::UNATTESTED_CODE)));

  browser_status_ = 3;
  LogCapture failed;
  EXPECT_FALSE(run_action("open-settings", browser_));
  EXPECT_TRUE(failed.contains("Could not open /settings: could not open a browser"));
}

// No browser: the link the action could not open goes to its terminal's
// standard output, never to the log.
TEST_F(CompanionActions, ALinkNoBrowserOpenedIsPrinted) {
  write_base_url();
  FakeDaemonChannel daemon;
  browser_status_ = 3;
  LogCapture logs;
  std::ostringstream out;
  EXPECT_FALSE(run_action("open-approvals", browser_, &out));
  EXPECT_EQ(out.str(), std::string(BASE) + "/approvals?bootstrap=" + std::string(FakeDaemonChannel::UNATTESTED_CODE) +
                           "\n");
  EXPECT_TRUE(logs.contains("Open the link printed on standard output in a browser on this machine within ten "
                            "minutes; the first visit uses it up."));
  EXPECT_FALSE(logs.contains(std::string(FakeDaemonChannel::UNATTESTED_CODE)));
}

// On a privilege-separated install an unconfirmed link only looks, and the
// warning says how to get one that approves.
TEST_F(CompanionActions, OnASeparatedInstallTheUnconfirmedLinkIsViewOnly) {
  // The fake daemon runs as this account, which the marker names.
  testing::write_file(system_.path() / "privilege-separation.json",
                      R"({"version": 1, "platform": "linux", "service_account": ")" + daemon::current_user_name() +
                          R"(", "service_group": "corvane-users", "owner_user": "alice",
                          "enabled_at": "2024-05-01T10:00:00Z"})");
  reset_cache();
  ASSERT_TRUE(is_enabled());
  write_base_url();
  FakeDaemonChannel daemon;
  LogCapture logs;
  EXPECT_TRUE(run_action("open-approvals", browser_));
  EXPECT_TRUE(logs.contains("No Corvane companion is running in this session, so this link was not confirmed at "
                            "your desktop: it can view what is pending but not approve it. Start Corvane's companion "
                            "(or run `corvane-app --print-sign-in-link`) for a link that can."));
}

TEST_F(CompanionActions, AServingCompanionAsksThePersonAndOpensAPageThatMayApprove) {
  write_base_url();
  FakeDaemonChannel daemon;
  const auto companion = serving_companion();
  struct Case {
    const char* name;
    bool allow;
    std::string_view code;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"allowed: a sign-in that may approve", true, FakeDaemonChannel::ATTESTED_CODE, false},
      {"denied: the unconfirmed link", false, FakeDaemonChannel::UNATTESTED_CODE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecordingRunner runner;
    runner->respond([&c](const platform::ProcessRequest& request) {
      return exited(request.argv.front() == ZENITY && !c.allow ? 1 : 0);
    });
    LogCapture logs;
    EXPECT_TRUE(run_action("open-approvals", browser_));
    const auto runs = runner->launches();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(is_dialog(runs[0]));
    EXPECT_EQ(runs[1], opened("/approvals", c.code));
    // A companion serves: the warning says why it did not confirm, never
    // that none is running.
    EXPECT_EQ(logs.contains(std::string(REFUSED_WARNING)), c.warned);
    EXPECT_EQ(logs.contains("Corvane's companion did not open /approvals: opening Corvane was denied"), c.warned);
    EXPECT_FALSE(logs.contains(std::string(VIEW_ONLY_WARNING)));
  }
}

// A serving companion without a dialog program cannot ask: its reason says
// what the dialog was for, and the page still opens, unconfirmed.
TEST_F(CompanionActions, AServingCompanionThatCannotAskSaysWhy) {
  write_base_url();
  FakeDaemonChannel daemon;
  const auto companion = serving_companion(false);
  LogCapture logs;
  EXPECT_TRUE(run_action("open-approvals", browser_));
  EXPECT_EQ(argvs(), std::vector<Argv>{opened("/approvals", FakeDaemonChannel::UNATTESTED_CODE)});
  EXPECT_TRUE(logs.contains("Corvane's companion did not open /approvals: no dialog program found to ask you about "
                            "opening Corvane with a sign-in that can approve -- install zenity or kdialog"));
  EXPECT_TRUE(logs.contains(std::string(REFUSED_WARNING)));
  EXPECT_FALSE(logs.contains(std::string(VIEW_ONLY_WARNING)));
}

TEST_F(CompanionActions, AProcessWhoseChannelListensOpensThroughItDirectly) {
  write_base_url();
  FakeDaemonChannel daemon;
  const auto companion = serving_companion();
  const FlagSet flag;
  LogCapture logs;
  EXPECT_TRUE(open_page("/security", browser_));
  // No dialog: the click (or the enrolment offer) was this process's own.
  EXPECT_EQ(argvs(), std::vector<Argv>{opened("/security", FakeDaemonChannel::ATTESTED_CODE)});
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"MINT COMPANION"});
  EXPECT_FALSE(logs.contains(std::string(VIEW_ONLY_WARNING)));

  browser_status_ = 4;
  EXPECT_FALSE(open_page("/approvals", browser_));
  EXPECT_TRUE(logs.contains("Could not open /approvals: could not open a browser"));
}

// The daemon is asked, without a session, whether it serves /settings: a
// "Not Found" ends the action before any sign-in code is minted, naming
// what works instead; an answer that it is served goes the usual way.
TEST_F(CompanionActions, OpenSettingsSpendsNoCodeWhereTheSettingsPageIsOff) {
  corvane::testing::ScopedNoProxy no_proxy;
  int settings_status = 404;
  corvane::testing::LoopbackHttpServer daemon_web([&](const auto& request) {
    corvane::testing::LoopbackHttpServer::Reply reply;
    reply.status = request.target == "/settings" ? settings_status : 500;
    return reply;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(daemon_web.port());
  write_handoff_file(handoff_dir() / "web_base_url", base + "\n");
  FakeDaemonChannel daemon;
  std::ostringstream out;
  LogCapture logs;
  EXPECT_FALSE(run_action("open-settings", browser_, &out));
  EXPECT_TRUE(logs.contains("Could not open /settings: Corvane's settings page is off on this install. Sign in to a "
                            "service from a terminal on this machine instead, for example with `"));
  EXPECT_TRUE(logs.contains(" --gmail-oauth` (`"));
  EXPECT_TRUE(logs.contains("or turn the page on by setting web.settings.enabled to true in " +
                            (data_dir() / "authority" / "config" / "settings.yaml").string() +
                            " (unless Corvane was started with --config) and restarting Corvane."));
  EXPECT_TRUE(daemon.requests().empty()) << "a sign-in code was minted";
  EXPECT_TRUE(argvs().empty());
  EXPECT_EQ(out.str(), "");

  settings_status = 401;  // served, and this request had no session
  EXPECT_TRUE(run_action("open-settings", browser_, &out));
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"MINT"});
  const Argv opened_settings = {std::string(XDG_OPEN),
                                base + "/settings?bootstrap=" + std::string(FakeDaemonChannel::UNATTESTED_CODE)};
  EXPECT_EQ(argvs(), std::vector<Argv>{opened_settings});
}

TEST_F(CompanionActions, AnAttestedOpenWithoutTheDaemonLogsWhy) {
  const auto companion = serving_companion();
  const FlagSet flag;
  LogCapture logs;
  EXPECT_FALSE(open_page("/security", browser_));
  EXPECT_TRUE(logs.contains("Could not open /security: Corvane does not appear to be running (local mode)"));
  write_base_url();
  EXPECT_FALSE(open_page("/settings", browser_));
  EXPECT_TRUE(logs.contains("Could not open /settings: could not reach Corvane's control channel: "));
  EXPECT_TRUE(argvs().empty());
}

TEST_F(CompanionActions, QuitAndRecoveryCodeReportTheDaemonsAnswer) {
  struct Case {
    const char* name;
    const char* action;
    std::optional<std::string> reply;  // none: no daemon listens
    bool done;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"quit accepted", "quit", "OK\n", true, ""},
      {"quit refused", "quit", "ERROR quit is not available on a privilege-separated install.\n", false,
       "Could not quit Corvane: control channel quit failed: 'ERROR quit is not available on a privilege-separated "
       "install.\\n'"},
      {"quit with no daemon", "quit", std::nullopt, false, "Could not quit Corvane: "},
      {"recovery code issued", "recovery-code", "OK\n", true, ""},
      {"recovery code denied", "recovery-code", "ERROR issuing a new recovery code was denied\n", false,
       "Could not get a recovery code from Corvane: issuing a new recovery code was denied"},
      {"recovery code without a reason", "recovery-code", "ERROR\n", false,
       "Could not get a recovery code from Corvane: the daemon did not issue a recovery code"},
      {"recovery code with no daemon", "recovery-code", std::nullopt, false,
       "Could not get a recovery code from Corvane: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeDaemonChannel> daemon;
    const std::string verb = c.action == std::string_view("quit") ? "QUIT" : "RECOVERY";
    if (c.reply) daemon.emplace(FakeDaemonChannel::Replies{{verb, *c.reply}});
    LogCapture logs;
    EXPECT_EQ(run_action(c.action, browser_), c.done);
    if (daemon) {
      EXPECT_EQ(daemon->requests(), std::vector<std::string>{verb});
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    EXPECT_TRUE(argvs().empty());
  }
}

}  // namespace
}  // namespace corvane::companion
