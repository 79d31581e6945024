#include "corvane/daemon/stop_sequence.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "corvane/call/cancel_token.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/local_web_start.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/web/web_server.hpp"

namespace corvane::daemon {
namespace {

// Released prompts end at once; only a stuck surface takes this long.
constexpr std::chrono::seconds PROMPTS_END_WITHIN{2};

}  // namespace

bool stop_serving(StartedWebServer& web, UpdateCheckTimer& update_timer) {
  // First: every transfer to a service gives up, and every call still
  // queued for a worker ends at once when it gets one.
  request_process_stop();
  if (web.server) web.server->stop();
  update_timer.stop();
  policy::cancel_every_wait();
  // A released prompt may still hand its answer to the web server's loop,
  // which goes with the server after this.
  if (!policy::finish_prompts(PROMPTS_END_WITHIN)) {
    get_logger("corvane.daemon")->warn("Some approval prompts had not ended when the daemon stopped.");
  }
  return web.finish_calls();
}

StopDeadline::StopDeadline(std::chrono::milliseconds limit, std::function<void()> expired) {
  if (!expired) {
    expired = [limit] {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      get_logger("corvane.daemon")
          ->error("The stop had not finished after {} seconds: a file Corvane keeps does not answer (a disk or "
                  "network share that stopped answering). Ending without finishing it.",
                  seconds);
      // The log file may be one that does not answer: a short wait at most.
      (void)drain_log_file(std::chrono::seconds(1));
      std::_Exit(0);
    };
  }
  thread_ = std::thread([this, limit, expired = std::move(expired)] {
    pthread_setname_np(pthread_self(), "stop-deadline");
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return finished_; })) return;
    lock.unlock();
    expired();
  });
}

StopDeadline::~StopDeadline() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

}  // namespace corvane::daemon
