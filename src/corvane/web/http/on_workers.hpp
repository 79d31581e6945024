// Leaving the event loop for blocking work: `co_await on_workers(pool,
// context, fn)` runs fn on a worker thread under the given call context
// (principal, unattended flag, reason) and resumes the awaiting code on its
// own executor with fn's value or exception. Capture the call context before
// the first suspension: thread-locals are not valid across co_await.
//
// Pass fn as a named local (`auto work = [...] {...}; co_await
// on_workers(pool, context, std::move(work));`) when its captures own
// anything: GCC 12 destroys a lambda written inside a co_await expression
// twice.
//
// Cancelling the awaiting operation (a terminal cancellation through its
// cancellation slot) resumes it at once with operation_aborted. Blocking C++
// cannot be interrupted, so fn still runs to its end on the worker and its
// value or exception is dropped.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/call/principal.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web {

// True when `error` is Asio's operation_aborted: a cancelled wait, not a
// failure of the work itself.
inline bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace on_workers_detail {

template <class Result>
struct Signature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct Signature<void> {
  using type = void(std::exception_ptr);
};

inline std::exception_ptr aborted() {
  return std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::make_error_code(boost::asio::error::operation_aborted)));
}

// The waiting side of one call. Touched only on the handler's executor, so
// whichever of "fn finished" and "cancelled" arrives first completes it and
// the other finds it completed.
template <class Handler, class Result>
struct Waiter {
  using Executor = boost::asio::associated_executor_t<Handler>;
  using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

  explicit Waiter(Handler&& h)
      : executor(boost::asio::get_associated_executor(h)),
        work(boost::asio::make_work_guard(executor)),
        slot(boost::asio::get_associated_cancellation_slot(h)),
        handler(std::move(h)) {}

  void complete(std::exception_ptr error, std::optional<Stored> value) {
    if (!handler) return;
    // Cleared before the handler runs: the slot's storage belongs to it.
    if (slot.is_connected()) slot.clear();
    auto h = std::move(*handler);
    handler.reset();
    work.reset();
    if constexpr (std::is_void_v<Result>) {
      std::move(h)(error);
    } else if (value) {
      std::move(h)(error, std::move(*value));
    } else {
      std::move(h)(error, Result{});
    }
  }

  Executor executor;
  boost::asio::executor_work_guard<Executor> work;
  boost::asio::cancellation_slot slot;
  std::optional<Handler> handler;
};

}  // namespace on_workers_detail

// As on_workers, with the task in the pool's `lane` (the service it
// reaches): the pool's lane limits may hold it in the queue for a while.
// The executor that `token` resumes on must outlive the pool's queued tasks:
// stop the loop, destroy the pool, then the loop's io_context.
template <class Pool, class Fn, class Token = boost::asio::use_awaitable_t<>>
auto on_workers_in_lane(Pool& pool, std::string lane, CallContext context, Fn fn, Token&& token = {}) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(std::is_void_v<Result> || std::is_default_constructible_v<Result>,
                "on_workers needs a default-constructible result to report a failure");
  using Signature = typename on_workers_detail::Signature<Result>::type;

  auto initiation = [&pool, lane = std::move(lane)](auto handler, CallContext context, Fn fn) mutable {
    using Waiter = on_workers_detail::Waiter<std::decay_t<decltype(handler)>, Result>;
    using Stored = typename Waiter::Stored;
    auto waiter = std::make_shared<Waiter>(std::move(handler));

    if (waiter->slot.is_connected()) {
      // Weak: the slot lives in the awaiting frame, which the waiter's
      // handler owns; a strong reference would keep both alive forever.
      waiter->slot.assign([weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
        // Only a terminal cancellation fits: fn may already have had its effect.
        if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none) return;
        auto waiter = weak.lock();
        if (!waiter) return;
        boost::asio::post(waiter->executor, [waiter] { waiter->complete(on_workers_detail::aborted(), {}); });
      });
    }

    // WorkerPool queues std::function, which must be copyable.
    auto shared_fn = std::make_shared<Fn>(std::move(fn));
    pool.post([waiter, shared_fn, context = std::move(context)] {
      std::exception_ptr error;
      std::optional<Stored> value;
      try {
        call_context_scope scope(context);
        if constexpr (std::is_void_v<Result>) {
          (*shared_fn)();
          value.emplace(true);
        } else {
          value.emplace((*shared_fn)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = waiter->executor;
      boost::asio::post(executor, [waiter, error, value = std::move(value)]() mutable {
        waiter->complete(error, std::move(value));
      });
    }, std::move(lane));
  };

  return boost::asio::async_initiate<Token, Signature>(std::move(initiation), token, std::move(context),
                                                       std::move(fn));
}

// The executor that `token` resumes on must outlive the pool's queued tasks:
// stop the loop, destroy the pool, then the loop's io_context.
// `pool` is a WorkerPool, or anything with its post(task, lane) (a
// SerialExecutor).
template <class Pool, class Fn, class Token = boost::asio::use_awaitable_t<>>
auto on_workers(Pool& pool, CallContext context, Fn fn, Token&& token = {}) {
  return on_workers_in_lane(pool, std::string(), std::move(context), std::move(fn), std::forward<Token>(token));
}

}  // namespace corvane::web
