// Org mode's browser sessions: an opaque id in the cookie cv_org_session
// naming the Principal that signed in through the identity provider, and the
// request helpers every org browser route uses (reading the session, setting
// and clearing the cookie, the anti-forgery and the origin checks).
//
// Sessions live in memory only, so a restart signs everyone out; expired
// ones are removed when next looked up, nothing sweeps them. One lock guards
// the map, held for the lookup only; lookups never throw.
//
// The anti-forgery value a page embeds is an HMAC of the session id under a
// key drawn once per process, never the id itself: the cookie is HttpOnly,
// and a page carrying the id would hand the secret to anything that reads
// the page.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::web {
struct HttpRequest;
struct HttpResponse;
}  // namespace corvane::web

namespace corvane::web::org {

inline constexpr std::string_view SESSION_COOKIE = "cv_org_session";
inline constexpr std::string_view HOST_ONLY_SESSION_COOKIE = "__Host-cv_org_session";

// Whether the session cookie carries the __Host- prefix, which only this
// host over https can set: another site on the same host or a sibling
// domain then cannot plant its own session in a person's browser. Set once
// by the org start-up (an https issuer: yes), before any route is built.
void use_host_only_session_cookie(bool host_only);
// HOST_ONLY_SESSION_COOKIE or SESSION_COOKIE, as set above.
std::string_view session_cookie_name();
inline constexpr double DEFAULT_IDLE_TIMEOUT_SECONDS = 1800;
inline constexpr double DEFAULT_ABSOLUTE_TIMEOUT_SECONDS = 86400;

class OrgSessionStore {
 public:
  explicit OrgSessionStore(std::shared_ptr<const Clock> clock = system_clock(),
                           double idle_timeout_seconds = DEFAULT_IDLE_TIMEOUT_SECONDS,
                           double absolute_timeout_seconds = DEFAULT_ABSOLUTE_TIMEOUT_SECONDS);

  // A new session of `principal`, created and last seen now; returns its id.
  std::string create(Principal principal);
  // The session's principal, its idle time restarted; none for an unknown
  // id, or one idle longer than the idle limit or older than the absolute
  // limit (removed). Both limits are strict: exactly at a limit is live.
  std::optional<Principal> get(std::string_view session_id);
  void destroy(std::string_view session_id);
  // Removes every session of the principal; returns how many.
  std::size_t destroy_all_for(std::string_view principal_id);
  // Sessions held, expired ones not yet looked up included.
  std::size_t session_count() const;

 private:
  struct Session {
    Principal principal;
    double created_at;
    double last_seen_at;
  };

  std::shared_ptr<const Clock> clock_;
  double idle_timeout_seconds_;
  double absolute_timeout_seconds_;
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
  // Last, so it goes first: no scan reads the map once it is going.
  SecretSourceHandle secrets_;
};

// The principal of the live session the request's cookie names; none without
// the cookie (the store untouched), or for an unknown or expired session.
std::optional<Principal> authenticated(const HttpRequest& request, OrgSessionStore& sessions);

// Sets the session cookie (HttpOnly, Secure, SameSite=Lax, Path=/, no
// expiry, no Domain).
void set_session_cookie(HttpResponse& response, std::string_view session_id);
// Expires the session cookie.
void clear_session_cookie(HttpResponse& response);

// The anti-forgery value pages of this session embed (field "csrf").
std::string csrf_token(std::string_view session_id);

// True only when the request carries a non-empty cv_org_session cookie and
// `submitted` is that session's anti-forgery value, compared in constant time.
bool check_csrf(const HttpRequest& request, std::optional<std::string_view> submitted);

// True without an Origin header; otherwise only when it is the request's own
// scheme, "://" and Host ("null" and another port refused).
bool check_origin(const HttpRequest& request);

}  // namespace corvane::web::org
