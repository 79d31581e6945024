// The companion's shapes. The channel starts before anything that may open
// a page, and the "channel running" flag is set only while it listens, so a
// page opened here always gets a sign-in the daemon could confirm with this
// very process.
#include "corvane/companion/companion_main.hpp"

#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "corvane/install/companion_program.hpp"
#include "corvane/companion/companion_actions.hpp"
#include "corvane/companion/companion_command_line.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/control/private_files.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"

namespace corvane::companion {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion"); }

constexpr std::string_view STDERR_LINE_PATTERN = "%&:%n:%v";
constexpr std::string_view RECOVERY_THREAD_NAME = "corvane-recovery-code";
constexpr std::string_view NOTHING_TO_SERVE = "Could not start the companion's control channel -- nothing to serve.";

void setup_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    add_log_sink(sink);
    // One line each: the bare level name, the logger's name and the message.
    sink->set_formatter(std::make_unique<SecretRedactingFormatter>(std::string(STDERR_LINE_PATTERN)));
    set_log_level("WARNING");
  });
}

std::string platform_of(const CompanionOptions& options) { return options.platform.value_or(current_platform()); }

web::BrowserOpener browser_of(const CompanionOptions& options) {
  if (options.channel.open_browser) return options.channel.open_browser;
  return default_browser(options.channel.dialogs.platform.value_or(platform_of(options)));
}

// The channel started, or none after logging why (the caller exits 1). On
// a separated install only the installed companion program may serve: the
// daemon trusts nothing else with its questions.
std::unique_ptr<web::CompanionChannelServer> start_channel(const CompanionOptions& options) {
  if (auto problem = not_the_installed_companion()) {
    log()->error("Could not start the companion's control channel: {}", *problem);
    return nullptr;
  }
  auto channel = std::make_unique<web::CompanionChannelServer>(options.channel);
  try {
    channel->start();
  } catch (const std::exception& e) {
    log()->error("Could not start the companion's control channel: {}", e.what());
    return nullptr;
  }
  return channel;
}

void begin_first_run(const CompanionOptions& options) {
  FirstRunOptions first_run = options.first_run;
  first_run.open_page = [browser = browser_of(options)](std::string_view path) { return open_page(path, browser); };
  start_first_run_thread(std::move(first_run));
}

// Blocks SIGINT for every thread started after it, so the serve wait can
// take it with sigwait; a termination signal still ends the process at once.
class InterruptWait {
 public:
  InterruptWait() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~InterruptWait() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;
  void wait() {
    int received = 0;
    while (sigwait(&set_, &received) != 0 || received != SIGINT) {
    }
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

void start_recovery_request() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), std::string(RECOVERY_THREAD_NAME.substr(0, 15)).c_str());
      run_action("recovery-code", web::BrowserOpener{});
    }).detach();
  } catch (const std::system_error& e) {
    log()->error("Could not get a recovery code from Corvane: {}", e.what());
  }
}

}  // namespace

std::vector<platform::TrayMenuItem> tray_menu(const web::BrowserOpener& open_browser, std::function<void()> quit) {
  return {
      {"Open Approvals", [open_browser] { open_page("/approvals", open_browser); }},
      {"Open Settings", [open_browser] { open_page("/settings", open_browser); }},
      // Its own thread: the daemon may wait up to 190 s on two dialogs.
      {"New Recovery Code\u2026", [] { start_recovery_request(); }},
      {"Quit",
       [quit = std::move(quit)] {
         // A refusal is only logged: the companion ends either way.
         run_action("quit", web::BrowserOpener{});
         quit();
       }},
  };
}

int run_serve(const CompanionOptions& options) {
  std::optional<InterruptWait> interrupt;
  if (!options.wait_for_interrupt) interrupt.emplace();
  auto channel = start_channel(options);
  if (!channel) return 1;
  const auto address = channel->address();
  if (!address) {
    log()->error(NOTHING_TO_SERVE);
    return 1;
  }
  channel_running().set();
  log()->info("Companion channel listening on {}", *address);
  begin_first_run(options);
  if (options.wait_for_interrupt) {
    options.wait_for_interrupt();
  } else {
    interrupt->wait();
  }
  channel_running().clear();
  channel->stop();
  return 0;
}

int run_tray(const CompanionOptions& options) {
  auto channel = start_channel(options);
  if (!channel) return 1;
  channel_running().set();
  begin_first_run(options);

  auto icons = options.tray_icons ? options.tray_icons : platform::system_tray_icons();
  // The icon is built after its menu, whose Quit must stop it: Quit finds
  // it here once it exists.
  auto shown = std::make_shared<std::atomic<platform::TrayIcon*>>(nullptr);
  platform::TrayIconSpec spec;
  spec.name = "corvane";
  spec.title = "Corvane";
  spec.image_resource = std::string(TRAY_IMAGE_RESOURCE);
  web::CompanionChannelServer* served = channel.get();
  spec.menu = tray_menu(browser_of(options), [shown, served] {
    channel_running().clear();
    served->stop();
    if (auto* icon = shown->load()) icon->stop();
  });
  int status = 0;
  try {
    const std::unique_ptr<platform::TrayIcon> icon = icons->create(std::move(spec));
    shown->store(icon.get());
    icon->run();
    shown->store(nullptr);
  } catch (const std::exception& e) {
    log()->error("Could not show Corvane's tray icon: {}", e.what());
    status = 1;
  }
  channel_running().clear();
  channel->stop();
  return status;
}

int main(const std::vector<std::string>& args, CompanionOptions options) {
  daemon::ensure_std_streams();  // the start script did it already; a no-op then
#if defined(__linux__)
  // The person's other programs, the assistant among them, must not trace
  // the companion or read its nonces from its memory. Set again here
  // because the kernel's own setting may allow it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  setup_logging();
  const std::string platform = platform_of(options);
  const auto parsed = parse_command_line(args, platform, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& command = std::get<CompanionCommand>(parsed);
  switch (command.shape) {
    case Shape::action:
    {
      const bool done = run_action(command.action, browser_of(options), &std::cout);
      // The forwarding page holds the link, and the exit waits for no
      // thread: it goes here, once the browser has read it.
      web::remove_pending_private_files();
      return done ? 0 : 1;
    }
    case Shape::serve:
      return run_serve(options);
    case Shape::tray:
      return run_tray(options);
  }
  return 1;
}

}  // namespace corvane::companion
