// TdInstance: one TDLib client instance on one database directory, with
// its authorization state and the answers of its sends. It opens with
// setTdlibParameters and ends with close, after which TDLib reports the
// closed state; TDLib lets only one instance use a database at a time, so
// whoever opens a directory first closes the instance that holds it
// (SessionHolders).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/connectors/telegram/td_library.hpp"

namespace corvane::connectors::telegram {

// The application credentials and where the session lives.
struct TdParameters {
  std::int64_t api_id = 0;
  std::string api_hash;
  std::filesystem::path database_directory;
};

// Default time-outs of the blocking calls.
inline constexpr std::chrono::milliseconds TD_REQUEST_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds TD_CLOSE_TIMEOUT{30'000};

class TdInstance {
 public:
  // Creates the instance and sends its parameters; returns once TDLib has
  // moved past waiting for them (WaitPhoneNumber, Ready, Closed, ...).
  // Throws TdError when the parameters are refused (the instance is then
  // closed) and TelegramClientError on time-out.
  static std::shared_ptr<TdInstance> open(std::shared_ptr<TdLibrary> library, const TdParameters& parameters);
  ~TdInstance();

  TdInstance(const TdInstance&) = delete;
  TdInstance& operator=(const TdInstance&) = delete;

  // The latest authorizationState… type, "" before the first.
  std::string state() const;
  // Waits until the state is not `from`; answers the new state (or `from`
  // on time-out).
  std::string wait_state_change(const std::string& from, std::chrono::milliseconds timeout) const;
  nlohmann::json request(nlohmann::json query, std::chrono::milliseconds timeout = TD_REQUEST_TIMEOUT);
  // Sends close and waits for the closed state; safe to call again.
  void close();
  bool closed() const;

  // The final message of a send TDLib reported under a temporary id:
  // updateMessageSendSucceeded's message, or a TdError of the failure.
  nlohmann::json wait_send_result(std::int64_t temporary_id, std::chrono::milliseconds timeout);

  const std::filesystem::path& database_directory() const { return database_directory_; }

 private:
  TdInstance(std::shared_ptr<TdLibrary> library, int client_id, std::filesystem::path database_directory);
  void on_update(const nlohmann::json& update);

  std::shared_ptr<TdLibrary> library_;
  int client_id_;
  std::filesystem::path database_directory_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string state_;
  std::map<std::int64_t, nlohmann::json> send_results_;
};

// Who holds each session directory in this process. Before opening an
// instance on a directory its new holder takes it, which closes the
// previous holder's instance through the closer that holder registered.
class SessionHolders {
 public:
  using Closer = std::function<void()>;
  // Closes the current holder (when another) and registers `closer` under
  // `owner`. With `evict` false, fails with TelegramClientError while
  // another holds the directory.
  static void take(const std::filesystem::path& directory, const void* owner, Closer closer, bool evict);
  // Forgets `owner` as the holder, when it still is.
  static void release(const std::filesystem::path& directory, const void* owner);
};

}  // namespace corvane::connectors::telegram
