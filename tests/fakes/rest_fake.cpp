// The loopback REST server of the fakes: socket handling, request parsing,
// route matching and failure injection. Plain POSIX sockets keep the fakes
// free of the web server's Asio build.
#include "fakes/rest_fake.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/http_wire.hpp"

namespace corvane::fakes {
namespace {

// Uploads in tests stay far below this; a larger request is dropped.
constexpr std::size_t MAX_REQUEST_BYTES = 256 * 1024 * 1024;
// Bounds the reading of one request, so a client that stops halfway doesn't hold its thread for
// good.
constexpr auto READ_DEADLINE = std::chrono::seconds(10);

// Splits without decoding, so an encoded slash (%2F) stays inside its segment. "/v1/people" gives
// "v1" and "people"; a trailing slash adds an empty last segment, so "/a/" and "/a" are different
// paths.
std::vector<std::string> split_raw_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    if (end == std::string::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// The segments are the route's pattern split by split_raw_path, compared one by one with those of
// a request.
struct Route {
  std::string method;
  std::vector<std::string> segments;
  RestHandler handler;
};

// One pattern segment against one decoded path segment.
bool match_segment(const std::string& pattern, const std::string& value, std::map<std::string, std::string>& params) {
  // A segment may hold one placeholder with fixed text around it: "{id}:updateContact" against
  // "c901:updateContact" has an empty prefix, the suffix ":updateContact" and yields id = "c901".
  // Without a well-formed pair of braces the segment is compared literally.
  const auto open = pattern.find('{');
  const auto close = pattern.find('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return pattern == value;
  const std::string prefix = pattern.substr(0, open);
  const std::string suffix = pattern.substr(close + 1);
  const std::string name = pattern.substr(open + 1, close - open - 1);
  // Requires at least one character for the placeholder, and keeps value.size() - suffix.size()
  // below from wrapping round.
  if (value.size() <= prefix.size() + suffix.size()) return false;
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  if (value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  params[name] = value.substr(prefix.size(), value.size() - prefix.size() - suffix.size());
  return true;
}

// On failure params may hold values from the segments that did match, so the caller must use it
// only when this returns true.
bool match_route(const Route& route, const std::vector<std::string>& raw, std::map<std::string, std::string>& params) {
  params.clear();
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& pattern = route.segments[i];
    // The brace and the "...}" take five characters, so a longer pattern has a name of at least
    // one: "{path...}" has nine, and substr(1, 4) gives "path". It takes the rest of the path,
    // slashes included, when it stands last.
    const bool rest = pattern.size() > 5 && pattern.front() == '{' && pattern.ends_with("...}");
    if (rest && i + 1 == route.segments.size()) {
      if (i >= raw.size()) return false;
      std::string joined;
      for (std::size_t j = i; j < raw.size(); ++j) joined += (j == i ? "" : "/") + raw[j];
      if (joined.empty()) return false;
      // Decoded after joining, so the raw segments "a%2Fb" and "c" give "a/b/c".
      params[pattern.substr(1, pattern.size() - 5)] = url_decode(joined);
      return true;
    }
    // Decoding happens per segment, after the split, so a decoded slash can be part of a value but
    // can't shift the segments.
    if (i >= raw.size() || !match_segment(pattern, url_decode(raw[i]), params)) return false;
  }
  // The loop has shown that the path is at least as long as the pattern; this refuses a path with
  // segments left over.
  return route.segments.size() == raw.size();
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string google_status_word(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ALREADY_EXISTS";
    case 412: return "FAILED_PRECONDITION";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    // Statuses without a word of their own still get one: 502 gives INTERNAL and 418 gives
    // UNKNOWN.
    default: return status >= 500 ? "INTERNAL" : "UNKNOWN";
  }
}

}  // namespace

std::string url_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A plus means a space in form data and query strings, but is an ordinary character in a path,
    // so the caller chooses.
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // "%2F" becomes byte 47, a slash. An escape that is cut short or has other characters than
      // hex digits is copied through unchanged, so "100%" stays "100%" and std::stoi sees valid
      // digits.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs are split before they are decoded, so an encoded & or = stays inside its value.
// "a=1&&b&c=x=y" gives a = "1", b = "" and c = "x=y": empty items are skipped and the first =
// divides. Order and repeated keys are kept.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) {
        pairs.emplace_back(url_decode(item, true), "");
      } else {
        pairs.emplace_back(url_decode(item.substr(0, eq), true), url_decode(item.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return pairs;
}

nlohmann::json RestRequest::json() const {
  if (body.empty()) return nullptr;
  // Parsed without exceptions. An empty body and a malformed one both come out as null, so a
  // handler tells bad input by testing is_object().
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::map<std::string, std::string> RestRequest::form() const {
  std::map<std::string, std::string> out;
  // emplace leaves an existing key alone, so the first of several equal keys counts.
  for (auto& [key, value] : parse_form(body)) out.emplace(key, value);
  return out;
}

// A header that wasn't sent and one sent empty look the same to the caller.
std::string RestRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

RestReply RestReply::json(const nlohmann::json& value, int status) {
  // The replace handler puts a substitute character where a string isn't valid UTF-8; the default
  // would throw out of the handler.
  return RestReply{status, {{"Content-Type", "application/json; charset=UTF-8"}},
                   value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

RestReply RestReply::text(int status, std::string body, std::string content_type) {
  return RestReply{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

RestReply RestReply::google_error(int status, const std::string& message, const std::string& reason) {
  // The status word follows from the HTTP code alone, and `reason` goes into the errors list. A
  // 400 with the reason FAILED_PRECONDITION thus has the status INVALID_ARGUMENT.
  nlohmann::json error = {{"code", status}, {"message", message}, {"status", google_status_word(status)}};
  if (!reason.empty()) error["errors"] = nlohmann::json::array({{{"message", message}, {"reason", reason}}});
  return json({{"error", error}}, status);
}

RestReply RestReply::redirect(const std::string& location, int status) {
  return RestReply{status, {{"Location", location}}, ""};
}

RestReply RestReply::empty(int status) { return RestReply{status, {}, ""}; }

// The mutex guards routes, failures, log and hook, which tests and connection threads use at the
// same time. listener, port and tls are set before the acceptor thread starts and stay unchanged
// until it has been joined, so they are read without it.
struct RestFake::Impl {
  // A scripted answer for requests whose decoded path starts with `prefix`; an empty method
  // matches any. With skip 1 and remaining 2, the first matching request passes, the second and
  // third get this answer, and the fourth passes again.
  struct Failure {
    std::string method;
    std::string prefix;
    int status;
    std::string body;
    int remaining;
    int skip;  // matching requests still to let through first
    RestStall stall = RestStall::none;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  struct Connection {
    std::thread thread;
    // Shared between the thread, which sets it as its last act, and the list entry, which reap()
    // reads to tell whether a join would return at once.
    std::shared_ptr<std::atomic<bool>> done;
  };

  int listener = -1;
  int port = 0;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::list<Connection> connections;  // touched by the acceptor thread and the destructor only
  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::vector<Failure> failures;
  std::vector<RestRequest> log;
  struct Hook {
    std::function<bool(const RestRequest&)> matches;
    std::function<void()> action;
  };
  std::optional<Hook> hook;

  void accept_loop() {
    while (!stop) {
      // Joins the finished threads on each round, so they don't pile up over a long test.
      reap(false);
      pollfd descriptor{listener, POLLIN, 0};
      // The short time-out lets the loop see `stop` soon; a blocking accept could keep the
      // destructor waiting for a client.
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const int socket = ::accept(listener, nullptr, nullptr);
      if (socket < 0) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Each connection has a thread of its own, so a stalled answer doesn't hold up other
      // requests.
      connections.push_back(Connection{std::thread([this, socket, done] {
                                         if (tls != nullptr) {
                                           serve_tls(socket);
                                         } else {
                                           serve(socket);
                                         }
                                         ::close(socket);
                                         *done = true;
                                       }),
                                       done});
    }
    // Waits for the connections still open, so that none uses this object or the TLS context after
    // the acceptor has ended.
    reap(true);
  }

  // With `all` set this blocks until the threads end. That relies on `stop` being set, as the read
  // and hold loops watch it.
  void reap(bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (all || *it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  template <class ReadSome>
  bool read_request(ReadSome read_some, std::string& data, std::size_t& header_end) {
    const auto deadline = std::chrono::steady_clock::now() + READ_DEADLINE;
    return testing::read_http_request(
        read_some, [&] { return !stop && std::chrono::steady_clock::now() < deadline; }, data, header_end,
        MAX_REQUEST_BYTES);
  }

  // One request over TLS. The socket's receive time-out bounds a client
  // that connects and never speaks, so a stop never waits on it.
  void serve_tls(int socket) {
    timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) == 1) {
      const auto read_some = [ssl, socket](char* buffer, std::size_t size) -> long {
        // Bytes that OpenSSL has already decrypted don't show up on the socket, so polling is
        // right only when none are pending; otherwise the rest of a request could sit unseen.
        if (SSL_pending(ssl) == 0) {
          pollfd descriptor{socket, POLLIN, 0};
          if (::poll(&descriptor, 1, 20) <= 0) return 0;
        }
        const int got = SSL_read(ssl, buffer, static_cast<int>(size));
        if (got > 0) return got;
        // Follows the reader's convention: 0 means nothing yet, try again, and a negative value
        // means the connection is finished.
        return SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ ? 0 : -1;
      };
      const auto write_all = [ssl](const std::string& out) {
        std::size_t sent = 0;
        while (sent < out.size()) {
          const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
          if (n <= 0) return false;
          sent += static_cast<std::size_t>(n);
        }
        return true;
      };
      answer(read_some, write_all);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  // Settles one request in a fixed order: the before_next action, then the scripted failures, then
  // the routes. The request is logged whether it is failed, routed or matched by nothing.
  RestReply dispatch(RestRequest& request) {
    std::function<void()> before;
    {
      std::lock_guard lock(mutex);
      // The matcher runs under the mutex and must not call back into the RestFake. The action is
      // moved out and run after the lock is released, so it may, for instance to queue a failure
      // that then applies to this very request.
      if (hook && hook->matches(request)) {
        before = std::move(hook->action);
        hook.reset();
      }
    }
    if (before) before();
    RestHandler handler;
    RestStall held = RestStall::none;
    {
      std::lock_guard lock(mutex);
      for (auto it = failures.begin(); it != failures.end(); ++it) {
        if ((it->method.empty() || it->method == request.method) && request.path.starts_with(it->prefix)) {
          if (it->skip > 0) {
            // A skipped entry lets the request go on to the later entries, so one of those may
            // still answer it.
            --it->skip;
            continue;
          }
          // The route's own answer, held open after its body.
          if (it->stall == RestStall::after_body) {
            held = it->stall;
            // The entry is used up but the request carries on to its route, and `held` carries the
            // stall past the erase. The break matters, as the iterator may no longer be valid.
            if (--it->remaining <= 0) failures.erase(it);
            break;
          }
          RestReply reply;
          reply.status = it->status;
          reply.body = it->body;
          reply.stall = it->stall;
          reply.headers = it->headers;
          // Checked without building the value: a test's body may nest
          // millions of levels deep.
          const bool is_json = nlohmann::json::accept(it->body);
          reply.headers.emplace_back("Content-Type", is_json ? "application/json; charset=UTF-8" : "text/plain");
          // Comes after the reply has copied what it needs, since erasing destroys the entry.
          if (--it->remaining <= 0) failures.erase(it);
          log.push_back(request);
          return reply;
        }
      }
      // Matching works on the raw target without its query, because request.path is already
      // decoded and an encoded slash in it would split a segment in two.
      const auto raw = split_raw_path(request.target.substr(0, request.target.find('?')));
      // The first registered route that matches wins, so a specific pattern has to be added before
      // a wider one that also covers it.
      for (const Route& route : routes) {
        if (route.method != request.method) continue;
        std::map<std::string, std::string> params;
        if (match_route(route, raw, params)) {
          request.params = std::move(params);
          handler = route.handler;
          break;
        }
      }
      log.push_back(request);
    }
    if (!handler) return RestReply::google_error(404, "No route for " + request.method + " " + request.path);
    try {
      // Called without the mutex, so handlers may use the RestFake themselves. They can also run
      // at the same time on several threads and must guard their own state.
      RestReply reply = handler(request);
      if (held != RestStall::none) reply.stall = held;
      return reply;
    } catch (const std::exception& e) {
      // An exception that left the connection's thread would end the whole test process. As a 500
      // with its message it shows up in the client under test.
      return RestReply::google_error(500, std::string("Fake handler failed: ") + e.what());
    }
  }

  void serve(int socket) {
    answer(testing::socket_reader(socket), [socket](const std::string& out) { return testing::send_all(socket, out); });
  }

  // Shared by plain and TLS connections, which differ just in the two callables. One request is
  // read and answered, and the caller then closes the connection.
  template <class ReadSome, class WriteAll>
  void answer(ReadSome read_some, WriteAll write_all) {
    std::string data;
    std::size_t header_end = 0;
    if (!read_request(read_some, data, header_end)) return;
    RestRequest request;
    const std::string line = data.substr(0, data.find("\r\n"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    // A request line without two spaces is dropped without an answer. When the first search fails,
    // first + 1 wraps to 0 and the second fails too, so testing both afterwards is enough.
    if (first == std::string::npos || second == std::string::npos) return;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.headers = testing::parse_header_lines(data.substr(0, header_end));
    // header_end marks where the blank line's "\r\n\r\n" begins, and the 4 steps over it.
    request.body = data.substr(header_end + 4);
    const auto question = request.target.find('?');
    // Without a question mark the search gives npos, and substr then takes the whole target.
    request.path = url_decode(request.target.substr(0, question));
    if (question != std::string::npos) {
      request.query_all = parse_form(request.target.substr(question + 1));
      // `query` keeps the first value of a repeated key; query_all has them all, in order.
      for (const auto& [key, value] : request.query_all) request.query.emplace(key, value);
    }

    const RestReply reply = dispatch(request);
    // Until the client gives up or the fake stops; read_some polls briefly.
    const auto hold = [&] {
      char ignored[256];
      // What the client sends meanwhile is thrown away; a negative result means it has closed or
      // failed.
      while (!stop && read_some(ignored, sizeof ignored) >= 0) {
      }
    };
    if (reply.stall == RestStall::hang) return hold();
    if (reply.stall == RestStall::after_body) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      // Announces far more than the body holds, so a client that has received the full answer
      // still waits for more.
      if (write_all(head + "Content-Length: 1099511627776\r\nConnection: close\r\n\r\n" + reply.body)) hold();
      return;
    }
    if (reply.stall == RestStall::endless) {
      if (!write_all("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                     "1099511627776\r\nConnection: close\r\n\r\n")) {
        return;
      }
      const std::string piece(64 * 1024, 'x');
      // Ends when the client closes, which makes the write fail, or when the fake stops.
      while (!stop && write_all(piece)) {
      }
      return;
    }
    if (reply.stall == RestStall::stalled_body || reply.stall == RestStall::short_body) {
      // Promises 1048576 bytes and sends 1024. For short_body the connection then closes with
      // 1047552 bytes missing; for stalled_body it stays open and silent.
      if (!write_all("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n"
                     "Connection: close\r\n\r\n" +
                     std::string(1024, 'x'))) {
        return;
      }
      if (reply.stall == RestStall::short_body) return;
      char ignored[256];
      while (!stop && read_some(ignored, sizeof ignored) >= 0) {
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    // A HEAD answer announces the length the body would have but leaves the body out, as HTTP
    // requires.
    if (request.method != "HEAD") out += reply.body;
    write_all(out);
  }
};

namespace {

// A server context holding the PEM identity; throws when it does not load.
SSL_CTX* tls_context(const RestFakeTls& identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The && chain stops at the first failure, so no null pointer reaches the SSL_CTX calls.
  const bool loaded = context != nullptr && cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context keeps its own references to the certificate and key, so these are released on
  // success as well as on failure; the free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!loaded) {
    // Nothing else owns the context yet, so it would leak with the exception.
    SSL_CTX_free(context);
    throw std::runtime_error("RestFake: the TLS identity does not load");
  }
  return context;
}

}  // namespace

RestFake::RestFake() : RestFake(std::nullopt) {}

RestFake::RestFake(std::optional<RestFakeTls> tls) : impl_(std::make_unique<Impl>()) {
  // Done before the socket is opened and the thread started, so an identity that doesn't load
  // throws with neither left behind.
  if (tls) impl_->tls = tls_context(*tls);
  const testing::LoopbackListener listener = testing::listen_on_loopback("RestFake", 64);
  impl_->listener = listener.fd;
  impl_->port = listener.port;
  // Started last, since the loop uses the listener and the TLS context at once. The raw pointer
  // stays valid because the destructor joins the thread before impl_ is released.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

RestFake::~RestFake() {
  // The order matters: `stop` ends the loops, the join waits for the acceptor and through it for
  // the connections, and only then are the listener and the context they used released.
  impl_->stop = true;
  impl_->acceptor.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->tls);
}

int RestFake::port() const { return impl_->port; }

std::string RestFake::base_url() const {
  return (impl_->tls != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void RestFake::route(const std::string& method, const std::string& pattern, RestHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // The pattern is split just like a request path but not decoded, so it is written in plain
  // characters.
  impl_->routes.push_back(Route{method, split_raw_path(pattern), std::move(handler)});
}

void RestFake::fail_next(const std::string& method, const std::string& path_prefix, int status,
                         const std::string& body, int times, int skip) {
  std::lock_guard lock(impl_->mutex);
  // Queued behind earlier entries; when several match a request, the one added first answers.
  impl_->failures.push_back(Impl::Failure{method, path_prefix, status, body, times, skip});
}

void RestFake::reply_next(const std::string& method, const std::string& path_prefix, const RestReply& reply,
                          int times) {
  std::lock_guard lock(impl_->mutex);
  // Carries over the status, body and headers but not the reply's stall; stall_next is the way to
  // script one.
  impl_->failures.push_back(
      Impl::Failure{method, path_prefix, reply.status, reply.body, times, 0, RestStall::none, reply.headers});
}

void RestFake::stall_next(const std::string& method, const std::string& path_prefix, RestStall stall, int times,
                          int skip) {
  std::lock_guard lock(impl_->mutex);
  // The 200 and the empty body don't reach a client: after_body uses the route's answer, hang
  // sends nothing, and the other stalls write a fixed head.
  impl_->failures.push_back(Impl::Failure{method, path_prefix, 200, "", times, skip, stall});
}

void RestFake::before_next(std::function<bool(const RestRequest&)> matches, std::function<void()> action) {
  std::lock_guard lock(impl_->mutex);
  // There is one slot, so a second call before the first has fired replaces it.
  impl_->hook = Impl::Hook{std::move(matches), std::move(action)};
}

bool RestFake::before_next_pending() const {
  std::lock_guard lock(impl_->mutex);
  // Turns false as soon as a request takes the hook, which is before its action has run to the
  // end.
  return impl_->hook.has_value();
}

std::vector<RestRequest> RestFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RestRequest> RestFake::requests_to(const std::string& method, const std::string& path_prefix) const {
  std::vector<RestRequest> out;
  // requests() takes the lock and returns a copy, so the entries can be moved out without touching
  // the log. The prefix is compared with the decoded path, without the query.
  for (auto& request : requests()) {
    if (request.method == method && request.path.starts_with(path_prefix)) out.push_back(std::move(request));
  }
  return out;
}

void RestFake::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Clears just the log; queued failures and a waiting hook stay in force.
  impl_->log.clear();
}

}  // namespace corvane::fakes
