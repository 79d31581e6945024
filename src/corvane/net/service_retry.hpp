// The one retry policy every service client is held to, through the HTTP
// client: which answers ask for a pause, how long, and what a call is told
// when the pause is longer than it may wait. The pause itself ends when the
// call is cancelled or the daemon stops.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

struct HttpResponse;

// The pause an answer asks for before the request is sent again: a 429, or
// a 503 that names Retry-After. Retry-After in seconds or as an HTTP date;
// 1 s when it names none or none that reads. None for any other answer.
std::optional<std::chrono::milliseconds> requested_pause(const HttpResponse& response);

// "<service> asked Corvane to wait <n> seconds before calling it again, which
// is longer than one call may wait, so this call was stopped. Try again
// after <YYYY-MM-DD HH:MM> UTC."
std::string service_busy_text(const std::string& service, std::chrono::milliseconds pause);

// "<service> still asked Corvane to wait after <retries> retries, so this
// call was stopped. Try again in a few minutes."
std::string still_busy_text(const std::string& service, int retries);

// Waits `pause` before a retry; throws StoppingError or CallCancelledError
// as soon as the daemon stops or the call is cancelled.
void pause_before_retry(std::chrono::milliseconds pause);

// Tests: the pauses are handed to `pause` instead of waited (an empty one
// restores the real wait).
void set_retry_pause_for_tests(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace corvane
