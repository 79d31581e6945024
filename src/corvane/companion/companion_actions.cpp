// Opening a page and the one-shot actions. The sign-in code inside a URL
// may approve writes: only the page's path ever reaches the log.
#include "corvane/companion/companion_actions.hpp"

#include <exception>
#include <string>

#include "corvane/clock.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/logging.hpp"

namespace corvane::companion {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion"); }

constexpr std::string_view NOT_RUNNING = "Corvane does not appear to be running (local mode) -- nothing to open.";
constexpr std::string_view VIEW_ONLY_WARNING =
    "No Corvane companion is running in this session, so this link can view what is pending but not approve it. "
    "Start Corvane's companion (or run `corvane-app --print-sign-in-link`) for a link that can.";

bool is_show_page(std::string_view path) { return path == "/approvals" || path == "/settings"; }

// The view-only road: an unattested code from the daemon in the browser.
bool open_view_only(std::string_view path, const web::BrowserOpener& open_browser) {
  std::optional<std::string> base;
  try {
    base = web::read_base_url();
  } catch (const std::exception& e) {
    log()->error("Could not read Corvane's web address: {}", e.what());
    return false;
  }
  if (!base) {
    log()->error(NOT_RUNNING);
    return false;
  }
  std::string code;
  try {
    code = web::mint_bootstrap_code();
  } catch (const std::exception& e) {
    log()->error("Could not reach Corvane's control channel: {}", e.what());
    return false;
  }
  log()->warn(VIEW_ONLY_WARNING);
  try {
    if (open_browser(*base + std::string(path) + "?bootstrap=" + code)) return true;
    log()->error("Could not open {}: could not open a browser", path);
  } catch (const std::exception& e) {
    log()->error("Could not open {}: {}", path, e.what());
  }
  return false;
}

}  // namespace

ChannelFlag& channel_running() {
  static ChannelFlag flag;
  return flag;
}

web::BrowserOpener default_browser(std::string platform) {
  return [platform = std::move(platform)](const std::string& url) { return web::open_default_browser(url, platform); };
}

bool open_page(std::string_view path, const web::BrowserOpener& open_browser) {
  if (channel_running().is_set()) {
    const auto [opened, reason] = web::open_attested_url(path, 5s, open_browser, *system_clock());
    if (!opened) log()->error("Could not open {}: {}", path, reason);
    return opened;
  }
  // A serving companion asks the person and opens the page with a sign-in
  // that may approve; a refusal or no answer falls through to view-only.
  if (is_show_page(path) && web::request_show(path)) return true;
  return open_view_only(path, open_browser);
}

bool run_action(std::string_view action, const web::BrowserOpener& open_browser) {
  if (action == "open-approvals") return open_page("/approvals", open_browser);
  if (action == "open-settings") return open_page("/settings", open_browser);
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
