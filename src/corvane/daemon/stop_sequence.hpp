// How the daemon stops serving: in an order that never waits on a person,
// so a stop ends within the few seconds the web server's own stop allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::daemon {

struct StartedWebServer;
class UpdateCheckTimer;

// The stop is marked first, so every transfer to a service and every call
// still queued gives up. Then the web server: every MCP call in flight is
// answered that the daemon stops, and it takes no more requests. Then the update-check timer, so a check in
// progress cannot keep the server answering. Then every wait on a person
// still open (a card's prompt, a call whose connection was already gone) is
// cancelled and recorded so, and the workers finish, so each call's audit
// entry is written before the caller closes the audit log. False when a
// worker was still blocked (in a system call nothing interrupts) at the
// workers' deadline: its pool is left running, and the caller must end the
// process without destroying what that thread may use.
bool stop_serving(StartedWebServer& web, UpdateCheckTimer& update_timer);

// How long a stop may take before the process ends without finishing it.
inline constexpr std::chrono::seconds STOP_DEADLINE{15};

// Ends the process (status 0) when the stop it watches has not finished
// within its limit: a file call on a mount that stopped answering holds
// its thread in the kernel, and whatever waits on that thread (a join, a
// file's removal, the audit log's last state) would hold the stop for good.
// Every call is answered before it can fire; what it cuts short is the
// tidying after.
class StopDeadline {
 public:
  // `expired` runs on the deadline's own thread when the stop has not
  // finished within `limit`; by default it says why and ends the process.
  explicit StopDeadline(std::chrono::milliseconds limit, std::function<void()> expired = {});
  // The stop finished: the process ends the ordinary way.
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace corvane::daemon
