// The audit forwarder's queue and its one background thread, and the choice
// of sender from the organisation's configuration.
//
// The thread shares its state with the forwarder through a shared pointer
// and is detached, so a collector stuck in its time-out can neither keep the
// process alive at exit nor outlive the state it reads.
#include "corvane/audit/audit_forwarder.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/org_mode.hpp"

namespace corvane {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.audit_forwarder"); }

std::string event_id_of(const nlohmann::ordered_json& payload) {
  if (payload.is_object()) {
    const auto it = payload.find("event_id");
    if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "?";
}

}  // namespace

struct AuditForwarder::State {
  AuditSender sender;
  std::size_t capacity = AUDIT_FORWARD_QUEUE_CAPACITY;
  std::mutex mutex;
  std::condition_variable wake;      // a payload arrived or a stop was asked
  std::condition_variable finished_changed;
  std::deque<nlohmann::ordered_json> queue;
  bool stop_requested = false;
  bool finished = false;
};

AuditForwarder::AuditForwarder(AuditSender sender, std::size_t capacity) : state_(std::make_shared<State>()) {
  if (!sender) throw InvalidValueError("An audit forwarder needs a sender.");
  state_->sender = std::move(sender);
  state_->capacity = capacity;
  std::thread(&AuditForwarder::run, state_).detach();
}

AuditForwarder::~AuditForwarder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
  }
  state_->wake.notify_all();
}

void AuditForwarder::submit(const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json copy = payload;  // copied before the lock: the lock guards the queue only
  bool full = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.size() >= state_->capacity) {
      full = true;
    } else {
      state_->queue.push_back(std::move(copy));
    }
  }
  if (full) {
    log()->warn(
        "Audit forwarding queue full ({} entries) -- dropping one entry from the forwarded stream; it is still "
        "recorded (with its own hash-chain entry) in the local audit log.",
        state_->capacity);
    return;
  }
  state_->wake.notify_one();
}

void AuditForwarder::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
  }
  state_->wake.notify_all();
  std::unique_lock lock(state_->mutex);
  state_->finished_changed.wait_for(lock, wait, [this] { return state_->finished; });
}

bool AuditForwarder::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void AuditForwarder::run(std::shared_ptr<State> state) {
  pthread_setname_np(pthread_self(), "audit-forwarder");
  for (;;) {
    nlohmann::ordered_json payload;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait_for(lock, AUDIT_FORWARD_POLL_INTERVAL,
                           [&state] { return !state->queue.empty() || state->stop_requested; });
      if (state->queue.empty()) {
        if (state->stop_requested) break;
        continue;
      }
      payload = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // No retry: the entry is in the local log, and a retry would only hold
    // back the entries queued behind it.
    try {
      state->sender(payload);
    } catch (const std::exception& e) {
      log()->warn("Audit forwarding failed (entry {} already recorded locally): {}", event_id_of(payload), e.what());
    } catch (...) {
      log()->warn("Audit forwarding failed (entry {} already recorded locally): an unknown failure",
                  event_id_of(payload));
    }
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->finished_changed.notify_all();
}

AuditSender build_sender(const AuditForwardingConfig& config) {
  const std::string& kind = config.kind();
  if (kind == "syslog") {
    if (config.syslog_host().empty()) {
      throw InvalidValueError("audit_forwarding.syslog.host is required when kind is \"syslog\"");
    }
    return make_syslog_sender(config.syslog_host(), config.syslog_port(), config.syslog_protocol());
  }
  if (kind == "http") {
    const std::string& url = config.http_url();
    if (url.empty()) throw InvalidValueError("audit_forwarding.http.url is required when kind is \"http\"");
    if (!url.starts_with("https://")) {
      throw InvalidValueError(fmt::format("audit_forwarding.http.url must use https://, got '{}'", url));
    }
    return make_http_sender(url, config.http_bearer_token_env());
  }
  throw InvalidValueError(fmt::format("Unknown audit_forwarding kind: '{}'", kind));
}

}  // namespace corvane
