// What the companion does for the person: open a page of the daemon with
// the best sign-in this process can obtain, and the one-shot actions.
// A page opened by a process whose own companion channel listens gets a
// sign-in that may approve; otherwise a serving companion is asked to open
// it; failing that, the person gets an unconfirmed link and a warning that
// says what it may do on this install.
//
// Nothing here throws: every failure is one logged line and a false.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string_view>

#include "corvane/control/companion_channel.hpp"

namespace corvane::companion {

// The process-wide "channel running" flag: set while this process's own
// companion channel listens, so the daemon can call it back to confirm a
// mint. Read by every thread that opens a page.
class ChannelFlag {
 public:
  void set() { set_ = true; }
  void clear() { set_ = false; }
  bool is_set() const { return set_; }

 private:
  std::atomic<bool> set_{false};
};
ChannelFlag& channel_running();

// Opens the daemon's page at `path` ("/approvals", "/settings"; "/security"
// only with the flag set) in the browser `open_browser` stands for. When no
// browser opens an unconfirmed link, the link goes to `link_out` (a
// terminal's standard output) when one is given.
bool open_page(std::string_view path, const web::BrowserOpener& open_browser, std::ostream* link_out = nullptr);

// Runs one of ACTIONS; true when it succeeded.
bool run_action(std::string_view action, const web::BrowserOpener& open_browser, std::ostream* link_out = nullptr);

// The person's default browser on `platform`, through the process runner.
web::BrowserOpener default_browser(std::string platform);

}  // namespace corvane::companion
