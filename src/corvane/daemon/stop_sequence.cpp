#include "corvane/daemon/stop_sequence.hpp"

#include "corvane/daemon/local_web_start.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/web/web_server.hpp"

namespace corvane::daemon {

void stop_serving(StartedWebServer& web, UpdateCheckTimer& update_timer) {
  if (web.server) web.server->stop();
  update_timer.stop();
  policy::cancel_every_wait();
  web.finish_calls();
}

}  // namespace corvane::daemon
