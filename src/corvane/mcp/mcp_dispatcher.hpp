// The one object through which every MCP tool call reaches a connector, and
// the owner of what the endpoint remembers between calls: the short-lived
// table that joins identical calls in flight and reuses finished ones for 30
// seconds, the last write time per principal and connector (so a read older
// than a write is never reused), and the set of unattended MCP sessions. It
// also answers the meta-tools' policy questions and proposals.
//
// Every method runs on the web server's event loop, so the tables need no
// lock. Blocking work (connector calls, file reads) leaves the loop through
// on_workers. No worker is lost to a person: a proposal's confirmation runs
// on the popup pool while the loop awaits it, and a connector call whose
// gate waits for a decision holds one of the pool's spares instead. Each
// connector's calls run in a lane of the pool (WorkerPool::set_lane_limits),
// so one service that stops answering holds only its share of the workers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/connector_model/connector_host.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {
class Clock;
class PendingApprovalRegistry;
class WorkerPool;
}  // namespace corvane

namespace corvane::web {

inline constexpr double REUSE_WINDOW_SECONDS = 30.0;
inline constexpr double AWAIT_POLL_SECONDS = 0.5;
inline constexpr int AWAIT_MIN_SECONDS = 1;
inline constexpr int AWAIT_MAX_SECONDS = 120;

using ConnectorsProvider = std::function<std::shared_ptr<const ConnectorMap>()>;

// A finished read is kept for reuse only while its result holds at most
// this many bytes of text: a large answer is fetched again rather than held.
inline constexpr std::size_t REUSE_KEEP_BYTES = 256 * 1024;

// A connector call's result, and the lines that say what the service's
// answers left out (answer_notes.hpp), which the endpoint adds after it.
struct CallOutcome {
  nlohmann::ordered_json value;
  std::vector<std::string> notes;
};

// One row of the setup status.
struct ConnectorStatusRow {
  std::string name;
  bool enabled = true;
  bool authenticated = true;
  std::optional<std::string> blocked_by;
};

// The error text of a meta-tool call without a required argument, naming it.
std::string missing_argument_text(std::string_view name);

struct DispatcherOptions {
  std::string mode = "local";  // or "org"
  bool unattended_sessions_enabled = false;
  std::shared_ptr<PendingApprovalRegistry> registry;
  std::shared_ptr<const Clock> clock;  // the system clock when none
  // Whether /settings is served; corvane_status sends the person there only
  // then, else to the sign-in options and the key in `settings_file`.
  bool settings_page = true;
  std::string settings_file;
  // The organisation bundle's file, which corvane_status names while no
  // service has an app registered.
  std::string bundle_file;
};

class McpDispatcher {
 public:
  // `workers` runs blocking work; with a registry it may also start up to
  // the registry's max_pending spares (WorkerPool::allow_spares). Calls run
  // on the web server's event loop, whose executor each call picks up from
  // its own coroutine.
  McpDispatcher(WorkerPool& workers, ConnectorsProvider connectors_provider, DispatcherOptions options = {});
  ~McpDispatcher();
  McpDispatcher(const McpDispatcher&) = delete;
  McpDispatcher& operator=(const McpDispatcher&) = delete;

  std::shared_ptr<const ConnectorMap> connectors() const;
  const std::string& mode() const { return options_.mode; }
  // The pool the blocking handlers run on (the meta-tool dispatch uses it).
  WorkerPool& workers() const { return workers_; }

  void set_unattended_changed_listener(std::function<void()> listener);
  void set_connectors_state_provider(std::function<std::vector<ConnectorStatusRow>()> provider);
  void set_tools_changed_broadcaster(std::function<void()> broadcaster);
  void notify_tools_changed();

  // {"connectors": [{"name", "tools": [spec dicts]}]}; diagnostics only.
  nlohmann::json build_manifest() const;

  // Coroutines take the caller's call context as a value (its principal
  // keys the tables; thread-locals are not valid across co_await) and run
  // their blocking parts on the workers under it.

  // One connector tool call, joined with an identical call in flight or
  // reused from one within the window. Its 60 seconds with the service
  // (CALL_SERVICE_TIME) count from its arrival here: time queued behind
  // other calls of its service is spent, and a call whose time passed
  // before a worker took it is answered so without reaching the service.
  boost::asio::awaitable<CallOutcome> call_with_notes(CallContext context, std::string session_key,
                                                      std::string connector, std::string tool, nlohmann::json args);
  // The same, the result alone.
  boost::asio::awaitable<nlohmann::ordered_json> call(CallContext context, std::string session_key, std::string connector,
                                                      std::string tool, nlohmann::json args);

  // The meta-tools' handlers. check_policy, list_policy and status read
  // settings and write the audit log: call them on a worker, not on the
  // loop. The unattended-session methods touch the session set: call them on
  // the loop; their audit line is written on the workers.
  // Their results keep the key order the client sees.
  nlohmann::ordered_json check_policy(const std::string& connector, const std::string& tool,
                                      const nlohmann::json& args, const std::string& reason);
  nlohmann::ordered_json list_policy(const std::string& reason);
  nlohmann::ordered_json list_rules(const std::string& reason) { return list_policy(reason); }
  nlohmann::ordered_json status(const std::string& reason);
  nlohmann::json begin_unattended_session(const std::string& session_key, const std::string& reason);
  nlohmann::json end_unattended_session(const std::string& session_key, const std::string& reason);
  boost::asio::awaitable<nlohmann::ordered_json> propose_rule_change(CallContext context, std::string session_key,
                                                                    nlohmann::json params);
  boost::asio::awaitable<nlohmann::ordered_json> propose_policy_change(CallContext context, std::string session_key,
                                                                      nlohmann::json params);
  // Statuses of the ids, returning early once any leaves "pending".
  boost::asio::awaitable<nlohmann::json> await_approval(CallContext context, std::vector<std::string> approval_ids,
                                                        nlohmann::json timeout_seconds);

  void end_session(const std::string& session_key);
  std::size_t unattended_session_count() const { return unattended_sessions_.size(); }
  bool is_session_unattended(const std::string& session_key) const;

 private:
  // A call's shared completion: its result, failure or cancellation.
  struct Slot;
  struct InFlight {
    std::shared_ptr<Slot> slot;
    double started = 0.0;  // the clock's monotonic seconds
    // The connector that ran it: a result from before a rebuild (another
    // account, other settings) is never reused.
    std::weak_ptr<Connector> connector;
  };

  boost::asio::awaitable<CallOutcome> wait_for(std::shared_ptr<Slot> slot);
  void record_unattended_event(const std::string& decision, const std::string& reason);
  void notify_unattended_changed();

  WorkerPool& workers_;
  ConnectorsProvider connectors_provider_;
  DispatcherOptions options_;
  std::map<std::string, InFlight> in_flight_;
  std::map<std::pair<std::string, std::string>, double> last_write_;
  std::set<std::string> unattended_sessions_;
  std::function<void()> unattended_changed_listener_;
  std::function<std::vector<ConnectorStatusRow>()> connectors_state_provider_;
  std::function<void()> tools_changed_broadcaster_;
};

// The await_approval time-out: a whole number of seconds clamped to 1..120
// (absent, null or zero read as 0 before clamping). Throws WrongTypeError
// for a value that is not a number.
int clamp_await_timeout(const nlohmann::json& timeout_seconds);

// "{principal}:{connector}:{tool}:{true|false}:{SHA-256 of the args without
// reason, keys sorted at every level}": a digest, so the table never holds a
// second copy of a call's arguments. The unattended flag keeps a denial or
// decision made in one session mode from being replayed to the other.
std::string dispatch_dedupe_key(const std::string& principal_id, const std::string& connector,
                                const std::string& tool, bool unattended, const nlohmann::json& args);

}  // namespace corvane::web
