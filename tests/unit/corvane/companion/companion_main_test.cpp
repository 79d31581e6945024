// Tests of the companion's shapes: the tray with a fake icon facility, the
// serve shape with a wait the test ends, and the statuses of main.
#include "corvane/companion/companion_main.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "corvane/companion/companion_actions.hpp"
#include "corvane/install/companion_program.hpp"
#include "corvane/companion/fake_daemon_channel.hpp"
#include "corvane/embedded_resources.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/companion_fakes.hpp"
#include "test_support.hpp"

namespace corvane::companion {
namespace {

using corvane::testing::exited;
using corvane::testing::FakeDaemonChannel;
using corvane::testing::LogCapture;
using corvane::testing::ScopedRecordingRunner;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reply to a CONFIRM MINT whose nonce this companion did not ask for. Receiving it shows that
// the channel is bound and answering, with no sign-in under way; the newline ends the protocol
// line and is compared too.
constexpr std::string_view NO_SIGN_IN = "ERROR no sign-in was requested from this companion\n";

// Waits, with a generous deadline, for what another thread reports.
class Signal {
 public:
  // The flag is set under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep. Nothing clears the flag, so a raise that comes before wait() still counts and a second
  // one changes nothing.
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // Returns false after 60 s instead of hanging, so callers must check the result.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Plays the icon's event loop: run() blocks until stop(), as run_tray needs in order to stay up. A
// stop() that comes before run() is kept in stop_, and run() then returns at once.
class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(Signal& shown) : shown_(shown) {}
  void run() override {
    // Raised before the wait, since run() does not come back until someone calls stop().
    shown_.raise();
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stop_; });
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
  }

 private:
  // Belongs to the FakeTrayIcons that created this icon, which therefore has to outlive it; the
  // tray test keeps its own shared_ptr to the facility.
  Signal& shown_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

class FakeTrayIcons final : public platform::TrayIcons {
 public:
  // Keeps the spec in the facility instead of the icon, so a test can read the menu and click its
  // items while run() blocks another thread. A second create() would overwrite it.
  std::unique_ptr<platform::TrayIcon> create(platform::TrayIconSpec spec) override {
    this->spec = std::move(spec);
    return std::make_unique<FakeTrayIcon>(shown);
  }
  platform::TrayIconSpec spec;
  Signal shown;
};

class CompanionShapes : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    // This flag outlives a single test, so it is cleared on both sides: a value left over would
    // falsify the is_set() checks of the next one.
    channel_running().clear();
    // Stands in for the browser opener and may run on another thread than the test's, which is why
    // opened_ is guarded by mutex_.
    runner_->respond([this](const platform::ProcessRequest& request) {
      {
        std::lock_guard lock(mutex_);
        // The opener is handed a private page that forwards to the URL.
        opened_.push_back(corvane::testing::redirect_target(request.argv.back()));
      }
      // Raised after the push, so a test that waited for it finds the URL in opened().
      browser_ran_.raise();
      return exited(0);
    });
  }
  void TearDown() override {
    channel_running().clear();
    InstalledLayout::TearDown();
  }

  // An unseparated install with no membership pending, so of the first-run checks only the passkey
  // offer is left. The lambda reads enrollment_ when the query runs, and without a lock: a test
  // sets it before it starts a shape.
  CompanionOptions options() {
    CompanionOptions o;
    o.platform = "linux";
    o.first_run.separation = [] { return std::optional<Separation>(); };
    o.first_run.membership_pending = [] { return false; };
    o.first_run.enrollment_state = [this] { return enrollment_; };
    return o;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  fs::path socket() const { return handoff_dir() / "companion.sock"; }
  // Serve ends with status 1 before it waits, having logged `reason`.
  void expect_serve_refused(const std::string& reason) {
    auto o = options();
    bool waited = false;
    // Returns at once, so a serve that wrongly got as far as waiting fails the next checks instead
    // of blocking the test.
    o.wait_for_interrupt = [&] { waited = true; };
    LogCapture logs;
    EXPECT_EQ(run_serve(o), 1);
    EXPECT_FALSE(waited);
    EXPECT_TRUE(logs.contains("Could not start the companion's control channel: " + reason));
    EXPECT_FALSE(channel_running().is_set());
  }

  std::string enrollment_ = "ok";
  std::mutex mutex_;
  std::vector<std::string> opened_;
  Signal browser_ran_;
  // Being the last member, it is destroyed first, while the mutex, list and signal its responder
  // uses still exist.
  ScopedRecordingRunner runner_;
};

TEST_F(CompanionShapes, TrayShowsItsMenuServesTheChannelAndQuitEndsIt) {
  write_handoff_file(handoff_dir() / "web_base_url", "http://127.0.0.1:8765\n");
  // Only QUIT is overridden. "MINT COMPANION" still takes the fake's built-in path, which calls
  // back to the companion to confirm the nonce.
  FakeDaemonChannel daemon(
      FakeDaemonChannel::Replies{{"QUIT", "ERROR quit is not available on a privilege-separated install.\n"}});
  enrollment_ = "pending";
  auto icons = std::make_shared<FakeTrayIcons>();
  auto o = options();
  o.tray_icons = icons;
  LogCapture logs;
  // run_tray blocks until the icon is stopped, so it gets its own thread. The future is declared
  // after `o` and is thus destroyed first, joining that thread before the options it refers to go
  // away.
  auto status = std::async(std::launch::async, [&o] { return run_tray(o); });
  ASSERT_TRUE(icons->shown.wait());

  EXPECT_EQ(icons->spec.name, "corvane");
  EXPECT_EQ(icons->spec.title, "Corvane");
  EXPECT_TRUE(find_resource(icons->spec.image_resource)) << icons->spec.image_resource;
  std::vector<std::string> labels;
  for (const auto& item : icons->spec.menu) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Approvals", "Open Settings", "New Recovery Code\u2026", "Quit"}));
  EXPECT_TRUE(channel_running().is_set());
  EXPECT_EQ(web::exchange_line(socket(), "CONFIRM MINT unknown", 10s), NO_SIGN_IN);

  // The first-run offer opened the security page through this channel.
  ASSERT_TRUE(browser_ran_.wait());
  // The attested code, not the view-only one, proves the round trip: the fake hands it out only
  // after this companion confirmed the nonce over its own channel. The newline in web_base_url
  // must not reach the URL.
  EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:8765/security?bootstrap=" +
                                               std::string(FakeDaemonChannel::ATTESTED_CODE)});

  // The refusal is logged, yet the icon stops and run_tray returns 0: Quit ends the tray even when
  // the daemon stays up.
  icons->spec.menu.back().on_click();  // Quit, refused by a separated daemon
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_TRUE(logs.contains("Could not quit Corvane: control channel quit failed: "));
  EXPECT_FALSE(channel_running().is_set());
  EXPECT_FALSE(fs::exists(socket()));
  const auto requests = daemon.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "QUIT"), 1);
}

TEST_F(CompanionShapes, TrayWithoutAFacilityEndsWithStatusOne) {
  auto o = options();
  o.tray_icons = platform::system_tray_icons();
  LogCapture logs;
  EXPECT_EQ(run_tray(o), 1);
  EXPECT_TRUE(logs.contains("Could not show Corvane's tray icon: This build of Corvane has no tray icon"));
  EXPECT_FALSE(channel_running().is_set());
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(CompanionShapes, ServeListensUntilInterruptedAndThenCleansUp) {
  auto o = options();
  bool listened = false;
  // Runs while serve is waiting, the one moment at which its channel must be up. Returning from it
  // plays the interrupt, after which flag and socket have to be gone.
  o.wait_for_interrupt = [&] {
    listened = channel_running().is_set() && web::exchange_line(socket(), "CONFIRM MINT x", 10s) == NO_SIGN_IN;
  };
  EXPECT_EQ(run_serve(o), 0);
  EXPECT_TRUE(listened);
  EXPECT_FALSE(channel_running().is_set());
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(CompanionShapes, ServeThatCannotBindEndsWithStatusOne) {
  // A directory where the socket belongs cannot be replaced by it.
  fs::create_directories(socket() / "occupied");
  expect_serve_refused("");
}

// On a separated install the daemon trusts only the installed companion
// program started through its set-group-ID bit; anything else, this test
// program included, does not serve.
TEST_F(CompanionShapes, ServeOnASeparatedInstallNeedsTheInstalledCompanion) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned companion program needs root";
  corvane::testing::write_file(system_.path() / "privilege-separation.json",
                               R"({"version": 1, "platform": "linux", "service_account": "root",
                                   "service_group": "root", "owner_user": "alice"})");
  reset_cache();
  const fs::path program = home_.path() / "corvane-companion";
  corvane::testing::write_file(program, "#!/bin/sh\n");
  // The owner goes first: Linux clears the set-group-ID bit of an executable when its owner or
  // group changes, for root too, so a chmod done before this would be lost.
  ASSERT_EQ(::chown(program.c_str(), 0, 12346), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  set_companion_program_override(program);
  // Clears the override however the test is left, a failed assertion included, so later tests do
  // not inherit it.
  struct Restore {
    ~Restore() { set_companion_program_override(std::nullopt); }
  } restore;
  // The order matters, as both cases share one file. The first leaves it at 02755, where only the
  // way this process was started is wrong; the second then takes the bit away.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"This companion was not started through " + program.string() + " with its set-group-ID bit", [] {}},
      {program.string() + " is not set-group-ID (mode 0755)", [&] { ::chmod(program.c_str(), 0755); }},
  };
  for (const auto& [reason, make] : cases) {
    SCOPED_TRACE(reason);
    make();
    expect_serve_refused(reason);
    EXPECT_FALSE(fs::exists(handoff_dir() / "companion" / "companion.sock"));
  }
}

TEST_F(CompanionShapes, MainMapsEachShapeToItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // FakeDaemonChannel starts only after the loop, so open-settings runs with no daemon and ends
  // with 1. Status 2 marks arguments that name no single shape.
  const std::vector<Case> cases = {
      {"no shape on Linux", {}, 2},
      {"both shapes", {"--serve", "--action", "quit"}, 2},
      {"an action that fails", {"--action", "open-settings"}, 1},
      {"help", {"--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main(c.args, options()), c.status);
  }
  FakeDaemonChannel daemon(FakeDaemonChannel::Replies{{"QUIT", "OK\n"}});
  EXPECT_EQ(main({"--action", "quit"}, options()), 0);
}

#if defined(__linux__)
// The kernel keeps a set-group-ID program from its account's tracers only
// while fs.suid_dumpable is 0 or 2; main does so whatever it is.
TEST_F(CompanionShapes, MainKeepsTheCompanionFromTracers) {
  // Set to 1 first, so that the 0 read back can only come from main; --help shows that even the
  // shortest run does it.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  EXPECT_EQ(main({"--help"}, options()), 0);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}
#endif

}  // namespace
}  // namespace corvane::companion
