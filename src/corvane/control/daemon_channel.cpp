// The daemon channel's requests. Every mint, issued or refused, is audited
// before the code exists, so the log shows each attempt even when the mint
// itself fails; the code never appears in the log or the audit entry, only
// in the reply. A failed audit write never changes the reply: the person at
// the terminal or companion must not be locked out by a full disk.
#include "corvane/control/daemon_channel.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/control/desktop_turns.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/install/companion_program.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/http/local_sessions.hpp"

namespace corvane::web {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon_channel"); }

constexpr std::string_view UNKNOWN_COMMAND = "unknown command";
constexpr std::string_view COMPANION_REFUSED = "that mint was not confirmed by the companion";

std::string sender_of(const Principal& principal) {
  if (!principal.email.empty()) return principal.email;
  if (!principal.display_name.empty()) return principal.display_name;
  return principal.id;
}

// Other programs' requests that ask the person take turns; the companion's
// own skip the line.
DesktopTurns& desktop_turns() {
  static DesktopTurns turns;
  return turns;
}

// Returns the entry's timestamp.
std::string record_mint(std::string summary, std::string_view decision = SIGN_IN_MINT_DECISION) {
  const std::string timestamp = iso_utc_timestamp(std::chrono::system_clock::now());
  try {
    AuditEntry entry;
    entry.timestamp = timestamp;
    entry.week = current_week();
    entry.request_id = random_hex(6);
    entry.summary = std::move(summary);
    entry.sender = sender_of(LOCAL_PRINCIPAL);
    entry.decision = std::string(decision);
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& e) {
    log()->warn("Audit log write failed for a sign-in code mint: {}", e.what());
  }
  return timestamp;
}

// A refusal is recorded while its bound allows; the first one past it says
// so in the log.
void record_refusal(const ControlChannelOptions& options, std::string summary) {
  if (options.bounds && !options.bounds->take_refusal_record()) {
    if (options.bounds->first_unrecorded()) {
      log()->warn("Too many sign-in codes refused to record each: further refusals go unrecorded for a while. {}",
                  summary);
    }
    return;
  }
  record_mint(std::move(summary), SIGN_IN_REFUSED_DECISION);
}

// Mints a code and replies with it. A code that can approve stays listed
// on the security page until seen.
std::string mint(const ControlChannelOptions& options, std::string_view provenance, std::string summary) {
  const std::string timestamp = record_mint(summary);
  std::string code = options.bootstrap->mint(provenance);
  if (provenance == PROVENANCE_HUMAN || !is_enabled()) {
    options.bootstrap->approving_sign_ins().issued(code, {std::move(summary), timestamp});
  }
  return ok_reply(code);
}

std::string mint_unattested(const ControlChannelOptions& options) {
  if (options.bounds && !options.bounds->take_unattested()) {
    record_refusal(options, "Refused a sign-in code: " + std::string(TOO_MANY_MINTS));
    return error_reply(TOO_MANY_MINTS);
  }
  return mint(options, PROVENANCE_UNATTESTED, unattested_mint_summary(is_enabled()));
}

// The nonce proves the companion asked for this mint itself (a click in its
// menu); an absent companion and an unknown nonce are the same refusal.
std::string mint_companion(const ControlChannelOptions& options, const std::string& nonce,
                           const Requester& requester) {
  bool confirmed = false;
  // Only the companion sends its own nonces: another program's mint is
  // refused without calling the companion back, so that no flood of them
  // keeps the companion's channel from its own call-back.
  const bool from_elsewhere = requester.told_apart && !requester.companion;
  if (!nonce.empty() && !from_elsewhere) {
    confirmed = options.request_mint_attestation ? options.request_mint_attestation(nonce)
                                                 : request_mint_attestation(nonce);
  }
  if (!confirmed) {
    record_refusal(options, "Refused a sign-in code that can approve: the companion did not confirm it");
    return error_reply(COMPANION_REFUSED);
  }
  return mint(options, PROVENANCE_HUMAN, "Issued a sign-in code that can approve (confirmed by the companion app)");
}

// Runs `ask` in the requester's turn at the desktop, the companion's dialog
// saying who asked; none when another program's turn did not come in time.
template <typename Ask>
std::optional<ChannelOutcome> at_the_desktop(const ControlChannelOptions& options, const Requester& requester,
                                             Ask ask) {
  AskedByScope asked_by(requester.asked_by);
  if (requester.companion) return ask();
  const DesktopTurn turn(desktop_turns(), options.desktop_turn_wait);
  if (!turn.held()) return std::nullopt;
  return ask();
}

// A terminal cannot vouch for itself: a person must choose Allow at the
// companion's dialog.
std::string mint_console(const ControlChannelOptions& options, const Requester& requester) {
  const auto outcome = at_the_desktop(options, requester, [&options] {
    return options.request_sign_in_confirmation ? options.request_sign_in_confirmation()
                                                : request_sign_in_confirmation();
  });
  const auto [confirmed, reason] = outcome.value_or(ChannelOutcome{false, std::string(DESKTOP_BUSY)});
  if (!confirmed) {
    record_refusal(options, "Refused a sign-in code requested from a terminal: " + reason);
    return error_reply(reason);
  }
  return mint(options, PROVENANCE_HUMAN,
              "Issued a sign-in code that can approve, requested from a terminal (corvane-app --print-sign-in-link, "
              "confirmed at the companion's dialog)");
}

std::string handle_mint(const ControlChannelOptions& options, const std::string& argument,
                        const Requester& requester) {
  if (argument.empty()) return mint_unattested(options);
  const ChannelRequest sub = split_subject(argument);
  if (sub.verb == "COMPANION") return mint_companion(options, sub.argument, requester);
  if (sub.verb == "CONSOLE") return mint_console(options, requester);
  return error_reply(UNKNOWN_COMMAND);
}

// Only the service manager stops a separated daemon, whatever allow_quit says.
std::string handle_quit(const ControlChannelOptions& options) {
  if (is_enabled()) {
    std::string reason = "quit is not available on a privilege-separated install.";
    if (auto layout = platform_layout()) reason += " Use '" + layout->stop_command + "' instead.";
    return error_reply(reason);
  }
  if (!options.allow_quit || !options.request_shutdown) return error_reply("quit is disabled");
  options.request_shutdown();
  return ok_reply();
}

}  // namespace

std::string unattested_mint_summary(bool separated) {
  if (separated) return "Issued a sign-in code (unattested -- can view what is pending, cannot release it)";
  return "Issued a sign-in code not confirmed at the companion (this install is not privilege-separated, so it can "
         "view and approve what is pending)";
}

Requester requester_of(const std::optional<PeerCredentials>& peer, std::optional<gid_t> companion_gid) {
  if (peer && companion_gid && peer->gid == *companion_gid) return {true, true, std::string(ASKED_BY_COMPANION)};
  return {false, companion_gid.has_value(), asked_by_process(peer)};
}

std::string handle_control_request(std::string_view line, const ControlChannelOptions& options,
                                   const Requester& requester) {
  const ChannelRequest request = parse_request(line);
  if (request.verb == "MINT") return handle_mint(options, request.argument, requester);
  if (request.verb == "ENROLLMENT") {
    if (!options.enrollment_state) return error_reply("enrollment state is not available on this install");
    return ok_reply(options.enrollment_state());
  }
  if (request.verb == "RECOVERY") {
    if (!options.reissue_recovery_code) return error_reply("recovery codes are not available on this install");
    // The code went to the companion's dialog; it never travels back here.
    const auto outcome = at_the_desktop(options, requester, [&options] { return options.reissue_recovery_code(); });
    const auto [issued, reason] = outcome.value_or(ChannelOutcome{false, std::string(DESKTOP_BUSY)});
    return issued ? ok_reply() : error_reply(reason);
  }
  if (request.verb == "QUIT") return handle_quit(options);
  return error_reply(UNKNOWN_COMMAND);
}

MintBounds::MintBounds(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : system_clock()) {
  unattested_.refilled_at = refusals_.refilled_at = clock_->monotonic();
}

bool MintBounds::take(Bucket& bucket) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  bucket.tokens = std::min(MINT_BURST, bucket.tokens + (now - bucket.refilled_at) / MINT_REFILL_SECONDS);
  bucket.refilled_at = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool MintBounds::take_unattested() { return take(unattested_); }
bool MintBounds::take_refusal_record() {
  const bool taken = take(refusals_);
  if (taken) {
    std::lock_guard lock(mutex_);
    unrecorded_noted_ = false;
  }
  return taken;
}

bool MintBounds::first_unrecorded() {
  std::lock_guard lock(mutex_);
  return !std::exchange(unrecorded_noted_, true);
}

ControlChannelServer::ControlChannelServer(ControlChannelOptions options) {
  if (!options.bootstrap) throw InvalidValueError("The control channel needs the sign-in code store.");
  if (!options.bounds) options.bounds = std::make_shared<MintBounds>();
  options_ = std::make_shared<const ControlChannelOptions>(std::move(options));
  // Told once: the companion program's group is fixed for the install.
  std::optional<gid_t> companion_gid;
  if (options_->companion_gid) {
    companion_gid = options_->companion_gid();
  } else if (is_enabled()) {
    companion_gid = companion_group().gid;
  }
  LineServerOptions line_options;
  line_options.handler = [options = options_](std::string_view line) {
    return handle_control_request(line, *options);
  };
  line_options.peer_handler = [options = options_, companion_gid](std::string_view line,
                                                                   const std::optional<PeerCredentials>& peer) {
    return handle_control_request(line, *options, requester_of(peer, companion_gid));
  };
  if (companion_gid) {
    line_options.reserved_peer = [gid = *companion_gid](const PeerCredentials& peer) { return peer.gid == gid; };
  }
  line_options.socket_path = [] { return claim_posix_socket_path(); };
  line_options.pipe_name = [] { return windows_pipe_name(); };
  line_options.thread_name = "control-channel";
  server_ = std::make_unique<LineProtocolServer>(std::move(line_options));
}

ControlChannelServer::~ControlChannelServer() { stop(); }

void ControlChannelServer::start() { server_->start(); }

void ControlChannelServer::stop() { server_->stop(); }

std::optional<std::string> ControlChannelServer::address() const { return server_->address(); }

}  // namespace corvane::web
