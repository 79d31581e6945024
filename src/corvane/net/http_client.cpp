// The libcurl easy interface behind HttpClient: one easy handle per request,
// no shared connection state, so concurrent calls need no lock.
#include "corvane/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "corvane/call/call_budget.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/net/service_retry.hpp"

namespace corvane {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl_global_init is not safe to race with itself or with any other curl
// call; a function-local static runs it exactly once, before the first handle.
void ensure_curl_initialised() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw HttpClientError("The HTTP client library could not be initialised.");
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Control characters in a value would let it end the header and start another.
bool is_safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  while (!text.empty() && !not_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && !not_space(text.back())) text.remove_suffix(1);
  return text;
}

// "scheme://host[:port]" of a URL: what error texts may name. nullopt when
// curl cannot parse the address.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  std::string origin = lower(*scheme) + "://" + *host;
  if (const auto port = part(CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

struct Transfer {
  std::size_t max_body = 0;
  bool too_large = false;
  bool refusal_cut = false;  // a refusal's body, read up to max_body
  const std::function<bool(std::string_view)>* sink = nullptr;
  CURL* handle = nullptr;
  std::chrono::steady_clock::time_point sink_deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<const CancelToken> cancel;
  bool ends_with_stop = true;
  bool stopped = false;    // the daemon's stop interrupted it
  bool cancelled = false;  // the call's cancellation did
  HttpResponse response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->sink != nullptr) {
    // Only a success's body is the content; a refusal's comes back whole.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      if ((*transfer->sink)(std::string_view(data, bytes))) return bytes;
      transfer->response.cut_short = true;
      return 0;
    }
  }
  if (transfer->response.body.size() + bytes > transfer->max_body) {
    if (transfer->sink != nullptr) {
      // Beside a sink this is a refusal, whose words come first: the rest
      // is not read.
      transfer->response.body.append(data, transfer->max_body - transfer->response.body.size());
      transfer->refusal_cut = true;
      return 0;
    }
    transfer->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// Called by curl at least once a second, also while nothing arrives: the
// one place a transfer that waits on a silent service can be interrupted.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->ends_with_stop && process_stopping()) {
    transfer->stopped = true;
    return 1;
  }
  if (transfer->cancel && transfer->cancel->cancelled()) {
    transfer->cancelled = true;
    return 1;
  }
  if (transfer->sink != nullptr && std::chrono::steady_clock::now() >= transfer->sink_deadline) {
    transfer->response.cut_short = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // A status line starts the headers of another response (an interim 100 or
  // a redirect hop): only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string name = lower(trim(line.substr(0, colon)));
  if (name.empty()) return bytes;
  const std::string value(trim(line.substr(colon + 1)));
  auto [it, inserted] = transfer->response.headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return bytes;
}

bool sends_body(const HttpRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

void check_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    throw HttpClientError("The HTTP method of the request is not a valid token.");
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) throw HttpClientError("A header name of the request is not a valid token.");
    if (!is_safe_header_value(value)) {
      throw HttpClientError("The value of the request header '" + name + "' contains a control character.");
    }
  }
}

// The transfer ended before any answer came back.
bool is_no_answer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return lower(header.first) == name; });
}

}  // namespace

namespace {

std::mutex& default_ca_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::filesystem::path>& default_ca_file() {
  static std::optional<std::filesystem::path> file;
  return file;
}

}  // namespace

void set_default_extra_ca_file(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(default_ca_mutex());
  default_ca_file() = std::move(file);
}

namespace {

template <class Error>
std::optional<Error> raised_from(const std::exception_ptr& failure) {
  std::exception_ptr current = failure;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const Error& error) {
      return error;
    } catch (const std::nested_exception& wrapper) {
      current = wrapper.nested_ptr();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_unreachable(const std::exception_ptr& failure) {
  return raised_from<HttpUnreachableError>(failure).has_value();
}

bool is_answer_cut(const std::exception_ptr& failure) { return answer_cut_of(failure).has_value(); }

std::optional<HttpAnswerCutError> answer_cut_of(const std::exception_ptr& failure) {
  return raised_from<HttpAnswerCutError>(failure);
}

std::optional<std::filesystem::path> default_extra_ca_file() {
  std::lock_guard lock(default_ca_mutex());
  return default_ca_file();
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_initialised();
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  for (int retry = 0;; ++retry) {
    HttpResponse response = send_once(request);
    const auto pause = requested_pause(response);
    if (!pause) return response;
    if (retry >= RATE_LIMIT_RETRIES) throw ServiceBusyError(still_busy_text(call_service(), RATE_LIMIT_RETRIES));
    // Outside a tool call (a directory walk, the update check) a pause may
    // last what one call may spend.
    const auto left = call_budget_time().count() > 0 ? call_time_left()
                                                     : std::optional<std::chrono::milliseconds>(CALL_SERVICE_TIME);
    if (left && *pause >= *left) throw ServiceBusyError(service_busy_text(call_service(), *pause));
    pause_before_retry(*pause);
  }
}

HttpResponse HttpClient::send_once(const HttpRequest& request) const {
  ensure_curl_initialised();
  check_request(request);
  const auto origin = origin_of(request.url);
  if (!origin) throw HttpClientError("The request address is not a valid URL.");
  const std::string what = "The " + request.method + " request to " + *origin;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpClientError(what + " could not be prepared.");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw HttpClientError(what + " could not be prepared.");
    headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (sends_body(request) && !has_header(request, "content-type")) add_header("Content-Type:");
  if (!has_header(request, "expect")) add_header("Expect:");

  Transfer transfer;
  transfer.max_body = request.max_response_bytes;
  transfer.cancel = current_cancel_token();
  transfer.handle = h;
  transfer.ends_with_stop = request.ends_with_stop;
  if (request.body_sink) {
    transfer.sink = &request.body_sink;
    if (request.sink_time_limit.count() > 0) {
      transfer.sink_deadline = std::chrono::steady_clock::now() + request.sink_time_limit;
    }
  }
  if (request.ends_with_stop && process_stopping()) throw StoppingError();
  if (transfer.cancel && transfer.cancel->cancelled()) throw CallCancelledError();
  // What the call has left caps this request; a body read for a card is cut
  // there instead, so the card says what was read.
  const bool may_act = request.method != "GET" && request.method != "HEAD" && !request.changes_nothing;
  const auto left = request.within_call_budget ? call_time_left() : std::nullopt;
  if (left && left->count() <= 0) {
    throw CallOutOfTimeError(out_of_time_text(call_service(), call_budget_time(), may_act));
  }
  auto timeout = request.timeout;
  bool capped = false;
  if (left && transfer.sink != nullptr && request.sink_time_limit.count() > 0) {
    transfer.sink_deadline = std::min(transfer.sink_deadline, std::chrono::steady_clock::now() + *left);
  } else if (left && *left < timeout) {
    timeout = *left;
    capped = true;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = "Corvane/" + program_version();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals are process-wide; without this, curl's time-outs use SIGALRM,
  // which is unsafe with more than one thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra file replaces curl's default CA file, while the default CA
  // directory (the system store) stays in use, so both are trusted.
  const auto extra_ca_file = options_.extra_ca_file ? options_.extra_ca_file : default_extra_ca_file();
  if (extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, extra_ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!request.body_sink) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body(request)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (transfer.stopped) throw StoppingError();
  if (transfer.cancelled) throw CallCancelledError();
  if (transfer.response.cut_short && (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  if (transfer.refusal_cut) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw HttpClientError(what + " failed: the response was larger than " +
                          std::to_string(request.max_response_bytes) + " bytes.");
  }
  if (code == CURLE_PARTIAL_FILE) {
    throw HttpAnswerCutError(what + " failed: the service ended its answer before the length it announced.", may_act);
  }
  if (code == CURLE_OPERATION_TIMEDOUT && capped) {
    throw CallOutOfTimeError(out_of_time_text(call_service(), call_budget_time(), may_act));
  }
  // Within a tool call the assistant learns which service kept it waiting.
  if (code == CURLE_OPERATION_TIMEDOUT && call_budget_time().count() > 0) {
    throw CallOutOfTimeError(request_timed_out_text(call_service(), timeout, may_act));
  }
  if (code != CURLE_OK) {
    std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) reason.pop_back();
    if (is_no_answer(code)) throw HttpUnreachableError(what + " failed: " + reason + ".");
    throw HttpClientError(what + " failed: " + reason + ".");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace corvane
