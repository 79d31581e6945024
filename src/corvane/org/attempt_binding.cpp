// The attempt cookie: its value, digest, name and header values.
#include "corvane/org/attempt_binding.hpp"

#include <openssl/crypto.h>

#include <cctype>

#include "corvane/crypto_util.hpp"

namespace corvane {
namespace {

constexpr std::size_t VALUE_BYTES = 32;
// Enough of the state's digest that two live attempts never share a name.
constexpr std::size_t NAME_DIGEST_CHARS = 32;

std::string digest_of(std::string_view value) { return sha256_hex(value); }

std::string attributes(bool secure) {
  return std::string("; Path=") + std::string(ATTEMPT_COOKIE_PATH) + "; HttpOnly; SameSite=Lax" +
         (secure ? "; Secure" : "");
}

}  // namespace

AttemptBinding bind_attempt(std::string_view state) {
  AttemptBinding binding;
  binding.cookie_name = attempt_cookie_name(state);
  binding.cookie_value = base64url_encode(random_bytes(VALUE_BYTES));
  binding.digest = digest_of(binding.cookie_value);
  return binding;
}

std::string attempt_cookie_name(std::string_view state) {
  // A digest, not the state: cookie names must be tokens, and the name need
  // not repeat what the URL already carries.
  return std::string(ATTEMPT_COOKIE_PREFIX) + sha256_hex(state).substr(0, NAME_DIGEST_CHARS);
}

bool attempt_cookie_matches(const std::optional<std::string>& presented, std::string_view digest) {
  if (!presented || presented->empty() || digest.empty()) return false;
  const std::string actual = digest_of(*presented);
  return actual.size() == digest.size() && CRYPTO_memcmp(actual.data(), digest.data(), digest.size()) == 0;
}

std::string attempt_set_cookie(const AttemptBinding& binding, int lifetime_seconds, bool secure) {
  return binding.cookie_name + "=" + binding.cookie_value + "; Max-Age=" + std::to_string(lifetime_seconds) +
         attributes(secure);
}

std::string attempt_clear_cookie(std::string_view state, bool secure) {
  return attempt_cookie_name(state) + "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + attributes(secure);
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
