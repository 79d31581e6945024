// The step-up parts the page routes share; see the header.
#include "corvane/web/step_up/step_up_checks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane/call/principal.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/step_up/passkey_file_calls.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

// Keeps the facts behind the page banner in one process-wide cache and answers the requests
// step-up guards. A page builds its banner from facts already cached and starts a detached read
// that serves later pages, while refresh_step_up_banner_facts reads on the caller's thread; both
// store through read_banner_facts under the cache's mutex. A guarded request goes through
// step_up_answer, which checks an assertion when one came and otherwise issues a challenge; an
// empty result lets the request go on. bounded_step_up_answer hands that same work, with its own
// copies of the inputs, to with_passkey_files.
constexpr std::string_view ENROLL_URL = "/security";

}  // namespace

namespace {

// What the local person's banner rests on, as last read from their files.
struct BannerFacts {
  bool has_credentials = false;
  std::optional<std::string> disabled_notice;
  std::optional<std::string> recovery_notice;
};

// Which data directory the facts are of, without touching it: the
// environment that decides where it lies.
std::string data_dir_key() {
  // The newline after each value keeps the positions apart: "/a" in HOME alone and "/a" in
  // CORVANE_SYSTEM_ROOT alone give different keys. An unset variable reads like an empty one.
  std::string key;
  for (const char* name : {"HOME", "CORVANE_SYSTEM_ROOT", "LOCALAPPDATA", "ProgramData"}) {
    const char* value = std::getenv(name);
    key += value != nullptr ? value : "";
    key += '\n';
  }
  return key;
}

// `mutex` guards every other field. `facts` stays empty until a first read succeeds.
struct BannerCache {
  std::mutex mutex;
  std::optional<BannerFacts> facts;
  std::string key;  // data_dir_key() of the facts
  std::uint64_t started = 0;  // reads begun
  std::uint64_t stored = 0;   // the read whose facts are kept
  bool reading = false;       // a read on a thread of its own is under way
  std::condition_variable read_ended;  // `reading` turned false
};

BannerCache& banner_cache() {
  static auto* cache = new BannerCache;  // outlives every detached read
  return *cache;
}

// Reads the facts; kept unless a read begun later was kept already, so a
// slow read never replaces what a write read after it.
void read_banner_facts() {
  auto& cache = banner_cache();
  std::uint64_t ticket = 0;
  std::string key = data_dir_key();
  {
    std::lock_guard lock(cache.mutex);
    ticket = ++cache.started;
  }
  // No lock is held while the files are read, so a slow disk does not block pages that want the
  // cached facts. If a call throws, nothing below runs and the earlier facts stay with their key.
  BannerFacts facts{has_credentials(LOCAL_PRINCIPAL), step_up_disabled_notice(LOCAL_PRINCIPAL),
                    enrollment_after_recovery_notice(LOCAL_PRINCIPAL)};
  std::lock_guard lock(cache.mutex);
  // With reads 1 and 2 overlapping and 2 finishing first, `stored` is 2 and read 1 is dropped, as
  // 1 < 2. Finishing in order, 2 simply replaces 1.
  if (ticket < cache.stored) return;
  cache.stored = ticket;
  cache.facts = std::move(facts);
  cache.key = std::move(key);
}

void read_banner_facts_in_background() {
  auto& cache = banner_cache();
  {
    std::lock_guard lock(cache.mutex);
    // One at a time: on a mount that stopped answering, one thread waits.
    if (cache.reading) return;
    // Set under the lock before the thread exists, so two pages at once cannot both start a read.
    cache.reading = true;
  }
  try {
    // Detached: the kernel may hold it for good.
    std::thread([] {
      // Linux limits a thread name to 15 characters; this one has 12.
      pthread_setname_np(pthread_self(), "step-up-read");
      // An exception leaving a thread's function would end the process, and one escaping here
      // would also skip the reset of `reading` below.
      try {
        read_banner_facts();
      } catch (const std::exception& e) {
        get_logger("corvane.step_up")->warn("Could not read the step-up state for the page banner: {}", e.what());
      }
      auto& cache = banner_cache();
      std::lock_guard lock(cache.mutex);
      // Changed under the mutex the waiter holds while testing it, so the wake-up cannot fall
      // between its test and its sleep.
      cache.reading = false;
      cache.read_ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started, so nobody else will clear the flag; left set, it would stop
    // every later background read.
    std::lock_guard lock(cache.mutex);
    cache.reading = false;
    cache.read_ended.notify_all();
  }
}

}  // namespace

// A failed read is logged rather than thrown, and the cached facts stay as they were.
void refresh_step_up_banner_facts() {
  try {
    read_banner_facts();
  } catch (const std::exception& e) {
    get_logger("corvane.step_up")->warn("Could not read the step-up state for the page banner: {}", e.what());
  }
}

bool step_up_banner_read_ended_within(std::chrono::milliseconds limit) {
  auto& cache = banner_cache();
  std::unique_lock lock(cache.mutex);
  // The condition is tested before any waiting, so this returns true at once when no read is under
  // way. The wait releases the mutex, which the reader needs to clear the flag.
  return cache.read_ended.wait_for(lock, limit, [&cache] { return !cache.reading; });
}

std::optional<std::string> step_up_banner(const StepUpConfig& config) {
  std::optional<BannerFacts> facts;
  {
    auto& cache = banner_cache();
    std::lock_guard lock(cache.mutex);
    // Facts read under another environment are not shown. Before the first read the stored key is
    // empty, which never matches, since data_dir_key() holds at least four newlines.
    if (cache.key == data_dir_key()) facts = cache.facts;
  }
  // Must stay outside the block above: it locks the same mutex, which is not recursive.
  read_banner_facts_in_background();
  // Nothing read yet (the start's read failed, or the data directory moved):
  // no banner rather than a page waiting on a disk that may not answer.
  if (!facts) return std::nullopt;
  std::string banner;
  // An empty part counts as absent, so no stray space appears: absent, "A" and "B" give "A B".
  auto add = [&banner](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!banner.empty()) banner += " ";
    banner += *part;
  };
  // This part follows the `config` passed in, so a changed setting shows without waiting for a new
  // read; the other two are texts cached as read.
  add(config.local_enrollment_banner(facts->has_credentials));
  add(facts->disabled_notice);
  add(facts->recovery_notice);
  if (banner.empty()) return std::nullopt;
  return banner;
}

// Only a normal return of verify_step_up passes. Exceptions of types not caught here propagate to
// the caller, so they never read as a pass.
std::optional<HttpResponse> step_up_assertion_refusal(const StepUpConfig& config, std::string_view origin,
                                                      std::string_view subject, std::string_view fingerprint,
                                                      const nlohmann::json& assertion,
                                                      StepUpChallengeStore& challenges,
                                                      const Principal& principal) {
  try {
    verify_step_up(principal, config.rp_id, origin, subject, fingerprint, assertion, challenges);
  } catch (const StepUpExpired&) {
    return error_reply(400, "step_up_expired");
  } catch (const WebAuthnError& error) {
    return error_reply(401, error.what());
  }
  return std::nullopt;
}

std::optional<HttpResponse> step_up_challenge(const StepUpConfig& config, const Principal& principal,
                                              std::string_view subject, std::string_view fingerprint,
                                              StepUpChallengeStore& challenges,
                                              const std::optional<std::string>& relogin_url,
                                              const std::optional<std::string>& batch_id) {
  nlohmann::ordered_json body{{"error", "step_up_required"}};
  if (batch_id) body["batch_id"] = *batch_id;
  const auto options = begin_step_up(principal, config.rp_id, subject, fingerprint, challenges);
  // The options come as JSON text and are parsed so that they nest as an object, not as a quoted
  // string.
  if (options) body["webauthn_options"] = nlohmann::ordered_json::parse(*options);
  if (config.require_passkey) {
    if (!options) {
      return json_reply(403,
                        nlohmann::ordered_json{{"error", "passkey_enrollment_required"}, {"enroll_url", ENROLL_URL}});
    }
  } else if (relogin_url) {
    body["idp_stepup_url"] = *relogin_url;
  }
  // Reached with neither only when no passkey is required: a 428 would then offer no way to
  // satisfy it.
  if (!options && !body.contains("idp_stepup_url")) return std::nullopt;
  return json_reply(428, body);
}

std::optional<HttpResponse> step_up_answer(const StepUpConfig& config, std::string_view origin,
                                           const Principal& principal, std::string_view subject,
                                           std::string_view fingerprint, const nlohmann::json* assertion,
                                           StepUpChallengeStore& challenges,
                                           const std::optional<std::string>& relogin_url) {
  if (assertion) {
    // A refused assertion is not answered with a fresh challenge; that takes a request without
    // one. `relogin_url` plays no part here.
    return step_up_assertion_refusal(config, origin, subject, fingerprint, *assertion, challenges, principal);
  }
  return step_up_challenge(config, principal, subject, fingerprint, challenges, relogin_url);
}

boost::asio::awaitable<std::optional<HttpResponse>> bounded_step_up_answer(
    std::shared_ptr<const StepUpConfig> config, std::string origin, Principal principal, std::string subject,
    std::string fingerprint, std::optional<nlohmann::json> assertion, std::shared_ptr<StepUpChallengeStore> challenges,
    std::optional<std::string> relogin_url, std::string nothing_was) {
  // The work owns its inputs and shares `config` and `challenges`, so they live as long as it
  // does. `principal` is copied, not moved, because it is still needed for the call below.
  auto work = [config, origin = std::move(origin), principal, subject = std::move(subject),
               fingerprint = std::move(fingerprint), assertion = std::move(assertion), challenges,
               relogin_url = std::move(relogin_url)] {
    return step_up_answer(*config, origin, principal, subject, fingerprint, assertion ? &*assertion : nullptr,
                          *challenges, relogin_url);
  };
  HttpResponse stalled = passkey_files_stalled_reply(nothing_was);
  std::shared_ptr<WorkerPool> pool;
  co_return co_await with_passkey_files(std::move(principal), std::move(stalled), std::move(work), std::move(pool));
}

}  // namespace corvane::web
