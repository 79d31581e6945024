// Every account on a machine reads every process's command line. This runs
// the programs the daemon and the companion start, on each desktop's path
// (zenity, kdialog, macOS), through a runner that records their arguments,
// standard input and environment, and checks that no sign-in code, recovery
// code, authorization state or secret variable is among the arguments or
// the environment: each reaches its program through a private page, the
// program's standard input or a private file. (The elevation runs of the
// privilege-separation code hold a script path and an account name; their
// exact argument vectors are pinned by their own tests.)
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "corvane/companion/companion_actions.hpp"
#include "corvane/connectors/browser_opener.hpp"
#include "corvane/control/companion_channel.hpp"
#include "corvane/control/daemon_channel.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/companion_fakes.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/step_up/companion_hooks.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::ScopedEnv;

using testing::ScopedRecordingRunner;

constexpr std::string_view API_HASH = "planted-telegram-api-hash-5f2a";

struct Desktop {
  const char* name;
  std::string platform;
  std::set<std::string> programs;
};

// What a program was asked to show, as the person would see it: the text of
// a private file a program was pointed at (read while it existed).
struct Shown {
  std::mutex mutex;
  std::vector<std::string> files;
};

std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back(it->str(1));
  return out;
}

class SecretsOffCommandLines : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    register_service_builders();
  }
};

TEST_F(SecretsOffCommandLines, NoProgramIsHandedASecretOnItsCommandLineOrInItsEnvironment) {
  const std::vector<Desktop> desktops = {
      {"Linux with zenity", "linux", {"/usr/bin/zenity"}},
      {"Linux with kdialog", "linux", {"/usr/bin/kdialog"}},
      {"macOS", "darwin", {}},
  };
  const std::regex code_in_url("[?&](?:bootstrap|state)=([A-Za-z0-9_-]+)");
  const std::regex recovery_code("([0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4})");
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    const corvane::ScopedPlatform platform(desktop.platform);
    const ScopedEnv api_hash("CORVANE_TELEGRAM_API_HASH", std::string(API_HASH));
    ScopedRecordingRunner runner;
    Shown shown;
    runner->respond([&shown](const platform::ProcessRequest& request) {
      const auto& argv = request.argv;
      if (argv.front() == "/usr/bin/kdialog" && argv.size() > 2 && argv[argv.size() - 2] == "--textbox") {
        std::lock_guard lock(shown.mutex);
        shown.files.push_back(testing::read_file(argv.back()));
      }
      return exited(0, argv.front() == "/usr/bin/osascript" ? "button returned:Allow\n" : "");
    });
    // Nothing listens at the web address: the settings page probe finds
    // no answer and the page opens.
    write_handoff_file(handoff_dir() / "web_base_url", "http://127.0.0.1:9\n");

    auto codes = std::make_shared<web::BootstrapStore>();
    web::ControlChannelOptions daemon_options;
    daemon_options.bootstrap = codes;
    daemon_options.reissue_recovery_code = [] { return web::reissue_local_recovery_code(); };
    daemon_options.enrollment_state = [] { return std::string("pending"); };
    web::ControlChannelServer daemon(daemon_options);
    daemon.start();
    web::CompanionChannelOptions companion_options;
    companion_options.dialogs.platform = desktop.platform;
    companion_options.dialogs.program_exists = [&desktop](const std::filesystem::path& path) {
      return desktop.programs.count(path.string()) > 0;
    };
    auto companion = std::make_unique<web::CompanionChannelServer>(companion_options);
    companion->start();

    std::vector<std::string> secrets;
    // A page with a sign-in that can approve, asked for by a one-shot.
    EXPECT_TRUE(web::request_show("/approvals", 60s));
    // A terminal's sign-in link that can approve.
    secrets.push_back(web::mint_console_bootstrap_code(60s));
    // A first passkey and a new recovery code, confirmed and shown.
    EXPECT_TRUE(web::request_enrollment_confirmation().first);
    EXPECT_NO_THROW(web::request_recovery_code(60s));
    // A service's sign-in page, opened by the companion for the daemon.
    EXPECT_TRUE(web::request_open_url("https://accounts.example/authorize?client_id=c&state=CompanionOpenedState1"));
    companion->stop();
    companion.reset();
    // Without a companion: the daemon opens the service's page itself, and
    // a one-shot companion opens an unconfirmed link.
    EXPECT_TRUE(connectors::current_browser_opener()("https://accounts.example/authorize?state=DaemonOpenedState2"));
    EXPECT_TRUE(companion::run_action("open-settings", companion::default_browser(desktop.platform)));
    daemon.stop();

    // The secrets the programs were handed, whichever way.
    for (const auto& url : runner->opened()) {
      for (auto& secret : matches(url, code_in_url)) secrets.push_back(std::move(secret));
    }
    for (const auto& request : runner->requests()) {
      std::string handed = request.standard_input;
      for (const auto& argument : request.argv) handed += "\n" + argument;
      for (auto& code : matches(handed, recovery_code)) secrets.push_back(std::move(code));
    }
    {
      std::lock_guard lock(shown.mutex);
      for (const auto& file : shown.files) {
        for (auto& code : matches(file, recovery_code)) secrets.push_back(std::move(code));
      }
    }
    // Two sign-in links through the browser and one printed, two states,
    // and the recovery code: each reached its program.
    ASSERT_EQ(secrets.size(), 6u) << ::testing::PrintToString(secrets);
    secrets.emplace_back(API_HASH);

    const auto requests = runner->requests();
    const auto environments = runner->environments();
    ASSERT_EQ(requests.size(), environments.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(requests[i].argv));
      for (const auto& secret : secrets) {
        for (const auto& argument : requests[i].argv) {
          EXPECT_EQ(argument.find(secret), std::string::npos) << "an argument carries " << secret;
        }
        for (const auto& variable : environments[i]) {
          EXPECT_EQ(variable.find(secret), std::string::npos) << "the environment carries " << secret;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::daemon
