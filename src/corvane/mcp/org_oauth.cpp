// The org-mode routes beside /mcp that do not belong to the provider itself:
// where an MCP client learns which authorization server to use, and where
// the identity provider sends the person's browser back.
#include "corvane/mcp/org_oauth.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/safe_errors.hpp"
#include "corvane/web/http/on_workers.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("corvane.org_oauth");
  return logger;
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

struct MetadataLocation {
  std::string url;
  std::string path;
};

MetadataLocation metadata_location(std::string_view issuer_url) {
  const std::string resource = without_trailing_slashes(issuer_url) + "/mcp";
  const auto parsed = boost::urls::parse_absolute_uri(resource);
  if (!parsed || !parsed->has_authority()) {
    throw InvalidValueError("The issuer URL must be an absolute URL: " + std::string(issuer_url));
  }
  const std::string path = std::string(PROTECTED_RESOURCE_WELL_KNOWN) + std::string(parsed->encoded_path());
  return {std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) + path, path};
}

HttpResponse plain(int status, std::string text) {
  auto response = HttpResponse::text(status, std::move(text));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

asio::awaitable<HttpResponse> idp_callback(std::shared_ptr<OrgOAuthProvider> provider, HttpRequest& request) {
  if (const auto error = request.query_param("error")) {
    log()->info("MCP client authorization declined by IdP: {}", redact_secrets(*error));
    co_return plain(400, "Authorization was not completed.");
  }
  const auto state = request.query_param("state");
  const auto code = request.query_param("code");
  if (!state || state->empty() || !code || code->empty()) co_return plain(400, "Invalid IdP callback.");

  std::string location;
  std::exception_ptr failure;
  try {
    location = co_await provider->handle_idp_callback(*state, *code);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("MCP client authorization failed: {}", redact_secrets(exception_text(failure)));
    co_return plain(400, "Authorization failed. Please try again.");
  }
  auto response = HttpResponse::redirect(302, std::move(location));
  response.headers.set("Cache-Control", "no-store");
  co_return response;
}

}  // namespace

std::string protected_resource_metadata_url(std::string_view issuer_url) { return metadata_location(issuer_url).url; }

std::vector<Route> mount_org_oauth(std::shared_ptr<OrgOAuthProvider> provider, std::string issuer_url) {
  if (!provider) throw InvalidValueError("mount_org_oauth needs a provider.");
  const std::string issuer = without_trailing_slashes(issuer_url);
  const MetadataLocation metadata = metadata_location(issuer);

  std::vector<Route> routes = provider->authorization_server_routes(issuer);

  nlohmann::ordered_json document;
  document["resource"] = issuer + "/mcp";
  document["authorization_servers"] = {issuer};
  document["bearer_methods_supported"] = {"header"};
  document["resource_name"] = "Corvane";
  HttpHandler serve_metadata = [body = document.dump()](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::json(200, body);
  };
  routes.push_back(Route{{"GET"}, metadata.path, std::move(serve_metadata)});

  HttpHandler callback = [provider](HttpRequest& request) { return idp_callback(provider, request); };
  routes.push_back(Route{{"GET"}, std::string(IDP_CALLBACK_PATH), std::move(callback)});
  return routes;
}

}  // namespace corvane::web
