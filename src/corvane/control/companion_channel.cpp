// The companion channel's requests, its peer check, the mint nonces and the
// browser. Every dialog text is fixed (companion_dialogs); the only values a
// request can put in front of the person or hand to a program are a recovery
// code of the exact minted form and an http or https URL.
#include "corvane/control/companion_channel.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <map>
#include <mutex>

#include "corvane/control/desktop_turns.hpp"
#include "corvane/control/private_files.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/process_runner.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::web {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion_channel"); }

constexpr std::string_view UNKNOWN_COMMAND = "unknown command";
constexpr std::string_view COULD_NOT_OPEN = "could not open a browser";
constexpr std::string_view DIALOG_BUSY =
    "another Corvane dialog is waiting for an answer -- answer it, then try again";
// How long a dialog waits for the one on screen before it is refused. The
// daemon's own wait for a confirmation is 5 s past the dialog's 90, so
// another program's question can wait little; the companion's own, asked
// by the person's click or command, waits only for its own kind.
constexpr std::chrono::milliseconds OTHERS_TURN_WAIT{4'000};
constexpr std::chrono::milliseconds OWN_TURN_WAIT{15'000};
// Shown when another program took this companion's channel over: the
// daemon's questions now reach it instead of the person.
constexpr std::string_view CHANNEL_TAKEN_TEXT =
    "Another program has taken over Corvane's companion channel.\n\n"
    "Corvane's requests to confirm a sign-in that can approve, a first passkey or a recovery code now reach that "
    "program instead of this companion, which can no longer ask you anything.\n\n"
    "Corvane's own companion never replaces a running one. If you did not do this yourself, treat this session as "
    "compromised: log out and back in, and check the recent sign-ins on Corvane's security page.";
constexpr std::string_view PAGE_REQUEST_BUSY = "another request to open Corvane is already waiting for an answer";
// The opener usually hands the URL to a running browser and exits at
// once; one still running after this has started the browser itself. The
// margin is wide: xdg-open takes over a second on a busy machine only to
// say it found no browser, and a "no" taken for a start would leave a
// sign-in showing neither a browser nor its address. The daemon's OPEN
// waits longer than this.
constexpr std::chrono::milliseconds BROWSER_LAUNCH_TIMEOUT{10'000};

using TimePoint = std::chrono::system_clock::time_point;

// Process-wide: the menu thread issues nonces while the channel's threads
// redeem them.
struct NonceBook {
  std::mutex mutex;
  std::map<std::string, TimePoint, std::less<>> expiries;
};
NonceBook& nonce_book() {
  static NonceBook book;
  return book;
}

std::string uid_text(const std::optional<uid_t>& uid) { return uid ? std::to_string(*uid) : "unknown"; }

// The URL's scheme as a URL parser reads it, lower-cased; empty when it has
// none.
std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool is_page_request(std::string_view line) {
  const auto request = parse_request(line);
  return request.verb == "SHOW" && split_subject(request.argument).verb != "RECOVERY";
}

}  // namespace

std::string issue_mint_nonce() { return issue_mint_nonce(*system_clock()); }

std::string issue_mint_nonce(const Clock& clock) {
  std::string nonce = base64url_encode(random_bytes(16));
  const TimePoint now = clock.now();
  auto& book = nonce_book();
  std::lock_guard lock(book.mutex);
  std::erase_if(book.expiries, [&](const auto& entry) { return entry.second < now; });
  book.expiries[nonce] = now + MINT_NONCE_LIFETIME;
  return nonce;
}

bool redeem_mint_nonce(std::string_view nonce, const Clock& clock) {
  if (nonce.empty()) return false;
  const TimePoint now = clock.now();
  auto& book = nonce_book();
  std::lock_guard lock(book.mutex);
  const auto found = book.expiries.find(nonce);
  if (found == book.expiries.end()) return false;
  const TimePoint expiry = found->second;
  book.expiries.erase(found);
  return expiry >= now;
}

bool open_default_browser(const std::string& url, std::string_view platform) {
  if (platform == "win32") throw RuntimeError("This build cannot open a browser on Windows.");
  // The URL may carry a sign-in code or an authorization request's state,
  // and every account reads every command line: the launcher gets a page of
  // this account's own that forwards to it.
  PrivateFile page("open-corvane.html", redirect_page(url));
  platform::ProcessRequest request;
  request.argv = {platform == "darwin" ? "/usr/bin/open" : "/usr/bin/xdg-open", page.path().string()};
  request.timeout = BROWSER_LAUNCH_TIMEOUT;
  page.watch_reads();
  const auto result = platform::process_runner()->run(request);
  const bool started = result.timed_out || (result.exit_status && *result.exit_status == 0);
  // A launcher still running is the browser, so what it read counts.
  page.handed_over(result.timed_out);
  // A launcher that opened nothing leaves nothing to read the page.
  if (started) remove_later(std::move(page), BROWSER_FILE_LIFETIME);
  if (result.timed_out) return true;
  if (!result.exit_status) {
    throw RuntimeError(result.start_error.empty() ? "could not start " + request.argv.front() : result.start_error);
  }
  return *result.exit_status == 0;
}

ChannelOutcome open_attested_url(std::string_view path, std::chrono::milliseconds timeout) {
  const std::string platform = current_platform();
  return open_attested_url(
      path, timeout, [platform](const std::string& url) { return open_default_browser(url, platform); },
      *system_clock());
}

ChannelOutcome open_attested_url(std::string_view path, std::chrono::milliseconds timeout,
                                 const BrowserOpener& open_browser, const Clock& clock) {
  // Never throws: a menu handler or a SHOW reply turns the pair into one
  // line, and a data directory that cannot be read is only another reason.
  std::optional<std::string> base;
  try {
    base = read_base_url();
  } catch (const std::exception& e) {
    return {false, std::string("could not read Corvane's web address: ") + e.what()};
  }
  if (!base) return {false, "Corvane does not appear to be running (local mode)"};
  std::string code;
  try {
    code = mint_attested_bootstrap_code(issue_mint_nonce(clock), timeout);
  } catch (const std::exception& e) {
    return {false, std::string("could not reach Corvane's control channel: ") + e.what()};
  }
  // The code signs a browser in with the right to approve: only the path
  // goes to the log.
  try {
    if (open_browser(*base + std::string(path) + "?bootstrap=" + code)) return {true, ""};
    log()->error("Companion could not open a browser for {}: the browser opened nothing", path);
  } catch (const std::exception& e) {
    log()->error("Companion could not open a browser for {}: {}", path, e.what());
  }
  return {false, std::string(COULD_NOT_OPEN)};
}

CompanionChannelServer::CompanionChannelServer() : CompanionChannelServer(CompanionChannelOptions{}) {}

class CompanionChannelServer::Requests {
 public:
  explicit Requests(CompanionChannelOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = system_clock();
  }
  std::string handle(std::string_view line, const std::optional<PeerCredentials>& peer) const;
  std::optional<std::string> check_peer(int connection_fd, std::string_view line) const;
  // Tells the person that another program took the channel over.
  void announce_takeover() const;

 private:
  bool separated() const { return options_.is_separated ? options_.is_separated() : is_enabled(); }
  // A peer of this account running the installed companion (its group),
  // which only a separated install can tell apart.
  bool is_companion_peer(const std::optional<PeerCredentials>& peer) const;
  std::string confirm(std::string_view argument) const;
  std::string show(std::string_view argument, const std::optional<PeerCredentials>& peer) const;
  std::string open(std::string_view url) const;
  // `own`: asked for by the companion itself (the person's click or
  // command), which never waits for another program's dialog.
  std::string ask(const DialogRequest& request, bool own) const;
  BrowserOpener browser() const;

  CompanionChannelOptions options_;
  // Set while a page request is being served; a second is refused.
  mutable std::atomic<bool> page_request_busy_{false};
  // Dialogs take turns: a second one over the first could take the answer
  // meant for it. Each says who asked, so the companion's own, in a line of
  // their own, may show beside another program's.
  mutable DesktopTurns own_turns_;
  mutable DesktopTurns others_turns_;
};

CompanionChannelServer::CompanionChannelServer(CompanionChannelOptions options)
    : requests_(std::make_shared<const Requests>(std::move(options))) {
  LineServerOptions server;
  server.handler = [requests = requests_](std::string_view line) { return requests->handle(line, std::nullopt); };
  server.peer_handler = [requests = requests_](std::string_view line, const std::optional<PeerCredentials>& peer) {
    return requests->handle(line, peer);
  };
  server.socket_path = [] { return claim_companion_socket_path(); };
  server.socket_group = []() -> std::optional<gid_t> {
    const auto marked = separation();
    if (!marked) return std::nullopt;
    return group_id(marked->service_group);
  };
  server.pipe_name = [] { return companion_pipe_name(); };
  server.thread_name = "companion-channel";
  server.peer_check = [requests = requests_](int connection_fd, std::string_view line) {
    return requests->check_peer(connection_fd, line);
  };
  // A second companion never takes a running one's channel; a program that
  // does anyway is announced, since the daemon's questions then reach it.
  server.refuse_running_predecessor = true;
  server.on_address_taken = [requests = requests_] { requests->announce_takeover(); };
  server_ = std::make_unique<LineProtocolServer>(std::move(server));
}

CompanionChannelServer::~CompanionChannelServer() { stop(); }

void CompanionChannelServer::start() { server_->start(); }
void CompanionChannelServer::stop() { server_->stop(); }
std::optional<std::string> CompanionChannelServer::address() const { return server_->address(); }

std::string CompanionChannelServer::handle(std::string_view line) const { return requests_->handle(line, std::nullopt); }

std::string CompanionChannelServer::handle(std::string_view line, const std::optional<PeerCredentials>& peer) const {
  return requests_->handle(line, peer);
}

std::optional<std::string> CompanionChannelServer::check_peer(int connection_fd, std::string_view line) const {
  return requests_->check_peer(connection_fd, line);
}

std::string CompanionChannelServer::Requests::handle(std::string_view line,
                                                    const std::optional<PeerCredentials>& peer) const {
  const auto request = parse_request(line);
  if (request.verb == "CONFIRM") return confirm(request.argument);
  if (request.verb == "SHOW") return show(request.argument, peer);
  if (request.verb == "OPEN" && !request.argument.empty()) return open(request.argument);
  return error_reply(UNKNOWN_COMMAND);
}

std::optional<std::string> CompanionChannelServer::Requests::check_peer(int connection_fd, std::string_view line) const {
  // Unseparated, the daemon, the companion and the assistant are one
  // account: no check could tell them apart.
  if (!separated()) return std::nullopt;
  const auto expected = options_.expected_peer_uid ? options_.expected_peer_uid() : service_account_uid();
  const auto peer = peer_credentials(connection_fd);
  if (expected && peer && *expected == peer->uid) return std::nullopt;
  // The one-shot Open Approvals is the installed companion too, run by the
  // person: a page request only asks the person in a dialog and then opens
  // their own browser, so a peer of this account that carries the
  // companion's group may send it; everything else needs the daemon's.
  if (is_companion_peer(peer) && is_page_request(line)) return std::nullopt;
  log()->warn("Companion channel: refused a connection from uid {} (expected the daemon's service account, uid {}).",
              uid_text(peer ? std::optional<uid_t>(peer->uid) : std::nullopt), uid_text(expected));
  return error_reply("peer not authorized");
}

bool CompanionChannelServer::Requests::is_companion_peer(const std::optional<PeerCredentials>& peer) const {
  if (!peer || !separated()) return false;
  const uid_t own = options_.own_uid ? options_.own_uid() : ::geteuid();
  const gid_t own_group = options_.own_gid ? options_.own_gid() : ::getegid();
  return peer->uid == own && peer->gid == own_group;
}

std::string CompanionChannelServer::Requests::confirm(std::string_view argument) const {
  const auto request = split_subject(argument);
  // The daemon says who asked after the subject; only a separated install
  // lets it tell the companion apart, and only the daemon reaches this there.
  const auto question = [&](CompanionPrompt prompt) {
    const bool own = separated() && request.argument == ASKED_BY_COMPANION;
    return ask(with_asker(prompt_request(prompt), asked_by_paragraph(request.argument, separated(), prompt)), own);
  };
  if (request.verb == "ENROLL") return question(CompanionPrompt::first_passkey);
  if (request.verb == "RECOVERY") return question(CompanionPrompt::recovery_reissue);
  if (request.verb == "SIGNIN") return question(CompanionPrompt::terminal_sign_in);
  if (request.verb == "MINT") {
    // Asks nobody: only a click in this process can have issued the nonce.
    if (redeem_mint_nonce(request.argument, *options_.clock)) return ok_reply();
    return error_reply("no sign-in was requested from this companion");
  }
  return error_reply(UNKNOWN_COMMAND);
}

std::string CompanionChannelServer::Requests::show(std::string_view argument,
                                                  const std::optional<PeerCredentials>& peer) const {
  const auto request = split_subject(argument);
  if (request.verb == "RECOVERY") {
    // Checked before anything is shown: no other text from the wire may
    // reach the person.
    if (!is_recovery_code_form(request.argument)) return error_reply("malformed recovery code");
    // Follows a reissue the person has just confirmed: it never waits in
    // line, or the code would be lost.
    return ask(recovery_code_request(request.argument), true);
  }
  if (argument != "/approvals" && argument != "/settings") return error_reply("unknown page");
  // One page request at a time: any process of the person's account can
  // send SHOW, and each would otherwise raise a dialog of its own.
  if (page_request_busy_.exchange(true)) return error_reply(PAGE_REQUEST_BUSY);
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy = false; }
  } release{page_request_busy_};
  // Never skipped: any process of the person's account can send SHOW.
  const bool own = is_companion_peer(peer);
  const std::string asked_by = own ? std::string(ASKED_BY_COMPANION) : asked_by_process(peer);
  std::string reply = ask(with_asker(prompt_request(CompanionPrompt::page_sign_in),
                                     asked_by_paragraph(asked_by, separated(), CompanionPrompt::page_sign_in)),
                          own);
  if (reply != ok_reply()) return reply;
  const auto [opened, reason] = open_attested_url(argument, 5s, browser(), *options_.clock);
  return opened ? ok_reply() : error_reply(reason);
}

std::string CompanionChannelServer::Requests::open(std::string_view url) const {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") return error_reply("unsupported scheme");
  try {
    if (browser()(std::string(url))) return ok_reply();
    log()->error("Companion could not open a browser for {}: the browser opened nothing", url);
  } catch (const std::exception& e) {
    log()->error("Companion could not open a browser for {}: {}", url, e.what());
  }
  return error_reply(COULD_NOT_OPEN);
}

void CompanionChannelServer::Requests::announce_takeover() const {
  if (options_.on_channel_taken) {
    options_.on_channel_taken();
    return;
  }
  DialogRequest notice;
  notice.kind = DialogKind::message;
  notice.text = std::string(CHANNEL_TAKEN_TEXT);
  notice.subject = "a companion channel taken over";
  notice.refusal_reason = "the notice could not be shown";
  // Not held back by a dialog that waits: that dialog's answer may be what
  // the taker is after.
  ask_person(notice, options_.dialogs);
}

std::string CompanionChannelServer::Requests::ask(const DialogRequest& request, bool own) const {
  const DesktopTurn turn(own ? own_turns_ : others_turns_, own ? OWN_TURN_WAIT : OTHERS_TURN_WAIT);
  if (!turn.held()) {
    log()->warn("Refused a dialog about {}: another Corvane dialog is waiting for an answer.", request.subject);
    return error_reply(DIALOG_BUSY);
  }
  return ask_person(request, options_.dialogs);
}

BrowserOpener CompanionChannelServer::Requests::browser() const {
  if (options_.open_browser) return options_.open_browser;
  const std::string platform = options_.dialogs.platform.value_or(current_platform());
  return [platform](const std::string& url) { return open_default_browser(url, platform); };
}

}  // namespace corvane::web
