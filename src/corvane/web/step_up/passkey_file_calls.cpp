// Passkey-file work off the loop and under the stall limit; see the header.
#include "corvane/web/step_up/passkey_file_calls.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "corvane/call/cancel_token.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

using Answer = std::optional<HttpResponse>;

// The loop used to keep one request's read-modify-write of a passkey file
// from interleaving with another's; off the loop, this does.
std::mutex& passkey_files_mutex() {
  static auto* mutex = new std::mutex;  // outlives every detached file thread
  return *mutex;
}

// Set by the caller once it answered without the work's result.
thread_local const std::atomic<bool>* t_answered = nullptr;

struct AnsweredScope {
  explicit AnsweredScope(const std::atomic<bool>* answered) { t_answered = answered; }
  ~AnsweredScope() { t_answered = nullptr; }
  AnsweredScope(const AnsweredScope&) = delete;
  AnsweredScope& operator=(const AnsweredScope&) = delete;
};

}  // namespace

HttpResponse passkey_files_stalled_reply(std::string_view nothing_was) {
  return json_reply(503, nlohmann::ordered_json{
                             {"error", "passkey_files_not_answering"},
                             {"message", "Corvane's passkey files in its data folder did not answer in time (a disk "
                                         "or network share that stopped answering, perhaps), so nothing was " +
                                             std::string(nothing_was) + "."}});
}

bool passkey_write_refused() { return t_answered != nullptr && t_answered->load(); }

boost::asio::awaitable<Answer> with_passkey_files(Principal principal, HttpResponse stalled,
                                                  std::function<Answer()> work, std::shared_ptr<WorkerPool> pool) {
  if (!pool) pool = policy::page_work_executor();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto bounded = [work = std::move(work), answered, principal]() mutable -> std::optional<Answer> {
    // Moved on: what the work holds (a route set, its pool) must not end
    // with the pool's task, on the pool's own thread.
    auto job = [work = std::move(work), answered]() -> Answer {
      std::lock_guard lock(passkey_files_mutex());
      if (answered->load()) return std::nullopt;  // given up on while it waited its turn
      AnsweredScope scope(answered.get());
      return work();
    };
    struct MarkAnswered {
      std::atomic<bool>& answered;
      ~MarkAnswered() { answered.store(true); }
    } mark{*answered};
    try {
      // The full path: a refusal past the bound of stalled calls names it.
      const auto credentials = authority_dir_path(principal) / CREDENTIALS_FILE_NAME;
      return within_stall_limit(credentials.string(), std::move(job));
    } catch (const FileStalledError&) {
      get_logger("corvane.step_up")->warn("The passkey files did not answer within the stall limit.");
    } catch (const StalledFilesLimitError& error) {
      get_logger("corvane.step_up")->warn("The passkey files were not read: {}", error.what());
    } catch (const StoppingError&) {
      // The daemon stops: nothing was decided either, and the stop answers the rest.
    }
    return std::nullopt;
  };
  const CallContext context{std::move(principal), false, ""};
  std::optional<Answer> answer = co_await on_workers(*pool, context, std::move(bounded));
  if (!answer) co_return std::move(stalled);
  co_return std::move(*answer);
}

}  // namespace corvane::web
