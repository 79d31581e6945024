// Named pipes as the Windows control channels use them: a small interface
// over the pipe calls (NamedPipeApi), the channel server's accept loop and
// the client exchange written over that interface, and the pipe's access
// list. Only a Windows build has a real interface; elsewhere the process-wide
// one answers that pipes are not available, and tests drive the loop and the
// client through a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::platform {

// A pipe call failed; carries the system's error text.
class PipeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An open pipe handle, as the interface hands it out.
using PipeHandle = std::uint64_t;

inline constexpr std::uint32_t PIPE_BUFFER_SIZE = 4096;
inline constexpr std::uint32_t PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr std::string_view PIPES_UNAVAILABLE = "named pipes are not available on this platform";

// How every channel instance is created.
struct PipeInstanceSettings {
  std::string name;
  bool duplex = true;
  bool message_mode = true;  // message type and message read mode
  bool blocking = true;
  std::uint32_t max_instances = PIPE_UNLIMITED_INSTANCES;
  std::uint32_t out_buffer_size = PIPE_BUFFER_SIZE;
  std::uint32_t in_buffer_size = PIPE_BUFFER_SIZE;
  std::uint32_t default_timeout_ms = 0;  // the system default
  // SIDs (string form) each given an access-allowed entry with full file
  // access, in a descriptor that is present and not defaulted.
  std::vector<std::string> full_access_sids;
};

// The pipe calls. Every call but close() throws PipeError on failure.
class NamedPipeApi {
 public:
  virtual ~NamedPipeApi() = default;
  // The user SID of the process token, in string form.
  virtual std::string current_user_sid() = 0;
  virtual PipeHandle create_instance(const PipeInstanceSettings& settings) = 0;
  // Blocks until a client is connected; one that connected before the call
  // counts as connected.
  virtual void connect(PipeHandle instance) = 0;
  // One read of at most `limit` bytes, waiting at most `timeout` (a time-out
  // is a PipeError).
  virtual std::string read(PipeHandle handle, std::size_t limit, std::chrono::milliseconds timeout) = 0;
  virtual void write(PipeHandle handle, std::string_view bytes) = 0;
  virtual void flush(PipeHandle handle) = 0;
  virtual void disconnect(PipeHandle instance) = 0;
  virtual void close(PipeHandle handle) noexcept = 0;
  virtual std::optional<std::uint32_t> client_process_id(PipeHandle instance) = 0;
  // Waits at most `timeout` for a free instance of the pipe.
  virtual void wait_for_instance(const std::string& name, std::chrono::milliseconds timeout) = 0;
  // Opens the pipe for reading and writing.
  virtual PipeHandle open_client(const std::string& name) = 0;
};

// The process-wide interface: the system's on Windows, else one whose every
// call fails with PIPES_UNAVAILABLE. Setting none puts the default back.
std::shared_ptr<NamedPipeApi> named_pipe_api();
void set_named_pipe_api(std::shared_ptr<NamedPipeApi> api);

// An account name's SID in string form, none when there is no such account.
using SidLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The SIDs the channel pipe grants full access: the process's own first,
// then each trustee's, looked up by name. An unknown name is logged and
// skipped (the pipe still comes up), as is one that is the own SID.
std::vector<std::string> channel_access_sids(std::string_view own_sid, const std::vector<std::string>& trustees,
                                             const SidLookup& lookup);

struct PipeServerOptions {
  std::string pipe_name;
  std::vector<std::string> trustees;
  SidLookup lookup;  // none: lookup_account_sid
  // Raw request bytes in, reply line out; throwing is answered
  // "ERROR internal error".
  std::function<std::string(std::string_view request)> handler;
  std::string thread_name;
};

// One instance at a time on an accept thread; each connection gets one read
// (5 s at most), one reply, then flush, disconnect and close.
class PipeLineServer {
 public:
  PipeLineServer(std::shared_ptr<NamedPipeApi> api, PipeServerOptions options);
  ~PipeLineServer();  // stops
  PipeLineServer(const PipeLineServer&) = delete;
  PipeLineServer& operator=(const PipeLineServer&) = delete;

  // Builds the access list, creates the first instance (PipeError when it
  // cannot) and starts the accept thread.
  void start();
  // Sets the stop flag, connects once to the own pipe to end the wait, and
  // waits at most 2 s for the accept thread and any request threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client: waits for a free instance, opens it, writes the line (a "\n"
// added when missing), reads once and closes. ChannelTransportError until
// the pipe is open, ControlChannelError for the exchange after that.
std::string exchange_pipe_line(NamedPipeApi& api, const std::string& pipe_name, std::string_view line,
                               std::chrono::milliseconds timeout);

}  // namespace corvane::platform
