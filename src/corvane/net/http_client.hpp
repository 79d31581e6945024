// net/: The network edges: HTTP requests to services with their shared retry
// policy, the loopback addresses the daemon hands out and holds, and where a
// browser sign-in shows its address. A JSON request is sent through the
// bounded answer reader. Listening sockets a service manager hands over are
// taken here.
//
// A small synchronous HTTP and HTTPS client on libcurl, shared by the update
// checker, the audit forwarder and the service connectors. One call sends one
// request and returns the whole response (or hands the body to a sink piece
// by piece); it blocks, so it never runs on the event loop. A transfer gives
// up within a second of the daemon's stop or of the cancellation of the call
// it runs in (the thread's current cancel token), so no service that stops
// answering holds either.
//
// TLS peers are always verified (the system's CA store, plus an optional
// extra CA file for test servers); there is no switch to turn that off. Only
// http and https are spoken, also after a redirect. Error texts name the
// method and the scheme, host and port only: never a path or query (tokens
// travel there), a header value or a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

// A request that could not be sent or whose response could not be received
// whole: bad request fields, transport, TLS, time-out, size limit. An HTTP
// error status is not one; it comes back as a response.
class HttpClientError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The request got no answer at all: the name did not resolve, the
// connection was refused or dropped, or the time ran out. What the network
// coming back would mend, unlike a refused certificate or a size limit.
class HttpUnreachableError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// The answer's body ended before the length its head announced: the
// service (or the way to it) stopped sending part-way.
class HttpAnswerCutError : public HttpClientError {
 public:
  HttpAnswerCutError(const std::string& message, bool may_have_acted)
      : HttpClientError(message), may_have_acted_(may_have_acted) {}
  // Whether the request may have changed something before its answer broke.
  bool may_have_acted() const { return may_have_acted_; }

 private:
  bool may_have_acted_;
};

// Whether `failure` or a failure it was raised from is an
// HttpAnswerCutError.
bool is_answer_cut(const std::exception_ptr& failure);

// The HttpAnswerCutError `failure` is or was raised from, if any.
std::optional<HttpAnswerCutError> answer_cut_of(const std::exception_ptr& failure);

// Whether `failure`, or a failure it was raised from (a client's own error
// raised with std::throw_with_nested), is an HttpUnreachableError. The one
// test of "the service could not be reached" for every connector.
bool is_unreachable(const std::exception_ptr& failure);

struct HttpRequest {
  // An HTTP token such as "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD".
  std::string method = "GET";
  // An absolute http:// or https:// address.
  std::string url{};
  // Sent as given, in order. Curl's own Content-Type for a body and its
  // "Expect: 100-continue" are suppressed, so only these go out; a
  // "User-Agent" here replaces the default "Corvane/<version>".
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent when not empty, and always (possibly empty) for POST, PUT and PATCH.
  std::string body{};
  // True for a request whose method may change something but which only
  // reads (a Slack Web API listing, a report run): one that goes
  // unanswered says the call was stopped, not that a change may have been
  // made. GET and HEAD change nothing whatever this says.
  bool changes_nothing = false;
  // Limit on the whole exchange, connection included.
  std::chrono::milliseconds timeout{30'000};
  // When true, up to MAX_REDIRECTS redirects are followed.
  bool follow_redirects = false;
  // A longer body fails the request instead of filling memory.
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // When set, a 2xx answer's body goes here piece by piece instead of into
  // the response, and max_response_bytes applies only to other answers'
  // bodies, which are kept up to it and not read further. Returning false ends the transfer early: the response then comes
  // back with `cut_short`.
  std::function<bool(std::string_view)> body_sink{};
  // With a sink: the transfer's body phase ends with `cut_short` once this
  // much time has passed since the request began, instead of failing.
  std::chrono::milliseconds sink_time_limit{0};
  // False only for what the stop itself still delivers (the audit
  // forwarder's last entries), which keeps its own short time-out.
  bool ends_with_stop = true;
  // False for a file's bytes moved after approval, which keep their own
  // time-out; every other request of a tool call fits in what is left of
  // the call's budget (call_budget.hpp) and fails with CallOutOfTimeError
  // past it.
  bool within_call_budget = true;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case; a repeated header's values joined with ", ". Only the
  // final response's headers when redirects were followed.
  std::map<std::string, std::string> headers;
  std::string body{};
  // The body sink ended the transfer, or its time limit did.
  bool cut_short = false;
};

struct HttpClientOptions {
  // A PEM file of further CA certificates trusted besides the system's store
  // (a loopback TLS server in tests). Verification itself stays on.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The extra CA file of every client whose options name none: the settings'
// `tls.extra_ca_file`, which the daemon installs at start (a test's
// loopback services). None: only the system's store.
void set_default_extra_ca_file(std::optional<std::filesystem::path> file);
std::optional<std::filesystem::path> default_extra_ca_file();

class HttpClient {
 public:
  static constexpr long MAX_REDIRECTS = 5;

  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and waits for the whole response. Any HTTP status is a
  // response; throws HttpClientError when there is none to give, and
  // StoppingError or CallCancelledError when the stop or the call's
  // cancellation interrupted it. Safe to call from several threads at once.
  //
  // Every service is held to one retry policy (service_retry.hpp): an
  // answer 429, or 503 with Retry-After, is sent again after the pause the
  // answer names (1 s when none) up to RATE_LIMIT_RETRIES times, when the
  // pause fits in what the tool call has left (CALL_SERVICE_TIME outside
  // one); a longer pause throws ServiceBusyError at once, naming the
  // service and when to try again, and so does an answer that still asks
  // for a pause after the last retry. The pause ends with the call's
  // cancellation or the daemon's stop. Inside a tool call a request that
  // runs out of its time throws CallOutOfTimeError naming the service.
  HttpResponse send(const HttpRequest& request) const;

  static constexpr int RATE_LIMIT_RETRIES = 3;

 private:
  HttpResponse send_once(const HttpRequest& request) const;

  HttpClientOptions options_;
};

}  // namespace corvane
