// File calls refused while one given up on is still held; see the header.
#include "corvane/files/held_file_calls.hpp"

#include <list>
#include <mutex>

#include "corvane/logging/logging.hpp"

namespace corvane {

namespace {

void run_late(const std::function<void()>& late) {
  try {
    late();
  } catch (const std::exception& e) {
    get_logger("corvane.held_file_calls")->warn("Could not note a file call that ended late: {}", e.what());
  }
}

}  // namespace

FileCallHeldError::FileCallHeldError(std::string held_path, std::chrono::milliseconds limit)
    : FileStalledError(std::to_string((limit.count() + 999) / 1000)), held_path_(std::move(held_path)) {}

struct HeldFileCalls::Ticket {
  std::shared_ptr<State> state;
  std::string path;
  std::function<void()> landed_late;
  bool ended = false;  // under the state's mutex
  bool well = false;   // ended without throwing
  bool held = false;   // given up on and listed among the held calls
};

struct HeldFileCalls::State {
  std::mutex mutex;
  // The calls given up on that have not ended, oldest first.
  std::list<std::shared_ptr<Ticket>> held;
};

HeldFileCalls::HeldFileCalls() : state_(std::make_shared<State>()) {}

std::shared_ptr<HeldFileCalls::Ticket> HeldFileCalls::start(const std::string& path,
                                                            std::function<void()> landed_late) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held.empty()) throw FileCallHeldError(state_->held.front()->path, local_file_stall_limit());
  }
  auto ticket = std::make_shared<Ticket>();
  ticket->state = state_;
  ticket->path = path;
  ticket->landed_late = std::move(landed_late);
  return ticket;
}

void HeldFileCalls::gave_up(const std::shared_ptr<Ticket>& ticket) const {
  std::function<void()> late;
  {
    std::lock_guard lock(state_->mutex);
    if (!ticket->ended) {
      ticket->held = true;
      state_->held.push_back(ticket);
    } else if (ticket->well) {
      // Ended just as the limit passed: the caller hears it did not answer,
      // so it is told the call landed as a late one is.
      late = std::move(ticket->landed_late);
    }
  }
  if (late) run_late(late);
}

HeldFileCalls::Ending::~Ending() {
  std::function<void()> late;
  {
    std::lock_guard lock(ticket->state->mutex);
    ticket->ended = true;
    ticket->well = well;
    if (ticket->held) {
      ticket->state->held.remove(ticket);
      if (well) late = std::move(ticket->landed_late);
    }
  }
  if (late) run_late(late);
}

}  // namespace corvane
