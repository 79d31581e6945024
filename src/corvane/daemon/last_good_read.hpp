// A value read from the data directory that answers in a bounded time even
// when its disk or network share stopped answering. Each get() has the
// value read again on a thread of its own and waits up to `wait` for it:
// read in time, it is the answer (and kept); held longer, the answer is the
// value last read, and while that read is still held no other starts, so
// one thread at most waits in the kernel and later callers answer at once.
// Used where a page or a status must answer and a value a moment old is
// better than none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/errors.hpp"

namespace corvane::daemon {

template <class T>
class LastGoodRead {
 public:
  // `what` names the value in the refusal when none was ever read.
  LastGoodRead(std::function<T()> read, std::chrono::milliseconds wait, std::string what)
      : state_(std::make_shared<State>()), wait_(wait) {
    state_->read = std::move(read);
    state_->what = std::move(what);
  }

  // The fresh value, or the last one while a read is held; rethrows what a
  // read that ended in time threw. Throws RuntimeError when a read is held
  // and none was ever read.
  T get() {
    std::unique_lock lock(state_->mutex);
    if (!state_->reading) {
      state_->reading = true;
      const std::uint64_t ticket = ++state_->started;
      // Detached: the kernel may hold it for good.
      std::thread([state = state_, ticket] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
          value.emplace(state->read());
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->reading = false;
        state->finished = ticket;
        state->error = error;
        if (value) state->last = std::move(value);
        state->changed.notify_all();
      }).detach();
      if (state_->changed.wait_for(lock, wait_, [&] { return state_->finished == ticket; })) {
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->last;
      }
    }
    if (state_->last) return *state_->last;
    throw RuntimeError(state_->what + " could not be read: its disk does not answer.");
  }

 private:
  struct State {
    std::function<T()> read;
    std::string what;
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    std::exception_ptr error;
    std::optional<T> last;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds wait_;
};

}  // namespace corvane::daemon
