// Tests of the control channels' line protocol: request parsing, lossy
// decoding, reply reading, and the POSIX server and client over real Unix
// sockets in temporary directories.
#include "corvane/control/control_channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/install/control_paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/utf8_repair.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::TempDir;

using SteadyClock = std::chrono::steady_clock;

// Verbs come back upper-cased with the blanks around them gone, while the argument keeps its case
// and its inner blanks. "  Mint  companion  abc \r\n" gives "MINT" and "companion  abc", with both
// spaces between the two words intact. A line with nothing but blanks parses to two empty strings
// rather than failing.
TEST(ControlChannelProtocol, ParsesVerbAndArgument) {
  struct Case {
    std::string name;
    std::string line;
    std::string verb;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {"upper case", "MINT\n", "MINT", ""},
      {"lower case", "mint\n", "MINT", ""},
      {"carriage return and blanks", "  Mint  companion  abc \r\n", "MINT", "companion  abc"},
      {"tab between verb and argument", "OPEN\thttps://x.test/\n", "OPEN", "https://x.test/"},
      {"empty line", "\n", "", ""},
      {"only blanks", "   \r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelRequest request = parse_request(c.line);
    EXPECT_EQ(request.verb, c.verb);
    EXPECT_EQ(request.argument, c.argument);
  }
}

// split_subject returns a ChannelRequest too, with the upper-cased subject in verb and the
// remaining value in argument. "mint  nonce-1 " therefore gives "MINT" and "nonce-1", and a
// subject without a value leaves the argument empty.
TEST(ControlChannelProtocol, SplitsSubjectAtTheFirstSpace) {
  struct Case {
    std::string argument;
    std::string subject;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"COMPANION abc", "COMPANION", "abc"},
      {"mint  nonce-1 ", "MINT", "nonce-1"},
      {"recovery", "RECOVERY", ""},
      {"/approvals", "/APPROVALS", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const ChannelRequest split = split_subject(c.argument);
    EXPECT_EQ(split.verb, c.subject);
    EXPECT_EQ(split.argument, c.value);
  }
}

// The number of replacement characters is part of the contract. A well-formed start that breaks
// off counts once, so E2 82 before "Z" becomes one U+FFFD. In E0 80 AF the second byte may not
// follow E0, so no valid start exists and the three bytes are replaced one by one.
TEST(ControlChannelProtocol, DecodesUtf8ReplacingBrokenSequences) {
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", "MINT\n", "MINT\n"},
      {"valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"invalid lead bytes", "\xC0\xFF", fffd + fffd},
      {"sequence cut by the next character", "\xE2\x82Z", fffd + "Z"},
      {"sequence cut at the end (a read limit)", "ok\xF0\x9F\x98", "ok" + fffd},
      {"overlong form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
  }
}

// A reply counts as ok when it begins with OK, yet a value needs a blank after it: "OK code-123
// \n" carries "code-123", while "OKAY\n" is ok without a value. For failures the reason is the
// trimmed text with a leading ERROR removed in either case. An empty reply, as from a connection
// closed unanswered, is a failure with an empty reason.
TEST(ControlChannelProtocol, ReadsReplies) {
  struct Case {
    std::string raw;
    bool ok;
    // Empty optional means no value was sent, which a caller can tell apart from an empty string.
    std::optional<std::string> value;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"OK\n", true, std::nullopt, "OK"},
      {"OK code-123 \n", true, "code-123", "OK code-123"},
      {"OKAY\n", true, std::nullopt, "OKAY"},
      {"ERROR peer not authorized\n", false, std::nullopt, "peer not authorized"},
      {"error   unknown command\r\n", false, std::nullopt, "unknown command"},
      {"ERROR\n", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"something else\n", false, std::nullopt, "something else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const ChannelReply reply = read_reply(c.raw);
    EXPECT_EQ(reply.raw, c.raw);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(reply.reason, c.reason);
  }
}

// The quote character depends on the text. Single quotes are the default, a text holding only a
// single quote is wrapped in double quotes, and a text holding both kinds goes back to single
// quotes with the inner single quote escaped. Control bytes without a short escape appear as \x
// and two hex digits.
TEST(ControlChannelProtocol, QuotesRepliesWithLineEndsEscaped) {
  EXPECT_EQ(quoted_reply("ERROR x\n"), "'ERROR x\\n'");
  EXPECT_EQ(quoted_reply(""), "''");
  EXPECT_EQ(quoted_reply("it's\r\n"), "\"it's\\r\\n\"");
  EXPECT_EQ(quoted_reply("a'b\"c\\"), "'a\\'b\"c\\\\'");
  EXPECT_EQ(quoted_reply(std::string("\x01", 1)), "'\\x01'");
  EXPECT_EQ(ok_reply(), "OK\n");
  EXPECT_EQ(ok_reply("abc"), "OK abc\n");
  EXPECT_EQ(error_reply("unknown command"), "ERROR unknown command\n");
}

// What a test handler saw, shared with the server's threads.
struct Seen {
  // Guards lines, which handler threads append to while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock, so the caller can index it while handlers go on adding
  // lines.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A gate a handler waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  // Serves both directions: handlers wait on it for open, and the test waits on it for waiting to
  // grow. Notifications therefore go to all waiters, since waking one could pick the wrong side.
  std::condition_variable changed;
  bool open = false;
  // Counts arrivals and does not go down again when a handler leaves, so it tells how many have
  // reached the gate so far.
  int waiting = 0;

  // Announces the arrival before blocking, which is what lets wait_for_waiters know that a handler
  // is truly inside. Once the gate is open, later callers pass straight through.
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // Returns false when fewer than count handlers arrived within the limit, so a test fails instead
  // of hanging.
  bool wait_for_waiters(int count, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return waiting >= count; });
  }
  // Opens the gate for good; nothing closes it again. The flag is set under the lock, so a handler
  // between its check and its wait cannot miss the wake-up, and the lock is dropped before
  // notifying so that woken threads need not queue for it.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Leaves socket_path unset; make_server fills it in, and a test that builds its own server must
// set it.
LineServerOptions handled_by(LineHandler handler) {
  LineServerOptions options;
  options.handler = std::move(handler);
  options.thread_name = "control-channel";
  return options;
}

class LineServer : public ::testing::Test {
 protected:
  // Cached state from an earlier test in the same process must not carry over into this one.
  void SetUp() override { reset_cache(); }

  // A server at `socket_` whose handler echoes the parsed request.
  std::unique_ptr<LineProtocolServer> make_server(LineServerOptions options = {}) {
    // Only what a test left unset is filled in, so a test can replace the handler or the path and
    // keep the other default.
    if (!options.handler) {
      // The handler owns a share of the record instead of pointing at the fixture, because handler
      // threads may outlive the server object.
      options.handler = [seen = seen_](std::string_view line) {
        seen->add(line);
        const ChannelRequest request = parse_request(line);
        // The bar marks where verb and argument were split, so a test can see the parse in the
        // reply: "mint\n" comes back as "OK MINT|".
        return ok_reply(request.verb + "|" + request.argument);
      };
    }
    if (!options.socket_path) options.socket_path = [path = socket_] { return path; };
    options.thread_name = "control-channel";
    return std::make_unique<LineProtocolServer>(std::move(options));
  }

  // Must stay declared before socket_, whose initializer uses its path.
  TempDir tmp_;
  fs::path socket_ = tmp_.path() / "control.sock";
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// A raw client, for what exchange_line never does (send nothing, hold on);
// -1 when it cannot connect within `limit`.
int connect_raw(const fs::path& path, std::chrono::seconds limit = 10s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // On a Unix socket the send time-out also bounds connect, which would otherwise block while the
  // listen queue is full.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated whatever its
  // length.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LineServer, AnswersOneRequestPerConnectionWhateverTheSpelling) {
  // An ordinary file in the socket's place would make bind fail, so start has to clear it away
  // first.
  testing::write_file(socket_, "left by a crashed predecessor");
  auto server = make_server();
  // There is an address only once the server has started.
  EXPECT_EQ(server->address(), std::nullopt);
  server->start();
  EXPECT_EQ(server->address(), socket_.string());
  EXPECT_EQ(testing::mode_of(socket_), 0600u) << "an unseparated install's socket mode";

  // The client supplies the missing line end, so this request and the next one, which brings its
  // own, are answered alike.
  EXPECT_EQ(exchange_line(socket_, "MINT", 2s), "OK MINT|\n");
  EXPECT_EQ(exchange_line(socket_, "mint\n", 2s), "OK MINT|\n");
  EXPECT_EQ(exchange_line(socket_, "  Mint   companion abc \r\n", 2s), "OK MINT|companion abc\n");
  EXPECT_EQ(seen_->all().back(), "  Mint   companion abc \r\n") << "the handler gets the line as sent";
}

TEST_F(LineServer, CutsARequestAtTheMessageLimit) {
  auto server = make_server();
  server->start();
  // 6005 bytes with no line end, so that the limit and not a newline ends the request.
  const std::string line = "OPEN " + std::string(6000, 'a');
  EXPECT_EQ(exchange_line(socket_, line, 2s).substr(0, 8), "OK OPEN|");
  // Fatal on failure, because the next line indexes the first entry.
  ASSERT_EQ(seen_->all().size(), 1u);
  EXPECT_EQ(seen_->all()[0], line.substr(0, CONTROL_MESSAGE_LIMIT));
}

TEST_F(LineServer, DropsASilentClientAfterFiveSecondsWithoutReply) {
  auto server = make_server();
  server->start();
  const int fd = connect_raw(socket_);
  ASSERT_GE(fd, 0);
  // Longer than the server's deadline, so a server that fails to close makes recv return -1 here
  // rather than hang; 0 means the server closed the connection.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Taken after connecting, when the server's five seconds may already be running, hence a lower
  // bound slightly under five seconds.
  const auto began = SteadyClock::now();
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  const auto waited = SteadyClock::now() - began;
  ::close(fd);
  EXPECT_EQ(n, 0) << "closed without a reply";
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  EXPECT_TRUE(seen_->all().empty());
  EXPECT_EQ(exchange_line(socket_, "QUIT", 2s), "OK QUIT|\n") << "the next client is served";
}

TEST_F(LineServer, AnswersAFailingHandlerWithInternalError) {
  // Created before the server, so it is destroyed after it and captures what the server logs until
  // the end.
  testing::LogCapture logs;
  auto server = make_server(handled_by([](std::string_view line) -> std::string {
    if (parse_request(line).verb == "BOOM") throw std::runtime_error("handler exploded");
    return ok_reply();
  }));
  server->start();
  // The client gets a fixed text, and the exception's own message goes to the log alone.
  EXPECT_EQ(exchange_line(socket_, "BOOM", 2s), "ERROR internal error\n");
  EXPECT_TRUE(logs.contains("Control channel request failed: handler exploded"));
  EXPECT_EQ(exchange_line(socket_, "PING", 2s), "OK\n") << "the accept thread survived";
}

TEST_F(LineServer, RefusedPeerNeverReachesTheHandler) {
  // Shared and atomic because the check runs on the server's side while the test thread reads the
  // count.
  auto checked = std::make_shared<std::atomic<int>>(0);
  LineServerOptions options;
  // A returned string is sent as the whole reply and ends the request; an empty optional admits
  // the peer. The check sees the line as received, before parsing.
  options.peer_check = [checked](int fd, std::string_view line) -> std::optional<std::string> {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(line, "MINT\n");
    ++*checked;
    return std::string("ERROR peer not authorized\n");
  };
  auto server = make_server(std::move(options));
  server->start();
  EXPECT_EQ(exchange_line(socket_, "MINT", 2s), "ERROR peer not authorized\n");
  EXPECT_EQ(checked->load(), 1);
  EXPECT_TRUE(seen_->all().empty());
}

TEST_F(LineServer, AdmittedPeerIsServed) {
  LineServerOptions options;
  options.peer_check = [](int, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto server = make_server(std::move(options));
  server->start();
  EXPECT_EQ(exchange_line(socket_, "ENROLLMENT", 2s), "OK ENROLLMENT|\n");
}

TEST_F(LineServer, StopsWithinTwoSecondsAndRemovesTheSocketEvenWhileAHandlerWaits) {
  auto gate = std::make_shared<Gate>();
  // Captured by value: the handler still uses the gate after the server object is gone.
  auto server = make_server(handled_by([gate](std::string_view) {
    gate->pass();
    return ok_reply();
  }));
  server->start();
  // Runs on its own thread because the reply cannot come before the gate opens, which this test
  // does last.
  auto held = std::async(std::launch::async, [this] { return exchange_line(socket_, "CONFIRM SIGNIN", 10s); });
  // Without this wait, stop could run before the request reached the handler, and the test would
  // prove nothing about a handler in progress.
  ASSERT_TRUE(gate->wait_for_waiters(1));

  const auto began = SteadyClock::now();
  server->stop();
  // Two seconds for stop itself, with half a second of slack for a busy machine.
  EXPECT_LT(SteadyClock::now() - began, 2500ms);
  EXPECT_FALSE(fs::exists(socket_));
  server->stop();  // twice is harmless
  server.reset();  // the handler's thread outlives the server object

  // Opened only after the server is destroyed, so the answer below must come from a handler thread
  // that does not depend on it.
  gate->release();
  EXPECT_EQ(held.get(), "OK\n") << "the request in flight still got its answer";
}

TEST_F(LineServer, StopOfAnIdleServerIsPrompt) {
  auto server = make_server();
  server->stop();  // before start: nothing to do
  server->start();
  const auto began = SteadyClock::now();
  server->stop();
  EXPECT_LT(SteadyClock::now() - began, 1s);
  EXPECT_FALSE(fs::exists(socket_));
  // The socket file is gone, so the client fails at connecting and throws instead of returning an
  // empty reply.
  EXPECT_THROW(exchange_line(socket_, "MINT", 1s), ChannelTransportError);
}

// 300 idle connections once made a one-shot companion fail after 12.5 s
// and one idle connection delayed a mint by 5 s. Idle connections and a
// handler waiting on a person now keep nobody else waiting: each client's
// own time-out here is shorter than one idle connection used to hold.
TEST_F(LineServer, IdleConnectionsAndWaitingRequestsHoldNobodyElse) {
  auto gate = std::make_shared<Gate>();
  auto server = make_server(handled_by([gate](std::string_view line) {
    // Only CONFIRM waits at the gate; MINT goes through, so a slow MINT can be blamed on the other
    // connections.
    if (parse_request(line).verb == "CONFIRM") gate->pass();
    return ok_reply(parse_request(line).verb);
  }));
  server->start();
  // The time-out has to cover the 300 connections and the wait for their closing, since the gate
  // opens after both.
  auto held = std::async(std::launch::async, [this] { return exchange_line(socket_, "CONFIRM SIGNIN", 30s); });
  ASSERT_TRUE(gate->wait_for_waiters(1));
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    // Bounded: a listen queue nobody takes from would block a connect.
    const int fd = connect_raw(socket_, 10s);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(exchange_line(socket_, "MINT", 4s), "OK MINT\n") << "round " << round;
  }
  // Every idle connection is closed by the server, without a reply, by its
  // deadline at the latest.
  for (const int fd : idle) {
    // A close by the other end makes the socket readable, so poll returns 1 without any data
    // having been sent.
    pollfd closed{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 30'000), 1);
    char byte;
    // Zero is an orderly close and -1 an error such as a reset; a result of 1 would mean that the
    // server had sent a byte.
    EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  gate->release();
  EXPECT_EQ(held.get(), "OK CONFIRM\n");
}

// One peer (here, this process) has a bounded number of requests answered
// at a time; past the bound it is told so at once, and served again once
// its requests are done.
TEST_F(LineServer, APeerHoldsABoundedNumberOfRequests) {
  auto gate = std::make_shared<Gate>();
  auto server = make_server(handled_by([gate](std::string_view line) {
    if (parse_request(line).verb == "CONFIRM") gate->pass();
    return ok_reply(parse_request(line).verb);
  }));
  server->start();
  std::vector<std::future<std::string>> held;
  // Exactly the allowed number, so the next request is the first one over the bound.
  for (std::size_t i = 0; i < CHANNEL_REQUESTS_PER_PEER; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return exchange_line(socket_, "CONFIRM SIGNIN", 30s); }));
  }
  // All places must be taken before the extra request is sent, or it could slip in and be answered
  // normally.
  ASSERT_TRUE(gate->wait_for_waiters(static_cast<int>(CHANNEL_REQUESTS_PER_PEER)));
  EXPECT_EQ(exchange_line(socket_, "MINT", 4s), "ERROR " + std::string(CHANNEL_BUSY) + "\n");
  gate->release();
  // get returns once that client has its answer, so the final request is made after every held one
  // has been answered.
  for (auto& reply : held) EXPECT_EQ(reply.get(), "OK CONFIRM\n");
  EXPECT_EQ(exchange_line(socket_, "MINT", 4s), "OK MINT\n");
}

// A flood of requests from many processes once took every place the channel
// had, and the companion's request was refused "busy" with them. The peers
// a channel reserves room for are served whatever the others hold, and the
// handler is told who they are.
TEST_F(LineServer, AFloodFromOtherProcessesLeavesTheReservedPeerItsRoom) {
  auto gate = std::make_shared<Gate>();
  // With both handlers set, peer_handler is expected to win; this reply would show that the plain
  // one ran. Setting it also keeps make_server from adding the echo handler.
  LineServerOptions options = handled_by([](std::string_view) { return error_reply("no peer handed over"); });
  options.peer_handler = [gate](std::string_view line, const std::optional<PeerCredentials>& peer) {
    if (parse_request(line).verb == "CONFIRM") gate->pass();
    // Echoing the process id lets the test check that the credentials handed over are those of the
    // caller; "none" stands for missing credentials or a missing id.
    return ok_reply(peer && peer->pid ? std::to_string(*peer->pid) : "none");
  };
  // Read before forking and captured by value, so the reservation names the test process and none
  // of its children.
  const pid_t me = ::getpid();
  options.reserved_peer = [me](const PeerCredentials& peer) { return peer.pid == me; };
  auto server = make_server(std::move(options));
  server->start();

  // Made before forking: a child of a threaded process makes system calls only.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  constexpr char REQUEST[] = "CONFIRM SIGNIN\n";
  // One process more than it takes to fill every place, each holding as
  // many requests as a process may.
  const std::size_t processes = CHANNEL_REQUESTS_LIMIT / CHANNEL_REQUESTS_PER_PEER + 1;
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fds[CHANNEL_REQUESTS_PER_PEER];
      // The connections are all opened and their requests sent before any reply is read, so the
      // child holds its places at the same time.
      for (auto& fd : fds) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // _exit ends the child without running the exit handlers and destructors it inherited from
        // the test process. The status is its only way to report, as a gtest failure recorded here
        // would stay in the child.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        // The array's size counts the terminating zero, which is left out. MSG_NOSIGNAL turns a
        // closed connection into an error result instead of a signal that kills the child.
        if (::send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) < 0) ::_exit(1);
      }
      char reply[64];
      for (const int fd : fds) {
        // Blocks until the server answers or closes. A refusal counts as success too, because more
        // requests are sent than there are places and some have to be turned away.
        if (::recv(fd, reply, sizeof reply, 0) < 0) ::_exit(1);
        ::close(fd);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  // The limit is raised from the default five seconds, as many processes have to start and connect
  // first.
  ASSERT_TRUE(gate->wait_for_waiters(static_cast<int>(CHANNEL_REQUESTS_LIMIT), 120s)) << "every place taken";
  // Sent while the gate is still shut and the others hold their places. The reply proves both that
  // the reserved peer was admitted and that its own process id reached the handler.
  EXPECT_EQ(exchange_line(socket_, "MINT", 30s), "OK " + std::to_string(me) + "\n");
  // Has to come before the waitpid loop: the children sit in recv until their handlers pass the
  // gate, so waiting for them first would never end.
  gate->release();
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(LineServer, FailsToStartWhereItCannotBind) {
  LineServerOptions options;
  // The parent directory does not exist, so binding the socket there fails.
  options.socket_path = [this] { return tmp_.path() / "missing" / "control.sock"; };
  auto server = make_server(std::move(options));
  EXPECT_THROW(server->start(), RuntimeError);
  EXPECT_EQ(server->address(), std::nullopt);
}

TEST(ControlChannelClient, NothingAnsweringIsATransportError) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "control.sock";
  // Caught by hand rather than with EXPECT_THROW, so that the message can be compared as well.
  try {
    exchange_line(missing, "MINT", 1s);
    ADD_FAILURE() << "no error";
  } catch (const ChannelTransportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not reach the control channel at " + missing.string() + ": No such file or directory");
  }

  // A socket file nobody listens on, as a crashed server leaves it.
  const fs::path stale = tmp.path() / "stale.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file and close does not remove it. As listen was never called, a
  // connect finds the file but is refused, unlike the missing path above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  try {
    exchange_line(stale, "MINT", 1s);
    ADD_FAILURE() << "no error";
  } catch (const ChannelTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

// Paths too long for the directory move into the owner-only fallback
// directory, which the server creates and the client checks.
TEST(ControlChannelFallback, ServerAndClientMeetInThePrivateDirectory) {
  TempDir tmp;
  // Points the fallback directory into the scratch directory, and comes before reset_cache so that
  // paths are worked out afresh under the new setting.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  reset_cache();
  // 120 characters in one component exceed what sun_path holds (108 bytes on Linux), which forces
  // the fallback.
  const fs::path long_dir = tmp.path() / std::string(120, 'd');
  const fs::path path = socket_path_under(long_dir);
  // Confirms that the path really moved; otherwise the checks below would test an ordinary socket.
  ASSERT_EQ(path.parent_path(), fallback_socket_dir());

  LineServerOptions options = handled_by([](std::string_view) { return ok_reply("met"); });
  options.socket_path = [long_dir] { return socket_path_under(long_dir); };
  // options is passed as an lvalue and not moved from, because the second server below is built
  // from it too.
  LineProtocolServer server(options);
  server.start();
  EXPECT_EQ(testing::mode_of(fallback_socket_dir()), 0700u);
  EXPECT_EQ(exchange_line(socket_path_under(long_dir), "MINT", 2s), "OK met\n");

  // Loosened behind the server's back: the client no longer trusts it.
  fs::permissions(fallback_socket_dir(), fs::perms(0755));
  try {
    // The server is still running and reachable, so this failure comes from the client's check of
    // the directory's mode.
    exchange_line(path, "MINT", 2s);
    ADD_FAILURE() << "a loosened directory was trusted";
  } catch (const ChannelTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("has mode 0755"), std::string::npos) << e.what();
  }
  server.stop();

  LineProtocolServer second(options);
  // The directory still exists with mode 0755, and start throws rather than tightening it again.
  EXPECT_THROW(second.start(), RuntimeError) << "the server refuses a directory it did not make private";
}

// Another account made the fallback directory first: the server refuses it
// yet starts, and a client computing the address meets it in the private
// directory the server took instead.
TEST(ControlChannelFallback, ATakenDirectoryStopsNeitherServerNorClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  reset_cache();
  const fs::path long_dir = tmp.path() / std::string(120, 'd');
  fs::create_directory(long_dir);
  fs::create_directory(fallback_socket_dir());
  // The mode is the one a private directory should have, so ownership is left as the sole ground
  // for refusing it.
  fs::permissions(fallback_socket_dir(), fs::perms(0700));
  ASSERT_EQ(::chown(fallback_socket_dir().c_str(), 4242, 4242), 0);

  LineServerOptions options = handled_by([](std::string_view) { return ok_reply("met"); });
  options.socket_path = [long_dir] {
    // The server claims a path, which may lead to a different directory, while the client merely
    // computes one with socket_path_under.
    return claim_unix_socket_path(long_dir, SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX);
  };
  LineProtocolServer server(options);
  ASSERT_NO_THROW(server.start());
  ASSERT_TRUE(server.address().has_value());
  const fs::path bound = *server.address();
  EXPECT_NE(bound.parent_path(), fallback_socket_dir());
  // Holds only after start: the client's computation has to arrive at the directory the server
  // took, not at the one that was already occupied.
  EXPECT_EQ(socket_path_under(long_dir), bound);
  EXPECT_EQ(exchange_line(socket_path_under(long_dir), "MINT", 2s), "OK met\n");
  server.stop();
}

}  // namespace
}  // namespace corvane::web
