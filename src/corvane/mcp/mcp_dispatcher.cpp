// The dispatcher's connector call path and its session state: joining and
// reusing identical calls, the last-write table that keeps a reused read
// from predating a write, the unattended-session set and the approval
// long-poll. The policy handlers live in mcp_dispatcher_policy.cpp.
//
// A joined caller waits on the first caller's Slot: a timer that never
// expires by itself and is cancelled once the slot holds the call's one
// outcome, so every waiter wakes on the loop without polling.
#include "corvane/mcp/mcp_dispatcher.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "corvane/call/answer_notes.hpp"
#include "corvane/approvals/approval_record.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/call/call_budget.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/mcp/dispatcher_audit.hpp"
#include "corvane/web/http/on_workers.hpp"

namespace corvane::web {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Creating a label twice creates two labels; its result is never replayed.
constexpr std::string_view NEVER_REUSED_TOOL = "gmail_create_label";

const char* UNATTENDED_DISABLED =
    "Unattended sessions are disabled. An administrator must set unattended_sessions.enabled: true in the "
    "organization config bundle (org_config.json) before this connection can be marked unattended.";
const char* UNATTENDED_SUMMARY = "This MCP session's unattended-session state changed";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.mcp_dispatcher"); }

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::make_error_code(asio::error::operation_aborted)));
}

bool is_denial(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GateDeniedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_read_tool(const Connector& connector, const std::string& tool) {
  for (const auto& spec : connector.tool_specs()) {
    if (spec.name == tool) return spec.read_only;
  }
  return false;
}

// Whether the strings and keys of `value` hold at most `limit` bytes; stops
// counting there.
bool text_within(const nlohmann::ordered_json& value, std::size_t limit) {
  std::size_t total = 0;
  std::vector<const nlohmann::ordered_json*> open{&value};
  while (!open.empty()) {
    const auto* at = open.back();
    open.pop_back();
    total += 8;
    if (at->is_string()) total += at->get_ref<const std::string&>().size();
    if (at->is_object()) {
      for (const auto& [key, member] : at->items()) {
        total += key.size();
        open.push_back(&member);
      }
    } else if (at->is_array()) {
      for (const auto& item : *at) open.push_back(&item);
    }
    if (total > limit) return false;
  }
  return true;
}

std::string reason_text(const json& reason) {
  if (reason.is_null()) return {};
  if (reason.is_string()) return reason.get<std::string>();
  return reason.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Past its time this much, a call's worker is taken to be held for good.
constexpr std::chrono::seconds OVERDUE_GRACE{5};

// Completes once `budget` is spent by OVERDUE_GRACE while not paused (a
// call waiting on a person spends nothing); runs until cancelled otherwise.
asio::awaitable<void> watch_budget(std::shared_ptr<CallBudget> budget) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto left = budget->left();
    if (left && *left <= -std::chrono::milliseconds(OVERDUE_GRACE)) co_return;
    // Looked at again at least every second: a pause moves the deadline.
    const auto wait = left ? std::clamp<std::chrono::milliseconds>(*left + OVERDUE_GRACE, std::chrono::milliseconds(10),
                                                                    std::chrono::milliseconds(1000))
                           : std::chrono::milliseconds(1000);
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

struct McpDispatcher::Slot {
  explicit Slot(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}

  bool finished = false;
  bool cancelled = false;
  std::optional<CallOutcome> result;
  std::exception_ptr error;
  // Never expires; cancelled once the outcome is in, which wakes every waiter.
  asio::steady_timer done;

  void finish() {
    finished = true;
    done.cancel();
  }
};

McpDispatcher::McpDispatcher(WorkerPool& workers, ConnectorsProvider connectors_provider, DispatcherOptions options)
    : workers_(workers),
      connectors_provider_(std::move(connectors_provider)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
  // A gated call waits for a person on its worker for up to the hold
  // window. Each one that waits holds a card or dialog, which the registry
  // caps at max_pending: with as many spares, calls that wait on nobody
  // (status, reads, rule checks) always find the pool's full size free.
  if (options_.registry) workers_.allow_spares(static_cast<std::size_t>(options_.registry->max_pending()));
  // Each connector is a lane with a share of its own: a service that stops
  // answering holds its share at most, and every other service and the
  // meta-tools still find threads however many services hang.
  workers_.set_lane_limits(std::max<std::size_t>(2, workers_.size() / 3));
}

McpDispatcher::~McpDispatcher() = default;

std::shared_ptr<const ConnectorMap> McpDispatcher::connectors() const {
  auto map = connectors_provider_ ? connectors_provider_() : nullptr;
  return map ? map : std::make_shared<const ConnectorMap>();
}

void McpDispatcher::set_unattended_changed_listener(std::function<void()> listener) {
  unattended_changed_listener_ = std::move(listener);
}

void McpDispatcher::set_connectors_state_provider(std::function<std::vector<ConnectorStatusRow>()> provider) {
  connectors_state_provider_ = std::move(provider);
}

void McpDispatcher::set_tools_changed_broadcaster(std::function<void()> broadcaster) {
  tools_changed_broadcaster_ = std::move(broadcaster);
}

void McpDispatcher::notify_tools_changed() {
  if (tools_changed_broadcaster_) tools_changed_broadcaster_();
}

json McpDispatcher::build_manifest() const {
  json rows = json::array();
  for (const auto& [name, connector] : *connectors()) {
    json tools = json::array();
    for (const auto& spec : connector->tool_specs()) tools.push_back(json(spec.to_dict()));
    rows.push_back({{"name", name}, {"tools", std::move(tools)}});
  }
  return {{"connectors", std::move(rows)}};
}

// --- The connector call --------------------------------------------------------

asio::awaitable<CallOutcome> McpDispatcher::wait_for(std::shared_ptr<Slot> slot) {
  while (!slot->finished) {
    co_await slot->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken before the outcome: this waiter itself was cancelled.
    if (!slot->finished) std::rethrow_exception(cancelled_error());
  }
  if (slot->cancelled) std::rethrow_exception(cancelled_error());
  if (slot->error) std::rethrow_exception(slot->error);
  co_return *slot->result;
}

asio::awaitable<nlohmann::ordered_json> McpDispatcher::call(CallContext context, std::string session_key,
                                                            std::string connector_name, std::string tool, json args) {
  CallOutcome outcome = co_await call_with_notes(std::move(context), std::move(session_key), std::move(connector_name),
                                                 std::move(tool), std::move(args));
  co_return std::move(outcome.value);
}

asio::awaitable<CallOutcome> McpDispatcher::call_with_notes(CallContext context, std::string session_key,
                                                            std::string connector_name, std::string tool, json args) {
  // 1. The reason travels with the call but never takes part in the key.
  json call_args = args.is_null() ? json::object() : std::move(args);
  std::string reason;
  if (call_args.is_object()) {
    if (auto it = call_args.find("reason"); it != call_args.end()) {
      reason = reason_text(*it);
      call_args.erase(it);
    }
  }

  // 2. The provider may read the current principal (org mode): give it the
  // caller's, with no suspension in between.
  std::shared_ptr<const ConnectorMap> map;
  {
    call_context_scope scope(context);
    map = connectors();
  }
  const auto found = map->find(connector_name);
  if (found == map->end()) throw InvalidValueError("Unknown connector: '" + connector_name + "'");
  const auto connector = found->second;

  // 3. Prune finished entries whose window has passed.
  const std::string principal_id = context.principal.id;
  const double now = options_.clock->monotonic();
  std::erase_if(in_flight_, [now](const auto& item) {
    return item.second.slot->finished && now - item.second.started >= REUSE_WINDOW_SECONDS;
  });

  // 4. Join a call in flight, or reuse a recent one.
  const bool unattended = is_session_unattended(session_key);
  const bool is_read = is_read_tool(*connector, tool);
  const auto write_key = std::make_pair(principal_id, connector_name);
  const std::string key = dispatch_dedupe_key(principal_id, connector_name, tool, unattended, call_args);
  if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
    const auto& entry = it->second;
    const bool same_connector = !entry.connector.owner_before(connector) && !connector.owner_before(entry.connector);
    bool reusable = same_connector && !entry.slot->finished;
    if (!reusable && same_connector && now - entry.started < REUSE_WINDOW_SECONDS && tool != NEVER_REUSED_TOOL) {
      const auto last = last_write_.find(write_key);
      reusable = !is_read || last == last_write_.end() || entry.started > last->second;
    }
    if (reusable) {
      log()->info("Deduping repeat call to {}/{}: reusing in-flight/recent result", connector_name, tool);
      co_return co_await wait_for(entry.slot);
    }
  }

  // 5. A new call, run on the workers under the caller's context with this
  // session's unattended flag and the stated reason.
  // Every call runs on the server's loop, so its executor is the loop's.
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(loop);
  in_flight_[key] = InFlight{slot, now, connector};
  context.unattended = unattended;
  context.reason = reason;
  const auto forget = [this, &key, &slot] {
    const auto it = in_flight_.find(key);
    if (it != in_flight_.end() && it->second.slot == slot) in_flight_.erase(it);
  };

  // A named local, not a temporary inside the co_await: GCC 12 destroys
  // such temporaries twice.
  // Set on cancellation, so a gated call waiting inside the connector stops
  // waiting for a person who is no longer asked.
  auto cancel = std::make_shared<policy::CancelToken>();
  // The arguments move into the task, and from it into the connector's
  // call: a waiting call holds them once. The task runs once.
  // One budget over every request the call makes, whatever each one's own
  // limit, from the call's arrival: what it waits in its lane is spent.
  const std::string service = policy::connector_label(connector_name);
  auto budget = std::make_shared<CallBudget>(service, CALL_SERVICE_TIME, options_.clock);
  auto run = [this, loop, connector, tool, call_args = std::move(call_args), is_read, write_key, cancel, budget,
              service]() mutable {
    policy::cancel_token_scope cancel_scope(cancel);
    const call_budget_scope budget_scope(budget);
    // Queued behind its lane, it may start after its caller left, the
    // daemon began to stop, or its time passed.
    throw_if_interrupted();
    if (const auto left = budget->left(); left && left->count() <= 0) {
      throw CallOutOfTimeError(out_of_time_text(service, CALL_SERVICE_TIME, false));
    }
    auto notes = std::make_shared<AnswerNotes>();
    const answer_notes_scope notes_scope(notes);
    CallOutcome outcome{connector->call_owned(tool, std::move(call_args)), {}};
    // A pending result releases nothing yet: the call that releases it says
    // what it left out.
    if (!is_pending_result(outcome.value)) outcome.notes = notes->lines();
    // Noted from here, ahead of the result, so a write whose caller was
    // cancelled meanwhile still keeps older reads from being reused.
    if (!is_read && !is_pending_result(outcome.value)) {
      asio::post(loop, [this, write_key] { last_write_[write_key] = options_.clock->monotonic(); });
    }
    return outcome;
  };
  std::exception_ptr error;
  CallOutcome result;
  try {
    // The call is answered once its time passed, also while its worker is
    // still held (in a file call the system never returns, a library that
    // ignores the stop): the worker runs on without its caller.
    auto work = asio::co_spawn(
        loop, on_workers_in_lane(workers_, connector_name, context, std::move(run), asio::use_awaitable),
        asio::deferred);
    auto watch = asio::co_spawn(loop, watch_budget(budget), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(work), std::move(watch));
    auto [order, work_error, value, watch_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !watch_error) {
      cancel->cancel();
      log()->warn("Tool call {}/{} was answered at the end of its time while its worker is still held",
                  connector_name, tool);
      throw CallOutOfTimeError(out_of_time_text(service, CALL_SERVICE_TIME, !is_read));
    }
    if (work_error) std::rethrow_exception(work_error);
    result = std::move(value);
  } catch (...) {
    error = std::current_exception();
  }

  // An aborted wait counts as this call's cancellation only when the call
  // was in fact cancelled, not when a connector happened to throw the same code.
  bool cancelled = false;
  if (error && is_cancellation(error)) {
    const auto state = co_await asio::this_coro::cancellation_state;
    cancelled = state.cancelled() != asio::cancellation_type::none;
  }
  if (cancelled) {
    // 6. Joined callers are cancelled with it; a cancellation is never reused.
    forget();
    cancel->cancel();
    slot->cancelled = true;
    slot->finish();
    std::rethrow_exception(error);
  }
  if (error) {
    // 7. Shared with joined callers. Only a person's denial is answered
    // again to identical calls in the window; any other failure (a full
    // disk, a service down) may be gone by the repeat, which must try again.
    if (!is_denial(error)) forget();
    slot->error = error;
    slot->finish();
    std::rethrow_exception(error);
  }
  // 8. A pending result reaches those who joined while it was in flight,
  // never a later repeat: that one must reach the gate and its ledger.
  const bool keep = !is_pending_result(result.value) && text_within(result.value, REUSE_KEEP_BYTES);
  slot->result = std::move(result);
  slot->finish();
  // A large result is handed to the calls that joined it, which hold the
  // slot until they have it, and never kept for later ones.
  if (!keep) forget();
  // Nobody else reads it: handed on without a copy.
  if (slot.use_count() == 1) co_return std::move(*slot->result);
  co_return *slot->result;
}

// --- Long-poll on approvals -------------------------------------------------------

int clamp_await_timeout(const json& timeout_seconds) {
  if (timeout_seconds.is_null()) return AWAIT_MIN_SECONDS;
  if (!timeout_seconds.is_number()) {
    throw WrongTypeError("timeout_seconds must be a number, not " + std::string(timeout_seconds.type_name()) + ".");
  }
  const double value = timeout_seconds.get<double>();
  if (std::isnan(value)) throw WrongTypeError("timeout_seconds must be a number, not NaN.");
  // Clamped before the conversion to a whole number, which a huge value would overflow.
  const double clamped = std::clamp(std::trunc(value), double(AWAIT_MIN_SECONDS), double(AWAIT_MAX_SECONDS));
  return static_cast<int>(clamped);
}

asio::awaitable<json> McpDispatcher::await_approval(CallContext context, std::vector<std::string> approval_ids,
                                                    json timeout_seconds) {
  json statuses = json::object();
  if (approval_ids.empty()) co_return statuses;
  if (!options_.registry) {
    for (const auto& id : approval_ids) statuses[id] = "unknown";
    co_return statuses;
  }
  const int timeout = clamp_await_timeout(timeout_seconds);
  const double deadline = options_.clock->monotonic() + timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    bool any_settled = false;
    for (const auto& id : approval_ids) {
      const auto status = options_.registry->await_status(id, context.principal.id);
      any_settled = any_settled || status != "pending";
      statuses[id] = status;
    }
    if (any_settled || options_.clock->monotonic() >= deadline) co_return statuses;
    pause.expires_after(std::chrono::milliseconds(static_cast<int>(AWAIT_POLL_SECONDS * 1000)));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// --- Unattended sessions ------------------------------------------------------------

bool McpDispatcher::is_session_unattended(const std::string& session_key) const {
  return unattended_sessions_.contains(session_key);
}

void McpDispatcher::record_unattended_event(const std::string& decision, const std::string& reason) {
  // Off the loop: the audit append is file I/O. WorkerPool::post carries the
  // caller's principal, whose log the entry belongs to.
  workers_.post([decision, reason] {
    record_meta_audit(decision, UNATTENDED_SUMMARY, reason, "Audit log write failed for unattended-session event");
  });
}

void McpDispatcher::notify_unattended_changed() {
  if (!unattended_changed_listener_) return;
  try {
    unattended_changed_listener_();
  } catch (const std::exception& error) {
    // The session's state has changed either way; the listener only mirrors it.
    log()->warn("Unattended-session listener failed: {}", error.what());
  }
}

json McpDispatcher::begin_unattended_session(const std::string& session_key, const std::string& reason) {
  if (!options_.unattended_sessions_enabled) throw RefusalError(UNATTENDED_DISABLED);
  unattended_sessions_.insert(session_key);
  log()->warn(
      "Unattended session started on MCP session '{}' -- unmatched review/popup calls on this session will now be "
      "denied immediately instead of prompting",
      session_key);
  record_unattended_event("unattended_session_started", reason);
  notify_unattended_changed();
  return {{"unattended", true}};
}

json McpDispatcher::end_unattended_session(const std::string& session_key, const std::string& reason) {
  const bool was_unattended = unattended_sessions_.erase(session_key) > 0;
  log()->info("Unattended session ended on MCP session '{}'", session_key);
  if (was_unattended) {
    record_unattended_event("unattended_session_ended", reason);
    notify_unattended_changed();
  }
  return {{"unattended", false}};
}

void McpDispatcher::end_session(const std::string& session_key) {
  if (unattended_sessions_.erase(session_key) == 0) return;
  record_unattended_event("unattended_session_ended", "");
  notify_unattended_changed();
}

// --- Dedupe key ---------------------------------------------------------------------

std::string dispatch_dedupe_key(const std::string& principal_id, const std::string& connector,
                                const std::string& tool, bool unattended, const json& args) {
  // Copied only to drop a reason the caller left in: the call path already took it out.
  const bool has_reason = args.is_object() && args.contains("reason");
  std::string text;
  if (has_reason) {
    json keyed = args;
    keyed.erase("reason");
    text = dump_canonical(keyed);
  } else {
    text = dump_canonical(args);
  }
  return principal_id + ":" + connector + ":" + tool + ":" + (unattended ? "true" : "false") + ":" +
         sha256_hex(text);
}

}  // namespace corvane::web
