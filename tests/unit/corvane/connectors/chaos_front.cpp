// The front's wire work: one thread per connection, the request forwarded
// with the daemon's own HTTP client, and the answer rewritten while it is
// sent. TLS through OpenSSL where the fake it stands before speaks HTTPS.
#include "corvane/connectors/chaos_front.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/http_wire.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

// Small pieces are gathered up to this size before they are sent, so that a comma or a brace does
// not cost a send of its own.
constexpr std::size_t WRITE_PIECE = 64 * 1024;

// Where the changed answer goes: a socket, or a TLS session on it.
class Wire {
 public:
  // Neither the socket nor the TLS session is owned here. serve() frees and closes them after the
  // last flush.
  Wire(int socket, SSL* tls) : socket_(socket), tls_(tls) {}

  // A TLS read that ends or fails is reported as -1, without telling the two apart.
  long read_some(char* buffer, std::size_t size) {
    if (tls_ == nullptr) return socket_reader(socket_)(buffer, size);
    const int got = SSL_read(tls_, buffer, static_cast<int>(size));
    return got <= 0 ? -1 : got;
  }

  void put(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= WRITE_PIECE) flush();
  }

  // Long runs are made piece by piece, so a padding of many megabytes is never held in memory
  // whole. A count of 150000 goes out as 65536, 65536 and 18928 characters.
  void put_repeated(char c, std::size_t count) {
    while (count > 0) {
      const std::size_t n = std::min(count, WRITE_PIECE);
      pending_.append(n, c);
      count -= n;
      flush();
    }
  }

  void flush() {
    std::size_t sent = 0;
    while (ok_ && sent < pending_.size()) {
      const char* at = pending_.data() + sent;
      const std::size_t left = pending_.size() - sent;
      // Without MSG_NOSIGNAL, writing to a client that has already closed its end would raise
      // SIGPIPE, which ends the process by default.
      const long n = tls_ != nullptr ? SSL_write(tls_, at, static_cast<int>(left))
                                     : ::send(socket_, at, left, MSG_NOSIGNAL);
      // A send may take only part of the bytes, so the loop goes on from what was sent. After a
      // failure ok_ stays false, and later output is dropped without an error to the caller.
      if (n <= 0) ok_ = false;
      else sent += static_cast<std::size_t>(n);
    }
    pending_.clear();
  }

 private:
  int socket_;
  SSL* tls_;
  std::string pending_;
  bool ok_ = true;
};

// The answer as written, grown or padded; `count_only` measures it instead.
class Rewriter {
 public:
  Rewriter(ChaosFront::Mode mode, std::size_t extra, std::size_t padding)
      : mode_(mode), extra_(extra), padding_(padding) {}

  // Runs the same emit() as write() but without a sink, so the size comes from the very steps that
  // later produce the bytes.
  std::size_t measure(const ordered_json& value) {
    sink_ = nullptr;
    size_ = 0;
    target_ = padded_text(value);
    emit(value);
    return size_;
  }

  void write(const ordered_json& value, Wire& wire) {
    sink_ = &wire;
    size_ = 0;
    // Looked up again for each run, because the target is a pointer into the value, and answer()
    // may add a member between measuring and writing.
    target_ = padded_text(value);
    emit(value);
  }

 private:
  void put(std::string_view bytes) {
    size_ += bytes.size();
    if (sink_ != nullptr) sink_->put(bytes);
  }

  void emit(const ordered_json& value) {
    if (value.is_object()) {
      put("{");
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        put(first ? "" : ",");
        first = false;
        // The key is dumped as a JSON text of its own so that its quotes and special characters
        // are escaped.
        put(ordered_json(key).dump());
        put(":");
        emit(member);
      }
      put("}");
      return;
    }
    if (value.is_array()) {
      put("[");
      for (std::size_t i = 0; i < value.size(); ++i) {
        put(i == 0 ? "" : ",");
        emit(value[i]);
      }
      // Lists at any depth grow where the walk reaches them, but the copies are of the first item
      // as it was. With one extra copy, [[1]] becomes [[1,1],[1]], so the size rises evenly with
      // the number of copies.
      if (mode_ == ChaosFront::Mode::grow && !value.empty()) {
        // Bytes that are not valid UTF-8 are replaced. The default handler would throw, and the
        // answer would break off in the middle.
        const std::string copy = "," + value[0].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        for (std::size_t i = 0; i < extra_; ++i) put(copy);
      }
      put("]");
      return;
    }
    // The address is compared, not the text, so that only one of several equal strings is padded.
    if (value.is_string() && mode_ == ChaosFront::Mode::pad && &value == target_) {
      const std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      // The closing quote is held back so that the padding lands inside the string: "ab" with
      // three bytes of padding becomes "abxxx". The character x needs no escaping, so each one
      // counts as a single byte.
      put(std::string_view(text).substr(0, text.size() - 1));
      // put_repeated() goes past put(), which does the counting, so the padding is added to the
      // size here.
      size_ += padding_;
      if (sink_ != nullptr) sink_->put_repeated('x', padding_);
      put("\"");
      return;
    }
    put(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }

  // The longest text of the first record (the first item of the first
  // list): a body or a name, as a service's runaway field would be. The
  // answer's longest text where no list holds one.
  static const ordered_json* padded_text(const ordered_json& answer) {
    const ordered_json* record = first_record(answer);
    return longest_text(record != nullptr ? *record : answer);
  }

  // Searches depth first, in the order of the answer. A list counts only if its first item holds
  // some text, otherwise the search goes on inside it. In {"total":2,"issues":[{"key":"A"}]} the
  // result is the object with the key.
  static const ordered_json* first_record(const ordered_json& value) {
    if (value.is_array() && !value.empty() && longest_text(value[0]) != nullptr) return &value[0];
    if (value.is_structured()) {
      for (const auto& item : value) {
        if (const auto* found = first_record(item)) return found;
      }
    }
    return nullptr;
  }

  // Compares lengths in bytes and keeps the earlier of two equally long texts. Names of members
  // are not considered, and null means there is no text at all. The result points into the value
  // passed in.
  static const ordered_json* longest_text(const ordered_json& value) {
    if (value.is_string()) return &value;
    const ordered_json* longest = nullptr;
    if (value.is_structured()) {
      for (const auto& item : value) {
        const auto* found = longest_text(item);
        if (found != nullptr && (longest == nullptr || found->get_ref<const std::string&>().size() >
                                                           longest->get_ref<const std::string&>().size())) {
          longest = found;
        }
      }
    }
    return longest;
  }

  ChaosFront::Mode mode_;
  std::size_t extra_;
  std::size_t padding_;
  Wire* sink_ = nullptr;
  std::size_t size_ = 0;
  const ordered_json* target_ = nullptr;
};

// Whether `value` holds a list with an item, which a grown answer grows.
bool has_list(const ordered_json& value) {
  if (value.is_array() && !value.empty()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (has_list(item)) return true;
    }
  }
  return false;
}

// Owns the context. A null one means plain HTTP, which serve() and base_url() both test for.
struct TlsContext {
  SSL_CTX* context = nullptr;
  ~TlsContext() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

SSL_CTX* make_context(const fakes::RestFakeTls& identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The results are gathered into one flag so that the certificate, the key and both buffers are
  // released before any throw. The context holds its own references to the certificate and the
  // key.
  const bool ok = context != nullptr && cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("ChaosFront: the TLS identity could not be loaded");
  return context;
}

}  // namespace

// The upstream, the TLS context, the listener and the port are set before the acceptor starts and
// are then only read. The mutex guards the connection count, the mode with its amounts, and the
// two counters.
struct ChaosFront::Impl {
  std::string upstream;
  std::optional<std::string> upstream_ca;
  TlsContext tls;
  int listener = -1;
  int port = 0;
  // Atomic because the acceptor and the request readers look at it without taking the mutex.
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable served;
  std::size_t open_connections = 0;
  ChaosFront::Mode mode = ChaosFront::Mode::pass;
  std::size_t amount = 0;
  std::size_t size_cap = 0;
  std::size_t changed = 0;
  std::size_t most_grown = 0;

  void accept_loop() {
    while (!stop) {
      pollfd descriptor{listener, POLLIN, 0};
      // Waits at most 50 ms at a time, so a stop is noticed soon even when no client connects. A
      // blocking accept would hold up the destructor's join.
      if (::poll(&descriptor, 1, 50) <= 0) continue;
      const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) continue;
      {
        std::lock_guard lock(mutex);
        // Counted by the acceptor before the connection's thread exists, so that once the acceptor
        // has been joined no accepted connection is missing from the count.
        ++open_connections;
      }
      std::thread([this, socket] {
        serve(socket);
        std::lock_guard lock(mutex);
        --open_connections;
        // Notified with the mutex held, so the destructor cannot leave its wait and free this
        // object before the call has been made.
        served.notify_all();
      }).detach();
    }
  }

  void serve(int socket) {
    SSL* session = nullptr;
    if (tls.context != nullptr) {
      session = SSL_new(tls.context);
      SSL_set_fd(session, socket);
      // A client that rejects the certificate or speaks plain HTTP ends here, before any request
      // is read or forwarded.
      if (SSL_accept(session) != 1) {
        SSL_free(session);
        ::close(socket);
        return;
      }
    }
    Wire wire(socket, session);
    try {
      answer(wire);
    } catch (const std::exception&) {
      // The client sees its connection end, as with a service that failed.
    }
    // Sends what is still gathered, also after an exception, and has to come before the TLS
    // shutdown, which ends the writing.
    wire.flush();
    if (session != nullptr) {
      SSL_shutdown(session);
      SSL_free(session);
    }
    ::close(socket);
  }

  void answer(Wire& wire) {
    std::string data;
    std::size_t header_end = 0;
    if (!read_http_request([&wire](char* buffer, std::size_t size) { return wire.read_some(buffer, size); },
                           [this] { return !stop.load(); }, data, header_end)) {
      return;
    }
    const std::string head = data.substr(0, header_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t space = request_line.find(' ');
    const std::size_t second = request_line.find(' ', space + 1);
    HttpRequest forwarded;
    forwarded.method = request_line.substr(0, space);
    // For "GET /a?b HTTP/1.1" the blanks are at 3 and 8, so four characters from position 4 give
    // the target "/a?b", query included.
    forwarded.url = upstream + request_line.substr(space + 1, second - space - 1);
    for (const auto& [name, value] : parse_header_lines(head.substr(line_end + 2))) {
      // These headers describe the client's connection to the front. The forwarding client forms
      // its own for the upstream.
      if (name == "host" || name == "content-length" || name == "connection" || name == "accept-encoding" ||
          name == "expect") {
        continue;
      }
      forwarded.headers.emplace_back(name, value);
    }
    // header_end is where the blank line begins, and its four characters "\r\n\r\n" are skipped to
    // reach the body.
    forwarded.body = data.substr(header_end + 4);
    // Two GiB, so that a large answer reaches the client under test instead of being cut off here.
    forwarded.max_response_bytes = std::size_t{1} << 31;
    // A redirect is handed back as it came, so the client decides whether to follow it.
    forwarded.follow_redirects = false;
    HttpClientOptions options;
    if (upstream_ca) options.extra_ca_file = *upstream_ca;
    const HttpResponse response = HttpClient(options).send(forwarded);

    const auto type = response.headers.find("content-type");
    const bool is_json = type != response.headers.end() && type->second.find("json") != std::string::npos;
    Mode current;
    std::size_t amount_now;
    std::size_t cap;
    {
      // Mode and amounts are copied together, so a set_mode() during this answer cannot mix old
      // and new values.
      std::lock_guard lock(mutex);
      current = mode;
      amount_now = amount;
      cap = size_cap;
    }
    // Answers to token and OAuth addresses pass unchanged in every mode, so a sign-in or refresh
    // through the front keeps working.
    const bool token_request = forwarded.url.find("/token") != std::string::npos ||
                               forwarded.url.find("/oauth") != std::string::npos;
    std::optional<ordered_json> value;
    if (current != Mode::pass && is_json && response.status / 100 == 2 && !token_request) {
      // With exceptions turned off, a body that does not parse comes back as discarded. It is then
      // passed on unchanged.
      value = ordered_json::parse(response.body, nullptr, false);
      if (value->is_discarded()) value.reset();
    }
    std::string reply_head = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
    for (const auto& [name, text] : response.headers) {
      // The old length and encoding no longer fit the body that is sent, and the front closes each
      // connection after one answer.
      if (name == "content-length" || name == "transfer-encoding" || name == "connection" ||
          name == "content-encoding") {
        continue;
      }
      reply_head += name + ": " + text + "\r\n";
    }
    if (!value) {
      wire.put(reply_head + "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n");
      wire.put(response.body);
      return;
    }
    if (current == Mode::pad) {
      std::lock_guard lock(mutex);
      // One answer of the call is padded; the rest pass as they are.
      mode = Mode::pass;
    }
    Rewriter plain(Mode::pass, 0, 0);
    // The size of the answer in this compact form, not that of the body received, since blanks are
    // lost in the rewriting.
    const std::size_t base = plain.measure(*value);
    std::size_t extra = current == Mode::grow ? amount_now : 0;
    // Stays 64 bytes under the amount: with an amount of 1000000 and a base of 2000 the padding is
    // 997936 and the answer 999936 bytes. The comparison keeps the unsigned subtraction from
    // wrapping for an amount below the base.
    std::size_t padding = current == Mode::pad && amount_now > base + 64 ? amount_now - base - 64 : 0;
    if (extra > 0 && cap > 0) {
      Rewriter grown(Mode::grow, extra, 0);
      const std::size_t size = grown.measure(*value);
      const std::size_t room = cap - cap / 16;
      // Size grows in step with the copies, so the excess is scaled down. A cap of 1600 leaves a
      // room of 1500; with base 500, size 2500 and 100 copies, 100 * 1000 / 2000 gives 50. The min
      // avoids wrapping when the base alone exceeds the room, and at least one copy is kept.
      if (size > room) extra = std::max<std::size_t>(1, extra * (room - std::min(room, base)) / (size - base));
    }
    Rewriter rewriter(current, extra, padding);
    if (current == Mode::pad && rewriter.measure(*value) == base && value->is_object()) {
      // The answer holds no text: one more member carries the padding.
      (*value)["chaos_padding"] = "";
    }
    {
      // Counted before the answer is sent, so a test that has received it already finds it in
      // changed().
      std::lock_guard lock(mutex);
      ++changed;
      if (has_list(*value)) most_grown = std::max(most_grown, extra);
    }
    // No Content-Length is sent: the body ends where the connection closes.
    wire.put(reply_head + "Connection: close\r\n\r\n");
    rewriter.write(*value, wire);
  }
};

ChaosFront::ChaosFront(std::string upstream, std::optional<fakes::RestFakeTls> tls,
                       std::optional<std::string> upstream_ca_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream);
  impl_->upstream_ca = std::move(upstream_ca_file);
  if (tls) impl_->tls.context = make_context(*tls);
  const LoopbackListener listener = listen_on_loopback("ChaosFront", 64);
  impl_->listener = listener.fd;
  impl_->port = listener.port;
  // Started last, because the thread reads the listener and the TLS context without a lock. It
  // holds a plain pointer, which stays valid because the destructor joins it before impl_ is
  // freed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ChaosFront::~ChaosFront() {
  // The order matters: stop, then join the acceptor so that no connection is added, then wait for
  // the open ones. Their threads are detached and use impl_, so it must not be freed while the
  // count is above zero.
  impl_->stop = true;
  impl_->acceptor.join();
  std::unique_lock lock(impl_->mutex);
  impl_->served.wait(lock, [this] { return impl_->open_connections == 0; });
  ::close(impl_->listener);
}

std::string ChaosFront::base_url() const {
  return std::string(impl_->tls.context != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Also clears both counters, so changed() and most_grown() speak of the time since the latest
// call.
void ChaosFront::set_mode(Mode mode, std::size_t amount, std::size_t size_cap) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
  impl_->amount = amount;
  impl_->size_cap = size_cap;
  impl_->changed = 0;
  impl_->most_grown = 0;
}

std::size_t ChaosFront::most_grown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_grown;
}

std::size_t ChaosFront::changed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->changed;
}

}  // namespace corvane::testing
