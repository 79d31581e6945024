// The typed calls of both control channels and the addresses they reach.
// Daemon-channel calls throw (a daemon that is not running is the caller's
// ordinary case); companion-channel calls answer false or a refusal pair,
// with a reason a person can act on when no companion answers.
#include "corvane/control/control_channel_clients.hpp"


#include "corvane/install/companion_program.hpp"
#include "corvane/install/control_paths.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/utf8_repair.hpp"
#ifdef _WIN32
#include "corvane/control/named_pipes.hpp"
#endif

namespace corvane::web {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view COMPANION_PIPE_PREFIX = "\\\\.\\pipe\\Corvane-Companion-";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.control_channel"); }

// A packaged install starts its companion from the desktop; a developer
// build has only the program beside this one.
std::string start_the_companion() {
  if (is_bundled()) {
    return "Start Corvane's companion (the menu-bar/tray icon, or the Corvane entry in your applications menu) and "
           "try again.";
  }
  return "Start Corvane's companion in your desktop session (`" + program_command("corvane-companion") +
         " --serve`) and try again.";
}

std::string unreachable_reason(std::string_view purpose) {
  std::string text = "Corvane could not reach its companion app";
  text += purpose;
  text += ". ";
  text += start_the_companion();
  return text;
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// Both channels' sockets sit in the hand-off directory, where every
// account of the service group can create files: on a separated install a
// client talks only to a listener the kernel vouches for, before it sends
// anything.
std::optional<std::string> daemon_listener_problem(int fd) {
  const auto marked = separation();
  if (!marked) return std::nullopt;
  const auto expected = service_account_uid();
  const auto peer = peer_credentials(fd);
  if (expected && peer && peer->uid == *expected) return std::nullopt;
  return fmt::format("what listens there runs as '{}', not as Corvane's service account '{}'",
                     peer ? account_name(peer->uid) : std::string("an unknown account"), marked->service_account);
}

std::optional<std::string> companion_listener_problem(int fd) {
  if (!is_enabled()) return std::nullopt;
  const CompanionGroup expected = companion_group();
  if (!expected.gid) return expected.problem;
  const auto peer = peer_credentials(fd);
  if (peer && peer->gid == *expected.gid) return std::nullopt;
  return fmt::format("what listens there is not Corvane's installed companion: it runs with the group '{}', not "
                     "the companion's '{}'",
                     peer ? group_name(peer->gid) : std::string("unknown"), group_name(*expected.gid));
}

ChannelReply exchange_daemon(std::string_view line, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  const std::string bytes =
      platform::exchange_pipe_line(*platform::named_pipe_api(), windows_pipe_name(), line, timeout);
  return read_reply(utf8_lossy(bytes));
#else
  return read_reply(exchange_line(posix_socket_path(), line, timeout, daemon_listener_problem));
#endif
}

ChannelReply exchange_companion(std::string_view line, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  // A pipe shows nothing that tells the companion from the person's other
  // programs: a separated install asks no companion there.
  if (is_enabled()) throw ChannelTransportError(companion_group().problem);
  const std::string bytes =
      platform::exchange_pipe_line(*platform::named_pipe_api(), companion_pipe_name(), line, timeout);
  return read_reply(utf8_lossy(bytes));
#else
  return read_reply(exchange_line(companion_socket_path(), line, timeout, companion_listener_problem));
#endif
}

// The code of a reply that must carry one, else the failure naming the reply.
std::string code_from(const ChannelReply& reply, std::string_view failure) {
  // An "OK " with nothing after it carries no code a browser could redeem.
  if (reply.value && !reply.value->empty()) return *reply.value;
  throw ControlChannelError(std::string(failure) + quoted_reply(reply.raw));
}

// A confirmation the companion asks the person for. `log_line` names the
// request in the warning; `unreachable` is the reason when nothing answers.
ChannelOutcome confirm(const std::string& line, std::string_view log_line, std::string_view warning,
                       const std::string& unreachable, std::string_view empty_reason,
                       std::chrono::milliseconds timeout) {
  ChannelReply reply;
  try {
    reply = exchange_companion(line, timeout);
  } catch (const std::exception& e) {
    if (warning.empty()) {
      logger()->warn("Could not reach the companion ({}): {}", log_line, e.what());
    } else {
      logger()->warn("{}{}", warning, e.what());
    }
    return {false, unreachable};
  }
  if (reply.ok) return {true, ""};
  return {false, reply.reason.empty() ? std::string(empty_reason) : reply.reason};
}

}  // namespace

fs::path posix_socket_path() { return socket_path_under(control_socket_dir()); }

fs::path companion_socket_path() {
  // Separated: only where the companion program's group may create entries;
  // the fallback directories are per account and could not be shared anyway.
  if (auto marked = separation()) return marked->companion_dir() / COMPANION_SOCKET_FILE_NAME;
  return companion_socket_path_under(handoff_dir());
}

fs::path claim_posix_socket_path() {
  return claim_unix_socket_path(control_socket_dir(), SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX);
}

fs::path claim_companion_socket_path() {
  if (is_enabled()) return companion_socket_path();
  return claim_unix_socket_path(handoff_dir(), COMPANION_SOCKET_FILE_NAME, COMPANION_FALLBACK_PREFIX);
}

fs::path companion_socket_path_under(const fs::path& directory) {
  return unix_socket_path(directory, COMPANION_SOCKET_FILE_NAME, COMPANION_FALLBACK_PREFIX);
}

std::string windows_pipe_name() { return pipe_name_for(data_dir()); }

std::string companion_pipe_name() { return companion_pipe_name_for(data_dir()); }

std::string companion_pipe_name_for(const fs::path& data_dir) {
  const std::u8string text = data_dir.u8string();
  return std::string(COMPANION_PIPE_PREFIX) + sha256_hex(std::string(text.begin(), text.end())).substr(0, 16);
}

std::optional<std::string> read_base_url() {
  const auto whole = read_handoff_file(handoff_dir() / WEB_BASE_URL_FILE_NAME);
  if (!whole) return std::nullopt;
  const std::string_view url = strip(*whole);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<bool> settings_page_served(const std::string& base_url, std::chrono::milliseconds timeout) {
  corvane::HttpRequest request;
  request.url = base_url + "/settings";
  request.timeout = timeout;
  try {
    return corvane::HttpClient().send(request).status != 404;
  } catch (const corvane::HttpClientError&) {
    return std::nullopt;
  }
}

std::filesystem::path default_settings_file() { return data_dir() / "authority" / "config" / "settings.yaml"; }

std::string mint_bootstrap_code(std::chrono::milliseconds timeout) {
  return code_from(exchange_daemon("MINT", timeout), "control channel mint failed: ");
}

std::string mint_attested_bootstrap_code(std::string_view nonce, std::chrono::milliseconds timeout) {
  return code_from(exchange_daemon("MINT COMPANION " + std::string(nonce), timeout),
                   "control channel mint failed: ");
}

std::string mint_console_bootstrap_code(std::chrono::milliseconds timeout) {
  const ChannelReply reply = exchange_daemon("MINT CONSOLE", timeout);
  if (reply.value && !reply.value->empty()) return *reply.value;
  throw ControlChannelError(reply.reason.empty() ? "the sign-in link was not confirmed" : reply.reason);
}

std::string enrollment_state(std::chrono::milliseconds timeout) {
  return code_from(exchange_daemon("ENROLLMENT", timeout), "control channel enrollment query failed: ");
}

void request_recovery_code(std::chrono::milliseconds timeout) {
  const ChannelReply reply = exchange_daemon("RECOVERY", timeout);
  if (reply.ok) return;
  throw ControlChannelError(reply.reason.empty() ? "the daemon did not issue a recovery code" : reply.reason);
}

void request_quit(std::chrono::milliseconds timeout) {
  const ChannelReply reply = exchange_daemon("QUIT", timeout);
  if (!reply.ok) throw ControlChannelError("control channel quit failed: " + quoted_reply(reply.raw));
}

bool request_show(std::string_view path, std::chrono::milliseconds timeout) {
  return request_show_page(path, timeout).opened;
}

ShowOutcome request_show_page(std::string_view path, std::chrono::milliseconds timeout) {
  if (path != "/approvals" && path != "/settings") {
    throw InvalidValueError("request_show opens only \"/approvals\" or \"/settings\", not \"" + std::string(path) +
                            "\".");
  }
  ChannelReply reply;
  try {
    reply = exchange_companion("SHOW " + std::string(path), timeout);
  } catch (const std::exception&) {
    return {};
  }
  if (reply.ok) return {true, true, ""};
  return {true, false, reply.reason.empty() ? std::string("the companion did not open the page") : reply.reason};
}

bool request_open_url(std::string_view url, std::chrono::milliseconds timeout) {
  try {
    return exchange_companion("OPEN " + std::string(url), timeout).ok;
  } catch (...) {
    return false;
  }
}

bool request_mint_attestation(std::string_view nonce, std::chrono::milliseconds timeout) {
  try {
    return exchange_companion("CONFIRM MINT " + std::string(nonce), timeout).ok;
  } catch (const std::exception& e) {
    logger()->warn("Could not reach the companion to confirm a mint: {}", e.what());
    return false;
  }
}

namespace {
thread_local std::string asked_by_now;

// The confirmation's line, with who asked when a scope says it.
std::string asking(std::string_view request) {
  if (asked_by_now.empty()) return std::string(request);
  return std::string(request) + " " + asked_by_now;
}
}  // namespace

AskedByScope::AskedByScope(std::string asked_by) : previous_(std::exchange(asked_by_now, std::move(asked_by))) {}
AskedByScope::~AskedByScope() { asked_by_now = std::move(previous_); }
const std::string& current_asked_by() { return asked_by_now; }

ChannelOutcome request_sign_in_confirmation(std::chrono::milliseconds timeout) {
  return confirm(asking("CONFIRM SIGNIN"), "CONFIRM SIGNIN", "Could not reach the companion to confirm a terminal sign-in link: ",
                 unreachable_reason(", which is what asks you to confirm a sign-in link that can approve"),
                 "the companion did not confirm this sign-in link", timeout);
}

ChannelOutcome request_enrollment_confirmation(std::chrono::milliseconds timeout) {
  return confirm(asking("CONFIRM ENROLL"), "CONFIRM ENROLL", "",
                 unreachable_reason(", which is what asks you to confirm a first passkey"),
                 "the companion did not confirm this enrollment", timeout);
}

ChannelOutcome request_recovery_confirmation(std::chrono::milliseconds timeout) {
  return confirm(asking("CONFIRM RECOVERY"), "CONFIRM RECOVERY", "", unreachable_reason(""), "", timeout);
}

ChannelOutcome send_recovery_code(std::string_view code, std::chrono::milliseconds timeout) {
  // The log names the request without the code: a recovery code is a secret.
  return confirm("SHOW RECOVERY " + std::string(code), "SHOW RECOVERY", "", unreachable_reason(""), "", timeout);
}

}  // namespace corvane::web
