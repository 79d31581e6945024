// The companion's end of the control channel: the requests through which the
// daemon (and a one-shot companion) gets a browser opened and a person asked
// at the desktop, the mint nonces that prove an approving sign-in was asked
// for in this very process, and the opening of a page with such a sign-in.
// It refuses, on a separated install, every peer but the daemon's account,
// except for a page request from the person's own account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/control/companion_dialogs.hpp"
#include "corvane/control/control_channel_clients.hpp"

namespace corvane::web {

inline constexpr std::chrono::seconds MINT_NONCE_LIFETIME{30};

// A new nonce (16 random bytes, URL-safe base64 without padding) recorded
// with an expiry 30 s from now; expired ones are swept on the way.
std::string issue_mint_nonce();
std::string issue_mint_nonce(const Clock& clock);
// Removes the nonce whatever its state; true only when it was issued here
// and has not expired. An empty nonce is refused without a lookup.
bool redeem_mint_nonce(std::string_view nonce, const Clock& clock);

// Opens a URL in the person's default browser: false when the browser
// reported that it opened nothing, RuntimeError when it could not start.
using BrowserOpener = std::function<bool(const std::string& url)>;
// /usr/bin/xdg-open (Linux) or /usr/bin/open (macOS) through the process
// runner, handed a private page that forwards to the URL (never the URL:
// every account reads command lines); the page goes once the browser has
// had time to read it. Windows needs an opener of its own.
bool open_default_browser(const std::string& url, std::string_view platform);

// Opens the daemon's page at `path` with a sign-in that can approve:
// issues a nonce, has the daemon mint a code for it (the daemon confirms
// the nonce by calling this process's channel back) and opens
// "<base><path>?bootstrap=<code>". Needs a running CompanionChannelServer.
// (opened, reason); the code is never logged.
ChannelOutcome open_attested_url(std::string_view path, std::chrono::milliseconds timeout = 5s);
ChannelOutcome open_attested_url(std::string_view path, std::chrono::milliseconds timeout,
                                 const BrowserOpener& open_browser, const Clock& clock);

struct CompanionChannelOptions {
  std::shared_ptr<const Clock> clock;  // none: the system clock
  // Dialog platform, programs and message boxes; its platform also picks
  // the browser.
  DialogEnvironment dialogs;
  BrowserOpener open_browser;  // none: open_default_browser
  // Whether the install is privilege-separated (none: is_enabled()) and
  // the daemon service account's uid (none: looked up from the marker).
  std::function<bool()> is_separated;
  std::function<std::optional<uid_t>()> expected_peer_uid;
  // This process's account and group (none: the effective uid and gid): a
  // separated install also serves page requests from a peer of both, the
  // one-shot companion the person runs.
  std::function<uid_t()> own_uid;
  std::function<gid_t()> own_gid;
  // Called when another program removed or replaced the channel's socket
  // while this one served it (none: a message dialog says so).
  std::function<void()> on_channel_taken;
};

class CompanionChannelServer {
 public:
  CompanionChannelServer();
  explicit CompanionChannelServer(CompanionChannelOptions options);
  ~CompanionChannelServer();
  CompanionChannelServer(const CompanionChannelServer&) = delete;
  CompanionChannelServer& operator=(const CompanionChannelServer&) = delete;

  // Binds companion_socket_path() (companion_pipe_name() on Windows) and
  // starts the "companion-channel" thread; throws when it cannot bind, and
  // when a running companion still answers there (it is never taken over).
  void start();
  void stop();
  std::optional<std::string> address() const;

  // One request line in, one reply line out; `peer` is who sent it (none:
  // unknown).
  std::string handle(std::string_view line) const;
  std::string handle(std::string_view line, const std::optional<PeerCredentials>& peer) const;
  // On a separated install, the refusal for any peer but the daemon's
  // account, which for a page request (SHOW /approvals, SHOW /settings) may
  // also be another companion of this account; none to serve the connection.
  std::optional<std::string> check_peer(int connection_fd, std::string_view line) const;

 private:
  // What serving a request needs. The channel's request threads share it,
  // since a dialog can keep one running after stop() has stopped waiting
  // for it and this object is gone.
  class Requests;
  std::shared_ptr<const Requests> requests_;
  std::unique_ptr<LineProtocolServer> server_;
};

}  // namespace corvane::web
