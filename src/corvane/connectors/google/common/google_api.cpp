// JSON and byte calls to Google's REST APIs over the shared HTTP client, the
// error form of a failed call, and the checks on configured API and OAuth
// addresses (a bearer token or a client secret must never travel over plain
// HTTP to anything but this machine).
#include "corvane/connectors/google/common/google_api.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "corvane/net/answer_exchange.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/text/json_input.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// 67,108,864 bytes. call_json writes this over whatever size_cap its caller's bounds carried, and
// get_stream passes it on although its body goes to the sink.
constexpr std::size_t MAX_JSON_RESPONSE_BYTES = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds JSON_TIMEOUT{60'000};
// Five minutes against one for a plain JSON call; send_raw uses it too, since an upload can take
// as long as a download.
constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{300'000};
constexpr const char* JSON_TYPE = "application/json; charset=UTF-8";
// Enough of a non-JSON error body to recognise it in the log.
constexpr std::size_t BODY_EXCERPT_CHARS = 200;

// Folds each run of whitespace and control characters into one space, so a multi-line error page
// still gives a one-line what(). A space is only noted when seen and written before the next
// visible character, which drops trailing blanks: "\n<p>\r\n  Bad " becomes "<p> Bad".
std::string one_line_excerpt(const std::string& body) {
  std::string out;
  bool space = false;
  for (const char c : body) {
    if (out.size() >= BODY_EXCERPT_CHARS) break;
    // The casts matter where char is signed: a UTF-8 byte above 0x7F would be negative, which
    // std::isspace does not accept and which would also pass the "< 0x20" test and be dropped.
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Google's envelope {"error": {"message", "status", "errors": [{"reason"}]}},
// or the OAuth form {"error": "...", "error_description": "..."}.
}  // namespace

// Tries the two JSON error shapes in turn and falls back to an excerpt of the raw body, so an HTML
// page from a proxy still gives a message. It does not look at the status itself: callers decide
// that the answer is a failure.
GoogleApiError google_error_from(const HttpResponse& response) {
  const json body = parse_input_json(response.body);
  // The contains test has to come first: body is const, and operator[] on a const json must not be
  // given a missing key.
  if (body.is_object() && body.contains("error")) {
    const json& error = body["error"];
    if (error.is_object()) {
      std::string message = error.value("message", "");
      std::string reason;
      // The tests run left to right, so element 0 is read only once the array is known to hold
      // something. For {"message": "Not Found", "status": "NOT_FOUND", "errors": [{"reason":
      // "notFound"}]} the reason is "notFound"; without the errors array it would be "NOT_FOUND".
      if (const auto errors = error.find("errors");
          errors != error.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object()) {
        reason = (*errors)[0].value("reason", "");
      }
      if (reason.empty() && error.contains("status") && error["status"].is_string()) reason = error["status"];
      if (message.empty()) message = reason.empty() ? "no error message" : reason;
      return GoogleApiError(response.status, message, reason);
    }
    // The OAuth form has no separate reason, so its code serves as both: "invalid_grant" with the
    // description "Token revoked" gives the message "invalid_grant: Token revoked" and the reason
    // "invalid_grant".
    if (error.is_string()) {
      const std::string code = error.get<std::string>();
      const auto description = body.find("error_description");
      std::string message = code;
      if (description != body.end() && description->is_string() && !description->empty()) {
        message += ": " + description->get<std::string>();
      }
      return GoogleApiError(response.status, message, code);
    }
  }
  const std::string excerpt = one_line_excerpt(response.body);
  return GoogleApiError(response.status, excerpt.empty() ? "empty response body" : excerpt);
}

namespace {

// Compact output. With the replace handler, invalid UTF-8 in a string is sent as U+FFFD; the
// default handler would throw from dump and the call would never leave.
std::string dump_body(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// Has to throw on every path: google_api_root and google_endpoint dereference their parsed address
// right after the call that refuses an unparsable one. `what` completes the words "is not", as in
// "allowed" or "a valid address".
[[noreturn]] void refuse(std::string_view key, const std::string& value, std::string_view what) {
  throw ConfigurationError("The organization config's google." + std::string(key) + " '" + value + "' is not " +
                           std::string(what) + ": use an https address, or http on a loopback address " +
                           "(127.0.0.1, ::1, localhost).");
}

// The key's string value, or nullopt when absent, null or empty.
std::optional<std::string> configured(const json& section, std::string_view key) {
  if (!section.is_object()) return std::nullopt;
  const auto it = section.find(std::string(key));
  if (it == section.end() || it->is_null()) return std::nullopt;
  // Null was handled above and means "use the default"; a number, boolean, array or object is
  // refused, so a mistyped setting does not silently fall back to Google's address.
  if (!it->is_string()) {
    throw ConfigurationError("The organization config's google." + std::string(key) + " must be a text.");
  }
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The base class is initialised first, so what() is built from message before message_ moves it
// away. Status 404 with "Not Found" reads "HTTP 404: Not Found"; status 0 keeps the bare sentence,
// as there was no HTTP answer to number.
GoogleApiError::GoogleApiError(int status, std::string message, std::string reason)
    : RuntimeError(status == 0 ? message : "HTTP " + std::to_string(status) + ": " + message),
      status_(status),
      message_(std::move(message)),
      reason_(std::move(reason)) {}

GoogleApi::GoogleApi(std::string root, TokenSource token, HttpClientOptions options)
    : root_(std::move(root)), token_(std::move(token)), http_(std::move(options)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

// Wraps the fixed token in a source that returns it each time and delegates, so the root is
// trimmed the same way and prepare needs no second case.
GoogleApi::GoogleApi(std::string root, std::string access_token, HttpClientOptions options)
    : GoogleApi(std::move(root), TokenSource([token = std::move(access_token)] { return token; }),
                std::move(options)) {}

std::string GoogleApi::path_segment(std::string_view text) { return percent_encode(text); }

void GoogleApi::check_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    throw InvalidValueError("Invalid id '" + std::string(id) + "': an id cannot be empty, '.' or '..'.");
  }
}

// The form to use for ids that go into a path: path_segment alone encodes but lets "", "." and
// ".." through.
std::string GoogleApi::id_segment(std::string_view id) {
  check_id(id);
  return path_segment(id);
}

// An empty result marks the first pair, which gets "?"; later ones get "&". Repeated keys are kept
// in order: labelIds=INBOX and labelIds=UNREAD give "?labelIds=INBOX&labelIds=UNREAD". prepare
// appends this to the path, so a path passed along with a query must not contain a "?" of its own.
std::string GoogleApi::query_string(const GoogleQuery& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    out += out.empty() ? '?' : '&';
    out += path_segment(key) + "=" + path_segment(value);
  }
  return out;
}

// Builds the request for both call_json and exchange, so the token and the optional headers are
// handled in one place. It can block or throw, because token_() may have to refresh an expiring
// token first.
HttpRequest GoogleApi::prepare(std::string_view method, std::string_view path, const GoogleQuery& query,
                               std::string body, std::string content_type, std::optional<ByteRange> range,
                               std::size_t max_bytes, std::chrono::milliseconds timeout,
                               std::string_view if_match) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = root_ + std::string(path) + query_string(query);
  request.headers.emplace_back("Authorization", "Bearer " + token_());
  if (!range) request.headers.emplace_back("Accept", "application/json");
  if (uncompressed_) request.headers.emplace_back("Accept-Encoding", "identity");
  if (range) {
    // Both ends are inclusive: first 0 and last 99 give "bytes=0-99", which is 100 bytes, and
    // first 500 without a last gives "bytes=500-".
    request.headers.emplace_back(
        "Range", "bytes=" + std::to_string(range->first) + "-" + (range->last ? std::to_string(*range->last) : ""));
  }
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
  // An empty etag means an unconditional write: the header is left out, not sent empty.
  if (!if_match.empty()) request.headers.emplace_back("If-Match", std::string(if_match));
  request.body = std::move(body);
  request.timeout = timeout;
  request.max_response_bytes = max_bytes;
  return request;
}

// The byte path behind get_bytes and get_stream. The body is not parsed here except as an error
// when the status is outside 2xx; with a sink, its pieces go there.
HttpResponse GoogleApi::exchange(std::string_view method, std::string_view path, const GoogleQuery& query,
                                 std::string body, std::string content_type, std::optional<ByteRange> range,
                                 std::size_t max_bytes, std::chrono::milliseconds timeout,
                                 const std::function<bool(std::string_view)>* sink,
                                 std::chrono::milliseconds sink_time_limit, std::string_view if_match) const {
  // Built ahead of the try, so an exception from the token source reaches the caller as it was
  // thrown.
  HttpRequest request =
      prepare(method, path, query, std::move(body), std::move(content_type), range, max_bytes, timeout, if_match);
  if (sink != nullptr) {
    request.body_sink = *sink;
    request.sink_time_limit = sink_time_limit;
    // Without a limit of its own it is a file moved after approval, which
    // keeps the download's time-out rather than the call's budget.
    request.within_call_budget = sink_time_limit.count() > 0;
  }
  HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const HttpClientError& e) {
    // Status 0 tells callers that no HTTP answer came. The client's exception stays nested inside,
    // so code that unwraps nested exceptions can still find the transport's cause.
    std::throw_with_nested(GoogleApiError(0, e.what()));
  }
  // A read cut by its time before any answer came is a read of nothing,
  // not a refusal.
  if (response.cut_short && response.status == 0) return response;
  // 206 for a served range passes. A redirect that reaches this point counts as a failure like any
  // 4xx or 5xx.
  if (response.status < 200 || response.status > 299) throw google_error_from(response);
  return response;
}

// The one route for JSON calls, uploads included. bounds is taken by value, so setting the size
// cap leaves the caller's copy alone; that cap is why prepare is given a max_bytes of 0.
json GoogleApi::call_json(std::string_view method, std::string_view path, const GoogleQuery& query,
                          std::string body, std::string content_type, std::chrono::milliseconds timeout,
                          AnswerBounds bounds, AnswerCuts* cuts, std::string_view if_match) const {
  bounds.size_cap = MAX_JSON_RESPONSE_BYTES;
  JsonAnswer answer;
  try {
    // Failures keep two meanings apart by status: 0 when the transport failed or the answer passed
    // the size cap, 200 when an answer came but was not JSON or was nested too deeply to read.
    answer = send_for_json(http_,
                           prepare(method, path, query, std::move(body), std::move(content_type), std::nullopt, 0,
                                   timeout, if_match),
                           bounds, label_);
  } catch (const HttpClientError& e) {
    std::throw_with_nested(GoogleApiError(0, e.what()));
  } catch (const AnswerTooLargeError& e) {
    std::throw_with_nested(GoogleApiError(0, e.what()));
  } catch (const AnswerNotJsonError& e) {
    throw GoogleApiError(200, "response is not JSON: " + one_line_excerpt(e.head()));
  } catch (const JsonTooDeepError& e) {
    std::throw_with_nested(GoogleApiError(200, std::string("the answer could not be read: ") + e.what()));
  }
  // Checked before anything is handed out, so on a failure the caller's cuts keep their old
  // contents.
  if (answer.response.status < 200 || answer.response.status > 299) throw google_error_from(answer.response);
  if (cuts != nullptr) *cuts = std::move(answer.cuts);
  // The explicit move is needed: a member of a local object is not moved implicitly on return, and
  // the whole JSON tree would be copied.
  return std::move(answer.value);
}

json GoogleApi::get(std::string_view path, const GoogleQuery& query) const {
  // A listing keeps no more records than it asked for, whatever came back.
  AnswerBounds bounds;
  bounds.records_asked = records_asked(query, {"maxResults", "pageSize"});
  return get(path, query, bounds);
}

// Uses the bounds as given: nothing is derived from maxResults or pageSize here, so a caller that
// wants the record limit of the shorter overload must set records_asked itself.
json GoogleApi::get(std::string_view path, const GoogleQuery& query, const AnswerBounds& bounds,
                    AnswerCuts* cuts) const {
  // The two empty arguments are body and content type; with an empty type prepare sends no
  // Content-Type header.
  return call_json("GET", path, query, {}, {}, JSON_TIMEOUT, bounds, cuts);
}

json GoogleApi::post(std::string_view path, const json& body, const GoogleQuery& query) const {
  return call_json("POST", path, query, dump_body(body), JSON_TYPE, JSON_TIMEOUT, {});
}

json GoogleApi::put(std::string_view path, const json& body, const GoogleQuery& query,
                    std::string_view if_match) const {
  return call_json("PUT", path, query, dump_body(body), JSON_TYPE, JSON_TIMEOUT, {}, nullptr, if_match);
}

json GoogleApi::patch(std::string_view path, const json& body, const GoogleQuery& query,
                      std::string_view if_match) const {
  return call_json("PATCH", path, query, dump_body(body), JSON_TYPE, JSON_TIMEOUT, {}, nullptr, if_match);
}

json GoogleApi::remove(std::string_view path, const GoogleQuery& query, std::string_view if_match) const {
  return call_json("DELETE", path, query, {}, {}, JSON_TIMEOUT, {}, nullptr, if_match);
}

json GoogleApi::send_raw(std::string_view method, std::string_view path, const GoogleQuery& query,
                         std::string body, std::string content_type) const {
  // The body goes out as given, without dump_body, so the caller must make sure that content_type
  // describes it, including any multipart boundary.
  return call_json(method, path, query, std::move(body), std::move(content_type), DOWNLOAD_TIMEOUT, {});
}

GoogleBytes GoogleApi::get_bytes(std::string_view path, const GoogleQuery& query, std::optional<ByteRange> range,
                                 std::size_t max_bytes) const {
  HttpResponse response = exchange("GET", path, query, {}, {}, range, max_bytes, DOWNLOAD_TIMEOUT);
  GoogleBytes bytes;
  // Callers that asked for a range need this: a server may ignore the Range header and answer 200
  // with the whole body, whose first byte is then byte 0 and not range.first.
  bytes.status = response.status;
  if (const auto it = response.headers.find("content-type"); it != response.headers.end()) {
    bytes.content_type = it->second;
  }
  bytes.data = std::move(response.body);
  return bytes;
}

// A time_limit of 0 means no limit of its own, and the request then runs under the download
// time-out outside the call's budget.
GoogleBytes GoogleApi::get_stream(std::string_view path, const GoogleQuery& query, std::optional<ByteRange> range,
                                  const std::function<bool(std::string_view)>& sink,
                                  std::chrono::milliseconds time_limit) const {
  // Bounded by time, not size: what arrives goes to the sink.
  HttpResponse response =
      exchange("GET", path, query, {}, {}, range, MAX_JSON_RESPONSE_BYTES, DOWNLOAD_TIMEOUT, &sink, time_limit);
  GoogleBytes bytes;
  bytes.status = response.status;
  if (const auto it = response.headers.find("content-type"); it != response.headers.end()) {
    bytes.content_type = it->second;
  }
  // Can be true with status 0: the time ran out before any answer came, which exchange returns
  // instead of throwing. Callers must not take such a result for a complete, empty file.
  bytes.cut_short = response.cut_short;
  return bytes;
}

bool is_google_owned_url(std::string_view url, std::string_view api_root) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->user.empty() || !parsed->password.empty()) return false;
  // The root must itself be https or loopback http before it can vouch for a link, and scheme,
  // host and port must all match, so another port on the same machine does not qualify.
  if (const auto root = parse_url(api_root); root && is_secure_scheme(*root) && root->scheme == parsed->scheme &&
                                              root->host == parsed->host && root->port == parsed->port) {
    return true;
  }
  if (parsed->scheme != "https") return false;
  static constexpr std::string_view GOOGLE_DOMAINS[] = {"google.com", "googleapis.com", "googleusercontent.com"};
  for (const std::string_view domain : GOOGLE_DOMAINS) {
    const std::string_view host = parsed->host;
    // The character before the suffix must be a dot. In "docs.google.com" it is index 15 - 10 - 1
    // = 4, a "."; in "notgoogle.com" it is index 2, a "t", so that host is refused. The size test
    // keeps the subtraction from wrapping below zero.
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Works on its own copy and replaces an api_root already in the section. The address is not
// checked here; that happens when google_api_root reads it back.
json with_api_root(json client_config, const std::string& api_root) {
  if (api_root.empty() || !client_config.is_object() || !client_config.contains("installed")) {
    return client_config;
  }
  client_config["installed"]["api_root"] = api_root;
  return client_config;
}

std::string google_api_root(const json& google_section, std::string_view default_root) {
  const auto value = configured(google_section, "api_root");
  if (!value) return std::string(default_root);
  const auto parsed = parse_url(*value);
  if (!parsed) refuse("api_root", *value, "a valid address");
  if (!is_secure_scheme(*parsed)) refuse("api_root", *value, "allowed");
  if (!parsed->user.empty() || !parsed->query.empty() || !parsed->fragment.empty() ||
      (!parsed->path.empty() && parsed->path != "/")) {
    throw ConfigurationError("The organization config's google.api_root '" + *value +
                             "' must be a scheme, host and port only, such as https://host:port.");
  }
  return parsed->scheme + "://" + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port);
}

std::string google_endpoint(const json& google_section, std::string_view key, std::string_view default_url) {
  const auto value = configured(google_section, key);
  if (!value) return std::string(default_url);
  const auto parsed = parse_url(*value);
  if (!parsed) refuse(key, *value, "a valid address");
  // Unlike an API root, an endpoint may have a path and a query, so the configured text is
  // returned unchanged once it passes.
  if (!is_secure_scheme(*parsed) || !parsed->user.empty() || !parsed->fragment.empty()) refuse(key, *value, "allowed");
  return *value;
}

}  // namespace corvane::connectors
