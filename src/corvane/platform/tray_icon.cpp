// The tray facility of this build: none. macOS and Windows would link their
// tray library here; Linux has no tray shape at all.
#include "corvane/platform/tray_icon.hpp"

#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"

namespace corvane::platform {
namespace {

class NoTrayIcons final : public TrayIcons {
 public:
  std::unique_ptr<TrayIcon> create(TrayIconSpec) override {
    throw RuntimeError("This build of Corvane has no tray icon; run " + program_command("corvane-companion") +
                       " with --serve or --action.");
  }
};

}  // namespace

std::shared_ptr<TrayIcons> system_tray_icons() { return std::make_shared<NoTrayIcons>(); }

}  // namespace corvane::platform
