// Org browser sessions and their request helpers.
#include "corvane/web/http/org_sessions.hpp"

#include <atomic>

#include <openssl/crypto.h>

#include "corvane/crypto_util.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/http/local_sessions.hpp"

namespace corvane::web::org {
namespace {

constexpr std::size_t SESSION_ID_BYTES = 32;
constexpr std::size_t CSRF_KEY_BYTES = 32;

// Drawn once per process: a restart ends every session anyway.
const std::string& csrf_key() {
  // Initialised by the first caller, even when several threads arrive together. Later calls return
  // the same string, so a token put in a page still matches when its form comes back.
  static const std::string key = random_bytes(CSRF_KEY_BYTES);
  return key;
}

// Each helper that reads or writes the cookie gets its name through this flag. Changing it while
// sessions are live would leave browsers holding a cookie under the name no longer read.
std::atomic<bool> host_only_session_cookie{false};

std::string cookie_of(const HttpRequest& request) { return request.cookie(session_cookie_name()).value_or(""); }

}  // namespace

OrgSessionStore::OrgSessionStore(std::shared_ptr<const Clock> clock, double idle_timeout_seconds,
                                 double absolute_timeout_seconds)
    : clock_(clock ? std::move(clock) : system_clock()),
      idle_timeout_seconds_(idle_timeout_seconds),
      absolute_timeout_seconds_(absolute_timeout_seconds),
      secrets_(register_secret_source([this](SecretList& list) {
        // The scan takes mutex_ itself, and std::mutex is not recursive, so no method may start a
        // scan while holding the lock.
        list.add("the session key", csrf_key());
        std::lock_guard lock(mutex_);
        for (const auto& entry : sessions_) list.add("a Corvane browser session", entry.first);
      })) {}

std::string OrgSessionStore::create(Principal principal) {
  std::string id = base64url_encode(random_bytes(SESSION_ID_BYTES));
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  // The map gets its own copy of the id, which leaves the original to return.
  sessions_.insert_or_assign(id, Session{std::move(principal), now, now});
  return id;
}

std::optional<Principal> OrgSessionStore::get(std::string_view session_id) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::nullopt;
  Session& session = found->second;
  // With the default limits, a session last seen at 100 is live at 1900 and removed at 1901. Use
  // moves last_seen_at but never created_at, so even a busy session ends once it is older than
  // 86400 seconds.
  if (now - session.last_seen_at > idle_timeout_seconds_ || now - session.created_at > absolute_timeout_seconds_) {
    sessions_.erase(found);
    return std::nullopt;
  }
  session.last_seen_at = now;
  // Returned as a copy, so the caller's principal outlives the lock and a later destroy.
  return session.principal;
}

void OrgSessionStore::destroy(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = sessions_.find(session_id); found != sessions_.end()) sessions_.erase(found);
}

std::size_t OrgSessionStore::destroy_all_for(std::string_view principal_id) {
  std::lock_guard lock(mutex_);
  // The map is keyed by session id, so this walks every session under the lock.
  return std::erase_if(sessions_, [&](const auto& entry) { return entry.second.principal.id == principal_id; });
}

std::size_t OrgSessionStore::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<Principal> authenticated(const HttpRequest& request, OrgSessionStore& sessions) {
  const std::string cookie = cookie_of(request);
  if (cookie.empty()) return std::nullopt;
  return sessions.get(cookie);
}

void use_host_only_session_cookie(bool host_only) { host_only_session_cookie = host_only; }

std::string_view session_cookie_name() {
  return host_only_session_cookie ? HOST_ONLY_SESSION_COOKIE : SESSION_COOKIE;
}

void set_session_cookie(HttpResponse& response, std::string_view session_id) {
  response.headers.add("Set-Cookie", std::string(session_cookie_name()) + "=" + std::string(session_id) +
                                         "; HttpOnly; Secure; SameSite=Lax; Path=/");
}

void clear_session_cookie(HttpResponse& response) {
  // A browser replaces a cookie only when name and path match the stored one, and accepts a
  // __Host- name only with Secure and Path=/. These attributes must follow set_session_cookie.
  response.headers.add("Set-Cookie", std::string(session_cookie_name()) +
                                         "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; "
                                         "SameSite=Lax; Path=/");
}

std::string csrf_token(std::string_view session_id) {
  return base64url_encode(hmac_sha256(csrf_key(), session_id));
}

bool check_csrf(const HttpRequest& request, std::optional<std::string_view> submitted) {
  const std::string cookie = cookie_of(request);
  // An empty id must stop here, because csrf_token("") would still yield a well-formed value to
  // compare with.
  if (cookie.empty() || !submitted || submitted->empty()) return false;
  const std::string expected = csrf_token(cookie);
  // Only the length may show through timing; the bytes never do.
  if (expected.size() != submitted->size()) return false;
  // Reads expected.size() bytes from both buffers, which is why unequal lengths have to be turned
  // away first.
  return CRYPTO_memcmp(expected.data(), submitted->data(), expected.size()) == 0;
}

bool check_origin(const HttpRequest& request) {
  const auto origin = request.headers.get("Origin");
  if (!origin) return true;
  // Qualified because the function of the same name in this namespace hides the shared one.
  return web::check_origin(std::string_view(*origin), request.scheme, request.headers.get("Host").value_or(""));
}

}  // namespace corvane::web::org
