// The server's own request and response types. Routes and request layers are
// plain code over these; only the transport (http_server.cpp) sees Beast, so
// the heavy HTTP headers stay in one file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/call/principal.hpp"

namespace corvane::web {

// Header fields in order; names compare without regard to case.
class HttpHeaders {
 public:
  // The first value of `name`, or none.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;  // upper case: "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // percent-decoded path, without the query
  // Decoded query parameters in order (a name may repeat).
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;
  std::string body;
  std::string peer_address;  // the socket peer, or a trusted proxy's client
  std::string scheme = "http";  // "https" behind TLS or a trusted proxy saying so
  // Set by the transport when the connection itself is refused (another
  // account's, see HttpServerOptions::connection_refusal): why.
  std::optional<std::string> connection_refusal;
  // Filled by the router from "{name}" segments of the matched pattern.
  std::map<std::string, std::string> path_params;

  // Per-request state written by the request layers.
  std::string csp_nonce;  // empty until the security layer stores one
  Principal principal = LOCAL_PRINCIPAL;

  // The first value of a query parameter, or none.
  std::optional<std::string> query_param(std::string_view name) const;
  // The value of a cookie (the first of that name), or none.
  std::optional<std::string> cookie(std::string_view name) const;
  // Every cookie sent, as (name, value) in order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> cookies() const;
};

// What a streaming route writes to: server-sent event frames, in order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one chunk at once; false once the client has gone. The caller
  // keeps `chunk` alive until the write completes: a frame shared by many
  // connections is sent from where it lies, never copied per connection.
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // Sends `pieces` together, in order, as if written one after another;
  // a sink that can sends them at once (one send for a tab's first frames,
  // not one a frame). The same lifetime rule holds.
  virtual boost::asio::awaitable<bool> write_together(std::span<const std::string_view> pieces);
  // True once the client has closed its side.
  virtual bool disconnected() const = 0;
  // Runs `callback` on the loop as soon as the client closes its side (at
  // once when it already has), so work that only this stream's client
  // waits for can stop without waiting for the next write to fail. One
  // callback per stream; a later one replaces it. A sink that cannot tell
  // never calls it.
  virtual void on_disconnect(std::function<void()> /*callback*/) {}
  // Why the last write failed, for logs; empty when none did or the sink
  // cannot tell.
  virtual std::string failure_reason() const { return {}; }
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the status and headers go out first and this writes the body
  // piece by piece until it returns (server-sent events); `body` is unused.
  std::function<boost::asio::awaitable<void>(EventSink&)> stream;
  // For a stream that writes at once: the status and headers wait for its
  // first write and go out in the same send. A stream that may wait long
  // before writing leaves it off, so that its client sees the answer begin.
  bool head_with_first_write = false;
  // For a stream its client simply opens again when it ends (an MCP
  // notification stream): when the server is at its connection limit, it
  // may be closed to serve a newcomer.
  bool stream_yields = false;

  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse html(int status, std::string body);
  static HttpResponse json(int status, const std::string& json_text);
  static HttpResponse redirect(int status, std::string location);
};

// Fills `path` and `query` from `target`: both percent-decoded ("+" in the
// query reads as a space; a malformed escape stays as it is), blank values
// kept. False, with both left empty, for a target not in origin form (one
// that does not start with "/").
bool parse_request_target(HttpRequest& request);

// A request handler: a route, or a route wrapped in request layers.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// Judges a request by its head alone (its body is still empty), before the
// transport reads the body: a response refuses the request, and its body is
// never read; none lets it go on to its handler, which checks again.
using HttpPrecheck = std::function<std::optional<HttpResponse>(HttpRequest&)>;

}  // namespace corvane::web
