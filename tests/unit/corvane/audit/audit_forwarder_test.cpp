/*
 * Checks how audit entries are forwarded to a collector: building a sender from configuration,
 * framing the syslog message, and the queue whose thread passes submitted entries to the sender.
 * The wire tests submit through AuditForwarder to a real loopback socket and compare the bytes
 * received. The queue tests put a callback in place of the network, with a gate where the thread
 * must be held, so a full queue or a stuck collector is arranged instead of hoped for. Sending
 * happens on another thread, so these tests wait for a signal or for stop before they look at
 * results.
 */
#include "corvane/audit/audit_forwarder.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/org/org_mode.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::LogCapture;

// Fixed to the microsecond so that whole frames can be compared, and also the model for the length
// of a generated timestamp.
constexpr const char* TIMESTAMP = "2026-02-11T12:00:00.000123+00:00";

// The decision becomes the MSGID of the frame, and the event_id identifies the entry in failure
// messages. The keys are not in alphabetical order here, though the expected frames have them
// sorted.
ordered_json entry(std::string event_id, std::string decision = "auto_accepted") {
  return ordered_json{{"timestamp", TIMESTAMP}, {"decision", std::move(decision)}, {"event_id", std::move(event_id)}};
}

std::string this_host() {
  char buffer[256] = {};
  // The zeroed buffer and the length reduced by one keep the name terminated even if it is cut
  // short.
  gethostname(buffer, sizeof(buffer) - 1);
  std::string name(buffer);
  // Keeps the part before the first dot, so "web1.example.com" becomes "web1". Without a dot, find
  // returns npos and the whole name stays.
  name = name.substr(0, name.find('.'));
  return name.empty() ? "-" : name;
}

// The frame head a collector must see before the JSON body.
std::string head(const std::string& timestamp, const std::string& msgid) {
  // The priority 134 is syslog facility 16 times 8 plus severity 6. The process id is the test's
  // own, because the forwarder runs inside this process, and the last "-" says that there is no
  // structured data.
  return "<134>1 " + timestamp + " " + this_host() + " corvane " + std::to_string(getpid()) + " " + msgid + " - ";
}

// A loopback socket of the given type on a free port.
struct Listener {
  // The zeroed address asks for port 0, for which the system picks a free port; getsockname can
  // report it only after bind. Listening applies to stream sockets alone, and its backlog lets a
  // sender connect before the test accepts.
  explicit Listener(int type) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      throw std::runtime_error("loopback listener failed");
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // On a listening stream socket, readable means that a connection is waiting for accept; on a
  // datagram socket, that a datagram has arrived. A time-out and an error both give false.
  bool readable(int timeout_ms) const {
    pollfd descriptor{fd, POLLIN, 0};
    return ::poll(&descriptor, 1, timeout_ms) > 0;
  }
  int fd = -1;
  int port = 0;
};

// Reads one connection to its end.
std::string read_connection(int listener) {
  // This accept blocks without a limit, so the caller first checks readable.
  const int connection = ::accept(listener, nullptr, nullptr);
  std::string data;
  char buffer[4096];
  for (;;) {
    pollfd descriptor{connection, POLLIN, 0};
    // Limits the wait for each piece of data. If the peer keeps the connection open, what has
    // arrived so far is returned.
    if (::poll(&descriptor, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(connection);
  return data;
}

// A sender that records payloads and can be held at its door. Shared with
// the sender it hands out, which may outlive the forwarder.
class GatedSender : public std::enable_shared_from_this<GatedSender> {
 public:
  AuditSender sender() {
    // The copied shared_ptr keeps the gate alive for as long as the sender exists.
    // shared_from_this needs an owner, so the gate has to be created with make_shared.
    return [self = shared_from_this()](const ordered_json& payload) {
      std::unique_lock lock(self->mutex_);
      // Announced before the wait, so a test can tell that the thread has taken an entry while
      // that entry is still held. The flag is not reset, so it reports the first arrival.
      self->entered_ = true;
      self->changed_.notify_all();
      // Waiting releases the mutex, which lets open and seen run while the sender is held. The
      // payload is recorded after the wait, so a held entry is not yet in seen.
      self->changed_.wait(lock, [&self] { return self->open_; });
      self->seen_.push_back(payload.value("event_id", ""));
    };
  }
  // Wakes nobody, as closing gives a waiting sender nothing to do. Call it before the submit that
  // is meant to be held.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait_entered(chr::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so an entry that arrived earlier is noticed at once.
    return changed_.wait_for(lock, timeout, [this] { return entered_; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool entered_ = false;
  std::vector<std::string> seen_;
};

TEST(AuditForwarderSender, BuildRefusesIncompleteOrUnsafeConfigurations) {
  struct Case {
    std::string name;
    AuditForwardingConfig config;
    std::string error;  // empty: a sender is built
  };
  // The brace lists fill AuditForwardingConfig by position, so reordering its fields would shift
  // these values. The unknown kind comes with a host, which leaves the kind as the reason for the
  // refusal.
  const std::vector<Case> cases = {
      {"syslog without host", {true, "syslog", "", 514, "tcp", "", ""},
       "audit_forwarding.syslog.host is required when kind is \"syslog\""},
      {"http without url", {true, "http", "", 514, "tcp", "", ""},
       "audit_forwarding.http.url is required when kind is \"http\""},
      {"http over plain http", {true, "http", "", 514, "tcp", "http://logs.example.com/in", ""},
       "audit_forwarding.http.url must use https://, got 'http://logs.example.com/in'"},
      {"unknown kind", {true, "kafka", "h", 514, "tcp", "", ""}, "Unknown audit_forwarding kind: 'kafka'"},
      {"syslog", {true, "syslog", "logs.example.com", 514, "udp", "", ""}, ""},
      {"https", {true, "http", "", 514, "tcp", "https://logs.example.com/in", "TOKEN"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(static_cast<bool>(build_sender(c.config)));
      continue;
    }
    try {
      build_sender(c.config);
      // Reached when a configuration expected to be refused was accepted; without this line such a
      // case would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(AuditForwarderSender, MsgidKeepsOnlyLettersDigitsUnderscoreAndDashUpTo32) {
  struct Case {
    std::string decision;
    std::string msgid;
  };
  // Other characters are dropped, not replaced, and both UTF-8 bytes of the accented letter go. If
  // nothing remains, the result is "-". The long name has 39 characters and loses its last 7.
  const std::vector<Case> cases = {
      {"auto_accepted", "auto_accepted"}, {"denied by rule", "deniedbyrule"}, {"a/b-c_d", "ab-c_d"},
      {"", "-"},                          {" /", "-"},                        {"caf\xc3\xa9!", "caf"},
      // RFC 5424's limit of 32 characters.
      {"policy_rule_changed_via_bridge_proposal", "policy_rule_changed_via_bridge_p"},
      {std::string(32, 'x') + " ", std::string(32, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    EXPECT_EQ(syslog_msgid(c.decision), c.msgid);
  }
}

TEST(AuditForwarderSender, SyslogMessageIsTheExactFrame) {
  // The keys are out of order at both levels, and the expected text has both sorted. The accented
  // letter and the line break must appear as JSON escapes, which keeps the frame in ASCII and on
  // one line.
  ordered_json payload = {{"timestamp", TIMESTAMP},
                          {"summary", "caf\xc3\xa9\nline"},
                          {"decision", "denied by/rule"},
                          {"nested", {{"z", 1}, {"a", true}}},
                          {"event_id", "ev1"}};
  EXPECT_EQ(syslog_message(payload),
            head(TIMESTAMP, "deniedbyrule") +
                R"({"decision": "denied by/rule", "event_id": "ev1", "nested": {"a": true, "z": 1}, )"
                R"("summary": "caf\u00e9\nline", "timestamp": "2026-02-11T12:00:00.000123+00:00"})");

  // Without a timestamp the frame carries the time of sending, in the same form.
  payload["timestamp"] = "";
  const std::string message = syslog_message(payload);
  ASSERT_TRUE(message.starts_with("<134>1 "));
  // The prefix "<134>1 " is 7 characters long, so the timestamp starts at index 7 and ends at the
  // next blank. Its value depends on the clock, so the checks below cover its length and fixed
  // characters.
  const std::string stamp = message.substr(7, message.find(' ', 7) - 7);
  ASSERT_EQ(stamp.size(), std::string(TIMESTAMP).size()) << message;
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
}

TEST(AuditForwarderSender, UdpSendsOneDatagramPerEntry) {
  Listener collector(SOCK_DGRAM);
  AuditForwarder forwarder(make_syslog_sender("127.0.0.1", collector.port, "udp"));
  forwarder.submit(entry("e1"));
  forwarder.submit(entry("e2", ""));
  std::vector<std::string> datagrams;
  // Larger than the biggest UDP payload, so recv cannot cut a datagram short.
  char buffer[65536];
  // Polling before each recv turns a lost datagram into a failed count instead of a test that
  // hangs.
  while (datagrams.size() < 2 && collector.readable(5000)) {
    const ssize_t got = ::recv(collector.fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(got, 0);
    datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0], head(TIMESTAMP, "auto_accepted") +
                              R"({"decision": "auto_accepted", "event_id": "e1", "timestamp": ")" + TIMESTAMP + "\"}");
  EXPECT_EQ(datagrams[1],
            head(TIMESTAMP, "-") + R"({"decision": "", "event_id": "e2", "timestamp": ")" + TIMESTAMP + "\"}");
  forwarder.stop(chr::seconds(2));
}

// Any protocol other than "udp" is TCP with octet counting, one connection
// per entry.
TEST(AuditForwarderSender, TcpSendsEachEntryOnItsOwnOctetCountedConnection) {
  for (const std::string protocol : {"tcp", "TCP-ish"}) {
    SCOPED_TRACE(protocol);
    Listener collector(SOCK_STREAM);
    AuditForwarder forwarder(make_syslog_sender("127.0.0.1", collector.port, protocol));
    ordered_json first = entry("e1");
    first["summary"] = "two\nlines \xe2\x82\xac";
    forwarder.submit(first);
    forwarder.submit(entry("e2", "approved"));
    // The connections are accepted in the order of submission, so the first must carry e1's
    // decision as its MSGID and the second e2's.
    for (const std::string msgid : {"auto_accepted", "approved"}) {
      ASSERT_TRUE(collector.readable(5000));
      const std::string received = read_connection(collector.fd);
      const auto blank = received.find(' ');
      ASSERT_NE(blank, std::string::npos);
      const std::string message = received.substr(blank + 1);
      // The frame is a decimal byte count, a blank and the message, as in "5 hello". Reading to
      // the end of the connection means that surplus bytes after the message would break this
      // equality too.
      EXPECT_EQ(received.substr(0, blank), std::to_string(message.size()));
      EXPECT_THAT(message, ::testing::StartsWith(head(TIMESTAMP, msgid)));
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
    forwarder.stop(chr::seconds(2));
  }
}

TEST(AuditForwarderQueue, AFullQueueDropsWithAWarningWithoutBlocking) {
  LogCapture logs;
  auto gate = std::make_shared<GatedSender>();
  // Closed before the first submit, otherwise the thread could send that entry and go on emptying
  // the queue while it is being filled.
  gate->close();
  AuditForwarder forwarder(gate->sender());
  forwarder.submit(entry("in-flight"));
  ASSERT_TRUE(gate->wait_entered(chr::seconds(5)));  // taken off the queue, stuck at the collector

  const auto started = chr::steady_clock::now();
  // Fills the queue to exactly its limit of 1000. The entry in flight no longer occupies a place,
  // which is why the wait above has to come first, and no warning may appear yet.
  for (int i = 0; i < 1000; ++i) forwarder.submit(entry("q" + std::to_string(i)));
  const std::string warning =
      "Audit forwarding queue full (1000 entries) -- dropping one entry from the forwarded stream; it is still "
      "recorded (with its own hash-chain entry) in the local audit log.";
  EXPECT_FALSE(logs.contains(warning));
  // Three entries too many give three warnings: one per dropped entry, not one per overflow.
  for (int i = 0; i < 3; ++i) forwarder.submit(entry("dropped"));
  EXPECT_LT(chr::steady_clock::now() - started, chr::seconds(2));
  int warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find(warning) != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 3);

  // The gate has to open before stop, or the thread would stay held and the wait would run out
  // with the queue undrained.
  gate->open();
  forwarder.stop(chr::seconds(5));
  EXPECT_TRUE(forwarder.stopped());
  const auto seen = gate->seen();
  // The entry in flight plus the 1000 queued ones. That q999 is last shows that the newcomers were
  // dropped and nothing already queued made room for them.
  ASSERT_EQ(seen.size(), 1001u);
  EXPECT_EQ(seen.front(), "in-flight");
  EXPECT_EQ(seen.back(), "q999");
}

TEST(AuditForwarderQueue, AFailedSendIsLoggedAndTheNextEntryStillGoes) {
  LogCapture logs;
  Listener closed(SOCK_STREAM);
  const int dead_port = closed.port;
  ::close(closed.fd);
  // The descriptor is already closed, so the destructor must not close that number again; it may
  // belong to something else by then.
  closed.fd = -1;

  std::mutex mutex;
  std::vector<std::string> delivered;
  const AuditSender tcp_to_nowhere = make_syslog_sender("127.0.0.1", dead_port, "tcp");
  // The event_id picks the path: e1 fails with a real refused connection, an entry without an id
  // throws, and e2 is delivered. Both failures come first, so e2 arriving shows that the thread
  // outlived them.
  AuditForwarder forwarder([&](const ordered_json& payload) {
    const std::string id = payload.value("event_id", "");
    if (id == "e1") tcp_to_nowhere(payload);
    if (id.empty()) throw std::runtime_error("boom");
    std::lock_guard lock(mutex);
    delivered.push_back(id);
  });
  forwarder.submit(entry("e1"));
  forwarder.submit(ordered_json{{"decision", "approved"}});
  forwarder.submit(entry("e2"));
  forwarder.stop(chr::seconds(5));
  // Once the thread has finished, delivered can be read below without the mutex.
  ASSERT_TRUE(forwarder.stopped());

  EXPECT_TRUE(logs.contains("Audit forwarding failed (entry e1 already recorded locally): Could not connect to "
                            "the syslog server 127.0.0.1:" +
                            std::to_string(dead_port) + ": Connection refused."));
  EXPECT_TRUE(logs.contains("Audit forwarding failed (entry ? already recorded locally): boom"));
  EXPECT_EQ(delivered, std::vector<std::string>{"e2"});
}

TEST(AuditForwarderQueue, StopDrainsWhatIsQueuedWithinTheWait) {
  std::atomic<int> sent{0};
  AuditForwarder forwarder([&](const ordered_json&) {
    // Ten entries at 20 ms take about 200 ms, well within the two seconds allowed, so stop has
    // time to drain them.
    std::this_thread::sleep_for(chr::milliseconds(20));
    ++sent;
  });
  for (int i = 0; i < 10; ++i) forwarder.submit(entry(std::to_string(i)));
  forwarder.stop(chr::seconds(2));
  EXPECT_TRUE(forwarder.stopped());
  EXPECT_EQ(sent.load(), 10);
}

// A collector stuck in its time-out may not hold the shutdown longer than
// the wait; the thread is left to finish on its own.
TEST(AuditForwarderQueue, StopGivesUpAfterTheWait) {
  auto gate = std::make_shared<GatedSender>();
  gate->close();
  // Held by pointer so that the forwarder can be destroyed below while its thread is still stuck
  // in the sender.
  auto forwarder = std::make_unique<AuditForwarder>(gate->sender());
  forwarder->submit(entry("stuck"));
  ASSERT_TRUE(gate->wait_entered(chr::seconds(5)));
  const auto started = chr::steady_clock::now();
  forwarder->stop(chr::milliseconds(200));
  const auto waited = chr::steady_clock::now() - started;
  // The lower bound shows that stop used its whole wait, and the upper one that it did not go on
  // waiting for the held sender.
  EXPECT_GE(waited, chr::milliseconds(200));
  EXPECT_LT(waited, chr::seconds(2));
  EXPECT_FALSE(forwarder->stopped());
  forwarder.reset();  // the thread holds its own state
  gate->open();
  // With the forwarder gone there is no stop to wait on, so the result is polled for, up to 100
  // times at 10 ms.
  for (int i = 0; i < 100 && gate->seen().empty(); ++i) std::this_thread::sleep_for(chr::milliseconds(10));
  EXPECT_EQ(gate->seen(), std::vector<std::string>{"stuck"});
}

TEST(AuditForwarderQueue, TheThreadIsNamed) {
  std::promise<std::string> name;
  AuditForwarder forwarder([&](const ordered_json&) {
    char buffer[32] = {};
    // Read inside the callback because that runs on the forwarder's thread. Linux allows 15
    // characters plus the terminator, and "audit-forwarder" uses all 15, so a longer name would
    // not be accepted.
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    // A promise takes one value, and a second call would throw, so this test submits a single
    // entry.
    name.set_value(buffer);
  });
  forwarder.submit(entry("e"));
  // Asking for the future after submit loses nothing: the promise keeps a value that the thread
  // has already set.
  auto future = name.get_future();
  ASSERT_EQ(future.wait_for(chr::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), "audit-forwarder");
  forwarder.stop(chr::seconds(2));
}

}  // namespace
}  // namespace corvane
