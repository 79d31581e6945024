// The origin binding of local sessions; see the header for why the cookie
// alone opens nothing. The scripts live in resources/web_shell and are
// wrapped here with the names they share with this file, so the two never
// disagree on a header or parameter name.
#include "corvane/web/http/origin_binding.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using Next = std::shared_ptr<const HttpHandler>;

constexpr std::string_view BINDING_RESOURCE = "web_shell/origin_binding.js";
constexpr std::string_view OPENER_RESOURCE = "web_shell/page_opener.js";
constexpr std::string_view RETIRED_WORKER_RESOURCE = "web_shell/retired_worker.js";
// The event streams, which cannot send a header, take the key as a
// parameter.
constexpr std::string_view STREAM_PATHS[] = {"/api/state/stream", "/api/approvals/stream"};
std::string_view web_shell_script(std::string_view path) {
  auto bytes = find_resource(path);
  if (!bytes) throw RuntimeError("The resource " + std::string(path) + " is missing from the program's embedded resources.");
  return *bytes;
}

std::string script_literal(const nlohmann::json& value) {
  // "<" escaped, so no value can close the script element it sits in.
  std::string out;
  for (char c : value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// The resource's body run with the names it shares with this file.
std::string wrapped_script(std::string_view resource, const std::optional<std::string>& hand_over_key) {
  nlohmann::json names = {
      {"header", ORIGIN_KEY_HEADER},       {"storage", ORIGIN_KEY_STORAGE}, {"ticketParam", PAGE_TICKET_PARAM},
      {"streamParam", ORIGIN_KEY_PARAM},   {"ticketPath", PAGE_TICKET_PATH},
      {"workerPath", OWN_SERVICE_WORKER_PATH},
      {"given", hand_over_key ? nlohmann::json(*hand_over_key) : nlohmann::json(nullptr)}};
  return "(function (CV) {\n" + std::string(web_shell_script(resource)) + "\n})(" + script_literal(names) + ");\n";
}

// Inserts `fragment` right after the document's <head> tag; false when it
// has none.
bool insert_after_head(std::string& html, std::string_view fragment) {
  const auto head = html.find("<head>");
  if (head == std::string::npos) return false;
  html.insert(head + 6, fragment);
  return true;
}

std::string script_element(const std::string& nonce, const std::string& script) {
  return "<script nonce=\"" + nonce + "\">\n" + script + "</script>\n";
}

bool is_html(const HttpResponse& response) {
  const auto type = response.headers.get("Content-Type");
  return type && type->starts_with("text/html");
}

// Every value of the cookie, in the order the request sends them: another
// port can set a cookie of the same name for localhost beside the person's.
std::vector<std::string> cookie_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (auto& [cookie_name, value] : request.cookies()) {
    if (cookie_name == name) values.push_back(std::move(value));
  }
  return values;
}

// Rewrites the Cookie header so that the session cookie is `kept` alone,
// or absent when `kept` is none; every other cookie stays as sent.
void keep_session_cookie(HttpRequest& request, const std::optional<std::string>& kept) {
  std::string rebuilt;
  for (const auto& [name, value] : request.cookies()) {
    if (name == SESSION_COOKIE) continue;
    if (!rebuilt.empty()) rebuilt += "; ";
    rebuilt += name + "=" + value;
  }
  if (kept) {
    if (!rebuilt.empty()) rebuilt += "; ";
    rebuilt += std::string(SESSION_COOKIE) + "=" + *kept;
  }
  request.headers.remove("cookie");
  if (!rebuilt.empty()) request.headers.add("cookie", std::move(rebuilt));
}

bool is_stream_path(std::string_view path) {
  for (auto stream : STREAM_PATHS) {
    if (path == stream) return true;
  }
  return false;
}

// Paths a browser opens as a page: the routes under /api/ answer scripts,
// and "/", the service worker and /mcp read no session.
bool opens_page(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  const std::string& path = request.path;
  return !path.starts_with("/api/") && path != "/" && path != OWN_SERVICE_WORKER_PATH && path != "/mcp";
}

bool is_worker_script_fetch(const HttpRequest& request) {
  const auto value = request.headers.get("Service-Worker");
  return value && *value == "script";
}

struct Proof {
  std::string session;          // the cookie value that proved itself
  bool hands_over_key = false;  // a sign-in's ticket: its page stores the key
};

// The session among the request's cookies that the request proves, if any.
std::optional<Proof> proven_session(LocalSessionStore& sessions, const HttpRequest& request,
                                    const std::vector<std::string>& cookies) {
  const auto header = request.headers.get(ORIGIN_KEY_HEADER);
  std::optional<std::string> key = header;
  if (!key && is_stream_path(request.path)) key = request.query_param(ORIGIN_KEY_PARAM);
  if (key) {
    for (const auto& session : cookies) {
      if (!key->empty() && sessions.origin_key_matches(session, *key)) return Proof{session, false};
    }
    return std::nullopt;
  }
  const auto ticket = request.query_param(PAGE_TICKET_PARAM);
  const bool reads = request.method == "GET" || request.method == "HEAD";
  if (!ticket || !reads || !may_be_top_level_navigation(request)) return std::nullopt;
  for (const auto& session : cookies) {
    if (auto use = sessions.redeem_page_ticket(session, *ticket, request.path)) return Proof{session, use->hands_over_key};
  }
  return std::nullopt;
}

HttpResponse json_error(int status, std::string_view error) {
  return HttpResponse::json(status, nlohmann::json{{"error", error}}.dump());
}

// POST PAGE_TICKET_PATH: a ticket for one navigation, for a fetch that
// carries the key of a live session.
HttpResponse ticket_answer(LocalSessionStore& sessions, const HttpRequest& request) {
  HttpResponse refused = json_error(401, "unauthorized");
  refused.headers.set("Cache-Control", "no-store");
  if (request.method != "POST") return json_error(405, "method not allowed");
  const auto key = request.headers.get(ORIGIN_KEY_HEADER);
  if (!key || key->empty()) return refused;
  const auto origin = request.headers.get("Origin");
  if (!check_origin(origin ? std::optional<std::string_view>(*origin) : std::nullopt, request.scheme,
                    request.headers.get("Host").value_or(""))) {
    return json_error(403, "cross-origin request rejected");
  }
  const auto body = parse_input_json(request.body);
  const auto path_field = body.is_object() ? body.find("path") : body.end();
  if (!body.is_object() || path_field == body.end() || !path_field->is_string()) return json_error(400, "missing path");
  // Decoded as the router decodes a request's path, which the ticket must
  // then name exactly.
  HttpRequest target;
  target.target = path_field->get<std::string>();
  if (target.target.find_first_of("?#") != std::string::npos || target.target.starts_with("//") ||
      !parse_request_target(target)) {
    return json_error(400, "invalid path");
  }
  for (const auto& session : cookie_values(request, SESSION_COOKIE)) {
    if (!sessions.origin_key_matches(session, *key)) continue;
    const auto ticket = sessions.issue_page_ticket(session, target.path);
    if (!ticket) break;
    HttpResponse answer = HttpResponse::json(200, nlohmann::json{{"ticket", *ticket}}.dump());
    answer.headers.set("Cache-Control", "no-store");
    return answer;
  }
  return refused;
}

HttpResponse retired_worker_answer() {
  HttpResponse response =
      HttpResponse::text(200, std::string(web_shell_script(RETIRED_WORKER_RESOURCE)), "application/javascript");
  response.headers.set("Cache-Control", "no-store");
  return response;
}

asio::awaitable<HttpResponse> origin_binding_layer(Next next, std::shared_ptr<LocalSessionStore> sessions,
                                                   HttpRequest& request) {
  if (request.path == PAGE_TICKET_PATH) co_return ticket_answer(*sessions, request);
  if (is_worker_script_fetch(request) && request.path != OWN_SERVICE_WORKER_PATH) co_return retired_worker_answer();

  const auto cookies = cookie_values(request, SESSION_COOKIE);
  if (cookies.empty()) co_return co_await (*next)(request);
  const std::optional<Proof> proof = proven_session(*sessions, request, cookies);
  if (!proof) {
    keep_session_cookie(request, std::nullopt);
    if (opens_page(request) && !request.headers.contains(ORIGIN_KEY_HEADER)) co_return page_opener(request);
    co_return co_await (*next)(request);
  }
  keep_session_cookie(request, proof->session);
  HttpResponse response = co_await (*next)(request);
  if (is_html(response)) {
    std::optional<std::string> key;
    if (proof->hands_over_key) key = sessions->origin_key(proof->session);
    // After the route: a card page may have put its document's own nonce in.
    insert_after_head(response.body, script_element(nonce_for(request), origin_binding_script(key)));
    response.headers.set("Cache-Control", "no-store");
  }
  co_return response;
}

}  // namespace

bool may_be_top_level_navigation(const HttpRequest& request) {
  if (request.headers.contains("Service-Worker-Navigation-Preload")) return false;
  // A browser names the destination of every request it sends here; a
  // plain client (curl, a script's fetch) does not, whatever mode it states.
  const auto dest = request.headers.get("Sec-Fetch-Dest");
  if (!dest) return true;
  return *dest == "document" && request.headers.get("Sec-Fetch-Mode") == "navigate";
}

std::string origin_binding_script(const std::optional<std::string>& hand_over_key) {
  return wrapped_script(BINDING_RESOURCE, hand_over_key);
}

HttpResponse page_opener(const HttpRequest& request) {
  auto [html, status] = unauthorized_html();
  const std::string nonce = nonce_for(request);
  insert_after_head(html, "<style nonce=\"" + nonce + "\">html.cv-opening body { visibility: hidden; }</style>\n" +
                              script_element(nonce, wrapped_script(OPENER_RESOURCE, std::nullopt)));
  HttpResponse response = HttpResponse::html(status, std::move(html));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

HttpHandler with_origin_binding(HttpHandler next, std::shared_ptr<LocalSessionStore> sessions) {
  if (!sessions) throw InvalidValueError("The origin binding needs the session store.");
  auto shared = std::make_shared<const HttpHandler>(std::move(next));
  return [shared, sessions](HttpRequest& request) { return origin_binding_layer(shared, sessions, request); };
}

}  // namespace corvane::web
