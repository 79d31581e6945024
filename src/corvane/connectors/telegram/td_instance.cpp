// One TDLib instance: parameters, authorization state, close, and the
// results of sends, plus the process-wide table of session directory holders.
#include "corvane/connectors/telegram/td_instance.hpp"

#include <sys/stat.h>

#include <system_error>

#include "corvane/call/call_budget.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs a TDLib client from its parameters to its closed state and tracks which owner holds each
// session directory. Requests go out through the library, while updates come back through
// `on_update`, which stores the authorization state and send results under one mutex and wakes the
// waiting calls. Opening, closing and waiting for a send all rest on those stored values, so the
// subscription has to last until the close is over. The holder table has its own mutex and runs an
// evicted holder's closer only after releasing it.
constexpr std::string_view WAIT_PARAMETERS = "authorizationStateWaitTdlibParameters";
constexpr std::string_view CLOSED = "authorizationStateClosed";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.telegram"); }

// The session holds the account's authorisation key: owner-only.
void make_private_directory(const fs::path& directory) {
  try {
    secure_mkdir(directory);
  } catch (const fs::filesystem_error& error) {
    throw TelegramClientError("Could not create the Telegram session directory " + directory.string() + ": " +
                              error.code().message());
  }
}

}  // namespace

std::shared_ptr<TdInstance> TdInstance::open(std::shared_ptr<TdLibrary> library, const TdParameters& parameters) {
  make_private_directory(parameters.database_directory);
  const int client_id = library->create_client_id();
  std::shared_ptr<TdInstance> instance(new TdInstance(library, client_id, parameters.database_directory));
  // Subscribed before the first request, so that no state update it causes is missed. The callback
  // takes a raw pointer because a shared one would keep the instance alive and its destructor,
  // which unsubscribes, from running.
  library->subscribe(client_id, [raw = instance.get()](const json& update) { raw->on_update(update); });
  try {
    instance->request({{"@type", "setTdlibParameters"},
                       {"use_test_dc", false},
                       {"database_directory", parameters.database_directory.string()},
                       {"files_directory", (parameters.database_directory / "files").string()},
                       {"database_encryption_key", ""},
                       {"use_file_database", false},
                       // Chats and users only, so ids resolve after a restart;
                       // message text is never kept at rest.
                       {"use_chat_info_database", true},
                       {"use_message_database", false},
                       {"use_secret_chats", false},
                       {"api_id", parameters.api_id},
                       {"api_hash", parameters.api_hash},
                       {"system_language_code", "en"},
                       {"device_model", "Corvane"},
                       {"system_version", "Linux"},
                       {"application_version", "1.0"}});
    std::string state = instance->state();
    // One deadline covers all rounds: each wait gets only the time left, so a series of state
    // changes cannot extend the total. An empty state means that no authorization update has
    // arrived yet.
    const auto deadline = std::chrono::steady_clock::now() + TD_REQUEST_TIMEOUT;
    while (state.empty() || state == WAIT_PARAMETERS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw TdTimeout("Telegram did not start in time.");
      state = instance->wait_state_change(state, left);
    }
  } catch (...) {
    instance->close();
    throw;
  }
  return instance;
}

TdInstance::TdInstance(std::shared_ptr<TdLibrary> library, int client_id, fs::path database_directory)
    : library_(std::move(library)), client_id_(client_id), database_directory_(std::move(database_directory)) {}

TdInstance::~TdInstance() {
  // `close` throws on time-out, and an exception leaving a destructor would end the process, so it
  // is logged here. Unsubscribing comes after it, since `close` learns of the closed state through
  // `on_update`.
  try {
    close();
  } catch (const std::exception& e) {
    logger()->warn("Closing a Telegram instance failed: {}", e.what());
  }
  library_->unsubscribe(client_id_);
}

std::string TdInstance::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string TdInstance::wait_state_change(const std::string& from, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition compares with `from` under the lock, so a change made between the caller's read
  // and this call is seen at once and not waited for.
  wait_interruptibly(lock, changed_, std::chrono::steady_clock::now() + timeout, [&] { return state_ != from; });
  return state_;
}

bool TdInstance::closed() const { return state() == CLOSED; }

json TdInstance::request(json query, std::chrono::milliseconds timeout) {
  return library_->request(client_id_, std::move(query), timeout);
}

void TdInstance::close() {
  // Read before the request is sent, so a change made while it runs ends the first wait
  // immediately. The loop then follows steps in between, such as ready, closing, closed.
  std::string state = this->state();
  if (state == CLOSED) return;
  try {
    request({{"@type", "close"}}, TD_CLOSE_TIMEOUT);
  } catch (const TdError& e) {
    // Already closing: the closed state follows all the same.
    logger()->debug("Telegram close answered: {}", e.what());
  }
  // The wait has a fresh deadline after the request's own time-out, so a close can take up to
  // twice `TD_CLOSE_TIMEOUT`.
  const auto deadline = std::chrono::steady_clock::now() + TD_CLOSE_TIMEOUT;
  while (state != CLOSED) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TelegramClientError("Telegram did not close its session in time.");
    state = wait_state_change(state, left);
  }
}

json TdInstance::wait_send_result(std::int64_t temporary_id, std::chrono::milliseconds timeout) {
  const auto left = call_time_left();
  // The surrounding call's remaining time can only shorten the wait: with a 30 s timeout and 5 s
  // left the limit is 5 s, and an overrun of 2 s gives 0, not a negative wait.
  const auto limit = left && *left < timeout ? std::max(*left, std::chrono::milliseconds(0)) : timeout;
  std::unique_lock lock(mutex_);
  const bool done = wait_interruptibly(lock, changed_, std::chrono::steady_clock::now() + limit,
                                       [&] { return send_results_.contains(temporary_id); });
  if (!done) throw TelegramClientError("Telegram did not confirm the sent message in time.");
  // Taken out of the map, so each result is handed over once; a second wait for the same id finds
  // nothing and times out.
  json result = std::move(send_results_[temporary_id]);
  send_results_.erase(temporary_id);
  lock.unlock();
  if (result.value("@type", "") == "error") {
    throw TdError(result.value("code", 0), result.value("message", std::string("unknown error")));
  }
  return result;
}

void TdInstance::on_update(const json& update) {
  const std::string type = update.value("@type", "");
  std::lock_guard lock(mutex_);
  if (type == "updateAuthorizationState") {
    state_ = update.contains("authorization_state") ? update["authorization_state"].value("@type", "") : "";
  } else if (type == "updateMessageSendSucceeded") {
    // Stored whether or not a caller is waiting yet, so a result that arrives before
    // `wait_send_result` is called is kept for it.
    send_results_[update.value("old_message_id", std::int64_t{0})] = update.value("message", json::object());
  } else if (type == "updateMessageSendFailed") {
    json error = update.value("error", json::object());
    // The tag is what `wait_send_result` tells failures by; setting it here covers an update that
    // came without an error object.
    error["@type"] = "error";
    send_results_[update.value("old_message_id", std::int64_t{0})] = std::move(error);
  } else {
    return;
  }
  changed_.notify_all();
}

// --- SessionHolders ------------------------------------------------------------

namespace {

struct Holder {
  const void* owner = nullptr;
  SessionHolders::Closer closer;
};

std::mutex& holders_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<fs::path, Holder>& holders() {
  static std::map<fs::path, Holder> table;
  return table;
}

// Different spellings of a directory share one key: "/data/./x/../tg" becomes "/data/tg". The
// normalising is purely textual, so symbolic links are not followed.
fs::path key_of(const fs::path& directory) { return fs::absolute(directory).lexically_normal(); }

}  // namespace

void SessionHolders::take(const fs::path& directory, const void* owner, Closer closer, bool evict) {
  Closer previous;
  {
    std::lock_guard lock(holders_mutex());
    Holder& holder = holders()[key_of(directory)];
    // An owner taking its own directory again just replaces its closer; the old one is not run.
    // When eviction is refused, the throw leaves the present holder's entry as it was.
    if (holder.owner && holder.owner != owner) {
      if (!evict) {
        throw TelegramClientError("The Telegram session " + directory.string() +
                                  " is in use by a newer connection; refresh the connectors.");
      }
      previous = std::move(holder.closer);
    }
    // The new owner is registered before the previous closer runs, so a release by the old owner
    // from then on no longer matches.
    holder = Holder{owner, std::move(closer)};
  }
  // Outside the lock: closing waits for TDLib.
  if (previous) previous();
}

void SessionHolders::release(const fs::path& directory, const void* owner) {
  std::lock_guard lock(holders_mutex());
  const auto found = holders().find(key_of(directory));
  // The owner check keeps an evicted holder's late release from removing its successor's entry.
  if (found != holders().end() && found->second.owner == owner) holders().erase(found);
}

}  // namespace corvane::connectors::telegram
