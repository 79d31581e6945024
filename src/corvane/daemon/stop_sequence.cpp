#include "corvane/daemon/stop_sequence.hpp"

#include <chrono>

#include "corvane/call/cancel_token.hpp"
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

}  // namespace corvane::daemon
