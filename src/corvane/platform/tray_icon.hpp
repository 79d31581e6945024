// The platform's tray (menu-bar) icon with its menu: the one facility the
// companion's tray shape needs from the desktop. An interface, so the tray
// runs against a fake in tests; this build carries no real tray library, so
// the platform's facility reports that it has none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {

struct TrayMenuItem {
  std::string label;
  // Runs on the facility's own thread; must not throw.
  std::function<void()> on_click;
};

struct TrayIconSpec {
  std::string name;            // the icon's id for the platform
  std::string title;           // shown on hover
  std::string image_resource;  // an embedded resource's path
  std::vector<TrayMenuItem> menu;  // in this order
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon and runs its loop on the calling thread until stop().
  virtual void run() = 0;
  // Removes the icon and ends run(); callable from any thread, a menu
  // handler included, and more than once.
  virtual void stop() = 0;
};

class TrayIcons {
 public:
  virtual ~TrayIcons() = default;
  // Throws RuntimeError when the platform offers no tray.
  virtual std::unique_ptr<TrayIcon> create(TrayIconSpec spec) = 0;
};

// The facility of this build: none, on every platform, until a tray
// library is linked in.
std::shared_ptr<TrayIcons> system_tray_icons();

}  // namespace corvane::platform
