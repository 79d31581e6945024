// google/common/: what several Google services share: the REST client
// (google_api), the sign-in and token files (google_auth*, google_oauth for
// org mode's sign-in from any browser), and the mail-address lists that
// Gmail's recipients and Calendar's attendees are both read as
// (gmail_recipients, with the GMime helpers it uses). Includes no service
// folder.
//
// The REST layer every Google client speaks through: JSON calls and byte
// downloads against one API root with a bearer token, and the one error form
// that an answer other than 2xx (or no answer at all) becomes. Clients catch
// GoogleApiError and raise their own error as "<operation>(<ids>) failed:
// <e.what()>". The token never appears in an error text or a log line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/call/answer_reader.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::connectors {

// A Google API call that failed. `status` is the HTTP status, or 0 when no
// answer came (transport failure, time-out, size limit). what() is one line:
// "HTTP <status>: <Google's message>" (the body's start when it held no
// Google error), or the transport's own sentence.
class GoogleApiError : public RuntimeError {
 public:
  GoogleApiError(int status, std::string message, std::string reason = {});
  int status() const { return status_; }
  // Google's error.message (or the body excerpt / transport text).
  const std::string& message() const { return message_; }
  // Google's first errors[].reason, else error.status ("notFound",
  // "NOT_FOUND", "rateLimitExceeded"); empty when none was given.
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string message_;
  std::string reason_;
};

// The error form of an answer other than 2xx (also used for OAuth endpoints,
// whose {"error", "error_description"} it understands).
GoogleApiError google_error_from(const HttpResponse& response);

// Query parameters in order; a key may repeat (labelIds, metadataHeaders).
using GoogleQuery = std::vector<std::pair<std::string, std::string>>;

// Bytes first..last (inclusive); no `last` reads to the end.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct GoogleBytes {
  int status = 0;  // 200, or 206 for a served range
  std::string content_type;
  std::string data;
  // A streamed answer (get_stream): its sink or its time limit ended it.
  bool cut_short = false;
};

// One API root and one way of getting the bearer token, safe to call from
// many threads. Paths are absolute API paths ("/gmail/v1/users/me/profile");
// put caller-supplied ids in through path_segment.
class GoogleApi {
 public:
  // Called before every request; returns the access token to send. Clients
  // pass one that refreshes an expiring token through their lock.
  using TokenSource = std::function<std::string()>;

  GoogleApi(std::string root, TokenSource token, HttpClientOptions options = {});
  // A fixed token (tests, sibling clients).
  GoogleApi(std::string root, std::string access_token, HttpClientOptions options = {});

  const std::string& root() const { return root_; }

  // The service an answer's refusal names outside a tool call ("Gmail");
  // inside one, the call's own service is named.
  void set_label(std::string label) { label_ = std::move(label); }

  // Asks for uncompressed answers ("Accept-Encoding: identity") on every
  // request: a service that labels a body with an encoding it does not
  // have breaks decompression otherwise. Set before the first call.
  void set_uncompressed(bool uncompressed) { uncompressed_ = uncompressed; }

  // JSON calls. The answer's body read as bounded JSON (answer_reader.hpp):
  // a GET keeps in its record lists the records its maxResults or pageSize
  // asked for. Null for an empty body (204 of a delete). A 2xx body that is
  // not JSON is a GoogleApiError too, and so is one past the size cap
  // (wrapping AnswerTooLargeError).
  nlohmann::json get(std::string_view path, const GoogleQuery& query = {}) const;
  // A GET read under bounds of its own (a thread's messages, an
  // attachment's data kept whole); what they left out goes to `cuts` when
  // given (a document whose structure is its content).
  nlohmann::json get(std::string_view path, const GoogleQuery& query, const AnswerBounds& bounds,
                     AnswerCuts* cuts = nullptr) const;
  nlohmann::json post(std::string_view path, const nlohmann::json& body, const GoogleQuery& query = {}) const;
  // With `if_match` (an etag the caller read), the request carries
  // "If-Match" and a service that honours it answers 412 when the item is
  // no longer at that version.
  nlohmann::json put(std::string_view path, const nlohmann::json& body, const GoogleQuery& query = {},
                     std::string_view if_match = {}) const;
  nlohmann::json patch(std::string_view path, const nlohmann::json& body, const GoogleQuery& query = {},
                       std::string_view if_match = {}) const;
  nlohmann::json remove(std::string_view path, const GoogleQuery& query = {}, std::string_view if_match = {}) const;

  // A body of any type (uploads: multipart/related, media), with a longer
  // time-out. Returns the parsed JSON answer as the calls above.
  nlohmann::json send_raw(std::string_view method, std::string_view path, const GoogleQuery& query,
                          std::string body, std::string content_type) const;

  // A download (alt=media, export), optionally ranged. Answers longer than
  // `max_bytes` fail with a GoogleApiError of status 0.
  GoogleBytes get_bytes(std::string_view path, const GoogleQuery& query = {},
                        std::optional<ByteRange> range = std::nullopt,
                        std::size_t max_bytes = 64 * 1024 * 1024) const;

  // As get_bytes, the body handed to `sink` piece by piece as it arrives
  // instead of held (`sink` returns false to end it); with `time_limit`
  // the body ends there, however little arrived, instead of failing. The
  // answer's data stays empty; cut_short says the sink or the time ended it.
  GoogleBytes get_stream(std::string_view path, const GoogleQuery& query, std::optional<ByteRange> range,
                         const std::function<bool(std::string_view)>& sink,
                         std::chrono::milliseconds time_limit) const;

  // `text` percent-encoded for use as one path segment ("/" included).
  static std::string path_segment(std::string_view text);
  // Throws InvalidValueError for the ids "", "." and "..": they name no
  // item, and the URL layer drops an empty segment and resolves dots as
  // steps up the path, so a request would reach the parent resource.
  // Operations that send other requests first check their ids up front.
  static void check_id(std::string_view id);
  // An id (or other caller-given name) as one path segment, checked first.
  static std::string id_segment(std::string_view id);
  // "?a=1&b=2" with every key and value percent-encoded; "" when empty.
  static std::string query_string(const GoogleQuery& query);

 private:
  HttpRequest prepare(std::string_view method, std::string_view path, const GoogleQuery& query, std::string body,
                      std::string content_type, std::optional<ByteRange> range, std::size_t max_bytes,
                      std::chrono::milliseconds timeout, std::string_view if_match = {}) const;
  nlohmann::json call_json(std::string_view method, std::string_view path, const GoogleQuery& query,
                           std::string body, std::string content_type, std::chrono::milliseconds timeout,
                           AnswerBounds bounds, AnswerCuts* cuts = nullptr, std::string_view if_match = {}) const;
  HttpResponse exchange(std::string_view method, std::string_view path, const GoogleQuery& query,
                        std::string body, std::string content_type, std::optional<ByteRange> range,
                        std::size_t max_bytes, std::chrono::milliseconds timeout,
                        const std::function<bool(std::string_view)>* sink = nullptr,
                        std::chrono::milliseconds sink_time_limit = std::chrono::milliseconds(0),
                        std::string_view if_match = {}) const;

  std::string root_;
  TokenSource token_;
  HttpClient http_;
  bool uncompressed_ = false;
  std::string label_;
};

// The API root from the organisation bundle's google section: its
// `api_root` ("http://127.0.0.1:PORT" in tests) replaces the scheme and host
// of every Google API, else `default_root` ("https://gmail.googleapis.com").
// An absent, null or empty value means the default. Anything else must be an
// https address, or http on a loopback host (127.0.0.0/8, ::1, localhost),
// with no user, path beyond "/", query or fragment; otherwise throws
// ConfigurationError, since silently using Google instead would hide a
// misconfigured bundle. Returned without a trailing "/".
std::string google_api_root(const nlohmann::json& google_section, std::string_view default_root);

// The same rule for an OAuth endpoint address (`auth_uri`, `token_uri`),
// where a path is allowed: https, or http on a loopback host. Returns `key`'s
// value or `default_url`; throws ConfigurationError naming the key.
std::string google_endpoint(const nlohmann::json& google_section, std::string_view key,
                            std::string_view default_url);

// The installed-app client configuration with an explicit API root laid
// over its section, so a client's own requests and the shared sign-in base
// reach the same address. Unchanged for an empty root or configuration.
nlohmann::json with_api_root(nlohmann::json client_config, const std::string& api_root);

// Whether an address that came from the service's own data (a thumbnail
// link) may be fetched with the Google token: https on one of Google's own
// domains (google.com, googleapis.com, googleusercontent.com and their
// subdomains), or the same scheme, host and port as `api_root`, the
// configured API root (a test fake). Anything else would hand the token to
// whoever wrote the link.
bool is_google_owned_url(std::string_view url, std::string_view api_root);

}  // namespace corvane::connectors
