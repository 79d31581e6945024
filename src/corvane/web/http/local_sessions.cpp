// Sign-in codes, sessions and the checks around them. Tokens are drawn
// independently from the secure generator, never derived from one another,
// so knowing a spent code says nothing about the session it opened.
#include "corvane/web/http/local_sessions.hpp"

#include <algorithm>
#include <atomic>

#include <openssl/crypto.h>

#include <chrono>

#include "corvane/crypto_util.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::web {

namespace {

// Both stores keep their times and limits as plain seconds in a double on this one scale, so they
// can be added, subtracted and compared directly.
double seconds_now(const Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// TOKEN_BYTES counts the random bytes before encoding, so the returned text is longer. The
// base64url alphabet needs no quoting in a cookie value.
std::string new_token() { return base64url_encode(random_bytes(TOKEN_BYTES)); }

// Only the length may show through timing; the bytes never do.
bool same_secret(std::string_view a, std::string_view b) {
  // The length test has to come first: CRYPTO_memcmp reads a.size() bytes from both sides and
  // would run past the end of a shorter b. Two empty values compare equal here, so a caller for
  // whom empty means absent must refuse it beforehand, as check_csrf and redeem_page_ticket do.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// --- LocalSessionStore --------------------------------------------------------

LocalSessionStore::LocalSessionStore(std::shared_ptr<const Clock> clock,
                                     double idle_timeout_seconds,
                                     double absolute_timeout_seconds)
    : clock_(std::move(clock)),
      idle_timeout_seconds_(idle_timeout_seconds),
      absolute_timeout_seconds_(absolute_timeout_seconds),
      secrets_(register_secret_source([this](SecretList& list) {
        // The callback captures this and reads the live map, so it takes the store's mutex and
        // must not run once the store is gone. Sessions that have expired but are not yet swept
        // are still listed.
        std::lock_guard lock(mutex_);
        for (const auto& entry : sessions_) {
          list.add("a Corvane browser session", entry.first);
          list.add("a Corvane page's origin key", entry.second.origin_key);
          for (const auto& ticket : entry.second.tickets) list.add("a Corvane page ticket", ticket.value);
        }
      })) {}

std::string LocalSessionStore::create(std::string_view provenance) {
  std::string id = new_token();
  const double now = seconds_now(*clock_);
  std::lock_guard lock(mutex_);
  sweep(now);
  // Both timestamps start at now, so the idle and the absolute limit begin together. The origin
  // key is a second, separate token; callers get only the id back and ask origin_key() for the
  // other.
  sessions_.insert_or_assign(id, Session{now, now, std::string(provenance), new_token(), {}});
  return id;
}

// Either limit ends a session, and both comparisons are strict. With an idle limit of 600, a
// session last seen at 1000 still lives at 1600 and is expired at 1601. Use moves last_seen_at but
// not created_at, so activity cannot stretch the absolute limit. The caller holds mutex_.
bool LocalSessionStore::expired(const Session& session, double now) const {
  return now - session.last_seen_at > idle_timeout_seconds_ || now - session.created_at > absolute_timeout_seconds_;
}

void LocalSessionStore::sweep(double now) {
  // Scanning the whole map on every call would be wasteful, so it happens at most once per
  // interval. Expired entries can therefore linger in the map, and code that depends on a session
  // being live has to test expired() itself. The caller holds mutex_.
  if (now - last_sweep_ < EXPIRY_SWEEP_INTERVAL_SECONDS) return;
  last_sweep_ = now;
  std::erase_if(sessions_, [this, now](const auto& entry) { return expired(entry.second, now); });
}

// Lookup, expiry test and refresh happen under one lock, so no other thread can destroy the
// session between them.
bool LocalSessionStore::touch(std::string_view session_id) {
  const double now = seconds_now(*clock_);
  std::lock_guard lock(mutex_);
  sweep(now);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  // The sweep above may have been skipped, so this entry is tested on its own. Without the test,
  // the refresh below would bring an expired session back to life.
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second.last_seen_at = now;
  return true;
}

// Asking neither tests nor extends the session's lifetime; touch() does both. The result is a
// copy, since a reference into the map could dangle once the lock is released.
std::optional<std::string> LocalSessionStore::provenance(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.provenance;
}

// An unknown id is ignored, so signing out twice is harmless. The origin key and any outstanding
// page tickets live inside the session and vanish with it.
void LocalSessionStore::destroy(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it != sessions_.end()) sessions_.erase(it);
}

// Counts what the map holds, including expired sessions that no sweep or lookup has removed yet.
std::size_t LocalSessionStore::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::string> LocalSessionStore::origin_key(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.origin_key;
}

bool LocalSessionStore::origin_key_matches(std::string_view session_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  // An unknown session gives false before any comparison. The stored key is compared in place,
  // under the lock, without being copied out.
  return it != sessions_.end() && same_secret(it->second.origin_key, key);
}

std::optional<std::string> LocalSessionStore::issue_page_ticket(std::string_view session_id, std::string_view path,
                                                                bool hands_over_key) {
  // Drawn before the lock is taken, so other threads do not wait on the random generator. If the
  // session turns out to be missing or expired, the value is simply dropped.
  std::string value = new_token();
  const double now = seconds_now(*clock_);
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Issuing a ticket counts as use of the session and restarts its idle time, just as touch()
  // does.
  it->second.last_seen_at = now;
  auto& tickets = it->second.tickets;
  std::erase_if(tickets, [now](const Ticket& t) { return t.expires_at < now; });
  // New tickets are appended and share one lifetime, so the front is the oldest. At the cap it is
  // dropped even if still valid, which means the earliest unredeemed page loses its ticket.
  // Removing one is enough because the list grows by one per call.
  if (tickets.size() >= MAX_PAGE_TICKETS) tickets.erase(tickets.begin());
  tickets.push_back(Ticket{value, std::string(path), now + PAGE_TICKET_TTL_SECONDS, hands_over_key});
  return value;
}

std::optional<LocalSessionStore::PageTicket> LocalSessionStore::redeem_page_ticket(std::string_view session_id,
                                                                                   std::string_view ticket,
                                                                                   std::string_view path) {
  if (ticket.empty()) return std::nullopt;
  const double now = seconds_now(*clock_);
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  auto& tickets = it->second.tickets;
  // Each candidate goes through same_secret rather than ==, so timing does not tell how many
  // leading bytes of a guess were right. The cap on tickets keeps this linear search short.
  const auto found =
      std::find_if(tickets.begin(), tickets.end(), [&](const Ticket& t) { return same_secret(t.value, ticket); });
  if (found == tickets.end()) return std::nullopt;
  // Moved out first because the erase below invalidates found.
  const Ticket spent = std::move(*found);
  tickets.erase(found);
  // Judged only after the ticket is gone, so a failed attempt spends it too. A ticket issued for
  // "/a" and presented for "/b" yields nothing, and presenting it again for "/a" then fails as
  // well. The path must match exactly.
  if (spent.expires_at < now || spent.path != path) return std::nullopt;
  return PageTicket{spent.hands_over_key};
}

// --- BootstrapStore -----------------------------------------------------------

BootstrapStore::BootstrapStore(std::shared_ptr<const Clock> clock, double ttl_seconds)
    : clock_(std::move(clock)),
      ttl_seconds_(ttl_seconds),
      secrets_(register_secret_source([this](SecretList& list) {
        // Locked for the same reason as in the session store. A consumed code has left the map and
        // is no longer listed.
        std::lock_guard lock(mutex_);
        for (const auto& entry : codes_) list.add("a Corvane sign-in code", entry.first);
      })) {}

std::string BootstrapStore::mint(std::string_view provenance) {
  std::string code = new_token();
  const double now = seconds_now(*clock_);
  std::lock_guard lock(mutex_);
  sweep(now);
  // The expiry is stored as an absolute time: a code minted at 1000 with a lifetime of 300 is
  // still accepted at 1300 and refused after that. The provenance travels with the code and is
  // what consume() returns.
  codes_.insert_or_assign(code, Code{now + ttl_seconds_, std::string(provenance)});
  return code;
}

// Works like the session sweep: at most one scan per interval, with mutex_ held by the caller. A
// stale code may outlast its expiry in the map, which is why consume() checks the time again.
void BootstrapStore::sweep(double now) {
  if (now - last_sweep_ < EXPIRY_SWEEP_INTERVAL_SECONDS) return;
  last_sweep_ = now;
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires_at < now; });
}

std::optional<std::string> BootstrapStore::consume(std::string_view code) {
  if (code.empty()) return std::nullopt;
  const double now = seconds_now(*clock_);
  // Declared outside the block so that the code can be taken out under the lock and judged after
  // it is released.
  std::optional<Code> entry;
  {
    std::lock_guard lock(mutex_);
    sweep(now);
    const auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    // Spent by this presentation whatever its state, so a guessed or
    // replayed code never gets a second try.
    entry = std::move(it->second);
    codes_.erase(it);
  }
  if (entry->expires_at < now) return std::nullopt;
  return std::move(entry->provenance);
}

std::size_t BootstrapStore::code_count() const {
  std::lock_guard lock(mutex_);
  return codes_.size();
}

// --- Request-side questions ---------------------------------------------------

bool authenticated(std::string_view cookie_value, LocalSessionStore& sessions) {
  // Not a pure question: a successful check refreshes the session's idle time. An empty cookie is
  // refused without touching the store.
  return !cookie_value.empty() && sessions.touch(cookie_value);
}

std::optional<std::string> session_provenance(std::string_view cookie_value,
                                              const LocalSessionStore& sessions) {
  if (cookie_value.empty()) return std::nullopt;
  return sessions.provenance(cookie_value);
}

bool is_human_session(std::string_view cookie_value, const LocalSessionStore& sessions) {
  // An empty optional never equals a value, so a missing cookie or an unknown session counts as
  // not human.
  return session_provenance(cookie_value, sessions) == PROVENANCE_HUMAN;
}

std::string set_session_cookie_value(std::string_view session_id) {
  // There is no Max-Age or Expires, so the browser treats this as a session cookie; the time
  // limits are enforced by the store. HttpOnly hides the value from page scripts.
  return std::string(SESSION_COOKIE) + "=" + std::string(session_id) +
         "; HttpOnly; SameSite=Strict; Path=/";
}

std::string clear_session_cookie_value() {
  // Name and Path must match those used when setting the cookie, or the browser would keep the
  // original. Expires repeats what Max-Age=0 says for clients that understand only the older
  // attribute.
  return std::string(SESSION_COOKIE) +
         "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Strict; Path=/";
}

bool check_csrf(std::string_view cookie_value, std::string_view submitted) {
  // Two empty values would pass same_secret, so absence is refused here. The store is not
  // consulted: a match shows only that the request carries the cookie's own value, not that the
  // session is live.
  if (cookie_value.empty() || submitted.empty()) return false;
  return same_secret(cookie_value, submitted);
}

bool check_origin(std::optional<std::string_view> origin, std::string_view request_scheme,
                  std::string_view request_host) {
  // Some browsers send no Origin on same-origin requests; SameSite=Strict and
  // the anti-forgery value still guard those.
  if (!origin) return true;
  // With an Origin present but no scheme or host to compare it to, the request is refused.
  if (request_scheme.empty() || request_host.empty()) return false;
  const std::string expected = std::string(request_scheme) + "://" + std::string(request_host);
  return *origin == expected;
}

// The argument completes "cannot ...", so it has to be a verb phrase. The error field is a fixed
// string for programs, the message is for people. The status is 403 rather than 401 because the
// session exists but is of the wrong kind.
std::pair<nlohmann::json, int> human_session_required_json(std::string_view what) {
  nlohmann::json body = {
      {"error", "human_session_required"},
      {"message",
       fmt::format("This sign-in session cannot {}. Corvane can only tell that a person asked for "
                   "a session when it was opened from the Corvane companion (the menu-bar/tray "
                   "icon, or the Corvane entry in your applications menu) -- reopen Approvals "
                   "from there and try again.",
                   what)}};
  return {std::move(body), 403};
}

// --- The 401 page -------------------------------------------------------------

namespace {

// How the companion is opened on this install; a packaged one has its
// platform's desktop way, a developer build only the program it built.
std::string way_in_html(const SignInInstall& install) {
  if (install.packaged) {
    // Any platform other than the two named falls through to the Applications-menu wording.
    const char* where = install.platform == "darwin" ? "its menu-bar icon"
                        : install.platform == "win32" ? "its tray icon"
                                                      : "its entry in your Applications menu";
    return std::string("Open Corvane's companion app from ") + where + " and use its Open Approvals" +
           (install.settings_page ? " (or Open Settings)" : "") + " item to get back in. ";
  }
  std::string html = "Open Corvane's companion app to get back in: in a terminal on this machine, run <code>";
  // The command is text from the install, so it is escaped before it goes inside the code element.
  append_html_escaped(html, install.companion_command);
  html += install.settings_page ? " --action open-approvals</code> (or <code>--action open-settings</code>). "
                                : " --action open-approvals</code>. ";
  return html;
}

std::string_view availability_sentence(const SignInInstall& install) {
  // Tested before the platform, so an unseparated Linux install gets this sentence and not the one
  // about the missing tray icon. The returned views point at string literals and stay valid after
  // the call.
  if (!install.separated) {
    return "Nothing installs or starts it automatically on this install, so you may have to "
           "launch it yourself first. ";
  }
  if (install.platform == "linux") {
    return "This install has no tray icon -- the Applications-menu entry is the way in. ";
  }
  return "This install runs it at login for you, so it should already be there. ";
}

}  // namespace

namespace {
// Atomic because it can be set on one thread while another builds a page. Until it is set, texts
// assume the Settings page is served.
std::atomic<bool> settings_page_served{true};
}  // namespace

void set_settings_page_served(bool served) { settings_page_served = served; }

// Gathers everything the page text depends on in one value, so the functions that build the text
// query nothing themselves and can be given any combination.
SignInInstall current_sign_in_install() {
  SignInInstall install;
  install.settings_page = settings_page_served;
  install.separated = is_enabled();
  install.platform = current_platform();
  install.packaged = is_bundled();
  install.daemon_command = daemon_command();
  install.companion_command = program_command("corvane-companion");
  install.settings_file = settings_file_for_texts().string();
  return install;
}

std::pair<std::string, int> unauthorized_html(const SignInInstall& install) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not authorized</title></head>\n"
      "<body style=\"font:15px sans-serif;padding:40px;max-width:640px\">\n"
      "<p><strong>Not authorized.</strong> ";
  html += way_in_html(install);
  html += availability_sentence(install);
  // Only a separated install limits a link from elsewhere to looking; on any
  // other, claiming so would send the person after a companion they do not
  // need.
  if (install.separated) {
    html +=
        "It is also the only way back to a session that can <em>approve</em> what is waiting: a "
        "link from anywhere else signs you in to look, not to release.";
  }
  html +=
      "</p>\n"
      "<p>No companion you can reach right now? From a terminal on this machine, run <code>";
  append_html_escaped(html, install.daemon_command);
  html +=
      " --print-sign-in-link</code> and open the link it prints. Your AI client "
      "cannot do this for you: Corvane no longer issues a sign-in link to the program it "
      "governs.</p>\n";
  // What else the page names where Settings is off: the sign-in without it
  // and the key that turns it on.
  if (!install.settings_page) {
    html += "<p>";
    // The advice is escaped as a whole, so markup inside it would show up as literal text.
    append_html_escaped(html, settings_page_off_advice(install.daemon_command, install.settings_file));
    html += "</p>\n";
  }
  html +=
      "<p>This link has expired, was already used, or your session timed out. (Not the log file: "
      "<code>corvane.log</code> deliberately redacts this link's code for security, so it never "
      "contains a usable one \u2014 restarting Corvane doesn't change that. Corvane no longer "
      "writes the link to a file either: that file was readable by every program running as "
      "you.)</p>\n</body></html>\n";
  return {std::move(html), 401};
}

std::pair<std::string, int> unauthorized_html() {
  return unauthorized_html(current_sign_in_install());
}

}  // namespace corvane::web
