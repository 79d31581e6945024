/*
 * Lets a waiting call learn that it should give up, through a per-thread token for its own
 * cancellation and one process-wide flag for the stop. Scopes swap the thread's values and restore
 * them, and throw_if_interrupted turns either signal into an exception.
 */
#include "corvane/call/cancel_token.hpp"

#include <utility>

namespace corvane {
namespace {

thread_local std::shared_ptr<const CancelToken> t_cancel_token;
thread_local bool t_tidying_for_stop = false;
std::atomic<bool> g_process_stopping{false};

}  // namespace

void CancelToken::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    // Taken out under the lock but run after it, so a callback may use this token again without
    // deadlocking.
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
}

void CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock cancel() takes, so a callback is either stored before the swap or run
    // here, never lost.
    if (!cancelled()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

cancel_token_scope::cancel_token_scope(std::shared_ptr<const CancelToken> token)
    : previous_(std::exchange(t_cancel_token, std::move(token))) {}

cancel_token_scope::~cancel_token_scope() { t_cancel_token = std::move(previous_); }

std::shared_ptr<const CancelToken> current_cancel_token() { return t_cancel_token; }

void request_process_stop() { g_process_stopping.store(true, std::memory_order_release); }

void clear_process_stop_for_tests() { g_process_stopping.store(false, std::memory_order_release); }

bool process_stopping() { return g_process_stopping.load(std::memory_order_acquire); }

stop_tidying_scope::stop_tidying_scope() : previous_(std::exchange(t_tidying_for_stop, true)) {}

stop_tidying_scope::~stop_tidying_scope() { t_tidying_for_stop = previous_; }

void throw_if_interrupted() {
  // The stop comes first when both hold; tidying silences only the stop, not a cancelled token.
  if (process_stopping() && !t_tidying_for_stop) throw StoppingError();
  if (t_cancel_token && t_cancel_token->cancelled()) throw CallCancelledError();
}

}  // namespace corvane
