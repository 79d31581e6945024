// Opening a page and the one-shot actions. The sign-in code inside a URL
// may approve writes: only the page's path ever reaches the log. A link no
// browser could open goes to the terminal that asked for it, never the log.
#include "corvane/companion/companion_actions.hpp"

#include <exception>
#include <ostream>
#include <string>

#include "corvane/clock.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::companion {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion"); }

constexpr std::string_view NOT_RUNNING = "Corvane does not appear to be running (local mode) -- nothing to open.";

// What to run when no daemon answers: the service's start command on a
// separated install, else the daemon program of this install.
std::string not_running_text() {
  std::string text(NOT_RUNNING);
  if (is_enabled()) {
    if (const auto layout = PLATFORM_LAYOUTS.find(current_platform()); layout != PLATFORM_LAYOUTS.end()) {
      return text + " Start it with `" + layout->second.start_command + "`, then run this again.";
    }
  }
  return text + " Start it in a terminal with `" + program_command("corvane-app") + "`, then run this again.";
}

// Whether a local daemon has said where it serves; a file that cannot be
// read counts as said, and the road below reports it.
bool daemon_address_known() {
  try {
    return web::read_base_url().has_value();
  } catch (const std::exception&) {
    return true;
  }
}

bool is_show_page(std::string_view path) { return path == "/approvals" || path == "/settings"; }

// What the unconfirmed link may do, said truthfully: only a privilege-
// separated install limits it to looking. `companion_answered` tells a
// companion that refused (its reason is logged already) from none at all.
std::string unconfirmed_link_warning(bool companion_answered) {
  std::string text = companion_answered
                         ? "Opening a link that was not confirmed at your desktop instead"
                         : "No Corvane companion is running in this session, so this link was not confirmed at "
                           "your desktop";
  if (!is_enabled()) {
    return text + "; since this install is not privilege-separated, approving from it works all the same.";
  }
  text += ": it can view what is pending but not approve it. ";
  if (is_bundled()) {
    return text + "Start Corvane's companion (or run `corvane-app --print-sign-in-link`) for a link that can.";
  }
  return text + "Start Corvane's companion (`" + program_command("corvane-companion") + " --serve`) or run `" +
         program_command("corvane-app") + " --print-sign-in-link` for a link that can.";
}

// The unconfirmed road: an unattested code from the daemon in the browser,
// or on `link_out` when no browser opens.
bool open_unconfirmed(std::string_view path, const web::BrowserOpener& open_browser, bool companion_answered,
                      std::ostream* link_out) {
  std::optional<std::string> base;
  try {
    base = web::read_base_url();
  } catch (const std::exception& e) {
    log()->error("Could not read Corvane's web address: {}", e.what());
    return false;
  }
  if (!base) {
    log()->error(not_running_text());
    return false;
  }
  std::string code;
  try {
    code = web::mint_bootstrap_code();
  } catch (const std::exception& e) {
    log()->error("Could not reach Corvane's control channel: {}", e.what());
    return false;
  }
  log()->warn(unconfirmed_link_warning(companion_answered));
  const std::string link = *base + std::string(path) + "?bootstrap=" + code;
  try {
    if (open_browser(link)) return true;
    log()->error("Could not open {}: could not open a browser", path);
  } catch (const std::exception& e) {
    log()->error("Could not open {}: {}", path, e.what());
  }
  if (link_out != nullptr) {
    log()->error("Open the link printed on standard output in a browser on this machine within ten minutes; the "
                 "first visit uses it up.");
    *link_out << link << "\n" << std::flush;
  }
  return false;
}

// A daemon with web.settings.enabled off answers /settings with "Not
// Found": asked first, so that no sign-in code is spent on that page.
// Nothing answering is left to the road below, which says so itself.
bool settings_page_off() {
  std::optional<std::string> base;
  try {
    base = web::read_base_url();
  } catch (const std::exception&) {
    return false;
  }
  if (!base || web::settings_page_served(*base).value_or(true)) return false;
  log()->error("Could not open /settings: {}",
               settings_page_off_advice(program_command("corvane-app"),
                                        web::default_settings_file().string() +
                                            " (unless Corvane was started with --config)"));
  return true;
}

}  // namespace

ChannelFlag& channel_running() {
  static ChannelFlag flag;
  return flag;
}

web::BrowserOpener default_browser(std::string platform) {
  return [platform = std::move(platform)](const std::string& url) { return web::open_default_browser(url, platform); };
}

bool open_page(std::string_view path, const web::BrowserOpener& open_browser, std::ostream* link_out) {
  if (path == "/settings" && settings_page_off()) return false;
  if (channel_running().is_set()) {
    const auto [opened, reason] = web::open_attested_url(path, 5s, open_browser, *system_clock());
    if (!opened) log()->error("Could not open {}: {}", path, reason);
    return opened;
  }
  // Without a daemon there is nothing to open: said first, before a serving
  // companion is asked, whose dialog could only fail or mislead.
  if (!daemon_address_known()) {
    log()->error(not_running_text());
    return false;
  }
  // A serving companion asks the person and opens the page with a sign-in
  // that may approve; a refusal or no answer falls through to an
  // unconfirmed link.
  bool answered = false;
  if (is_show_page(path)) {
    const web::ShowOutcome shown = web::request_show_page(path);
    if (shown.opened) return true;
    answered = shown.answered;
    if (answered) log()->warn("Corvane's companion did not open {}: {}", path, shown.reason);
  }
  return open_unconfirmed(path, open_browser, answered, link_out);
}

bool run_action(std::string_view action, const web::BrowserOpener& open_browser, std::ostream* link_out) {
  if (action == "open-approvals") return open_page("/approvals", open_browser, link_out);
  if (action == "open-settings") return open_page("/settings", open_browser, link_out);
  if (action == "recovery-code") {
    try {
      // The daemon shows the code through the companion channel; it never
      // comes back here.
      web::request_recovery_code();
      return true;
    } catch (const std::exception& e) {
      log()->error("Could not get a recovery code from Corvane: {}", e.what());
      return false;
    }
  }
  if (action == "quit") {
    try {
      web::request_quit();
      return true;
    } catch (const std::exception& e) {
      log()->error("Could not quit Corvane: {}", e.what());
      return false;
    }
  }
  log()->error("Unknown companion action: {}", action);
  return false;
}

}  // namespace corvane::companion
