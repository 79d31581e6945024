// Keeps each browser round trip (a sign-in, an MCP client's authorization,
// a service connection, a step-up) in the browser that began it. The start
// seals the attempt's record (AES-256-GCM under a key of this process bound
// to the kind and the state) into that browser's attempt cookie; the
// provider's return opens it again. The server keeps no table of attempts,
// so no flood of requests from other browsers can evict a person's
// attempt, and a link to the provider opened in another browser reaches
// nothing: that browser never held the sealed record. A state is taken
// once (SpentStates), even from a copied cookie.
//
// A browser holds one attempt cookie per kind of round trip, carrying the
// records of the latest few attempts of that kind within a byte budget
// (older ones are dropped), so no number of attempts started in a browser,
// even forced from another site, can grow its Cookie header past the
// server's limit. Each entry is named by a digest of its attempt's state.
//
// The cookie is HttpOnly and SameSite=Lax (a provider's top-level redirect
// still carries it). On an https origin it is Secure and carries the
// __Host- prefix (Path=/, no Domain), so no other site on the same host or
// a sibling domain can set it; over plain http it is sent only to the
// /oauth paths where the returns land. The routes read and set the header
// fields themselves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view ATTEMPT_COOKIE_PREFIX = "cv_attempt_";
inline constexpr std::string_view HOST_ONLY_PREFIX = "__Host-";
inline constexpr std::string_view ATTEMPT_COOKIE_PATH = "/oauth";
inline constexpr std::size_t MAX_ATTEMPTS_PER_COOKIE = 4;
// The value of one kind's cookie: with four kinds well under the 8 KiB a
// request's headers may fill.
inline constexpr std::size_t MAX_ATTEMPT_COOKIE_BYTES = 1000;

enum class AttemptKind { sign_in, authorization, connection, step_up };

// An attempt handed to the browser.
struct SealedAttempt {
  std::string set_cookie;  // the Set-Cookie value
  std::string digest;      // SHA-256 (hex) of the attempt's entry, for attempt_cookie_matches
};

class SpentStates;

// How a provider's return found its attempt.
enum class AttemptReturn {
  opened,    // the record sealed for this kind and state, within its lifetime
  replayed,  // the state was taken before, even from a copied cookie
  stale,     // the browser holds the state's entry, expired or altered
  missing,   // the browser holds no entry of the state: it did not begin it
};

struct TakenAttempt {
  AttemptReturn outcome;
  nlohmann::json record;  // the opened record; null unless opened
};

// Seals attempt records into attempt cookies and opens them, under a key
// drawn when it is built (one per process: a restart voids every attempt).
class AttemptSeal {
 public:
  AttemptSeal();

  // The Set-Cookie value carrying `record`, stamped with `now`, as the
  // newest entry of `kind`'s cookie for the attempt under `state`, keeping
  // the newest entries of the cookie the browser holds (`current`) within
  // MAX_ATTEMPTS_PER_COOKIE and MAX_ATTEMPT_COOKIE_BYTES. Throws
  // InvalidValueError when the record alone does not fit.
  SealedAttempt start(const std::optional<std::string>& current, AttemptKind kind, std::string_view state,
                      const nlohmann::json& record, double now, int lifetime_seconds, bool secure) const;
  // The record of the attempt under `state` when `current` holds one this
  // process sealed for `kind` and that state at most `lifetime_seconds`
  // before `now`; none when missing, altered, another's, or expired.
  std::optional<nlohmann::json> open(const std::optional<std::string>& current, AttemptKind kind,
                                     std::string_view state, double now, double lifetime_seconds) const;
  // A return's attempt: spends `state` in `spent` first, whatever follows,
  // so one provider redirect completes at most one attempt; then opens its
  // record from `current` as open() does.
  TakenAttempt take(SpentStates& spent, const std::optional<std::string>& current, AttemptKind kind,
                    std::string_view state, double now, double lifetime_seconds) const;
  // `bytes` derived from the key, `purpose` and `state`, in URL-safe
  // base64: what an attempt needs again at its return but that no browser
  // may see (the provider nonce, the PKCE verifier) need not be stored.
  std::string derive(std::string_view purpose, std::string_view state, std::size_t bytes) const;

 private:
  std::string secret_;
};

// States whose attempts were taken, so an attempt is used once even when
// its cookie was copied. Remembered for `lifetime_seconds` (after which the
// sealed record is refused anyway); past `capacity` the oldest go first.
class SpentStates {
 public:
  SpentStates(double lifetime_seconds, std::size_t capacity = 100'000);
  // True the first time `state` is spent, false afterwards.
  bool spend(std::string_view state, double now);

 private:
  const double lifetime_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, double, std::less<>> spent_;  // digest of the state -> when
  std::deque<std::string> order_;                     // the digests, oldest first
};

// A fresh state: `label`, a ".", then 32 random bytes in URL-safe base64.
// What a return must name even when its browser holds no record (the
// service, the approval) travels in the clear; a record sealed for the
// state is bound to its label all the same.
std::string labelled_state(std::string_view label);
// The label of a labelled_state; empty for a state without one.
std::string_view state_label(std::string_view state);

// The name of the cookie of `kind`'s attempts; `secure` (an https origin)
// adds the __Host- prefix.
std::string attempt_cookie_name(AttemptKind kind, bool secure);

// The entry the cookie `presented` holds for the attempt under `state`.
std::optional<std::string> attempt_cookie_value(const std::optional<std::string>& presented, std::string_view state);

// Whether the entry `presented` holds for the attempt under `state` has the
// SHA-256 `digest` (hex), compared in constant time; false for none, a
// missing entry or an empty digest.
bool attempt_cookie_matches(const std::optional<std::string>& presented, std::string_view state,
                            std::string_view digest);

// The Set-Cookie value that removes the entry of the attempt under `state`
// from the cookie the browser holds (`current`), expiring the cookie when
// nothing is left.
std::string attempt_clear_cookie(const std::optional<std::string>& current, AttemptKind kind, std::string_view state,
                                 bool secure);

// Whether `origin` (a base URL) is served over https: its cookies are Secure.
bool is_https_origin(std::string_view origin);

}  // namespace corvane
