// The browser sign-in of the services whose app registration accepts one
// exact loopback redirect (Slack, Salesforce, Atlassian): a listener on a
// fixed port of every address of the redirect's host, the provider's page opened in the person's
// browser, a bounded wait for the redirect, the state check, then the
// service's own code exchange.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "corvane/errors.hpp"

namespace corvane::connectors {

// Each service's fixed port; its app registration lists exactly this one.
inline constexpr int SLACK_OAUTH_PORT = 53682;
inline constexpr int SALESFORCE_OAUTH_PORT = 53683;
inline constexpr int ATLASSIAN_OAUTH_PORT = 53684;

// One sentence; the calling service wraps it with its own prefix.
class OAuthLoopbackError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct PkcePair {
  std::string code_verifier;   // 86 URL-safe characters
  std::string code_challenge;  // S256 of the verifier
};
PkcePair make_pkce_pair();

// (redirect URI, state, code challenge) -> the provider's authorize URL.
using AuthorizeUrlBuilder =
    std::function<std::string(const std::string& redirect_uri, const std::string& state, const std::string& challenge)>;
// (code, redirect URI, code verifier) -> the provider's token answer.
using CodeExchange =
    std::function<nlohmann::json(const std::string& code, const std::string& redirect_uri, const std::string& verifier)>;
// Shows the URL in a browser; true when one was asked to.
using UrlOpener = std::function<bool(const std::string& url)>;

struct BrowserOAuthOptions {
  int port = 0;
  std::string path = "/callback";
  std::chrono::milliseconds timeout{180'000};
  // Empty: the opener the daemon installed with set_browser_opener (the
  // companion first, then the default browser). When no opener opens the
  // page, the address goes to this thread's sign-in address notice and the
  // run waits for it as usual; without a notice it fails with the
  // manual-visit text.
  UrlOpener open_browser{};
  // Written into the redirect URI, and every address it leads to is held:
  // "localhost" holds both loopbacks.
  std::string redirect_host = "127.0.0.1";
};

// Runs one sign-in and returns what `exchange` returns. Throws
// OAuthLoopbackError; errors of `build_authorize_url`, the opener and
// `exchange` pass through unchanged. The port is released on every path
// before the exchange runs; the browser's page is answered after it, with
// its outcome (a service that saves or resolves more after the exchange
// does so inside `exchange`, so the page tells the whole sign-in).
nlohmann::json run_browser_oauth(const AuthorizeUrlBuilder& build_authorize_url, const CodeExchange& exchange,
                                 const BrowserOAuthOptions& options);

}  // namespace corvane::connectors
