// The installed-app sign-in and the refresh grant. The loopback listener is a
// plain socket served on one short-lived thread: it answers the browser's
// redirect once, and nothing else it receives can end or steer the run. The
// random state ties the redirect to this run (a page elsewhere cannot feed
// us its own code), and PKCE ties the code to this process.
#include "corvane/connectors/google/google_auth_flow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane/connectors/google/google_api.hpp"
#include "corvane/connectors/google/google_auth.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/http_client.hpp"
#include "corvane/logging.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Gets Google credentials from an authorization code or a refresh token. run_installed_app_sign_in
// makes the state and the PKCE verifier, starts a CallbackListener, sends the browser to the
// consent URL and waits; the listener's thread parses the redirect and leaves an Outcome under a
// mutex for the waiting caller. The code then goes through token_request, which
// refresh_credentials shares, and apply_token_response turns the answer into credentials. The
// listener has to be bound before the URL is built, because its port is part of redirect_uri, and
// that same string is sent again with the code.
constexpr std::size_t MAX_CALLBACK_REQUEST_BYTES = 16 * 1024;
// Limits one connection, not the sign-in: connections are served one after another, so a client
// that connects and stays silent would otherwise hold up the real redirect behind it.
constexpr auto CALLBACK_READ_DEADLINE = std::chrono::seconds(5);
constexpr std::chrono::milliseconds TOKEN_REQUEST_TIMEOUT{30'000};
// A provider's error word is echoed into our sentence; keep it short and plain.
constexpr std::size_t MAX_PROVIDER_ERROR_CHARS = 200;

// Styled inline, so the browser has nothing further to request from a listener that is about to
// close.
constexpr const char* SUCCESS_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
    "<body style=\"font-family: system-ui, sans-serif; text-align: center; margin-top: 4em\">"
    "<h1>You're connected.</h1><p>You can close this window and return to Corvane.</p></body></html>";
// Sent for any outcome that carries an error. The page stays general; the exact sentence reaches
// the user through GoogleSignInError.
constexpr const char* ERROR_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
    "<body style=\"font-family: system-ui, sans-serif; text-align: center; margin-top: 4em\">"
    "<h1>Something went wrong.</h1><p>Close this window and try again from Corvane.</p></body></html>";

// Function-local statics are built on first use, so an opener can be registered even while other
// globals are still being initialised. Hold this mutex around any use of opener_slot().
std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<bool(const std::string&)>& opener_slot() {
  static std::function<bool(const std::string&)> opener;
  return opener;
}

// Hashes the verifier's encoded text, the same characters later sent as code_verifier, and encodes
// the raw 32 digest bytes rather than their hex form. This is what "S256" in the sign-in URL
// promises, so the two must change together.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

// Undoes form encoding: "a%2Fb+c" gives "a/b c". A '%' without two hex digits after it is kept as
// it stands, so "%4" and "%zz" come back unchanged; the digit check also keeps std::stoi from
// throwing on browser input.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// First value of each key; an empty value counts as absent.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= query.size()) {
    // std::min turns npos into the end of the text, so the last item needs no case of its own.
    // After it, start becomes size + 1 and the loop ends.
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    // An item without '=' is dropped, as if the key were absent.
    if (eq != std::string_view::npos) {
      std::string value = percent_decode(item.substr(eq + 1));
      // emplace never replaces an earlier value. Since empty values are skipped before it,
      // "code=&code=x" gives "x", while "code=x&code=y" also gives "x".
      if (!value.empty()) values.emplace(percent_decode(item.substr(0, eq)), std::move(value));
    }
    start = end + 1;
  }
  return values;
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  if (text.size() > MAX_PROVIDER_ERROR_CHARS) text.resize(MAX_PROVIDER_ERROR_CHARS);
  return text;
}

// Whole seconds print as an integer (30000 ms gives "30"), others with a fraction (1500 ms gives
// "1.5").
std::string seconds_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000.0);
}

// What the browser's redirect said.
struct Outcome {
  std::optional<std::string> code;
  std::string error;  // a complete sentence when set
};

// Owns the listening socket and the thread that serves it. The constructor returns with the port
// open and the thread running; the destructor stops and joins the thread, so an instance must not
// outlive the scope that waits for the answer.
class CallbackListener {
 public:
  explicit CallbackListener(std::string state) : state_(std::move(state)) {
    // Close-on-exec keeps the socket out of child processes, such as a browser started while the
    // listener is open.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) fail_bind();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
    // Listening starts here too, so a redirect arriving before the thread first polls waits in the
    // backlog.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // close() may overwrite errno, which fail_bind() still needs for its message. The socket is
      // closed by hand because the destructor does not run when a constructor throws.
      const int error = errno;
      ::close(socket_);
      errno = error;
      fail_bind();
    }
    port_ = ntohs(address.sin_port);
    // Started last, once socket_ and port_ hold their final values.
    thread_ = std::thread([this] { run(); });
  }
  ~CallbackListener() {
    // Order matters: the thread uses socket_ until it is joined, and closing the descriptor
    // earlier could leave it polling a number already reused elsewhere. The polling loops wake at
    // least every 20 ms to notice stop_.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
  }
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  int port() const { return port_; }

  // The outcome, or nullopt when the wait ran out.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an outcome stored before wait() was called is
    // not missed, and spurious wake-ups do not end the wait.
    if (!done_cv_.wait_for(lock, timeout, [this] { return outcome_.has_value(); })) return std::nullopt;
    return outcome_;
  }

 private:
  [[noreturn]] static void fail_bind() {
    throw GoogleSignInError(std::string("Could not open a loopback port for Google sign-in: ") +
                            std::strerror(errno) + ".");
  }

  // Goes on serving after an outcome is stored, until the destructor sets stop_; later requests
  // still get a page but do not change the result.
  void run() {
    while (!stop_) {
      pollfd descriptor{socket_, POLLIN, 0};
      // The short timeout bounds how long stop_ can go unnoticed. Timeouts and interrupted calls
      // both just go round again.
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  // Reads the request head; the callback is a GET and has no body.
  std::optional<std::string> read_head(int connection) {
    std::string data;
    // A fixed end time rather than a timeout per read, so a client sending one byte now and then
    // cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + CALLBACK_READ_DEADLINE;
    char buffer[4096];
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // Searches everything gathered so far, since the blank line that ends the head may be split
      // across two reads.
      if (data.find("\r\n\r\n") != std::string::npos) return data;
      pollfd descriptor{connection, POLLIN, 0};
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      // Zero means the peer closed before finishing its head, a negative value that the read
      // failed; serve() then hangs up without a reply.
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(got));
      if (data.size() > MAX_CALLBACK_REQUEST_BYTES) return std::nullopt;
    }
    return std::nullopt;
  }

  static void reply(int connection, int status, const std::string& reason, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!body.empty()) out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a browser that
      // has already hung up into an error return instead of a SIGPIPE, which would end the process
      // by default.
      const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve(int connection) {
    const auto head = read_head(connection);
    if (!head) return;
    const std::string line = head->substr(0, head->find("\r\n"));
    const auto first = line.find(' ');
    // npos is passed on as it is, because npos + 1 would wrap to 0 and search from the start. For
    // "GET /?code=abc&state=xyz HTTP/1.1" the spaces are at 3 and 24, so target is the 20
    // characters between them.
    const auto second = line.find(' ', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return reply(connection, 400, "Bad Request", "");
    if (line.substr(0, first) != "GET") return reply(connection, 501, "Not Implemented", "");
    const std::string target = line.substr(first + 1, second - first - 1);
    const auto question = target.find('?');
    // Anything but the redirect path (a favicon request) leaves the wait on.
    if (target.substr(0, question) != "/") return reply(connection, 404, "Not Found", "");
    const auto query = parse_query(question == std::string::npos ? "" : std::string_view(target).substr(question + 1));

    Outcome outcome;
    // Returns a pointer into query, valid until serve() ends, or null for a missing key. Empty
    // values count as missing too, because parse_query drops them.
    const auto find = [&](const char* key) -> const std::string* {
      const auto it = query.find(key);
      return it == query.end() ? nullptr : &it->second;
    };
    // The description is preferred over the bare error word when both are present, as it tells the
    // user more.
    const std::string* description = find("error_description");
    const std::string* error = description ? description : find("error");
    const std::string* state = find("state");
    const std::string* code = find("code");
    if (error) {
      outcome.error = "Google sign-in was not completed: " + printable(*error) + ".";
    } else if (!state || *state != state_) {
      outcome.error = "Google sign-in was refused: the browser's answer does not belong to this sign-in "
                      "(state mismatch). Please try again.";
    } else if (!code) {
      outcome.error = "Google sign-in failed: the browser's answer carried no authorization code.";
    } else {
      outcome.code = *code;
    }
    // The page is chosen from the redirect alone; the code has yet to be exchanged at this point.
    reply(connection, 200, "OK", outcome.error.empty() ? SUCCESS_PAGE : ERROR_PAGE);
    {
      std::lock_guard lock(mutex_);
      // The first outcome stands, so a reloaded or repeated redirect cannot replace a result the
      // caller may already have taken.
      if (!outcome_) outcome_ = std::move(outcome);
    }
    // Notified after the lock is released, so the woken caller does not run straight into a held
    // mutex.
    done_cv_.notify_all();
  }

  std::string state_;
  int socket_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread writes it while the listener thread reads it without the
  // mutex.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  // Guarded by mutex_; empty until serve() has judged a request to the redirect path.
  std::optional<Outcome> outcome_;
  std::thread thread_;
};

// POSTs the form to the token endpoint; the parsed answer or a sentence.
json token_request(const std::string& token_uri, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Checked before anything is sent, since the fields carry the client secret along with a code or
  // refresh token.
  if (!is_token_safe_url(token_uri)) {
    throw GoogleSignInError("the token endpoint '" + token_uri + "' is neither https nor on this machine");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  request.timeout = TOKEN_REQUEST_TIMEOUT;
  HttpResponse response;
  try {
    response = HttpClient().send(request);
  } catch (const HttpClientError& e) {
    // Transport failures take the same exception type as refusals, so callers have one type to
    // catch.
    throw GoogleSignInError(e.what());
  }
  if (response.status < 200 || response.status > 299) throw GoogleSignInError(google_error_from(response).what());
  // With exceptions off, invalid JSON yields a discarded value, which is not an object, so the
  // check below covers both malformed text and JSON of another shape.
  json parsed = json::parse(response.body, nullptr, false);
  if (!parsed.is_object()) throw GoogleSignInError("the token endpoint's answer is not a JSON object");
  return parsed;
}

}  // namespace

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

std::function<bool(const std::string&)> current_browser_opener() {
  // The opener is copied out under the lock and called by the caller after its release, so a slow
  // opener, or one that registers another, does not block on this mutex.
  std::lock_guard lock(opener_mutex());
  return opener_slot();
}

// Builds both the query of the sign-in URL and the body of the token request, so a change in the
// encoding reaches both.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += GoogleApi::path_segment(key) + "=" + GoogleApi::path_segment(value);
  }
  return out;
}

GoogleCredentials run_installed_app_sign_in(const InstalledAppSignIn& config,
                                            const std::function<bool(const std::string&)>& open_browser,
                                            const std::function<GoogleCredentials::TimePoint()>& now) {
  // The state is compared with what the browser brings back. The verifier stays here until the
  // exchange; the URL carries just its hash.
  const std::string state = base64url_encode(random_bytes(24));
  const std::string verifier = base64url_encode(random_bytes(64));
  std::optional<Outcome> outcome;
  std::string redirect_uri;
  {
    // The inner scope ends the listener, joining its thread and freeing the port, before the code
    // exchange starts; outcome and redirect_uri are declared outside it because they are needed
    // afterwards.
    CallbackListener listener(state);
    // The numeric address matches the IPv4 loopback socket; "localhost" could resolve to ::1,
    // where this listener does not answer.
    redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    // auth_uri may already have a query, in which case the fields are appended with '&'. Offline
    // access with the consent prompt is how Google is asked for a refresh token even when the user
    // has agreed before.
    const std::string url =
        config.auth_uri + (config.auth_uri.find('?') == std::string::npos ? "?" : "&") +
        form_encode({{"client_id", config.client_id},
                     {"redirect_uri", redirect_uri},
                     {"response_type", "code"},
                     {"scope", join_scopes(config.scopes)},
                     {"state", state},
                     {"code_challenge", pkce_challenge(verifier)},
                     {"code_challenge_method", "S256"},
                     {"access_type", "offline"},
                     {"prompt", "consent"}});
    // The URL carries the state; only the redirect address is logged.
    get_logger("corvane.google_auth")
        ->info("Opening browser for Google authorization (redirect_uri={})", redirect_uri);
    if (!open_browser || !open_browser(url)) throw GoogleSignInError("Could not open a browser for Google sign-in.");
    // The timeout starts once the opener has returned, so time spent launching the browser does
    // not count against the user.
    outcome = listener.wait(config.timeout);
  }
  if (!outcome) {
    throw GoogleSignInError("Google sign-in timed out: no answer from the browser within " +
                            seconds_text(config.timeout) + " seconds.");
  }
  if (!outcome->error.empty()) throw GoogleSignInError(outcome->error);

  json response;
  try {
    response = token_request(config.token_uri, {{"grant_type", "authorization_code"},
                                                {"code", *outcome->code},
                                                {"redirect_uri", redirect_uri},
                                                {"client_id", config.client_id},
                                                {"client_secret", config.client_secret},
                                                {"code_verifier", verifier}});
  } catch (const GoogleSignInError& e) {
    throw GoogleSignInError(std::string("Google sign-in failed: the code exchange was refused: ") + e.what() + ".");
  }
  // Carries over the settings from config that a later refresh needs, so the result can be passed
  // to refresh_credentials by itself.
  GoogleCredentials base;
  base.token_uri = config.token_uri;
  base.client_id = config.client_id;
  base.client_secret = config.client_secret;
  base.scopes = config.scopes;
  try {
    // now() is read after the exchange has returned, not when the sign-in began, which may be
    // minutes earlier.
    return apply_token_response(std::move(base), response, now());
  } catch (const InvalidValueError& e) {
    throw GoogleSignInError(std::string("Google sign-in failed: ") + e.what());
  }
}

// The existing credentials are the base for the new answer. Errors carry no "Google sign-in
// failed" prefix here, unlike the interactive path, so the caller can put them in its own
// sentence.
GoogleCredentials refresh_credentials(const GoogleCredentials& credentials, GoogleCredentials::TimePoint now) {
  const json response = token_request(credentials.token_uri, {{"grant_type", "refresh_token"},
                                                              {"refresh_token", credentials.refresh_token},
                                                              {"client_id", credentials.client_id},
                                                              {"client_secret", credentials.client_secret}});
  try {
    return apply_token_response(credentials, response, now);
  } catch (const InvalidValueError& e) {
    throw GoogleSignInError(e.what());
  }
}

}  // namespace corvane::connectors
