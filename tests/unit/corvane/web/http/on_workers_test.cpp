/*
 * Drives on_workers from coroutines on an io_context and checks where the work runs, under which
 * call context, and how its result gets back. The test's own thread runs the io_context and so
 * plays the loop, while a WorkerPool supplies the other threads. Outcomes return through
 * run_to_end as a value or an exception; the cancellation test spawns its coroutine directly
 * because it needs a cancellation slot. That test also depends on a strict order: the worker must
 * have entered its call before the signal is emitted, and must be released before the pool is
 * destroyed.
 */
#include "corvane/web/http/on_workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/errors.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// A snapshot taken on the worker while the call runs, so the loop thread can check the thread and
// context afterwards.
struct Seen {
  std::thread::id thread;
  std::string principal;
  bool unattended = false;
  std::string reason;
};

CallContext alice_context() { return CallContext{Principal{"alice", "", "", false}, true, "checking mail"}; }

// Runs the coroutine on `io` until it completes (the helper's own work guard
// must keep run() from returning early) and returns its outcome.
template <class T>
std::pair<std::optional<T>, std::exception_ptr> run_to_end(asio::io_context& io, asio::awaitable<T> work) {
  // Stays empty on failure, since Asio then passes a default-constructed T beside the exception
  // and the handler must not mistake it for a result.
  std::optional<T> value;
  std::exception_ptr error;
  // The handler writes to this function's locals by reference, which holds only because io.run()
  // below stays in this frame until the handler has run.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
  });
  io.run();
  return {std::move(value), error};
}

TEST(OnWorkers, RunsOnAWorkerUnderTheContextAndResumesOnTheLoop) {
  asio::io_context io;
  WorkerPool pool("t-onw", 2);
  // run_to_end calls io.run() on this same thread, so its id identifies the loop.
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id resumed_on;

  // The lambda needs a name: its coroutine reaches the captures through the closure object, which
  // must outlive the whole run. A temporary would be gone before the coroutine finished.
  auto work = [&]() -> asio::awaitable<Seen> {
    auto look = [] {
      // The call sleeps so the loop has nothing else to do: only the work
      // guard keeps run() going.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Seen{std::this_thread::get_id(), current_principal().id, is_unattended(), current_reason()};
    };
    auto seen = co_await on_workers(pool, alice_context(), std::move(look));
    // Read after the co_await, so it records the thread the coroutine resumed on and not the one
    // that ran the call.
    resumed_on = std::this_thread::get_id();
    co_return seen;
  };
  const auto [seen, error] = run_to_end<Seen>(io, work());

  ASSERT_FALSE(error);
  // Also catches run() returning too early, in which case neither a value nor an error would have
  // been stored.
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->thread, loop_thread);
  EXPECT_EQ(seen->principal, "alice");
  EXPECT_TRUE(seen->unattended);
  EXPECT_EQ(seen->reason, "checking mail");
  EXPECT_EQ(resumed_on, loop_thread);
  // The worker's scope ended with the task.
  EXPECT_EQ(pool.submit([] { return current_principal().id; }).get(), LOCAL_PRINCIPAL.id);
}

TEST(OnWorkers, RethrowsTheWorkersExceptionOnTheLoop) {
  asio::io_context io;
  WorkerPool pool("t-onw", 1);
  auto work = [&]() -> asio::awaitable<int> {
    auto fail = []() -> int { throw InvalidValueError("Bad value."); };
    co_return co_await on_workers(pool, alice_context(), std::move(fail));
  };
  const auto [value, error] = run_to_end<int>(io, work());

  EXPECT_FALSE(value.has_value());
  ASSERT_TRUE(error);
  // Rethrowing is how the concrete type behind an exception_ptr is examined; the catch-all reports
  // an exception that arrived as something else.
  try {
    std::rethrow_exception(error);
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Bad value.");
  } catch (...) {
    ADD_FAILURE() << "the exception lost its type";
  }
}

TEST(OnWorkers, SupportsVoidWork) {
  asio::io_context io;
  WorkerPool pool("t-onw", 1);
  std::atomic<int> runs = 0;
  // Returns int although both calls are void, because run_to_end's handler expects a value beside
  // the exception. The second call throws, so co_return is not reached and the value stays empty.
  auto work = [&]() -> asio::awaitable<int> {
    auto count = [&runs] { ++runs; };
    co_await on_workers(pool, alice_context(), std::move(count));
    auto fail = [] { throw RuntimeError("Failed."); };
    co_await on_workers(pool, alice_context(), std::move(fail));
    co_return 1;
  };
  const auto [value, error] = run_to_end<int>(io, work());

  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(error);
}

TEST(OnWorkers, TerminalCancellationResumesAtOnceAndDropsTheLateResult) {
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Atomic because the worker writes these flags while the loop thread reads them.
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  // Empty until the completion handler runs, then true for an aborted wait and false for a normal
  // result. It needs no atomic, as the handler runs on the thread that drives io.
  std::optional<bool> done_cancelled;
  asio::cancellation_signal signal;
  {
    // The inner scope makes the pool's join happen before the checks that follow it. The flags and
    // the promise are declared outside, so they outlive the worker that uses them.
    WorkerPool pool("t-onw", 1);
    auto work = [&]() -> asio::awaitable<int> {
      auto held = [&] {
        entered = true;
        released.wait();
        finished = true;
        return 7;
      };
      co_return co_await on_workers(pool, alice_context(), std::move(held));
    };
    // Binding the slot to the completion handler is what connects signal.emit() to this coroutine.
    asio::co_spawn(io, work(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                     try {
                       if (e) std::rethrow_exception(e);
                       done_cancelled = false;
                     } catch (const boost::system::system_error& error) {
                       done_cancelled = error.code() == asio::error::operation_aborted;
                     }
                   }));
    while (!entered) io.run_for(std::chrono::milliseconds(5));
    signal.emit(asio::cancellation_type::terminal);
    // The worker is still blocked on the promise here, so a completion within this time can come
    // only from the cancellation.
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(done_cancelled.has_value());
    EXPECT_TRUE(*done_cancelled);
    EXPECT_FALSE(finished);

    // Must come before the scope ends, or the join would wait forever for a call that is itself
    // waiting on the promise.
    release.set_value();
  }  // the pool joins its worker, which finished the call
  EXPECT_TRUE(finished);
  // An io_context that ran out of work stays stopped, and run() would return at once without this.
  io.restart();
  io.run();  // the late completion finds the wait already ended
  EXPECT_TRUE(*done_cancelled);
}

}  // namespace
}  // namespace corvane::web
