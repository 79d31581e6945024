// The cancellation of one tool call, as the code that waits inside it sees
// it: the dispatcher sets the token when the assistant's request is
// cancelled, and whatever waits on a person for that call (the gate's hold
// window, a proposal's confirmation dialog) watches it and stops waiting.
// The dispatcher enters the token around the call on its worker thread;
// code deeper in the call reads it with current_cancel_token().
//
// The daemon's stop is the one cancellation every call shares: once it is
// requested, whatever waits on a service or a person (the HTTP client's
// transfers, a call still queued for a worker) gives up with StoppingError,
// so a stop never waits on a service that does not answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

// What a call still waiting when the daemon stops ends with; its fixed text
// may reach the assistant.
inline constexpr const char* STOPPING_MESSAGE =
    "Corvane is stopping, so this call was not completed. Call the tool again once Corvane is running.";

class StoppingError : public RefusalError {
 public:
  StoppingError() : RefusalError(STOPPING_MESSAGE) {}
};

// A change handed to a service whose outcome never came back (the call was
// stopped, cancelled or ran out of time after the service took it). Its
// text says the change may have been made and how to check: a retry the
// person approves must not make it twice.
class OutcomeUnknownError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// A call whose client cancelled it was interrupted; nobody waits for its text.
class CallCancelledError : public RuntimeError {
 public:
  CallCancelledError() : RuntimeError("The call was cancelled by its client.") {}
};

class CancelToken {
 public:
  // Sets the token and runs every callback registered so far, once each, on
  // the calling thread and outside the token's lock.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs `callback` when the token is cancelled; at once, on this thread,
  // when it already is.
  void on_cancel(std::function<void()> callback) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::vector<std::function<void()>> callbacks_;
};

// Makes `token` the current one on this thread; nests, and restores the
// previous token on exit.
class cancel_token_scope {
 public:
  explicit cancel_token_scope(std::shared_ptr<const CancelToken> token);
  ~cancel_token_scope();
  cancel_token_scope(const cancel_token_scope&) = delete;
  cancel_token_scope& operator=(const cancel_token_scope&) = delete;

 private:
  std::shared_ptr<const CancelToken> previous_;
};

// None outside a cancel_token_scope.
std::shared_ptr<const CancelToken> current_cancel_token();

// Marks the daemon as stopping, for good.
void request_process_stop();
bool process_stopping();
// Tests that ran a stop: the process serves on.
void clear_process_stop_for_tests();

// Work the stop itself runs on this thread (saving what must outlive the
// process): its waits are not cut short by the stop they belong to. They
// stay bounded by their own limits and by the stop's deadline.
class stop_tidying_scope {
 public:
  stop_tidying_scope();
  ~stop_tidying_scope();
  stop_tidying_scope(const stop_tidying_scope&) = delete;
  stop_tidying_scope& operator=(const stop_tidying_scope&) = delete;

 private:
  bool previous_;
};

// Throws StoppingError once the daemon stops (unless within a
// stop_tidying_scope), CallCancelledError once the thread's current token
// is cancelled; returns otherwise.
void throw_if_interrupted();

}  // namespace corvane
