// The org-mode routes beside /mcp that do not belong to the provider itself:
// where an MCP client learns which authorization server to use, where the
// identity provider sends the person's browser back to the consent page, and
// where that page posts the person's answer.
#include "corvane/mcp/org_oauth.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/mcp/oauth_consent_page.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// The logger is looked up once, on the first call; the static keeps it for later ones.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("corvane.org_oauth");
  return logger;
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Both members are built from one path, so the URL clients are told and the route that answers it
// cannot drift apart.
struct MetadataLocation {
  std::string url;
  std::string path;
};

MetadataLocation metadata_location(std::string_view issuer_url) {
  const std::string resource = without_trailing_slashes(issuer_url) + "/mcp";
  const auto parsed = boost::urls::parse_absolute_uri(resource);
  // A URI such as "mailto:x" parses as absolute but has no authority to put the well-known path
  // behind, so it is refused too.
  if (!parsed || !parsed->has_authority()) {
    throw InvalidValueError("The issuer URL must be an absolute URL: " + std::string(issuer_url));
  }
  const std::string path = std::string(PROTECTED_RESOURCE_WELL_KNOWN) + std::string(parsed->encoded_path());
  return {std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) + path, path};
}

constexpr std::string_view AUTHORIZATION_FAILED = "Authorization failed. Please try again.";

HttpResponse plain(int status, std::string_view text) { return no_store(HttpResponse::text(status, std::string(text))); }

// The provider is taken by value so the coroutine frame holds its own share across the suspension.
// The request is only referenced and must outlive the coroutine.
asio::awaitable<HttpResponse> idp_callback(std::shared_ptr<OrgOAuthProvider> provider, bool secure_cookies,
                                           HttpRequest& request) {
  // Checked before state and code, so a declined sign-in gets its own answer. The provider's error
  // text goes only to the log, redacted.
  if (const auto error = request.query_param("error")) {
    log()->info("MCP client authorization declined by IdP: {}", redact_secrets(*error));
    co_return plain(400, "Authorization was not completed.");
  }
  const auto state = request.query_param("state");
  const auto code = request.query_param("code");
  if (!state || state->empty() || !code || code->empty()) co_return plain(400, "Invalid IdP callback.");

  // Named, not a temporary: GCC 12 destroys temporaries of a co_await
  // expression twice.
  const std::optional<std::string> cookie =
      request.cookie(attempt_cookie_name(AttemptKind::authorization, secure_cookies));
  std::optional<ConsentRequest> consent;
  // Carries the exception out of the handler, so that cancellation and refusal are told apart
  // below.
  std::exception_ptr failure;
  try {
    consent = co_await provider->handle_idp_callback(*state, *code, cookie);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation has to travel on to the caller; turned into a 400 it would look like a finished
    // answer.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("MCP client authorization failed: {}", redact_secrets(exception_text(failure)));
    co_return plain(400, AUTHORIZATION_FAILED);
  }
  // The consent is set here, since a failed callback has already left by the rethrow or the 400.
  co_return no_store(HttpResponse::html(200, render_consent_page(*consent, pinned_nonce(request))));
}

// The consent page's Allow or Deny. Its answer hands the browser back to
// the client and ends the attempt's cookie.
HttpResponse consent_decision(OrgOAuthProvider& provider, bool secure_cookies, HttpRequest& request) {
  // The query decoder reads a form body the same way ("+" is a space).
  HttpRequest form;
  // Makes the body the query of a made-up target: "state=s1&decision=allow" becomes
  // "/?state=s1&decision=allow".
  form.target = "/?" + request.body;
  parse_request_target(form);
  // Runs on the real request, because the form object carries no headers, and before the provider
  // is asked to decide anything.
  if (!org::check_origin(request)) return plain(403, "Cross-origin request rejected.");
  const std::string state = form.query_param("state").value_or("");
  const std::string decision = form.query_param("decision").value_or("");
  // Only the two exact words count. "Allow" is not taken as a denial: it gets a 400 and the
  // provider is not called.
  if (state.empty() || (decision != "allow" && decision != "deny")) return plain(400, AUTHORIZATION_FAILED);
  const auto jar = request.cookie(attempt_cookie_name(AttemptKind::authorization, secure_cookies));
  ConsentAnswer answer;
  try {
    answer = provider.decide_consent(state, jar,
                                       form.query_param("csrf").value_or(""), decision == "allow");
  } catch (const std::exception& e) {
    // The reason stays in the log; the browser gets the same fixed text whatever was refused.
    log()->warn("MCP client consent refused: {}", redact_secrets(e.what()));
    return plain(400, AUTHORIZATION_FAILED);
  }
  HttpResponse response =
      no_store(HttpResponse::html(200, render_consent_return_page(answer.location, answer.label,
                                                                  pinned_nonce(request))));
  // Reached only once the provider has decided; the refusals above return without touching the
  // cookie.
  response.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::authorization, state, secure_cookies));
  return response;
}

}  // namespace

std::string protected_resource_metadata_url(std::string_view issuer_url) { return metadata_location(issuer_url).url; }

std::vector<Route> mount_org_oauth(std::shared_ptr<OrgOAuthProvider> provider, std::string issuer_url) {
  // Refused at mount time, because the handlers below dereference the provider without checking.
  if (!provider) throw InvalidValueError("mount_org_oauth needs a provider.");
  const std::string issuer = without_trailing_slashes(issuer_url);
  // Computed before the provider is asked for routes, so a bad issuer throws first.
  const MetadataLocation metadata = metadata_location(issuer);

  std::vector<Route> routes = provider->authorization_server_routes(issuer);

  nlohmann::ordered_json document;
  document["resource"] = issuer + "/mcp";
  // The braces make a one-element JSON array, not a string.
  document["authorization_servers"] = {issuer};
  document["bearer_methods_supported"] = {"header"};
  document["resource_name"] = "Corvane";
  // The document is serialised once, at mounting. The body lives in the lambda, not the coroutine
  // frame, so the handler must outlive the awaitable it returns.
  HttpHandler serve_metadata = [body = document.dump()](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::json(200, body);
  };
  routes.push_back(Route{{"GET"}, metadata.path, std::move(serve_metadata)});

  // Not a coroutine itself: it copies the provider into idp_callback's parameter, so that
  // coroutine does not depend on this lambda's captures.
  HttpHandler callback = [provider, secure = is_https_origin(issuer)](HttpRequest& request) {
    return idp_callback(provider, secure, request);
  };
  routes.push_back(Route{{"GET"}, std::string(IDP_CALLBACK_PATH), std::move(callback)});
  // The decision is made synchronously, before ready_response wraps its finished result.
  HttpHandler decide = [provider, secure = is_https_origin(issuer)](HttpRequest& request) {
    return ready_response(consent_decision(*provider, secure, request));
  };
  routes.push_back(Route{{"POST"}, std::string(CONSENT_PATH), std::move(decide)});
  return routes;
}

}  // namespace corvane::web
