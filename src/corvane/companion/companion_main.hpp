// corvane-companion's main operation: logging, the command line, and the
// three shapes: one action, the companion channel alone (--serve), or the
// tray with its menu (macOS and Windows).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/companion/first_run.hpp"
#include "corvane/control/companion_channel.hpp"
#include "corvane/platform/tray_icon.hpp"

namespace corvane::companion {

inline constexpr std::string_view TRAY_IMAGE_RESOURCE = "icon_menubar.png";

// What the companion depends on outside this process; unset members take
// the real machine's.
struct CompanionOptions {
  std::optional<std::string> platform;  // none: current_platform()
  // The channel's dialogs, browser and peer facts. Its browser (none: the
  // platform's default) also opens the pages this process asks for.
  web::CompanionChannelOptions channel;
  // The first-run checks; their open_page is always this process's.
  FirstRunOptions first_run;
  std::shared_ptr<platform::TrayIcons> tray_icons;  // none: system_tray_icons()
  // --serve's wait; none: until SIGINT.
  std::function<void()> wait_for_interrupt;
};

// The menu in its fixed order: Open Approvals, Open Settings, New Recovery
// Code…, Quit. `quit` runs after the daemon was asked to quit.
std::vector<platform::TrayMenuItem> tray_menu(const web::BrowserOpener& open_browser, std::function<void()> quit);

// The shapes; each returns the exit status.
int run_serve(const CompanionOptions& options);
int run_tray(const CompanionOptions& options);

// Sets up logging (warnings and above on standard error), parses `args`
// (without the program name) and runs the shape they choose.
int main(const std::vector<std::string>& args, CompanionOptions options = {});

}  // namespace corvane::companion
