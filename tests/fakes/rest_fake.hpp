// A loopback HTTP server that speaks whatever REST shape a test gives it: a
// route table of method + path pattern, a log of every request, and injected
// failures. The fakes of Google, Slack and the rest are route sets on one of
// these. Each connection is served on a thread of its own and closed after
// one reply, so a handler that waits does not stall other clients.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::fakes {

struct RestRequest {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded, without the query
  // Values of the pattern's {name} parts, decoded.
  std::map<std::string, std::string> params;
  // Decoded query; a repeated key keeps its first value here and all of them
  // in query_all, in order.
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> query_all;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The body parsed as JSON; null when it is empty or not JSON.
  nlohmann::json json() const;
  // The body as an application/x-www-form-urlencoded map (first value wins).
  std::map<std::string, std::string> form() const;
  // The header's value, or "" when absent; `name` in lower case.
  std::string header(const std::string& name) const;
};

// A reply that never ends: `hang` reads the request and answers nothing;
// `endless` sends a 200 head declaring a terabyte of body and streams bytes
// until the client leaves; `after_body` sends the reply's head, declaring a
// terabyte of body, and its body, then nothing more; `stalled_body` sends a
// 200 head declaring a megabyte and a kilobyte of it, then nothing more.
// Each ends when the fake stops. `short_body` sends the same head and
// kilobyte as `stalled_body`, then closes.
enum class RestStall { none, hang, endless, after_body, stalled_body, short_body };

struct RestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  RestStall stall = RestStall::none;

  static RestReply json(const nlohmann::json& value, int status = 200);
  static RestReply text(int status, std::string body, std::string content_type = "text/plain");
  // Google's error envelope: {"error": {"code", "message", "status", "errors"}}.
  static RestReply google_error(int status, const std::string& message, const std::string& reason = "");
  static RestReply redirect(const std::string& location, int status = 302);
  static RestReply empty(int status = 204);
};

using RestHandler = std::function<RestReply(const RestRequest&)>;

// The server identity of a fake that speaks HTTPS (test_certificate.hpp
// makes one).
struct RestFakeTls {
  std::string certificate_pem;
  std::string private_key_pem;
};

class RestFake {
 public:
  // Starts listening on 127.0.0.1 at a port the system picks; over TLS
  // with `tls`.
  RestFake();
  explicit RestFake(std::optional<RestFakeTls> tls);
  ~RestFake();
  RestFake(const RestFake&) = delete;
  RestFake& operator=(const RestFake&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" ("https://" over TLS), without a trailing
  // slash.
  std::string base_url() const;

  // Adds a route. `pattern` is a path whose segments are literals or hold one
  // {name} with optional literal text around it ("/v1/scripts/{id}:run");
  // a last segment "{name...}" takes the rest of the path. Routes are tried
  // in the order added; no match answers 404 in Google's error form.
  void route(const std::string& method, const std::string& pattern, RestHandler handler);

  // The next `times` requests whose method equals `method` (or any, when
  // empty) and whose path starts with `path_prefix` are answered with this
  // status and body instead of their route (a JSON body gets its type);
  // the first `skip` such requests still reach their route.
  void fail_next(const std::string& method, const std::string& path_prefix, int status,
                 const std::string& body, int times = 1, int skip = 0);

  // The next `times` such requests are answered with `reply` (its headers
  // included) instead of their route.
  void reply_next(const std::string& method, const std::string& path_prefix, const RestReply& reply,
                  int times = 1);

  // The next `times` requests whose method equals `method` (or any, when
  // empty) and whose path starts with `path_prefix` stall this way.
  // The first `skip` such requests still reach their route.
  void stall_next(const std::string& method, const std::string& path_prefix, RestStall stall, int times = 1,
                  int skip = 0);

  // Runs `action` once, just before the first request that `matches` is
  // handled: a change another client makes after every request the caller
  // sent so far and before this one (its write, say). The action runs
  // outside the fake's lock and may send requests to this fake itself;
  // they do not trigger it.
  void before_next(std::function<bool(const RestRequest&)> matches, std::function<void()> action);
  // Whether an armed before_next action is still waiting for its request.
  bool before_next_pending() const;

  // Every request received so far, in arrival order (failed ones included).
  std::vector<RestRequest> requests() const;
  // Those with this method whose path starts with `path_prefix`.
  std::vector<RestRequest> requests_to(const std::string& method, const std::string& path_prefix) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding and form parsing shared by the fakes.
std::string url_decode(const std::string& text, bool plus_is_space = false);
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text);

}  // namespace corvane::fakes
