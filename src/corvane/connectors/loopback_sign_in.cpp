// One loopback sign-in run. The state ties the redirect to this run, so a
// page elsewhere cannot feed us its own code; the callback result is written
// only on the listener thread and read after that thread has ended. The
// browser's page waits for the code exchange and tells its outcome.
#include "corvane/connectors/loopback_sign_in.hpp"

#include <openssl/sha.h>

#include <optional>

#include "corvane/connectors/browser_opener.hpp"
#include "corvane/connectors/loopback_listener.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/net/held_addresses.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/net/sign_in_address.hpp"

namespace corvane::connectors {
namespace {

constexpr std::size_t MAX_VERIFIER_CHARS = 128;

struct CallbackResult {
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// Each callback records its outcome; an error from any of them wins, so a
// forged request cannot be outvoted by the genuine one (or the reverse).
// Answers this request's own failure, none when it carried a code.
std::optional<std::string> record(CallbackResult& result, const CallbackQuery& query, const std::string& state) {
  const auto find = [&](const char* key) -> const std::string* {
    const auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* description = find("error_description");
  const std::string* provider_error = description ? description : find("error");
  const std::string* given_state = find("state");
  const std::string* code = find("code");
  std::optional<std::string> error;
  if (provider_error) {
    error = *provider_error;
  } else if (!given_state || *given_state != state) {
    error = "state mismatch (possible CSRF) — please retry";
  } else if (!code) {
    error = "no authorization code in callback";
  }
  if (error) {
    if (!result.error) result.error = error;
  } else {
    result.code = *code;
  }
  return error;
}

}  // namespace

PkcePair make_pkce_pair() {
  PkcePair pair;
  pair.code_verifier = base64url_encode(random_bytes(64)).substr(0, MAX_VERIFIER_CHARS);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pair.code_verifier.data()), pair.code_verifier.size(), digest);
  pair.code_challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  return pair;
}

nlohmann::json run_browser_oauth(const AuthorizeUrlBuilder& build_authorize_url, const CodeExchange& exchange,
                                 const BrowserOAuthOptions& options) {
  const std::string state = base64url_encode(random_bytes(24));
  const PkcePair pkce = make_pkce_pair();
  const std::string redirect_uri =
      "http://" + options.redirect_host + ":" + std::to_string(options.port) + options.path;
  CallbackResult result;

  std::optional<LoopbackListener> listener;
  try {
    listener.emplace(options.redirect_host, options.port, options.path,
                     [&result, &state](const CallbackQuery& query) { return record(result, query, state); });
  } catch (const ListenError& e) {
    throw OAuthLoopbackError("Could not bind " + address_with_port(e.address(), e.port()) +
                             " for the OAuth redirect — is another Corvane sign-in already in progress? (" +
                             e.reason() + ")");
  } catch (const RuntimeError& e) {
    throw OAuthLoopbackError(e.what());
  }

  // The listener's destructor stops and joins it on every failure path.
  const std::string url = build_authorize_url(redirect_uri, state, pkce.code_challenge);
  // The authorize URL carries the state; only the redirect address is logged.
  get_logger("corvane.oauth_loopback")
      ->info("Opening browser for OAuth authorization (redirect_uri={})", redirect_uri);
  const UrlOpener opener = options.open_browser ? options.open_browser : UrlOpener(current_browser_opener());
  if (!opener || !opener(url)) {
    // Without a browser here the address is shown to the person, and the
    // listener waits as long as ever for another browser (on this machine,
    // or through a forwarded port) to bring the redirect.
    if (!tell_sign_in_address({url, options.port, options.timeout, options.redirect_host})) {
      throw OAuthLoopbackError("Could not open a browser. Visit manually: " + url);
    }
  }
  const bool done = listener->wait_done(options.timeout);
  // The port is free from here on; a held callback waits for its page.
  listener->stop();
  if (!done) throw OAuthLoopbackError("Timed out waiting for sign-in to complete in the browser.");
  std::optional<std::string> failure = result.error;
  if (!failure && !result.code) failure = "no authorization code in callback";
  if (failure) {
    listener->finish(failure);
    throw OAuthLoopbackError(*failure);
  }
  try {
    nlohmann::json answer = exchange(*result.code, redirect_uri, pkce.code_verifier);
    listener->finish(std::nullopt);
    return answer;
  } catch (const std::exception& e) {
    listener->finish(std::string(e.what()));
    throw;
  }
}

}  // namespace corvane::connectors
