#include "corvane/web/settings/settings_file_calls.hpp"

#include <list>
#include <mutex>

#include "corvane/logging/logging.hpp"

namespace corvane::web {

namespace {

constexpr std::string_view WHY = "(a disk or network share that stopped answering, perhaps)";

std::string limit_text(std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

void run_late(const std::function<void()>& late) {
  try {
    late();
  } catch (const std::exception& e) {
    get_logger("corvane.settings_controller")->warn("Could not note a file call that ended late: {}", e.what());
  }
}

}  // namespace

FileNotAnsweringError::FileNotAnsweringError(std::filesystem::path file, bool still_held,
                                             std::chrono::milliseconds limit)
    : RefusalError(file.string() + (still_held ? " still does not answer " : " did not answer within " +
                                                                                 limit_text(limit) + " ") +
                   std::string(WHY)),
      file_(std::move(file)),
      still_held_(still_held),
      limit_(limit) {}

std::string FileNotAnsweringError::reason_for(const std::filesystem::path& path) const {
  if (still_held_) {
    const std::string named = path == file_ ? "it" : "Corvane is still waiting on " + file_.string() + ", which";
    return named + " still does not answer " + std::string(WHY);
  }
  const std::string named = path == file_ ? "it" : file_.string();
  return named + " did not answer within " + limit_text(limit_) + " " + std::string(WHY);
}

std::optional<std::string> not_answered_text(const std::exception& error, std::string_view verb,
                                             const std::filesystem::path& path, std::string_view outcome) {
  const std::string head = "Could not " + std::string(verb) + " " + path.string();
  if (const auto* unanswered = dynamic_cast<const FileNotAnsweringError*>(&error)) {
    return head + ": " + unanswered->reason_for(path) + ", so " + std::string(outcome) + "; try again once it answers.";
  }
  if (dynamic_cast<const StalledFilesLimitError*>(&error) != nullptr) {
    return head + ", so " + std::string(outcome) + ": " + error.what();
  }
  return std::nullopt;
}

struct SettingsFileCalls::Ticket {
  std::shared_ptr<State> state;
  std::filesystem::path path;
  std::function<void()> landed_late;
  std::chrono::milliseconds limit{};
  bool ended = false;  // under the state's mutex
  bool well = false;   // ended without throwing
  bool held = false;   // given up on and listed among the held calls
};

struct SettingsFileCalls::State {
  std::mutex mutex;
  // The calls given up on that have not ended, oldest first.
  std::list<std::shared_ptr<Ticket>> held;
};

SettingsFileCalls::SettingsFileCalls() : state_(std::make_shared<State>()) {}

std::shared_ptr<SettingsFileCalls::Ticket> SettingsFileCalls::start(const std::filesystem::path& path,
                                                                    std::function<void()> landed_late) const {
  const auto limit = local_file_stall_limit();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held.empty()) throw FileNotAnsweringError(state_->held.front()->path, true, limit);
  }
  auto ticket = std::make_shared<Ticket>();
  ticket->state = state_;
  ticket->path = path;
  ticket->landed_late = std::move(landed_late);
  ticket->limit = limit;
  return ticket;
}

void SettingsFileCalls::gave_up(const std::shared_ptr<Ticket>& ticket) const {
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
  throw FileNotAnsweringError(ticket->path, false, ticket->limit);
}

SettingsFileCalls::Ending::~Ending() {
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

}  // namespace corvane::web
