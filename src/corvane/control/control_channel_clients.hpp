// The typed client calls of both control channels and the addresses they
// reach. Daemon-channel calls let ChannelTransportError reach their caller
// (a daemon that is not running is an ordinary case there); companion calls
// turn every failure into false or a refusal pair with a reason a person can
// act on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/control/control_channel.hpp"

namespace corvane::web {

using namespace std::chrono_literals;

// Addresses. The pure forms take the directory and touch nothing on disk.
std::filesystem::path posix_socket_path();  // control.sock in control_socket_dir()
// companion.sock in handoff_dir(); on a separated install in handoff/companion.
std::filesystem::path companion_socket_path();
std::filesystem::path companion_socket_path_under(const std::filesystem::path& directory);
// The servers' forms: the same addresses, moved to a private directory of
// the process's own when another account took the fallback directory
// (claim_unix_socket_path).
std::filesystem::path claim_posix_socket_path();
std::filesystem::path claim_companion_socket_path();
std::string windows_pipe_name();  // for data_dir()
std::string companion_pipe_name();
std::string companion_pipe_name_for(const std::filesystem::path& data_dir);

// The daemon's base URL from the handoff directory's web_base_url file,
// stripped; none when absent or blank (no local-mode daemon runs). Throws
// RuntimeError for a file a separated install does not trust
// (read_handoff_file).
std::optional<std::string> read_base_url();

// Whether the daemon at `base_url` serves its settings page: asked without a
// session, so no sign-in code is spent. It answers 401 where the page is
// mounted and 404 where web.settings.enabled is off. None when nothing
// answers.
std::optional<bool> settings_page_served(const std::string& base_url, std::chrono::milliseconds timeout = 5s);

// Where Corvane keeps its settings unless the daemon was started with --config.
std::filesystem::path default_settings_file();

// (ok, reason): reason is empty on success.
using ChannelOutcome = std::pair<bool, std::string>;

// Daemon channel. ControlChannelError for a refusal or a reply of the wrong
// form, ChannelTransportError when nothing answers or, on a separated
// install, when what answers does not run as the service account.
std::string mint_bootstrap_code(std::chrono::milliseconds timeout = 5s);
// Sends "MINT COMPANION <nonce>"; the nonce comes from issue_mint_nonce().
std::string mint_attested_bootstrap_code(std::string_view nonce, std::chrono::milliseconds timeout = 5s);
std::string mint_console_bootstrap_code(std::chrono::milliseconds timeout = 110s);
std::string enrollment_state(std::chrono::milliseconds timeout = 5s);  // "ok" or "pending"
void request_recovery_code(std::chrono::milliseconds timeout = 190s);
void request_quit(std::chrono::milliseconds timeout = 5s);

// Companion channel. On a separated install only a listener that carries
// the installed companion program's group is told anything (see
// companion_program.hpp); any other counts as no companion.
// Only "/approvals" and "/settings"; any other path throws InvalidValueError
// before anything is sent. False when nothing answers or it refused.
bool request_show(std::string_view path, std::chrono::milliseconds timeout = 110s);
// The same, telling a companion that answered with a refusal (its reason:
// the person denied, or its dialog or browser failed) from none answering.
struct ShowOutcome {
  bool answered = false;
  bool opened = false;
  std::string reason;  // a refusal's reason
};
ShowOutcome request_show_page(std::string_view path, std::chrono::milliseconds timeout = 110s);
// Waits past the companion's own browser-launch limit, so a slow launcher
// is not opened a second time by the daemon.
bool request_open_url(std::string_view url, std::chrono::milliseconds timeout = 12s);  // never throws
bool request_mint_attestation(std::string_view nonce, std::chrono::milliseconds timeout = 2s);
// Who asked for the dialogs this thread requests of the companion: the
// daemon says so on the line ("CONFIRM SIGNIN process 412 python3"), and
// the companion's dialog says it to the person. Set by the daemon's channel
// around a request; none leaves the line as it was.
class AskedByScope {
 public:
  explicit AskedByScope(std::string asked_by);
  ~AskedByScope();
  AskedByScope(const AskedByScope&) = delete;
  AskedByScope& operator=(const AskedByScope&) = delete;

 private:
  std::string previous_;
};
// The innermost scope's value on this thread; empty outside any.
const std::string& current_asked_by();

ChannelOutcome request_sign_in_confirmation(std::chrono::milliseconds timeout = 95s);
ChannelOutcome request_enrollment_confirmation(std::chrono::milliseconds timeout = 95s);
ChannelOutcome request_recovery_confirmation(std::chrono::milliseconds timeout = 95s);
ChannelOutcome send_recovery_code(std::string_view code, std::chrono::milliseconds timeout = 95s);

}  // namespace corvane::web
