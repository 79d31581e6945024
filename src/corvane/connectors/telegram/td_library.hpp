// TdLibrary: one libtdjson loaded at run time, and the process's single
// receive loop over it. TDLib's JSON interface has one queue for every
// client of the process, and td_receive must never run on two threads at
// once, so one thread here reads it and hands each answer to the request
// waiting for its "@extra", and each update to the client of its
// "@client_id".
//
// Requests are blocking calls meant for worker threads; a handler of
// updates runs on the receive thread and must not wait for an answer.
// The library is never unloaded: TDLib keeps threads of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors::telegram {

// Every failure of the Telegram module: loading the library, a refused
// request, a time-out, and the client's own refusals.
class TelegramClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// A chat id that names no chat of the account, or more than one: a call
// on it can only fail, so it is refused before any card.
class TelegramNoSuchChatError : public TelegramClientError {
 public:
  using TelegramClientError::TelegramClientError;
};

// A request TDLib did not answer within its time limit; with no network
// TDLib keeps waiting for a connection instead of answering.
class TdTimeout : public TelegramClientError {
 public:
  using TelegramClientError::TelegramClientError;
};

// TDLib answered a request with {"@type": "error"}; the text is TDLib's.
class TdError : public TelegramClientError {
 public:
  TdError(int code, std::string message) : TelegramClientError(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One text from td_receive or td_execute, read through the bounded reader.
// One nesting deeper than the bound (Telegram's rich texts and page blocks
// nest) becomes an error answer to the request it answers, so that call
// fails at once; a deep update without one is discarded.
nlohmann::json read_td_answer(const char* raw);

class TdLibrary {
 public:
  using UpdateHandler = std::function<void(const nlohmann::json& update)>;

  // The library at `path`, loaded once per path for the process; its log
  // verbosity is set to 0 on load. Throws TelegramClientError when it cannot
  // be loaded or lacks one of the four functions.
  static std::shared_ptr<TdLibrary> load(const std::filesystem::path& path);

  // A fresh client id; TDLib starts the instance on its first request.
  int create_client_id();
  // Sends `query` and waits up to `timeout` for its answer. Throws TdError
  // for an error answer and TdTimeout on time-out.
  nlohmann::json request(int client_id, nlohmann::json query, std::chrono::milliseconds timeout);
  // td_execute: the synchronous requests TDLib answers without a client.
  nlohmann::json execute(const nlohmann::json& query);

  // Routes every update of `client_id` to `handler` until unsubscribed.
  void subscribe(int client_id, UpdateHandler handler);
  void unsubscribe(int client_id);

  const std::filesystem::path& path() const { return path_; }

  // Ends the receive thread for good, waiting for it to leave td_receive.
  // Runs at process exit, before the library's own destructors, which
  // crash a thread still inside it.
  void stop_receiving();

  TdLibrary(const TdLibrary&) = delete;
  TdLibrary& operator=(const TdLibrary&) = delete;

 private:
  struct Functions;
  struct Pending {
    std::optional<nlohmann::json> answer;
  };

  TdLibrary(std::filesystem::path path, std::unique_ptr<Functions> functions);
  // Starts the receive thread unless it runs; caller holds mutex_.
  void ensure_receiving_locked();
  void receive_loop();
  void stop_receiving_at_exit_once();
  void dispatch(nlohmann::json message);

  std::filesystem::path path_;
  std::unique_ptr<Functions> functions_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<int, std::shared_ptr<UpdateHandler>> subscribers_;
  std::uint64_t next_extra_ = 1;
  bool receiving_ = false;
  std::atomic<bool> stopped_{false};
  std::once_flag exit_stop_registered_;
  std::thread receiver_;
  // The client whose handler runs now (0: none); unsubscribe waits for it.
  int handling_ = 0;
  std::condition_variable handled_;
};

}  // namespace corvane::connectors::telegram
