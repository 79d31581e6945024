// Tests of the Windows control-channel layer over a fake pipe interface: the
// accept loop (each connection on its own, bounded per client process; stop
// by self-connect; failures), the client exchange's error kinds, and the
// pipe's access list.
#include "corvane/control/named_pipes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/control/control_channel.hpp"
#include "test_support.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;

// The fake and the mock expectations compare against this name, so a server or client that changed
// it on the way would fail.
constexpr std::string_view PIPE = "\\\\.\\pipe\\Corvane-Control-0123456789abcdef";

// A pipe server side in memory: clients queue up, connect() takes the next
// one, read() gives its request (none: the read times out).
class FakePipeServerApi final : public NamedPipeApi {
 public:
  // One connection as both sides see it: the test sets the request, the server's calls fill in the
  // rest. It is shared between threads, so a test reads the results after wait_done() or after the
  // server has stopped.
  struct Client {
    std::optional<std::string> request;
    bool from_stop = false;
    std::optional<std::string> reply;
    std::vector<std::string> ends;  // flush, disconnect, close in order
    // Set when the instance is closed, the last step of a connection. By then the reply and the
    // list of ends are complete.
    bool done = false;
    bool hold = false;  // its request arrives only once released
  };

  void release(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex_);
    client->hold = false;
    changed_.notify_all();
  }
  // True once `count` held clients wait in read().
  bool wait_holding(int count) {
    // The wait helpers give up after 5 s and return false, so a server that hangs fails the test
    // instead of blocking it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return holding_ >= count; });
  }

  // The client is filled in before it is queued, because a waiting connect() may take it as soon
  // as the lock is released.
  std::shared_ptr<Client> queue_client(std::optional<std::string> request, bool hold = false) {
    auto client = std::make_shared<Client>();
    client->request = std::move(request);
    client->hold = hold;
    std::lock_guard lock(mutex_);
    waiting_.push_back(client);
    changed_.notify_all();
    return client;
  }
  bool wait_done(const std::shared_ptr<Client>& client) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return client->done; });
  }

  bool is_done(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex_);
    return client->done;
  }
  // True once the loop waits for a client.
  bool wait_connecting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return connecting_ > 0; });
  }

  bool wait_create_failed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return failed_creates_ > 0; });
  }

  int max_open_instances = 0;
  int open_instances = 0;
  int created = 0;
  // Counted against the instances already created: -1 never fails, 0 fails the first one, and 1
  // lets the first through and fails the second.
  int fail_create_after = -1;  // creates that succeed before every create fails
  int fail_connects = 0;       // connect() calls that fail first
  std::vector<PipeInstanceSettings> settings_seen;
  std::vector<std::shared_ptr<Client>> served;

  std::string current_user_sid() override { return "S-1-5-21-1-2-3-1001"; }

  PipeHandle create_instance(const PipeInstanceSettings& settings) override {
    std::lock_guard lock(mutex_);
    // Tested before anything is counted, so a failed create leaves the number of created and open
    // instances as it was.
    if (fail_create_after >= 0 && created >= fail_create_after) {
      ++failed_creates_;
      changed_.notify_all();
      throw PipeError("All pipe instances are busy.");
    }
    settings_seen.push_back(settings);
    ++created;
    max_open_instances = std::max(max_open_instances, ++open_instances);
    return next_handle_++;
  }

  // Blocks like a real server instance until a client is queued. The wait gives up the lock, so
  // the test can queue clients meanwhile.
  void connect(PipeHandle instance) override {
    std::unique_lock lock(mutex_);
    // A failing call leaves the queue alone, so a client already waiting is served by a later
    // instance.
    if (fail_connects > 0) {
      --fail_connects;
      throw PipeError("The pipe is being closed.");
    }
    ++connecting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !waiting_.empty(); });
    --connecting_;
    // Ties the instance to its client. The later calls name only the handle and find the client
    // through this map.
    attached_[instance] = waiting_.front();
    served.push_back(waiting_.front());
    waiting_.pop_front();
  }

  std::string read(PipeHandle handle, std::size_t limit, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // Checked on each read: the server must ask for at most 4096 bytes and give a client 5 s to
    // send its request.
    EXPECT_EQ(limit, 4096u);
    EXPECT_EQ(timeout, 5s);
    const auto client = attached_.at(handle);
    if (client->hold) {
      ++holding_;
      changed_.notify_all();
      // Waits without a limit, unlike a real read. A test has to release the clients it holds, or
      // their connections do not end.
      changed_.wait(lock, [&] { return !client->hold; });
      --holding_;
    }
    // A client without a request stands for one that stays silent; the time-out is reported at
    // once, so no test has to sit through the 5 s.
    if (!client->request) throw PipeError("The semaphore timeout period has expired.");
    return *client->request;
  }

  void write(PipeHandle handle, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    attached_.at(handle)->reply = std::string(bytes);
  }
  void flush(PipeHandle handle) override { end(handle, "flush"); }
  void disconnect(PipeHandle handle) override { end(handle, "disconnect"); }

  void close(PipeHandle handle) noexcept override {
    std::lock_guard lock(mutex_);
    // Client ends have handles from 1,000,000 up and were never counted as instances, so closing
    // one must not lower the count.
    if (handle >= CLIENT_HANDLES) return;  // the stop's own client end
    --open_instances;
    const auto found = attached_.find(handle);
    // An instance whose connect() failed has no client. It is still counted as closed, but there
    // is nobody to mark as done.
    if (found == attached_.end()) return;
    found->second->ends.push_back("close");
    found->second->done = true;
    attached_.erase(found);
    changed_.notify_all();
  }

  // The same process id for every client, so all connections of a test count against the bound of
  // one process.
  std::optional<std::uint32_t> client_process_id(PipeHandle) override { return 4321; }

  void wait_for_instance(const std::string& name, std::chrono::milliseconds) override {
    EXPECT_EQ(name, PIPE);
  }

  // stop()'s self-connect: a client that sends nothing, told apart only by
  // the stop flag.
  PipeHandle open_client(const std::string&) override {
    auto client = std::make_shared<Client>();
    client->from_stop = true;
    std::lock_guard lock(mutex_);
    waiting_.push_back(client);
    changed_.notify_all();
    // Offset into the range of client ends, so that close() can tell this handle from an instance.
    return CLIENT_HANDLES + next_handle_++;
  }

 private:
  // Instance handles count up from 1 and stay far below this in the tests here.
  static constexpr PipeHandle CLIENT_HANDLES = 1'000'000;

  void end(PipeHandle handle, const char* what) {
    std::lock_guard lock(mutex_);
    attached_.at(handle)->ends.push_back(what);
  }

  std::mutex mutex_;
  // One condition for every change: queued, held, released, closed and failed. Waiters look for
  // different things, which is why notify_all is used throughout.
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Client>> waiting_;
  std::map<PipeHandle, std::shared_ptr<Client>> attached_;
  PipeHandle next_handle_ = 1;
  int connecting_ = 0;
  int failed_creates_ = 0;
  int holding_ = 0;
};

class PipeServer : public ::testing::Test {
 protected:
  // Options with two trustees that can be looked up. Without a handler of its own a test gets an
  // echo: the request "MINT\n" comes back as "OK MINT\n", the newline being part of the request.
  PipeServerOptions options(std::function<std::string(std::string_view)> handler = {}) {
    PipeServerOptions o;
    o.pipe_name = std::string(PIPE);
    o.trustees = {"NT SERVICE\\Corvane", "CorvaneService"};
    o.lookup = [](std::string_view name) -> std::optional<std::string> {
      if (name == "NT SERVICE\\Corvane") return "S-1-5-80-11";
      if (name == "CorvaneService") return "S-1-5-21-1-2-3-2001";
      return std::nullopt;
    };
    o.handler = handler ? handler : [](std::string_view request) { return "OK " + std::string(request); };
    o.thread_name = "control-channel";
    return o;
  }

  // Declared in the fixture and shared with the server, so a test can still look at its counts
  // after the server has stopped.
  std::shared_ptr<FakePipeServerApi> api_ = std::make_shared<FakePipeServerApi>();
};

TEST_F(PipeServer, ServesEachClientAndClosesItsInstance) {
  PipeLineServer server(api_, options());
  server.start();
  std::vector<std::shared_ptr<FakePipeServerApi::Client>> clients;
  for (const char* request : {"MINT\n", "ENROLLMENT\n", "QUIT\n"}) clients.push_back(api_->queue_client(request));
  for (const auto& client : clients) ASSERT_TRUE(api_->wait_done(client));
  server.stop();

  EXPECT_EQ(*clients[0]->reply, "OK MINT\n");
  EXPECT_EQ(*clients[2]->reply, "OK QUIT\n");
  for (const auto& client : clients) {
    // The order matters: disconnecting a Windows pipe discards what the client has not read yet,
    // so the reply must be flushed first. The handle is closed last.
    EXPECT_EQ(client->ends, (std::vector<std::string>{"flush", "disconnect", "close"}));
  }
  // After stop() the instance that was waiting for a next client must be closed as well, not just
  // those that served one.
  EXPECT_EQ(api_->open_instances, 0) << "the loop ended with no instance left open";

  const PipeInstanceSettings& settings = api_->settings_seen.at(0);
  EXPECT_EQ(settings.name, PIPE);
  EXPECT_TRUE(settings.duplex && settings.message_mode && settings.blocking);
  EXPECT_EQ(settings.max_instances, PIPE_UNLIMITED_INSTANCES);
  EXPECT_EQ(settings.in_buffer_size, 4096u);
  EXPECT_EQ(settings.out_buffer_size, 4096u);
  EXPECT_EQ(settings.default_timeout_ms, 0u);
  // The server's own account comes first, then the trustees in the order given, each as the SID
  // its lookup returned.
  EXPECT_EQ(settings.full_access_sids,
            (std::vector<std::string>{"S-1-5-21-1-2-3-1001", "S-1-5-80-11", "S-1-5-21-1-2-3-2001"}));
}

TEST_F(PipeServer, StopEndsTheLoopThroughTheSelfConnectWithoutServingIt) {
  int calls = 0;
  PipeLineServer server(api_, options([&calls](std::string_view) {
                          ++calls;
                          return std::string("OK\n");
                        }));
  server.start();
  // Makes sure the loop is blocked in connect(), the state from which only a client can wake it.
  // Stopping earlier would not test the self-connect.
  ASSERT_TRUE(api_->wait_connecting());
  const auto began = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(calls, 0);
  // The self-connect is the one client taken. It got no reply and the handler was not called, so
  // the stop flag was checked before the connection was served.
  ASSERT_EQ(api_->served.size(), 1u);
  EXPECT_TRUE(api_->served[0]->from_stop);
  EXPECT_FALSE(api_->served[0]->reply.has_value());
  EXPECT_EQ(api_->open_instances, 0);
  server.stop();  // twice is harmless
}

TEST_F(PipeServer, FailingHandlerAndSilentClientEndOnlyTheirConnection) {
  testing::LogCapture logs;
  // Throws for one request only, so the same server shows both a failure and a normal answer.
  PipeLineServer server(api_, options([](std::string_view request) -> std::string {
                          if (request == "BOOM\n") throw std::runtime_error("handler exploded");
                          return "OK\n";
                        }));
  server.start();
  auto failing = api_->queue_client("BOOM\n");
  auto silent = api_->queue_client(std::nullopt);
  auto next = api_->queue_client("PING\n");
  // Only the last client is waited for. The other two are looked at after stop(), so the checks
  // rely on their connections having ended by then.
  ASSERT_TRUE(api_->wait_done(next));
  server.stop();

  // The client is told no more than "internal error"; the text of the exception goes to the log.
  EXPECT_EQ(failing->reply, "ERROR internal error\n");
  EXPECT_TRUE(logs.contains("Control channel request failed: handler exploded"));
  EXPECT_EQ(silent->reply, std::nullopt) << "a read time-out gets no reply";
  EXPECT_EQ(silent->ends, (std::vector<std::string>{"flush", "disconnect", "close"}));
  EXPECT_EQ(next->reply, "OK\n");
}

TEST_F(PipeServer, ConnectFailureStartsOverWithAFreshInstance) {
  // Instances one and two fail to connect and the third serves the client.
  api_->fail_connects = 2;
  PipeLineServer server(api_, options());
  server.start();
  auto client = api_->queue_client("MINT\n");
  ASSERT_TRUE(api_->wait_done(client));
  server.stop();
  EXPECT_EQ(client->reply, "OK MINT\n");
  // At least three, not exactly: the loop may have made the next instance before it was stopped.
  EXPECT_GE(api_->created, 3);
}

TEST_F(PipeServer, InstanceCreationFailureEndsTheLoopAndIsLogged) {
  testing::LogCapture logs;
  // start() makes the first instance itself, so it succeeds and the client is served. The failure
  // comes when the loop wants an instance for the next client.
  api_->fail_create_after = 1;  // the first instance, then no more
  PipeLineServer server(api_, options());
  server.start();
  auto client = api_->queue_client("MINT\n");
  ASSERT_TRUE(api_->wait_done(client));
  // The failure must have happened before stop(), or the loop could end without trying again and
  // nothing would be logged.
  ASSERT_TRUE(api_->wait_create_failed());
  server.stop();
  EXPECT_TRUE(logs.contains("Could not create control channel pipe instance: All pipe instances are busy."));
}

TEST_F(PipeServer, StartFailsWhenTheFirstInstanceCannotBeCreated) {
  // With no first instance the error reaches the caller of start() as an exception, not just the
  // log.
  api_->fail_create_after = 0;
  PipeLineServer server(api_, options());
  EXPECT_THROW(server.start(), PipeError);
}

// A client that connects and sends nothing, or a request that waits on a
// person, keeps nobody else waiting; one client process holds a bounded
// number of connections, and past it is told so at once.
TEST_F(PipeServer, IdleClientsAndWaitingRequestsHoldNobodyElse) {
  PipeLineServer server(api_, options());
  server.start();
  std::vector<std::shared_ptr<FakePipeServerApi::Client>> idle;
  // Fills the bound of the one process that the fake reports, with clients whose requests are held
  // back in read().
  for (std::size_t i = 0; i < web::CHANNEL_REQUESTS_PER_PEER; ++i) idle.push_back(api_->queue_client("SHOW x\n", true));
  // All of them must be inside read() before the next client comes, so that its refusal can only
  // be due to the bound.
  ASSERT_TRUE(api_->wait_holding(static_cast<int>(web::CHANNEL_REQUESTS_PER_PEER)));
  auto refused = api_->queue_client("MINT\n");
  ASSERT_TRUE(api_->wait_done(refused));
  EXPECT_EQ(refused->reply, "ERROR " + std::string(web::CHANNEL_BUSY) + "\n") << "past the bound of its process";

  // One connection that ends frees one place, which the next client takes while the remaining ones
  // are still held.
  api_->release(idle.front());
  ASSERT_TRUE(api_->wait_done(idle.front()));
  auto served = api_->queue_client("MINT\n");
  ASSERT_TRUE(api_->wait_done(served)) << "answered while the others still wait";
  EXPECT_EQ(served->reply, "OK MINT\n");
  // Releasing the first one again changes nothing. The others must be let go before stop(), as
  // their reads have no time-out of their own.
  for (const auto& client : idle) api_->release(client);
  for (const auto& client : idle) ASSERT_TRUE(api_->wait_done(client));
  server.stop();
  EXPECT_EQ(idle.back()->reply, "OK SHOW x\n");
}

// Used for the client side, where the calls made and those left out are the point. The fake above
// suits the server, which needs real blocking.
class MockPipeApi : public NamedPipeApi {
 public:
  MOCK_METHOD(std::string, current_user_sid, (), (override));
  MOCK_METHOD(PipeHandle, create_instance, (const PipeInstanceSettings&), (override));
  MOCK_METHOD(void, connect, (PipeHandle), (override));
  MOCK_METHOD(std::string, read, (PipeHandle, std::size_t, std::chrono::milliseconds), (override));
  MOCK_METHOD(void, write, (PipeHandle, std::string_view), (override));
  MOCK_METHOD(void, flush, (PipeHandle), (override));
  MOCK_METHOD(void, disconnect, (PipeHandle), (override));
  MOCK_METHOD(void, close, (PipeHandle), (noexcept, override));
  MOCK_METHOD(std::optional<std::uint32_t>, client_process_id, (PipeHandle), (override));
  MOCK_METHOD(void, wait_for_instance, (const std::string&, std::chrono::milliseconds), (override));
  MOCK_METHOD(PipeHandle, open_client, (const std::string&), (override));
};

TEST(PipeClient, ExchangesOneLineAndAlwaysCloses) {
  // The strict mock fails on a call that is not expected. A client that flushed or disconnected,
  // which is the server's part, would be caught.
  StrictMock<MockPipeApi> api;
  const std::string name(PIPE);
  EXPECT_CALL(api, wait_for_instance(name, std::chrono::milliseconds(2000)));
  EXPECT_CALL(api, open_client(name)).WillOnce(Return(7));
  // The request was given as "MINT" and must be sent with a newline added.
  EXPECT_CALL(api, write(7, std::string_view("MINT\n")));
  // The 2 s given to the exchange limit the wait for an instance and the read alike.
  EXPECT_CALL(api, read(7, 4096, std::chrono::milliseconds(2000))).WillOnce(Return("OK code\n"));
  EXPECT_CALL(api, close(7));
  EXPECT_EQ(exchange_pipe_line(api, name, "MINT", 2s), "OK code\n");
}

TEST(PipeClient, FailuresBeforeOpeningAreTransportErrorsAndAfterAreChannelErrors) {
  const std::string name(PIPE);
  struct Case {
    std::string name;
    // Sets up one failing step and the calls that must come before and after it; being strict, the
    // mock rejects calls beyond that step.
    std::function<void(MockPipeApi&)> expect;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no free instance",
       [&](MockPipeApi& api) {
         // Neither this row nor the next expects a close: no handle was obtained, so there is
         // nothing to release.
         EXPECT_CALL(api, wait_for_instance(name, _)).WillOnce(Throw(PipeError("The system cannot find the file.")));
       },
       "transport", "could not reach the control channel at " + name + ": The system cannot find the file."},
      {"open refused",
       [&](MockPipeApi& api) {
         EXPECT_CALL(api, wait_for_instance(name, _));
         EXPECT_CALL(api, open_client(name)).WillOnce(Throw(PipeError("Access is denied.")));
       },
       "transport", "could not reach the control channel at " + name + ": Access is denied."},
      {"write failed",
       [&](MockPipeApi& api) {
         EXPECT_CALL(api, wait_for_instance(name, _));
         EXPECT_CALL(api, open_client(name)).WillOnce(Return(3));
         EXPECT_CALL(api, write(3, _)).WillOnce(Throw(PipeError("The pipe has been ended.")));
         // From here on a handle is open, and it must be closed although the exchange fails. The
         // error is then of the other kind, since the request may already have reached the server.
         EXPECT_CALL(api, close(3));
       },
       "channel", "control channel request failed: The pipe has been ended."},
      {"read timed out",
       [&](MockPipeApi& api) {
         EXPECT_CALL(api, wait_for_instance(name, _));
         EXPECT_CALL(api, open_client(name)).WillOnce(Return(3));
         EXPECT_CALL(api, write(3, _));
         EXPECT_CALL(api, read(3, _, _)).WillOnce(Throw(PipeError("timed out")));
         EXPECT_CALL(api, close(3));
       },
       "channel", "control channel request failed: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each row; its expectations are checked when it goes out of scope at the end
    // of the round.
    StrictMock<MockPipeApi> api;
    c.expect(api);
    try {
      exchange_pipe_line(api, name, "MINT\n", 1s);
      ADD_FAILURE() << "no error";
    } catch (const web::ChannelTransportError& e) {
      // The kind is compared as well as the text, so the right message under the wrong type of
      // exception still fails.
      EXPECT_EQ(c.kind, "transport");
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const web::ControlChannelError& e) {
      EXPECT_EQ(c.kind, "channel");
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(PipeAccessList, GrantsTheOwnAccountAndKnownTrustees) {
  const std::string own = "S-1-5-21-1-2-3-1001";
  const SidLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "NT SERVICE\\Corvane") return "S-1-5-80-11";
    if (name == "CorvaneService") return "S-1-5-21-1-2-3-2001";
    // A trustee that names the server's own account, for the row in which its SID must not be
    // listed twice.
    if (name == "alice") return own;
    return std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<std::string> trustees;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unseparated: the own account only", {}, {own}},
      {"separated: service account and group",
       {"NT SERVICE\\Corvane", "CorvaneService"},
       {own, "S-1-5-80-11", "S-1-5-21-1-2-3-2001"}},
      {"unknown name skipped", {"NoSuchAccount", "CorvaneService"}, {own, "S-1-5-21-1-2-3-2001"}},
      {"own SID not repeated", {"alice", "NT SERVICE\\Corvane"}, {own, "S-1-5-80-11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so the order counts too: own SID first, then the trustees that
    // were found, without gaps for unknown names.
    EXPECT_EQ(channel_access_sids(own, c.trustees, lookup), c.expected);
  }
}

TEST(PipeAccessList, WarnsAboutAnUnknownAccount) {
  testing::LogCapture logs;
  // An unknown account is skipped, not treated as an error: the channel still opens for the
  // others, and the warning is the only sign of it.
  channel_access_sids("S-1-5-21-1", {"NoSuchAccount"}, [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(logs.contains("Control channel: no account named 'NoSuchAccount' on this machine -- its end of the "
                            "channel will not be able to connect."));
}

TEST(NamedPipeApi, DefaultIsUnavailableOffWindows) {
  // Null drops an interface set earlier, so that the default one is returned below.
  set_named_pipe_api(nullptr);
  const auto api = named_pipe_api();
  try {
    api->create_instance(PipeInstanceSettings{});
    ADD_FAILURE() << "created a pipe";
  } catch (const PipeError& e) {
    EXPECT_EQ(std::string(e.what()), PIPES_UNAVAILABLE);
  }
  PipeServerOptions options;
  options.pipe_name = "\\\\.\\pipe\\x";
  PipeLineServer server(api, options);
  // The default interface cannot create an instance, so the server fails in start(). The client
  // fails before it has a pipe open, which makes its error a transport error.
  EXPECT_THROW(server.start(), PipeError);
  EXPECT_THROW(exchange_pipe_line(*api, "\\\\.\\pipe\\x", "MINT", 1s), web::ChannelTransportError);
}

}  // namespace
}  // namespace corvane::platform
