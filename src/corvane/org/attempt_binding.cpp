// The attempt cookies: their sealed entries, names and header values, and
// the states already taken.
#include "corvane/org/attempt_binding.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/org/token_sealing.hpp"

namespace corvane {
namespace {

constexpr std::size_t SECRET_BYTES = 32;
constexpr std::size_t STATE_BYTES = 32;
constexpr char LABEL_SEPARATOR = '.';
// Enough of the state's digest that two live attempts never share a tag.
constexpr std::size_t TAG_CHARS = 16;
constexpr char ENTRY_SEPARATOR = '.';  // never part of base64url or hex
// What the entries left after one attempt ends keep: the longest lifetime
// of any kind (sign-in and consent); the sealed stamps bound each anyway.
constexpr int REMAINING_ENTRIES_SECONDS = 600;
// Versioned: records sealed under one label are never read under another.
constexpr std::string_view SEAL_LABEL = "corvane attempt cookie v1";
// A stamp this far ahead of the clock is no stamp of ours.
constexpr double CLOCK_SLACK_SECONDS = 60;

// Lets an entry be found by its state without opening it, and keeps the state itself out of the
// cookie. 16 hex characters are 64 bits of the digest.
std::string tag_of(std::string_view state) { return sha256_hex(state).substr(0, TAG_CHARS); }

// These names go into both the cookie name and the sealing key, so changing one makes cookies
// already handed out for that kind unreadable.
std::string_view kind_name(AttemptKind kind) {
  switch (kind) {
    case AttemptKind::sign_in:
      return "login";
    case AttemptKind::authorization:
      return "mcp";
    case AttemptKind::connection:
      return "connect";
    case AttemptKind::step_up:
      return "stepup";
  }
  return "login";
}

// Setting and clearing both take their attributes from here, because a browser replaces or deletes
// a cookie only when name and path match. Lax still sends the cookie when another site navigates
// the browser back here; Strict would withhold it.
std::string attributes(bool secure) {
  if (secure) return "; Path=/; HttpOnly; SameSite=Lax; Secure";
  return std::string("; Path=") + std::string(ATTEMPT_COOKIE_PATH) + "; HttpOnly; SameSite=Lax";
}

// A tag of lower-case hex, then the sealed record in URL-safe base64.
bool well_formed(std::string_view entry) {
  // An entry of exactly 16 characters is a tag with no payload and is refused too.
  if (entry.size() <= TAG_CHARS) return false;
  const std::string_view tag = entry.substr(0, TAG_CHARS);
  const std::string_view payload = entry.substr(TAG_CHARS);
  return std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }) &&
         std::all_of(payload.begin(), payload.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// The well-formed entries of a cookie, newest first; anything else in it
// (a forged or truncated value) is dropped.
std::vector<std::string> entries_of(const std::optional<std::string>& cookie) {
  std::vector<std::string> entries;
  if (!cookie || cookie->size() > MAX_ATTEMPT_COOKIE_BYTES) return entries;
  std::string_view rest = *cookie;
  // Only well-formed entries count towards the limit, so junk between separators takes no place
  // from a real one.
  while (!rest.empty() && entries.size() < MAX_ATTEMPTS_PER_COOKIE) {
    const auto end = rest.find(ENTRY_SEPARATOR);
    const std::string_view entry = rest.substr(0, end);
    if (well_formed(entry)) entries.emplace_back(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : std::string(1, ENTRY_SEPARATOR)) + entry;
  return out;
}

// `tag` must be the full TAG_CHARS long, as tag_of returns it; a shorter one would match nothing.
bool entry_of(const std::string& entry, std::string_view tag) { return entry.compare(0, TAG_CHARS, tag) == 0; }

// The key of one kind and state: a record sealed for one opens for no other.
void attempt_key(const std::string& secret, AttemptKind kind, std::string_view state, SealKey& key) {
  std::string input = secret;
  // The zero bytes keep the fields apart, so characters cannot move from kind to state and give
  // the same key.
  input += '\0';
  input += kind_name(kind);
  input += '\0';
  input += state;
  derive_seal_key(input, SEAL_LABEL, key);
  // The buffer holds a copy of the secret; OPENSSL_cleanse is a wipe the optimizer does not drop.
  OPENSSL_cleanse(input.data(), input.size());
}

}  // namespace

// The secret is drawn per object and not stored here, so cookies sealed by one AttemptSeal do not
// open with another, such as after a restart.
AttemptSeal::AttemptSeal() : secret_(random_bytes(SECRET_BYTES)) {}

// Seals the record under a key for its kind and state, puts it before the older entries that still
// fit, and returns the Set-Cookie value with the digest that attempt_cookie_matches later
// compares.
SealedAttempt AttemptSeal::start(const std::optional<std::string>& current, AttemptKind kind, std::string_view state,
                               const nlohmann::json& record, double now, int lifetime_seconds, bool secure) const {
  nlohmann::json stamped = record;
  // Overwrites a "t" the caller's record may hold; open() relies on this stamp for the age.
  stamped["t"] = now;
  SealKey key;
  attempt_key(secret_, kind, state, key);
  // The same kind and state give the same key each time, so every sealing needs a fresh nonce.
  const std::string nonce = random_bytes(SEAL_NONCE_BYTES);
  const std::string tag = tag_of(state);
  // The nonce goes in front of the sealed bytes, where open() splits it off. Invalid UTF-8 in the
  // record is replaced instead of making dump throw.
  const std::string entry =
      tag + base64url_encode(nonce + seal_bytes(key, nonce, stamped.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace)));
  if (entry.size() > MAX_ATTEMPT_COOKIE_BYTES) {
    throw InvalidValueError("The attempt is too large to keep in the browser.");
  }
  std::vector<std::string> entries{entry};
  std::size_t bytes = entry.size();
  for (auto& older : entries_of(current)) {
    if (entries.size() == MAX_ATTEMPTS_PER_COOKIE) break;
    // An older entry for the same state gives way to the new one. One that does not fit is skipped
    // rather than ending the loop, as a smaller one behind it may still fit; the 1 is its
    // separator, so 300 bytes and an older 200 make 501.
    if (entry_of(older, tag) || bytes + 1 + older.size() > MAX_ATTEMPT_COOKIE_BYTES) continue;
    bytes += 1 + older.size();
    entries.push_back(std::move(older));
  }
  // The digest covers the payload without its tag, which is what attempt_cookie_value returns.
  return SealedAttempt{attempt_cookie_name(kind, secure) + "=" + joined(entries) + "; Max-Age=" +
                           std::to_string(lifetime_seconds) + attributes(secure),
                       sha256_hex(std::string_view(entry).substr(TAG_CHARS))};
}

std::optional<nlohmann::json> AttemptSeal::open(const std::optional<std::string>& current, AttemptKind kind,
                                                std::string_view state, double now, double lifetime_seconds) const {
  const auto payload = attempt_cookie_value(current, state);
  if (!payload) return std::nullopt;
  const auto raw = base64url_decode(*payload);
  // Also guards the two substr calls below, which need a whole nonce and leave at least a tag to
  // check.
  if (!raw || raw->size() < SEAL_NONCE_BYTES + SEAL_TAG_BYTES) return std::nullopt;
  SealKey key;
  attempt_key(secret_, kind, state, key);
  const std::string_view bytes = *raw;
  const auto plain = open_bytes(key, bytes.substr(0, SEAL_NONCE_BYTES), bytes.substr(SEAL_NONCE_BYTES));
  if (!plain) return std::nullopt;
  // Parsing does not throw here; text that fails gives a discarded value, which is no object and
  // ends as none.
  nlohmann::json record = nlohmann::json::parse(*plain, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto stamp = record.find("t");
  if (stamp == record.end() || !stamp->is_number()) return std::nullopt;
  const double at = stamp->get<double>();
  // With a lifetime of 600 and now at 1000, stamps from 400 to 1060 pass; 399 is too old and 1061
  // too far ahead.
  if (now - at > lifetime_seconds || at - now > CLOCK_SLACK_SECONDS) return std::nullopt;
  return record;
}

TakenAttempt AttemptSeal::take(SpentStates& spent, const std::optional<std::string>& current, AttemptKind kind,
                               std::string_view state, double now, double lifetime_seconds) const {
  // The state is spent before the cookie is looked at, so of two returns at once only one goes on.
  // A return that then fails to open has used the state up as well.
  if (!spent.spend(state, now)) return {AttemptReturn::replayed, nullptr};
  if (auto record = open(current, kind, state, now, lifetime_seconds)) {
    return {AttemptReturn::opened, std::move(*record)};
  }
  // An entry carries this state's tag but did not open: too old, damaged or sealed under another
  // key. Without such an entry the browser brought nothing for this attempt.
  if (attempt_cookie_value(current, state)) return {AttemptReturn::stale, nullptr};
  return {AttemptReturn::missing, nullptr};
}

// The same purpose and state give the same value for the life of the secret, so it can be computed
// again instead of stored. An HMAC-SHA256 has 32 bytes, so asking for more still gives 32.
std::string AttemptSeal::derive(std::string_view purpose, std::string_view state, std::size_t bytes) const {
  std::string message(purpose);
  message += '\0';
  message += state;
  return base64url_encode(hmac_sha256(secret_, message).substr(0, bytes));
}

SpentStates::SpentStates(double lifetime_seconds, std::size_t capacity)
    : lifetime_(lifetime_seconds), capacity_(capacity) {}

bool SpentStates::spend(std::string_view state, double now) {
  const std::string digest = sha256_hex(state);
  std::lock_guard lock(mutex_);
  // order_ holds the digests in the order they were spent, so clearing from the front can stop at
  // the first one still within its lifetime, once there is room below the capacity.
  while (!order_.empty()) {
    const auto oldest = spent_.find(order_.front());
    if (oldest != spent_.end() && now - oldest->second <= lifetime_ && spent_.size() < capacity_) break;
    if (oldest != spent_.end()) spent_.erase(oldest);
    order_.pop_front();
  }
  // A repeated state keeps its first time, so replaying it does not prolong its stay, and order_
  // gets no second entry for it.
  if (!spent_.emplace(digest, now).second) return false;
  order_.push_back(digest);
  return true;
}

std::string labelled_state(std::string_view label) {
  return std::string(label) + LABEL_SEPARATOR + base64url_encode(random_bytes(STATE_BYTES));
}

std::string_view state_label(std::string_view state) {
  // The random part is base64url, which holds no separator.
  const auto end = state.rfind(LABEL_SEPARATOR);
  // Searching from the end lets a label hold dots itself: "a.b.XYZ" gives "a.b". A state with no
  // separator gives an empty label.
  return end == std::string_view::npos ? std::string_view() : state.substr(0, end);
}

std::string attempt_cookie_name(AttemptKind kind, bool secure) {
  return std::string(secure ? HOST_ONLY_PREFIX : "") + std::string(ATTEMPT_COOKIE_PREFIX) + std::string(kind_name(kind));
}

std::optional<std::string> attempt_cookie_value(const std::optional<std::string>& presented, std::string_view state) {
  const std::string tag = tag_of(state);
  for (const auto& entry : entries_of(presented)) {
    // Entries come newest first, so the first match is the latest one for this state.
    if (entry_of(entry, tag)) return entry.substr(TAG_CHARS);
  }
  return std::nullopt;
}

bool attempt_cookie_matches(const std::optional<std::string>& presented, std::string_view state,
                            std::string_view digest) {
  const auto value = attempt_cookie_value(presented, state);
  if (!value || digest.empty()) return false;
  const std::string actual = sha256_hex(*value);
  // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first; its time
  // does not depend on where they differ.
  return actual.size() == digest.size() && CRYPTO_memcmp(actual.data(), digest.data(), digest.size()) == 0;
}

// Removes only the finished attempt, so sign-ins open in other tabs keep their entries. The cookie
// itself is expired when no entry is left.
std::string attempt_clear_cookie(const std::optional<std::string>& current, AttemptKind kind, std::string_view state,
                                 bool secure) {
  const std::string tag = tag_of(state);
  std::vector<std::string> kept;
  for (auto& entry : entries_of(current)) {
    if (!entry_of(entry, tag)) kept.push_back(std::move(entry));
  }
  const std::string name = attempt_cookie_name(kind, secure);
  if (!kept.empty()) {
    return name + "=" + joined(kept) + "; Max-Age=" + std::to_string(REMAINING_ENTRIES_SECONDS) + attributes(secure);
  }
  return name + "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + attributes(secure);
}

bool is_https_origin(std::string_view origin) {
  constexpr std::string_view HTTPS = "https://";
  if (origin.size() < HTTPS.size()) return false;
  for (std::size_t i = 0; i < HTTPS.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(origin[i])) != HTTPS[i]) return false;
  }
  return true;
}

}  // namespace corvane
