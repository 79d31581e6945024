// HttpClient against a loopback HTTP server, and against a loopback TLS
// server (openssl s_server) for certificate verification.
#include "corvane/net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "corvane/call/cancel_token.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/loopback_http_server.hpp"
#include "test_support.hpp"

// POSIX leaves it to the program to declare environ. Both posix_spawnp calls below pass it on, so
// the openssl children run with this process's environment.
extern char** environ;

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;

// GoogleTest builds a new fixture object for each test, so no client state carries over from one
// test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before client_, so it is constructed first and destroyed last; the client's whole
  // life falls inside it.
  testing::ScopedNoProxy no_proxy_;
  HttpClient client_;
};

// The message of the HttpClientError that `request` ends in; fails the test
// when it does not throw.
std::string error_of(const HttpClient& client, const HttpRequest& request) {
  // Catches HttpClientError alone. An unrelated exception type passes through and fails the
  // calling test by itself, so a test that gets a message back also knows the type was right.
  try {
    client.send(request);
  } catch (const HttpClientError& e) {
    return e.what();
  }
  // ADD_FAILURE does not end the test: the caller goes on with an empty string, which also fails
  // its own check on the text.
  ADD_FAILURE() << "no HttpClientError";
  return {};
}

// A port on which nothing listens.
int closed_port() {
  // The port number is read before the local server is destroyed on return, so by the time the
  // caller uses it the listener is gone and a connection is refused.
  LoopbackHttpServer server([](const Request&) { return Reply{}; });
  return server.port();
}

TEST_F(HttpClientTest, GetReturnsStatusLowerCaseHeadersAndBody) {
  LoopbackHttpServer server([](const Request&) {
    // Set-Cookie is sent twice on purpose: the client's header map has one entry per name, and the
    // values must come out joined in order as "a=1, b=2".
    return Reply{201, {{"X-Thing", "one"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "hello"};
  });
  // X-Empty has no value, yet it must still go out as a header; the server side checks that it
  // arrived empty and was not dropped.
  const auto response = client_.send({.url = server.base_url() + "/path/x?q=1&r=2",
                                      .headers = {{"Accept", "application/json"}, {"X-Empty", ""}}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.headers.at("x-thing"), "one");
  EXPECT_EQ(response.headers.at("set-cookie"), "a=1, b=2");
  EXPECT_EQ(response.headers.at("content-length"), "5");

  const auto requests = server.requests();
  // ASSERT and not EXPECT, because the lines after it index requests[0]. Exactly one request also
  // rules out a silent retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/path/x?q=1&r=2");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("x-empty"), "");
  // The request gave no User-Agent, so this one is added by the client itself.
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Corvane/" + program_version());
}

TEST_F(HttpClientTest, MethodsSendTheirBodiesAndOnlyTheGivenHeaders) {
  // A nullopt in expected_content_type means that the header must be absent, not merely empty.
  struct Case {
    std::string name;
    HttpRequest request;
    std::string expected_body;
    std::optional<std::string> expected_content_type;
  };
  // The rows carry no URL, since the port is known only once the server of each case runs. The
  // loop fills it in on a copy, as the table is const.
  const std::vector<Case> cases = {
      {"post json", {.method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"},
       R"({"a":1})", "application/json"},
      {"post without content type", {.method = "POST", .body = "raw"}, "raw", std::nullopt},
      {"empty post", {.method = "POST"}, "", std::nullopt},
      {"put", {.method = "PUT", .headers = {{"Content-Type", "text/plain"}}, .body = "put body"}, "put body",
       "text/plain"},
      {"patch", {.method = "PATCH", .body = "p"}, "p", std::nullopt},
      {"delete", {.method = "DELETE"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "echo:" prefix keeps the answer non-empty even for "empty post" and "delete", so an
    // empty request body cannot be confused with an answer that got lost.
    LoopbackHttpServer server([](const Request& r) { return Reply{200, {}, "echo:" + r.body}; });
    HttpRequest request = c.request;
    request.url = server.base_url() + "/m";
    const auto response = client_.send(request);
    EXPECT_EQ(response.body, "echo:" + c.expected_body);
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, c.request.method);
    EXPECT_EQ(seen.body, c.expected_body);
    // HTTP clients may announce a body with "Expect: 100-continue" and then wait for the server's
    // go-ahead; none of these requests may do so.
    EXPECT_EQ(seen.headers.contains("expect"), false);
    if (c.expected_content_type) {
      EXPECT_EQ(seen.headers.at("content-type"), *c.expected_content_type);
    } else {
      // A body sent without a content type must not be given a default one: "raw" has to arrive
      // with no Content-Type header at all.
      EXPECT_FALSE(seen.headers.contains("content-type"));
    }
  }
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  // An answer to HEAD ends after its headers, so the client must return then and not wait for a
  // body. The text in the reply would show up in response.body if it were read.
  LoopbackHttpServer server([](const Request&) { return Reply{200, {{"X-Size", "big"}}, "not sent"}; });
  const auto response = client_.send({.method = "HEAD", .url = server.base_url() + "/h"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers.at("x-size"), "big");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotErrors) {
  // A status such as 404 or 503 is still a complete answer, so send returns it together with its
  // body; callers have to check the status themselves, as no exception tells them.
  for (int status : {400, 401, 404, 500, 503}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server([status](const Request&) { return Reply{status, {}, "problem"}; });
    const auto response = client_.send({.url = server.base_url() + "/"});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "problem");
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackHttpServer server([](const Request& r) {
    if (r.target == "/old") return Reply{302, {{"Location", "/new"}, {"X-Hop", "first"}}, "moved"};
    return Reply{200, {{"X-Final", "yes"}}, "arrived"};
  });
  // follow_redirects is off unless set, so the 302 comes back as it is, with its Location left for
  // the caller.
  const auto stay = client_.send({.url = server.base_url() + "/old"});
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.headers.at("location"), "/new");

  const auto follow = client_.send({.url = server.base_url() + "/old", .follow_redirects = true});
  EXPECT_EQ(follow.status, 200);
  EXPECT_EQ(follow.body, "arrived");
  EXPECT_EQ(follow.headers.at("x-final"), "yes");
  // X-Hop was on the 302 only. Its absence shows that the headers of an earlier hop are dropped
  // and not merged into those of the final answer.
  EXPECT_FALSE(follow.headers.contains("x-hop"));
}

TEST_F(HttpClientTest, EndlessRedirectsFail) {
  // The target redirects to itself, so only the client's own limit can end the chain.
  LoopbackHttpServer server([](const Request&) { return Reply{302, {{"Location", "/again"}}, ""}; });
  const auto message = error_of(client_, {.url = server.base_url() + "/again", .follow_redirects = true});
  EXPECT_THAT(message, HasSubstr("redirect"));
  // The first request is not a redirect, hence the + 1: with a limit of 5 the server would see 6
  // requests. The cast matches the unsigned type of size().
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(HttpClient::MAX_REDIRECTS + 1));
}

TEST_F(HttpClientTest, ResponseSizeLimit) {
  LoopbackHttpServer server([](const Request&) { return Reply{200, {}, std::string(1000, 'x')}; });
  // The limit is inclusive: a body of 1000 bytes passes a limit of 1000 and fails one of 999.
  // Going over it is an error, not a shortened body.
  const auto exact = client_.send({.url = server.base_url() + "/", .max_response_bytes = 1000});
  EXPECT_EQ(exact.body.size(), 1000u);
  EXPECT_THAT(error_of(client_, {.url = server.base_url() + "/", .max_response_bytes = 999}),
              HasSubstr("larger than 999 bytes"));
}

TEST_F(HttpClientTest, TimeOutEndsTheRequest) {
  LoopbackHttpServer server([](const Request&) { return Reply{200, {}, "late", std::chrono::milliseconds(3000)}; });
  const auto started = std::chrono::steady_clock::now();
  const auto message = error_of(client_, {.url = server.base_url() + "/slow", .timeout = std::chrono::milliseconds(200)});
  // The bound lies between the 200 ms time-out and the 3000 ms the reply is held back: wide enough
  // for a slow machine, yet too short for a client that waited for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  EXPECT_THAT(message, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ACancelledCallEndsItsTransferWithoutWaitingForTheService) {
  auto token = std::make_shared<CancelToken>();
  // The service never answers in time; the call is cancelled once it asked.
  LoopbackHttpServer server([token](const Request&) {
    // Cancelling from the handler means that the request has already arrived, so the test covers a
    // transfer under way and not a call refused before it began.
    token->cancel();
    return Reply{200, {}, "late", std::chrono::milliseconds(60'000)};
  });
  // send takes no token as an argument; the scope is how the token of the current call reaches it,
  // so it has to be alive when send is called.
  const cancel_token_scope scope(token);
  const auto started = std::chrono::steady_clock::now();
  // The time-out is as long as the server's delay, 60 seconds. Neither can end the request within
  // the 10 seconds checked below, so only the cancellation can.
  EXPECT_THROW(client_.send({.url = server.base_url() + "/hung", .timeout = std::chrono::milliseconds(60'000)}),
               CallCancelledError);
  // The progress callback runs at least once a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10'000));
}

TEST_F(HttpClientTest, ABodySinkTakesOnlyASuccessfulBodyAndMayEndItEarly) {
  const std::string big(300'000, 'b');
  // The handler refers to big, which is declared before the server and therefore outlives it.
  LoopbackHttpServer server([&big](const Request& request) {
    if (request.target == "/missing") return Reply{404, {}, "no such file"};
    return Reply{200, {}, big};
  });
  // sunk is compared only when cut_short is false. After an early end the count depends on the
  // size of the first piece, which the test does not fix.
  struct Case {
    std::string name;
    std::string path;
    std::size_t stop_after;  // bytes the sink takes before it ends the read
    int status;
    bool cut_short;
    std::size_t sunk;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the whole body, piece by piece", "/file", SIZE_MAX, 200, false, big.size(), ""},
      {"ended early by the sink", "/file", 1, 200, true, 0, ""},
      {"a refusal's body comes back as a body", "/missing", SIZE_MAX, 404, false, 0, "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sunk = 0;
    HttpRequest request{.url = server.base_url() + c.path};
    // Returning false ends the read. With stop_after 1 the first piece is taken, as 0 >= 1 is
    // false, and the second is refused; the 300,000 bytes therefore have to arrive in more than
    // one piece. SIZE_MAX never stops it.
    request.body_sink = [&](std::string_view piece) {
      if (sunk >= c.stop_after) return false;
      sunk += piece.size();
      return true;
    };
    const auto response = client_.send(request);
    // Ending the read early is not an error: send returns normally with the real status, and
    // cut_short is what tells a partial body from a whole one.
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.cut_short, c.cut_short);
    if (c.cut_short) {
      EXPECT_LT(sunk, big.size());
    } else {
      EXPECT_EQ(sunk, c.sunk);
    }
    // Bytes given to the sink are not also kept in body, so it stays empty for a 200. The 404's
    // text goes the other way: into body, with the sink never called.
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(HttpClientTest, TransportErrorsNameTheOriginButNoSecret) {
  const int port = closed_port();
  const auto message = error_of(client_, {.method = "POST",
                                          .url = "http://127.0.0.1:" + std::to_string(port) + "/hook?token=tok123",
                                          .headers = {{"Authorization", "Bearer sekrit-value"}},
                                          .body = "the-private-body"});
  EXPECT_THAT(message, HasSubstr("The POST request to http://127.0.0.1:" + std::to_string(port) + " failed: "));
  EXPECT_EQ(message.back(), '.');
  // The path is on this list beside the query, header value and body: the message stops at the
  // port, so nothing after the origin can end up in a log.
  for (const char* secret : {"tok123", "sekrit-value", "the-private-body", "/hook"}) {
    EXPECT_THAT(message, Not(HasSubstr(secret)));
  }
}

// The exception_ptr `request` ends in; null when it answers.
std::exception_ptr failure_of(const HttpClient& client, const HttpRequest& request) {
  // Unlike error_of, this takes any exception and keeps the object itself, since is_unreachable
  // judges an exception_ptr and not a text.
  try {
    client.send(request);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A type apart from HttpClientError, so is_unreachable cannot recognise the wrapped failure by its
// outer type and has to look at what is nested inside.
struct WrappingError : RuntimeError {
  using RuntimeError::RuntimeError;
};

// A client's own error raised from `failure` the way clients wrap one.
std::exception_ptr wrapped_in_client_error(const std::exception_ptr& failure) {
  // throw_with_nested stores the exception being handled at that moment, so the failure is first
  // rethrown and caught; the outer try then turns the new error back into a pointer.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      std::throw_with_nested(WrappingError("the service call failed"));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST_F(HttpClientTest, OnlyARequestWithoutAnyAnswerIsUnreachable) {
  LoopbackHttpServer server([](const Request& r) {
    if (r.target == "/slow") return Reply{200, {}, "late", std::chrono::milliseconds(3000)};
    return Reply{200, {}, std::string(1000, 'x')};
  });
  struct Case {
    std::string name;
    HttpRequest request;
    bool unreachable;
  };
  // What counts is whether any answer came. A time-out is unreachable even though the server
  // accepted the connection. An oversized answer proves that the service is there, and a malformed
  // request never left the client, so neither is. Names under .invalid are reserved and never
  // resolve.
  const std::vector<Case> cases = {
      {"connection refused", {.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}, true},
      {"name that does not resolve", {.url = "http://corvane-test.invalid/", .timeout = std::chrono::seconds(5)}, true},
      {"time-out", {.url = server.base_url() + "/slow", .timeout = std::chrono::milliseconds(200)}, true},
      {"answer over the size limit", {.url = server.base_url() + "/", .max_response_bytes = 10}, false},
      {"malformed request", {.method = "GE T", .url = server.base_url() + "/"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = failure_of(client_, c.request);
    // Has to be fatal: wrapped_in_client_error rethrows the pointer, and rethrowing a null one is
    // undefined.
    ASSERT_TRUE(failure);
    EXPECT_EQ(is_unreachable(failure), c.unreachable);
    // Also through a client error that keeps the transport failure nested.
    EXPECT_EQ(is_unreachable(wrapped_in_client_error(failure)), c.unreachable);
  }
  // A client error that only quotes the text, or none at all, is not one.
  EXPECT_FALSE(is_unreachable(std::make_exception_ptr(WrappingError("could not connect"))));
  // Null is what failure_of returns for a request that was answered, so its result can be passed
  // on without a check.
  EXPECT_FALSE(is_unreachable(nullptr));
}

TEST_F(HttpClientTest, RejectsMalformedRequestsBeforeSending) {
  LoopbackHttpServer server([](const Request&) { return Reply{}; });
  const std::string url = server.base_url() + "/";
  struct Case {
    std::string name;
    HttpRequest request;
  };
  // Each row breaks one thing and leaves the rest valid. The line break in a header value matters
  // most: sent as it is, the text after it would reach the server as a header of its own,
  // X-Injected.
  const std::vector<Case> cases = {
      {"method with space", {.method = "GE T", .url = url}},
      {"empty method", {.method = "", .url = url}},
      {"header value with line break", {.url = url, .headers = {{"X-A", "1\r\nX-Injected: 2"}}}},
      {"header name with colon", {.url = url, .headers = {{"X-A: b", "1"}}}},
      {"empty header name", {.url = url, .headers = {{"", "1"}}}},
      {"relative url", {.url = "/just/a/path"}},
      {"empty url", {.url = ""}},
      {"other scheme", {.url = "file:///etc/passwd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(error_of(client_, c.request).empty());
  }
  // Shows that the checks run before anything is sent; an error raised after the server had seen a
  // request would pass the loop and fail here.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  // The server echoes the target, which is different for each request, so an answer handed to the
  // wrong thread does not match.
  LoopbackHttpServer server([](const Request& r) { return Reply{200, {}, r.target}; });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the objects
    // captured by reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      HttpClient client;  // construction also races the library's one-time set-up
      for (int i = 0; i < 5; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (client.send({.url = server.base_url() + target}).body == target) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 5 requests each; one wrong answer leaves the count under 20.
  EXPECT_EQ(good.load(), 20);
}

// --- TLS -------------------------------------------------------------------

// Runs a program to its end; its exit status.
int run_program(std::vector<std::string> args) {
  // posix_spawnp wants a null-terminated array of char*. The pointers go into args, which is taken
  // by value so that they are writable and stay valid until the call is done.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly and does not use errno. The -1 here and for a
  // child ended by a signal cannot be mistaken for an exit status, which is 0 to 255.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `openssl s_server -www` on a free loopback port with a self-signed
// certificate for localhost and 127.0.0.1; stopped (by its own pid) at the end.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem") {
    const auto key = dir / "key.pem";
    // -nodes leaves the key without a passphrase, which nobody could type in here. The
    // subjectAltName lists both the name and the address because the client checks whichever one
    // the URL uses.
    const int made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(), "-out",
                                  cert_.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (made != 0) throw std::runtime_error("openssl req failed; is the openssl program installed?");
    // The child writes its standard output into out[1] and the constructor reads out[0], which is
    // how the port gets back.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Port 0 lets the system pick a free one, so parallel runs do not collide; it also means that
    // the port can be learned only from the program's output.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_.string(),
                                     "-key",    key.string(), "-www"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    // After this the parent closes its own copy of the write end. If it stayed open, fgets below
    // would not see the end of the output when the child exits early, and would block.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start openssl s_server");
    }
    // It reports "ACCEPT 127.0.0.1:<port>" once listening, after a few notes.
    FILE* stream = fdopen(out[0], "r");
    char line[256] = {};
    bool found = false;
    for (int i = 0; stream != nullptr && !found && i < 20 && fgets(line, sizeof(line), stream) != nullptr; ++i) {
      found = std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port_) == 1;
    }
    if (!found) {
      if (stream != nullptr) fclose(stream);
      // The destructor does not run for an object whose constructor throws, so the child has to be
      // ended here.
      stop();
      throw std::runtime_error("openssl s_server did not report its port");
    }
    // Kept open as long as the server runs: with the read end closed, a later write by the child
    // to its standard output would fail.
    stream_ = stream;
  }
  ~TlsServer() {
    // The child is ended before the pipe it writes to is closed.
    stop();
    if (stream_ != nullptr) fclose(stream_);
  }

  const std::filesystem::path& cert() const { return cert_; }
  int port() const { return port_; }

 private:
  void stop() {
    // A pid of 0 would make kill signal this whole process group, so the guard is essential.
    // Setting pid_ back to 0 afterwards makes a second call do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Reaps the child, so no zombie is left and the program has really ended when stop returns.
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  std::filesystem::path cert_;
  pid_t pid_ = 0;
  int port_ = 0;
  FILE* stream_ = nullptr;
};

TEST_F(HttpClientTest, TlsPeersAreVerified) {
  // Declared before the server, so the directory with the key and certificate outlives the process
  // using them.
  testing::TempDir dir;
  TlsServer server(dir.path());
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // The system store does not know the self-signed certificate.
  const auto untrusted = error_of(client_, {.url = by_address, .timeout = std::chrono::seconds(5)});
  EXPECT_THAT(untrusted, HasSubstr("https://127.0.0.1:" + std::to_string(server.port()) + " failed: "));
  EXPECT_THAT(untrusted, HasSubstr("certificate"));

  // A self-signed certificate is its own issuer, so giving it as the extra CA is enough. The
  // server is the same as before, which leaves the CA file as the reason why the request now
  // succeeds.
  const HttpClient trusting({.extra_ca_file = server.cert()});
  for (const auto& url : {by_name, by_address}) {
    SCOPED_TRACE(url);
    const auto response = trusting.send({.url = url, .timeout = std::chrono::seconds(5)});
    EXPECT_EQ(response.status, 200);
  }

  // Constructing a client with an absent CA file does not throw; the failure has to come from
  // send, as an HttpClientError.
  const HttpClient missing_ca({.extra_ca_file = dir.path() / "absent.pem"});
  EXPECT_FALSE(error_of(missing_ca, {.url = by_address, .timeout = std::chrono::seconds(5)}).empty());
}

}  // namespace
}  // namespace corvane
