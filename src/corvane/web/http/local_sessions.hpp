// Local-mode sign-in: single-use sign-in codes, the browser sessions they
// open, the session cookie, the anti-forgery and origin checks every
// state-changing local route runs, the refusal of a session nobody vouched
// for, and the 401 page that tells a person how to get back in.
//
// Both stores live only in memory, so a daemon restart ends every code and
// session. Codes are minted on the control-channel thread and consumed on the
// web server's loop; each store locks its own map for the lookup only.
// Extracting the cookie from a request and writing headers belong to the
// server; everything here takes plain values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/web/http/approving_sign_ins.hpp"

namespace corvane::web {

inline constexpr std::string_view SESSION_COOKIE = "cv_session";
inline constexpr std::string_view BOOTSTRAP_QUERY_PARAM = "bootstrap";
inline constexpr double BOOTSTRAP_TTL_SECONDS = 600;
inline constexpr double DEFAULT_IDLE_TIMEOUT_SECONDS = 1800;
inline constexpr double DEFAULT_ABSOLUTE_TIMEOUT_SECONDS = 86400;
inline constexpr std::string_view PROVENANCE_HUMAN = "human";
inline constexpr std::string_view PROVENANCE_UNATTESTED = "unattested";
// How often, at most, each store drops its expired entries; it does so on
// its next write, so what a flood of codes or sessions leaves behind goes
// once it has lapsed.
inline constexpr double EXPIRY_SWEEP_INTERVAL_SECONDS = 60;
// Codes and session ids: 32 random bytes, 43 characters of unpadded base64url.
inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr std::size_t TOKEN_LENGTH = 43;

// A browser sends its localhost cookies to every port, so the cookie alone
// proves nothing about which page sent a request. Each session therefore
// also has an origin key, which its pages keep in their origin's own local
// storage (scoped by scheme, host and port) and send with every request:
// as this header on a fetch, in ORIGIN_KEY_PARAM on an event stream (which
// cannot send headers), and for a navigation as a single-use page ticket in
// PAGE_TICKET_PARAM that a fetch with the key obtained.
inline constexpr std::string_view ORIGIN_KEY_HEADER = "X-Corvane-Origin-Key";
inline constexpr std::string_view ORIGIN_KEY_PARAM = "origin_key";
inline constexpr std::string_view ORIGIN_KEY_STORAGE = "cv_origin_key";
inline constexpr std::string_view PAGE_TICKET_PARAM = "cv_page";
inline constexpr double PAGE_TICKET_TTL_SECONDS = 60;
// Tickets a session holds at once; a new one beyond it drops the oldest.
inline constexpr std::size_t MAX_PAGE_TICKETS = 16;

// Browser sessions of the one local person. A session ends when unused for
// longer than the idle time-out or older than the absolute time-out; `touch`
// evicts it on the spot, and `create` and `touch` sweep out every expired one
// at most once per EXPIRY_SWEEP_INTERVAL_SECONDS. Never throws on lookup.
class LocalSessionStore {
 public:
  explicit LocalSessionStore(std::shared_ptr<const Clock> clock = system_clock(),
                             double idle_timeout_seconds = DEFAULT_IDLE_TIMEOUT_SECONDS,
                             double absolute_timeout_seconds = DEFAULT_ABSOLUTE_TIMEOUT_SECONDS);

  // A fresh, independently drawn session id, created and last seen now,
  // with its own independently drawn origin key.
  std::string create(std::string_view provenance = PROVENANCE_UNATTESTED);
  // True only for a live session, whose last use becomes now; an expired one
  // is removed. Both limits are strict: exactly the time-out is still live.
  bool touch(std::string_view session_id);
  // The stored provenance, without renewing or checking expiry: callers ask
  // after touching, so an authorisation question never keeps a session alive.
  std::optional<std::string> provenance(std::string_view session_id) const;
  void destroy(std::string_view session_id);
  // Stored sessions, expired ones not yet evicted included.
  std::size_t session_count() const;

  // The session's origin key, for the one page that hands it over at
  // sign-in; none for an unknown id.
  std::optional<std::string> origin_key(std::string_view session_id) const;
  // Whether `key` is the session's origin key (constant time); neither
  // renews the session nor tests its expiry, which the routes do.
  bool origin_key_matches(std::string_view session_id, std::string_view key) const;
  // A new single-use ticket letting one navigation of the live session to
  // `path` (decoded) through, within PAGE_TICKET_TTL_SECONDS; `hands_over_key`
  // marks the sign-in's ticket, whose page stores the key. None for a
  // session that is not live (a live one is renewed).
  std::optional<std::string> issue_page_ticket(std::string_view session_id, std::string_view path,
                                               bool hands_over_key = false);
  struct PageTicket {
    bool hands_over_key = false;
  };
  // Spends the ticket whatever its state; the ticket's use when it was
  // issued to this session for this path and has not expired.
  std::optional<PageTicket> redeem_page_ticket(std::string_view session_id, std::string_view ticket,
                                               std::string_view path);

 private:
  struct Ticket {
    std::string value;
    std::string path;
    double expires_at;
    bool hands_over_key;
  };
  struct Session {
    double created_at;
    double last_seen_at;
    std::string provenance;
    std::string origin_key;
    std::vector<Ticket> tickets;  // oldest first
  };

  bool expired(const Session& session, double now) const;
  // Drops every expired session when the last sweep is long enough ago.
  // Called with the lock held.
  void sweep(double now);

  std::shared_ptr<const Clock> clock_;
  double idle_timeout_seconds_;
  double absolute_timeout_seconds_;
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
  double last_sweep_ = 0;
  // Last, so it goes first: no scan reads the map once it is going.
  SecretSourceHandle secrets_;
};

// Single-use sign-in codes. A code is spent by its first presentation,
// whether or not it was still live then; expired codes nobody presented are
// swept out as the sessions are, on `mint` and `consume`.
class BootstrapStore {
 public:
  explicit BootstrapStore(std::shared_ptr<const Clock> clock = system_clock(),
                          double ttl_seconds = BOOTSTRAP_TTL_SECONDS);

  // A fresh code, live for the time-to-live from now.
  std::string mint(std::string_view provenance = PROVENANCE_UNATTESTED);
  // Removes the code and returns its provenance when it was live (expiry at
  // or after now); none for an unknown, expired or empty code.
  std::optional<std::string> consume(std::string_view code);
  // Stored codes, expired ones never presented included.
  std::size_t code_count() const;
  // The sign-ins that can approve, listed until seen; told of each such
  // code as it is issued and of the session it opens.
  ApprovingSignIns& approving_sign_ins() { return approving_; }

 private:
  struct Code {
    double expires_at;
    std::string provenance;
  };

  // As LocalSessionStore::sweep.
  void sweep(double now);

  std::shared_ptr<const Clock> clock_;
  double ttl_seconds_;
  mutable std::mutex mutex_;
  std::map<std::string, Code, std::less<>> codes_;
  double last_sweep_ = 0;
  ApprovingSignIns approving_;
  SecretSourceHandle secrets_;
};

// The request-side questions, given the cv_session cookie's value ("" when
// the request has none): whether it names a live session (renewing it), its
// provenance, and whether that provenance is exactly "human".
bool authenticated(std::string_view cookie_value, LocalSessionStore& sessions);
std::optional<std::string> session_provenance(std::string_view cookie_value,
                                              const LocalSessionStore& sessions);
bool is_human_session(std::string_view cookie_value, const LocalSessionStore& sessions);

// Set-Cookie values: the session cookie (HttpOnly, SameSite=Strict, Path=/,
// no expiry so it ends with the browser session, no Secure since local mode
// is plain http), and an already expired cookie that deletes it.
std::string set_session_cookie_value(std::string_view session_id);
std::string clear_session_cookie_value();

// Double-submit check: both values non-empty and equal, compared in constant time.
bool check_csrf(std::string_view cookie_value, std::string_view submitted);

// True without an Origin header; otherwise only when it is exactly
// "<scheme>://<host header>" of the request itself ("null" included refused).
bool check_origin(std::optional<std::string_view> origin, std::string_view request_scheme,
                  std::string_view request_host);

// (body, 403) refusing a session that may view but not `what`
// ("approve a decision", "change this setting", ...).
std::pair<nlohmann::json, int> human_session_required_json(std::string_view what);

// The facts of this install the 401 page depends on.
struct SignInInstall {
  bool separated = false;
  std::string platform;
  bool packaged = false;          // has the companion's desktop entry or icon
  std::string daemon_command;     // how to run corvane-app here
  std::string companion_command;  // how to run corvane-companion here
  bool settings_page = true;      // whether /settings is served
  std::string settings_file = {};  // the settings file, for the key that turns the page on
};

// The running install's facts.
SignInInstall current_sign_in_install();

// Recorded by the local web server as it mounts its routes, for the 401
// page's way back in; true until a server says otherwise.
void set_settings_page_served(bool served);

// (HTML document, 401) for a browser without a valid session. The server
// adds Cache-Control: no-store.
std::pair<std::string, int> unauthorized_html(const SignInInstall& install);
std::pair<std::string, int> unauthorized_html();

}  // namespace corvane::web
