/*
 * Turns a service's rate-limit answer into a wait, and words the error for a wait that cannot be
 * made. requested_pause reads the status and Retry-After into milliseconds; the caller can then
 * wait through pause_before_retry or raise one of the two texts. The only state shared between
 * threads is the test hook, kept in function-local statics and used or replaced under its own
 * mutex.
 */
#include "corvane/net/service_retry.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "corvane/call/call_budget.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane {
namespace {

constexpr int HTTP_TOO_MANY_REQUESTS = 429;
constexpr int HTTP_UNAVAILABLE = 503;
constexpr std::chrono::seconds DEFAULT_PAUSE{1};
// Past any wait worth naming; keeps the arithmetic below from overflowing.
constexpr std::chrono::hours LONGEST_PAUSE{24 * 365};

std::mutex& test_pause_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::chrono::milliseconds)>& test_pause() {
  static std::function<void(std::chrono::milliseconds)> pause;
  return pause;
}

}  // namespace

std::optional<std::chrono::milliseconds> requested_pause(const HttpResponse& response) {
  const auto header = response.headers.find("retry-after");
  const bool names_pause = header != response.headers.end();
  // A 503 without Retry-After does not count as a request to wait, while a bare 429 does and gets
  // the 1 s default.
  if (response.status != HTTP_TOO_MANY_REQUESTS && !(response.status == HTTP_UNAVAILABLE && names_pause)) {
    return std::nullopt;
  }
  if (!names_pause) return DEFAULT_PAUSE;
  const std::string& value = header->second;
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
    // Ten or more digits skip std::stol, which could throw on them. Nine digits, at most 999999999
    // s, fit a long and are then cut to 31536000 s; "120" gives 120000 ms.
    if (value.size() > 9) return LONGEST_PAUSE;
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stol(value)), LONGEST_PAUSE);
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return DEFAULT_PAUSE;
  const auto until = std::chrono::system_clock::from_time_t(when) - std::chrono::system_clock::now();
  // A date already past means a retry at once, not a negative pause.
  if (until <= std::chrono::seconds(0)) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(until),
                                             LONGEST_PAUSE);
}

std::string service_busy_text(const std::string& service, std::chrono::milliseconds pause) {
  // Rounded up so the text does not name too short a wait: 1500 ms reads as 2 seconds.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause);
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + seconds);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char when[32] = {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &utc);
  return (service.empty() ? std::string("The service") : service) + " asked Corvane to wait " +
         std::to_string(seconds.count()) +
         " seconds before calling it again, which is longer than one call may wait, so this call was stopped. Try "
         "again after " +
         when + " UTC.";
}

std::string still_busy_text(const std::string& service, int retries) {
  return (service.empty() ? std::string("The service") : service) + " still asked Corvane to wait after " +
         std::to_string(retries) + " retries, so this call was stopped. Try again in a few minutes.";
}

void pause_before_retry(std::chrono::milliseconds pause) {
  {
    std::lock_guard lock(test_pause_mutex());
    if (test_pause()) {
      test_pause()(pause);
      return;
    }
  }
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  // Nothing notifies `never` and the predicate stays false, so only the deadline, a stop or a
  // cancellation ends this wait.
  wait_interruptibly(lock, never, std::chrono::steady_clock::now() + pause, [] { return false; });
}

void set_retry_pause_for_tests(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(test_pause_mutex());
  test_pause() = std::move(pause);
}

}  // namespace corvane
