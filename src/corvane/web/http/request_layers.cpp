// The request layers every route runs behind: security headers with the
// per-response nonce, the Host allowlist (against DNS rebinding), the
// principal of the request, and the local sign-in-code exchange. Each layer
// holds its next handler in a shared pointer that the coroutine frame copies,
// so a frame never points into a handler object that may be gone.
#include "corvane/web/http/request_layers.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <exception>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/web/http/csp_nonce.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/origin_binding.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using Next = std::shared_ptr<const HttpHandler>;

constexpr std::string_view DOWNLOADS_PREFIX = "/downloads/";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.web_server"); }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path of a target for logs; a download token in it is cut off.
std::string loggable_path(std::string_view target) {
  std::string_view raw_path = target.substr(0, target.find('?'));
  HttpRequest decoded;
  decoded.target = std::string(raw_path);
  // Judged on the decoded path: that is what the router serves.
  if (parse_request_target(decoded) && decoded.path.starts_with(DOWNLOADS_PREFIX)) {
    return std::string(DOWNLOADS_PREFIX) + "\u2026";
  }
  return std::string(raw_path);
}

bool is_unreserved_or_path_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The decoded path re-encoded for a Location header: every byte outside
// the path characters is escaped, so the header can hold no line break and
// the browser reads back exactly this path.
std::string encode_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved_or_path_char(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

// The path with its leading run of "/" and "\" reduced to one "/": browsers
// read "\" as "/", and a Location beginning "//" names another host.
std::string same_site_path(std::string_view path) {
  std::size_t start = path.find_first_not_of("/\\");
  if (start == std::string_view::npos) return "/";
  // Appended, not "/" + string: GCC 12's optimised builds report a bogus
  // -Wstringop-overflow on the insert at the front that form inlines.
  std::string out = "/";
  out += path.substr(start);
  return out;
}

void apply_security_headers(HttpResponse& response, const std::string& nonce, bool hsts, bool forms_to_self) {
  HttpHeaders& headers = response.headers;
  headers.set("x-frame-options", "DENY");
  headers.set("x-content-type-options", "nosniff");
  // A form posted under "no-referrer" carries Origin "null", which the
  // origin check must refuse; "same-origin" still sends nothing elsewhere.
  headers.set("referrer-policy", forms_to_self ? "same-origin" : "no-referrer");
  headers.set("content-security-policy", build_csp(nonce, forms_to_self));
  headers.set("permissions-policy", std::string(PERMISSIONS_POLICY));
  headers.set("cross-origin-opener-policy", "same-origin");
  // Nothing is kept: a page or answer in the browser's cache would outlive
  // the session, and one kept from a previous holder of the port would run.
  headers.set("cache-control", "no-store");
  if (hsts) headers.set("strict-transport-security", std::string(HSTS_VALUE));
}

asio::awaitable<HttpResponse> security_headers_layer(Next next, bool hsts, bool forms_to_self, HttpRequest& request) {
  if (request.csp_nonce.empty()) request.csp_nonce = new_nonce();
  HttpResponse response;
  try {
    response = co_await (*next)(request);
  } catch (const std::exception& error) {
    log()->error("Unhandled error serving {} {}: {}", request.method, loggable_path(request.target), error.what());
    response = HttpResponse::text(500, "Internal Server Error");
  } catch (...) {
    log()->error("Unhandled error serving {} {}.", request.method, loggable_path(request.target));
    response = HttpResponse::text(500, "Internal Server Error");
  }
  // Read again: the route may have replaced the nonce with a baked-in one.
  apply_security_headers(response, nonce_for(request), hsts, forms_to_self);
  co_return response;
}

std::optional<HttpResponse> host_refusal(const HttpRequest& request, const std::set<std::string>& allowed) {
  // More than one Host field is a malformed request, whatever they name.
  std::vector<std::string> values = request.headers.get_all("host");
  std::optional<std::string> host;
  if (values.size() == 1) host = parse_host_header(values.front());
  if (!host || !allowed.contains(*host)) return HttpResponse::text(400, "Invalid Host header");
  return std::nullopt;
}

std::optional<HttpResponse> connection_refusal(const HttpRequest& request) {
  if (!request.connection_refusal) return std::nullopt;
  return HttpResponse::text(403, *request.connection_refusal);
}

asio::awaitable<HttpResponse> connection_check_layer(Next next, HttpRequest& request) {
  if (auto refusal = connection_refusal(request)) co_return std::move(*refusal);
  co_return co_await (*next)(request);
}

asio::awaitable<HttpResponse> host_allowlist_layer(Next next, std::shared_ptr<const std::set<std::string>> allowed,
                                                   HttpRequest& request) {
  if (auto refusal = host_refusal(request, *allowed)) co_return std::move(*refusal);
  co_return co_await (*next)(request);
}

asio::awaitable<HttpResponse> principal_scope_layer(Next next, std::shared_ptr<const PrincipalResolver> resolver,
                                                    HttpRequest& request) {
  request.principal = (*resolver)(request);
  co_return co_await (*next)(request);
}

asio::awaitable<HttpResponse> bootstrap_layer(Next next, std::shared_ptr<BootstrapStore> bootstrap,
                                              std::shared_ptr<LocalSessionStore> sessions, HttpRequest& request) {
  std::optional<std::string> code = request.query_param(BOOTSTRAP_QUERY_PARAM);
  if (!code || code->empty()) co_return co_await (*next)(request);

  // A service worker relaying or preloading the navigation would read the
  // answer, which opens the session. Refused without spending the code, so
  // the browser's own navigation still can; the storage a worker lives in
  // is cleared on the way.
  if (!may_be_top_level_navigation(request)) {
    auto [html, status] = unauthorized_html();
    HttpResponse refused = HttpResponse::html(status, std::move(html));
    refused.headers.set("Cache-Control", "no-store");
    refused.headers.set("Clear-Site-Data", std::string(CLEAR_SITE_DATA));
    co_return refused;
  }

  // The path alone: the code and every other parameter stay out of the
  // address bar, the history and any later Referer.
  const std::string path = same_site_path(request.path);
  HttpResponse response = HttpResponse::redirect(303, encode_path(path));
  if (std::optional<std::string> provenance = bootstrap->consume(*code)) {
    const std::string session = sessions->create(*provenance);
    bootstrap->approving_sign_ins().opened(*code, session);
    // The page it leads to hands the session's origin key to the browser; the
    // cookie alone opens nothing (origin_binding.hpp).
    if (auto ticket = sessions->issue_page_ticket(session, path, /*hands_over_key=*/true)) {
      response.headers.set("Location", encode_path(path) + "?" + std::string(PAGE_TICKET_PARAM) + "=" + *ticket);
    }
    response.headers.add("Set-Cookie", set_session_cookie_value(session));
    // Whatever a previous holder of this port left in the browser (a
    // service worker above all) goes before the signed-in page loads.
    response.headers.set("Clear-Site-Data", std::string(CLEAR_SITE_DATA));
  }
  co_return response;
}

}  // namespace

std::string nonce_for(const HttpRequest& request) {
  return request.csp_nonce.empty() ? new_nonce() : request.csp_nonce;
}

void set_nonce(HttpRequest& request, std::string nonce) { request.csp_nonce = std::move(nonce); }

HttpHandler with_security_headers(HttpHandler next, bool hsts, bool forms_to_self) {
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  return [shared, hsts, forms_to_self](HttpRequest& request) {
    return security_headers_layer(shared, hsts, forms_to_self, request);
  };
}

std::optional<std::string> parse_host_header(std::string_view header) {
  if (header.empty()) return std::nullopt;
  // The authority grammar refuses a path, query or fragment behind the host,
  // an unclosed IPv6 bracket and a port with anything but digits.
  auto parsed = boost::urls::parse_authority(boost::core::string_view(header.data(), header.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::authority_view& authority = *parsed;
  if (authority.has_userinfo()) return std::nullopt;
  if (authority.has_port()) {
    std::string_view port(authority.port().data(), authority.port().size());
    if (port.size() > 5) return std::nullopt;
    unsigned long number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  auto encoded = authority.encoded_host();
  std::string_view host(encoded.data(), encoded.size());
  if (host.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return to_lower(host);
}

HttpHandler with_connection_check(HttpHandler next) {
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  return [shared](HttpRequest& request) { return connection_check_layer(shared, request); };
}

HttpHandler with_host_allowlist(HttpHandler next, std::set<std::string> allowed_hosts) {
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  auto allowed = std::make_shared<const std::set<std::string>>(std::move(allowed_hosts));
  return [shared, allowed](HttpRequest& request) { return host_allowlist_layer(shared, allowed, request); };
}

HttpHandler with_principal_scope(HttpHandler next, PrincipalResolver resolver) {
  // No silent default: a missing resolver must not make everyone local.
  if (!resolver) throw InvalidValueError("The principal scope layer needs a principal resolver.");
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  auto shared_resolver = std::make_shared<const PrincipalResolver>(std::move(resolver));
  return [shared, shared_resolver](HttpRequest& request) {
    return principal_scope_layer(shared, shared_resolver, request);
  };
}

HttpHandler with_bootstrap_exchange(HttpHandler next, std::shared_ptr<BootstrapStore> bootstrap,
                                    std::shared_ptr<LocalSessionStore> sessions) {
  if (!bootstrap || !sessions) {
    throw InvalidValueError("The sign-in-code exchange needs a sign-in-code store and a session store.");
  }
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  return [shared, bootstrap, sessions](HttpRequest& request) {
    return bootstrap_layer(shared, bootstrap, sessions, request);
  };
}

HttpPrecheck head_checks(HttpPrecheck routes, std::set<std::string> allowed_hosts, bool hsts, bool forms_to_self) {
  auto allowed = std::make_shared<const std::set<std::string>>(std::move(allowed_hosts));
  return [routes = std::move(routes), allowed, hsts, forms_to_self](HttpRequest& request) {
    std::optional<HttpResponse> refusal = connection_refusal(request);
    if (!refusal) refusal = host_refusal(request, *allowed);
    if (!refusal && routes) refusal = routes(request);
    if (refusal) apply_security_headers(*refusal, nonce_for(request), hsts, forms_to_self);
    return refusal;
  };
}

std::string loggable_target(std::string_view target) {
  std::string out = loggable_path(target);
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  // Searched after decoding, as the exchange layer reads it: an escaped
  // name ("%62ootstrap") still carries a code.
  HttpRequest decoded;
  decoded.target = "/?" + std::string(query);
  parse_request_target(decoded);
  for (const auto& [name, value] : decoded.query) {
    const std::string lower = to_lower(name);
    for (std::string_view secret : {BOOTSTRAP_QUERY_PARAM, PAGE_TICKET_PARAM, ORIGIN_KEY_PARAM}) {
      if (lower.find(secret) != std::string::npos) return out;
    }
  }
  out += '?';
  out += query;
  return out;
}

}  // namespace corvane::web
