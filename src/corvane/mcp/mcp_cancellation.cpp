// A call races its own cancellation: the work and a wait on the call's
// trigger run as one parallel group, and whichever ends first cancels the
// other. A cancellation of the awaiting coroutine reaches both.
#include "corvane/mcp/mcp_cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/call/cancel_token.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/web/http/on_workers.hpp"

namespace corvane::web {

namespace asio = boost::asio;

namespace {

// How long a stopped call's work has to end with its own answer.
constexpr std::chrono::milliseconds STOP_GRACE{1200};

bool outcome_unknown(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    const auto is_unknown = [](const std::exception& e) { return dynamic_cast<const OutcomeUnknownError*>(&e) != nullptr; };
    return is_unknown(error) || any_wrapped(error, is_unknown);
  } catch (...) {
    return false;
  }
}

}  // namespace

InFlightCall::InFlightCall(const asio::any_io_executor& executor)
    : trigger_(executor, asio::steady_timer::time_point::max()), grace_(executor) {}

void InFlightCall::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  trigger_.cancel();
}

void InFlightCall::stop() {
  if (cancelled_ || stopped_) return;
  stopped_ = true;
  // The work sees the stop within a fraction of a second and may end with
  // what its client must hear (a change that may have been made); past the
  // grace it is told only that Corvane stops. A timer destroyed first
  // completes this handler with an error, without touching the call.
  grace_.expires_after(STOP_GRACE);
  grace_.async_wait([this](const boost::system::error_code& error) {
    if (!error) trigger_.cancel();
  });
}

void StreamCalls::add(const std::shared_ptr<InFlightCall>& call) {
  if (gone_) call->cancel();
  calls_.push_back(call);
}

void StreamCalls::cancel_all() {
  gone_ = true;
  for (const auto& weak : calls_) {
    if (const auto call = weak.lock()) call->cancel();
  }
}

InFlightCalls::Entry::Entry(InFlightCalls& calls, const std::string& session_id, const nlohmann::json& request_id,
                            std::shared_ptr<InFlightCall> call)
    : calls_(calls), it_(calls.table_.emplace(std::make_pair(session_id, request_id.dump()), std::move(call))) {}

InFlightCalls::Entry::~Entry() { calls_.table_.erase(it_); }

bool InFlightCalls::cancel(const std::string& session_id, const nlohmann::json& request_id) {
  const auto [first, last] = table_.equal_range({session_id, request_id.dump()});
  for (auto it = first; it != last; ++it) it->second->cancel();
  return first != last;
}

void InFlightCalls::stop_all() {
  for (auto& [key, call] : table_) call->stop();
}

asio::awaitable<std::optional<nlohmann::ordered_json>> run_cancellable(asio::awaitable<nlohmann::ordered_json> work,
                                                                        std::shared_ptr<InFlightCall> call) {
  const auto executor = co_await asio::this_coro::executor;
  // Named locals, not temporaries inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto run = asio::co_spawn(executor, std::move(work), asio::deferred);
  auto cancelled = call->trigger().async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(run), std::move(cancelled));
  auto [order, failure, result, trigger_ended] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)trigger_ended;
  if (failure) {
    if (call->cancelled() && is_cancellation(failure)) co_return std::nullopt;
    // Stopped: only a change that may have been made is said as such.
    if (call->stopped() && !outcome_unknown(failure)) throw StoppingError();
    std::rethrow_exception(failure);
  }
  co_return std::move(result);
}

}  // namespace corvane::web
