// The daemon's end of the control channel: the one place that mints sign-in
// codes, and the requests the companion and a terminal send to the daemon
// (first-passkey state, a recovery-code reissue, quit).
//
// Anything running as the person can connect, the assistant included; only
// the installed companion's group (on a separated install) tells a peer
// apart. So what a request obtains is bounded by what the companion
// confirms, never by who connected; who connected decides only whose turn
// it is, and the companion's dialogs say who asked. A code that can approve
// is minted only after the companion vouched for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/control/control_channel_clients.hpp"

namespace corvane::web {

class BootstrapStore;

// The audit decisions of an issued and of a refused sign-in code.
inline constexpr std::string_view SIGN_IN_MINT_DECISION = "sign_in_code_minted";
inline constexpr std::string_view SIGN_IN_REFUSED_DECISION = "sign_in_code_refused";

// What an unconfirmed code lets its session do on this install: only a
// privilege-separated one refuses such a session's approvals.
std::string unattested_mint_summary(bool separated);

// Anything of the person's account can ask for a plain sign-in code, so
// what it can get is bounded: a burst of MINT_BURST codes, then one a
// minute, each refused past that with a reason; and the audit records
// refused mints at the same pace, so that no flood of requests fills it.
inline constexpr double MINT_BURST = 10;
inline constexpr double MINT_REFILL_SECONDS = 60;
inline constexpr std::string_view TOO_MANY_MINTS =
    "too many sign-in links were asked for without the companion's confirmation -- wait a minute, or open "
    "Corvane from its companion app";

class MintBounds {
 public:
  explicit MintBounds(std::shared_ptr<const Clock> clock = system_clock());
  // True, and counted, while an unconfirmed code may be issued.
  bool take_unattested();
  // True, and counted, while a refused mint is still recorded.
  bool take_refusal_record();
  // True for the first refusal left unrecorded since the last recorded one.
  bool first_unrecorded();

 private:
  struct Bucket {
    double tokens = MINT_BURST;
    double refilled_at = 0;
  };
  bool take(Bucket& bucket);

  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  Bucket unattested_;
  Bucket refusals_;
  bool unrecorded_noted_ = false;
};

inline constexpr std::chrono::milliseconds DESKTOP_TURN_WAIT{15'000};

struct ControlChannelOptions {
  std::shared_ptr<BootstrapStore> bootstrap;  // required
  // The same flag as the settings page's Quit (web.settings.allow_quit).
  bool allow_quit = true;
  // "ok" or "pending"; empty: ENROLLMENT is not available.
  std::function<std::string()> enrollment_state;
  // (issued, reason); empty: RECOVERY is not available.
  std::function<ChannelOutcome()> reissue_recovery_code;
  // Ends the daemon's main wait; empty: QUIT is refused as disabled.
  std::function<void()> request_shutdown;
  // The companion's confirmations of an attested mint; empty means the real
  // client calls (tests inject their own).
  std::function<bool(std::string_view nonce)> request_mint_attestation;
  std::function<ChannelOutcome()> request_sign_in_confirmation;
  // None: ControlChannelServer makes one on the system clock; a caller of
  // handle_control_request without one has no bounds.
  std::shared_ptr<MintBounds> bounds;
  // How long another program's request that asks the person waits for its
  // turn at the desktop before it is refused.
  std::chrono::milliseconds desktop_turn_wait = DESKTOP_TURN_WAIT;
  // None: on a separated install, the group of the installed companion
  // program (companion_group()); unseparated, no peer is told apart.
  std::function<std::optional<gid_t>()> companion_gid;
};

// Who sent a request, as the connection tells it.
struct Requester {
  // The installed companion (only a separated install can tell): its
  // requests never wait for, nor are refused because of, other programs'.
  bool companion = false;
  // Whether the install tells the companion apart at all, so that a peer
  // without its group is known not to be it.
  bool told_apart = false;
  // As the companion's dialog names the asker (AskedByScope).
  std::string asked_by = std::string(ASKED_BY_UNKNOWN);
};
// What the peer check of a separated install makes of a connection.
Requester requester_of(const std::optional<PeerCredentials>& peer, std::optional<gid_t> companion_gid);

// The reason a request of another program that would ask the person is
// refused when its turn at the desktop did not come in time: requests that
// ask the person take turns, since a second dialog over the first could take
// the answer meant for it.
inline constexpr std::string_view DESKTOP_BUSY =
    "another request is waiting for an answer at the desktop -- answer it, then try again";

// One request line in, one reply line (ending in "\n") out. Expected
// refusals are replies; only an unexpected failure throws.
std::string handle_control_request(std::string_view line, const ControlChannelOptions& options,
                                   const Requester& requester = {});

// The handler on a line-protocol server at the daemon's address (threads
// "control-channel"), without a peer check. Requests are answered side by
// side; those of other programs that ask the person at the desktop one at a
// time. The companion's connections have a room of their own.
class ControlChannelServer {
 public:
  // Throws InvalidValueError without a code store.
  explicit ControlChannelServer(ControlChannelOptions options);
  ~ControlChannelServer();  // stops
  ControlChannelServer(const ControlChannelServer&) = delete;
  ControlChannelServer& operator=(const ControlChannelServer&) = delete;

  // Binds the endpoint; throws RuntimeError when it cannot.
  void start();
  // Safe to call twice or before start().
  void stop();
  // The bound socket path or pipe name; none until started.
  std::optional<std::string> address() const;

 private:
  // Shared with the request threads, which may outlive this object.
  std::shared_ptr<const ControlChannelOptions> options_;
  std::unique_ptr<LineProtocolServer> server_;
};

}  // namespace corvane::web
