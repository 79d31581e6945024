/*
 * Runs the callbacks registered on a token once it is cancelled, and holds the current thread's
 * token. Flag and list change under one mutex, so a callback registered during a cancel is not
 * lost.
 */
#include "corvane/cancel_token.hpp"

#include <utility>

namespace corvane {
namespace {

thread_local std::shared_ptr<const CancelToken> t_cancel_token;

}  // namespace

void CancelToken::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
  }
  // Run after the lock is released, so a callback may itself call on_cancel.
  for (auto& callback : callbacks) callback();
}

void CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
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

}  // namespace corvane
