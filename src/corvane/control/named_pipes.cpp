// The Windows control-channel server and client over NamedPipeApi, the
// pipe's access list, and the process-wide interface seam.
//
// Threads are detached and share the server's state through a shared
// pointer: stop() waits at most 2 s, as the channel promises, so a thread
// still inside a handler (a dialog can hold one for 90 s) must be able to
// outlive the server object safely.
#include "corvane/control/named_pipes.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "corvane/logging/logging.hpp"
#include "corvane/platform/windows_acl.hpp"
// Only for the client error types, answer_request and the peer bounds, which
// are header-only.
#include "corvane/control/control_channel.hpp"

namespace corvane::platform {

namespace {

constexpr std::chrono::seconds CONNECTION_TIMEOUT{5};
constexpr std::chrono::seconds STOP_WAIT{2};
constexpr std::chrono::milliseconds SELF_CONNECT_WAIT{500};

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.named_pipes"); }

void name_this_thread(const std::string& name) {
  // Linux refuses names past 15 bytes instead of cutting them.
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

class UnavailablePipeApi final : public NamedPipeApi {
 public:
  std::string current_user_sid() override { fail(); }
  PipeHandle create_instance(const PipeInstanceSettings&) override { fail(); }
  void connect(PipeHandle) override { fail(); }
  std::string read(PipeHandle, std::size_t, std::chrono::milliseconds) override { fail(); }
  void write(PipeHandle, std::string_view) override { fail(); }
  void flush(PipeHandle) override { fail(); }
  void disconnect(PipeHandle) override { fail(); }
  void close(PipeHandle) noexcept override {}
  std::optional<std::uint32_t> client_process_id(PipeHandle) override { fail(); }
  void wait_for_instance(const std::string&, std::chrono::milliseconds) override { fail(); }
  PipeHandle open_client(const std::string&) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw PipeError(std::string(PIPES_UNAVAILABLE)); }
};

struct ApiSeam {
  std::mutex mutex;
  std::shared_ptr<NamedPipeApi> api;
};

ApiSeam& seam() {
  static ApiSeam instance;
  return instance;
}

}  // namespace

std::shared_ptr<NamedPipeApi> named_pipe_api() {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  if (!s.api) s.api = std::make_shared<UnavailablePipeApi>();
  return s.api;
}

void set_named_pipe_api(std::shared_ptr<NamedPipeApi> api) {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  s.api = std::move(api);
}

std::vector<std::string> channel_access_sids(std::string_view own_sid, const std::vector<std::string>& trustees,
                                             const SidLookup& lookup) {
  std::vector<std::string> sids{std::string(own_sid)};
  for (const auto& name : trustees) {
    const auto sid = lookup ? lookup(name) : std::nullopt;
    if (!sid) {
      logger()->warn(
          "Control channel: no account named '{}' on this machine -- its end of the channel will not be able to "
          "connect.",
          name);
      continue;
    }
    if (*sid == own_sid) continue;
    sids.push_back(*sid);
  }
  return sids;
}

struct PipeLineServer::Impl {
  // What the accept thread and the request threads share.
  struct State {
    std::shared_ptr<NamedPipeApi> api;
    PipeServerOptions options;
    PipeInstanceSettings settings;
    std::atomic<bool> stop{false};
    web::ThreadCount threads;
    web::PeerLoad requests{web::CHANNEL_REQUESTS_LIMIT, web::CHANNEL_REQUESTS_PER_PEER};

    void enter() { threads.enter(); }
    void leave() { threads.leave(); }
  };

  std::shared_ptr<State> state;
  bool started = false;
  bool stopped = false;

  static void finish(State& s, PipeHandle handle) {
    // Flushing before disconnecting is what lets the client read the reply.
    try {
      s.api->flush(handle);
    } catch (const PipeError&) {
    }
    try {
      s.api->disconnect(handle);
    } catch (const PipeError&) {
    }
    s.api->close(handle);
  }

  static void answer(State& s, PipeHandle handle, const std::string& request) {
    // Raw bytes: the line server's handler decodes them itself.
    const std::string reply = web::answer_request(s.options.handler, request);
    try {
      s.api->write(handle, reply);
    } catch (const PipeError&) {
    }
  }

  // Reads the request and answers it, on the connection's own thread.
  static void serve(State& s, PipeHandle handle, const std::function<void()>& give_back) {
    std::string request;
    try {
      request = s.api->read(handle, PIPE_BUFFER_SIZE, CONNECTION_TIMEOUT);
    } catch (const PipeError& e) {
      logger()->debug("Control channel connection dropped without a request: {}", e.what());
      give_back();
      finish(s, handle);
      return;
    }
    answer(s, handle, request);
    give_back();
    finish(s, handle);
  }

  // Anything of the person's account can connect: each connection is
  // waited on and answered on a thread of its own, a bounded number per
  // client process, so an idle or slow client never holds the channel.
  static void hand_off(const std::shared_ptr<State>& s, PipeHandle handle) {
    std::uint64_t peer = 0;
    try {
      if (const auto pid = s->api->client_process_id(handle)) {
        logger()->debug("Control channel connection from pid {}", *pid);
        peer = *pid;
      }
    } catch (const PipeError&) {
    }
    const auto serve_it = [s, handle](const std::function<void()>& give_back) {
      name_this_thread(s->options.thread_name);
      serve(*s, handle, give_back);
    };
    const bool started = web::start_counted_thread(s->threads, s->requests, peer, serve_it);
    if (started) return;
    try {
      s->api->write(handle, web::error_reply(web::CHANNEL_BUSY));
    } catch (const PipeError&) {
    }
    finish(*s, handle);
  }

  static void accept_loop(const std::shared_ptr<State>& s, std::optional<PipeHandle> instance) {
    while (!s->stop) {
      if (!instance) {
        try {
          instance = s->api->create_instance(s->settings);
        } catch (const PipeError& e) {
          logger()->error("Could not create control channel pipe instance: {}", e.what());
          break;
        }
      }
      try {
        s->api->connect(*instance);
      } catch (const PipeError&) {
        s->api->close(*instance);
        instance.reset();
        continue;
      }
      const PipeHandle connected = *instance;
      instance.reset();
      // The self-connect of stop() looks like any client; only the flag tells.
      if (s->stop) {
        s->api->close(connected);
        break;
      }
      hand_off(s, connected);
    }
    if (instance) s->api->close(*instance);
  }
};

PipeLineServer::PipeLineServer(std::shared_ptr<NamedPipeApi> api, PipeServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<Impl::State>();
  impl_->state->api = std::move(api);
  impl_->state->options = std::move(options);
}

PipeLineServer::~PipeLineServer() { stop(); }

void PipeLineServer::start() {
  if (impl_->started) return;
  auto& s = *impl_->state;
  const SidLookup lookup = s.options.lookup ? s.options.lookup : SidLookup([](std::string_view name) {
    return lookup_account_sid(name);
  });
  s.settings.name = s.options.pipe_name;
  s.settings.full_access_sids = channel_access_sids(s.api->current_user_sid(), s.options.trustees, lookup);
  const PipeHandle first = s.api->create_instance(s.settings);
  s.enter();
  try {
    std::thread([state = impl_->state, first] {
      name_this_thread(state->options.thread_name);
      Impl::accept_loop(state, first);
      state->leave();
    }).detach();
  } catch (...) {
    s.leave();
    s.api->close(first);
    throw;
  }
  impl_->started = true;
}

void PipeLineServer::stop() {
  if (!impl_ || !impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  auto& s = *impl_->state;
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  s.stop = true;
  try {
    s.api->wait_for_instance(s.options.pipe_name, SELF_CONNECT_WAIT);
    s.api->close(s.api->open_client(s.options.pipe_name));
  } catch (const PipeError&) {
  }
  if (!s.threads.wait_until(deadline)) {
    logger()->warn("The control channel at {} did not stop within {} s.", s.options.pipe_name, STOP_WAIT.count());
  }
}

std::string exchange_pipe_line(NamedPipeApi& api, const std::string& pipe_name, std::string_view line,
                               std::chrono::milliseconds timeout) {
  PipeHandle handle = 0;
  try {
    api.wait_for_instance(pipe_name, timeout);
    handle = api.open_client(pipe_name);
  } catch (const PipeError& e) {
    throw web::ChannelTransportError("could not reach the control channel at " + pipe_name + ": " + e.what());
  }
  struct Closer {
    NamedPipeApi& api;
    PipeHandle handle;
    ~Closer() { api.close(handle); }
  } closer{api, handle};
  std::string request(line);
  if (!request.ends_with('\n')) request += '\n';
  try {
    api.write(handle, request);
    return api.read(handle, PIPE_BUFFER_SIZE, timeout);
  } catch (const PipeError& e) {
    throw web::ControlChannelError(std::string("control channel request failed: ") + e.what());
  }
}

}  // namespace corvane::platform
