// A token bucket per client address, for requests anyone may make whose
// cost the server bears (open client registration). An IPv6 address counts
// by its /64 prefix, which one host commonly holds whole. The table of
// addresses is bounded: at its limit, buckets that have refilled are
// forgotten (a full bucket and an unknown address are alike), then the
// least recently used.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

struct RateLimit {
  double burst = 1;             // requests an idle address may make at once
  double per_second = 1;        // refill rate
  std::size_t max_addresses = 1;  // tracked at once
};

class AddressRateLimiter {
 public:
  explicit AddressRateLimiter(RateLimit limit);

  // Takes one request of `address` at `now` (seconds on any steady scale):
  // none when admitted, else the seconds until the next one would be.
  std::optional<double> take(std::string_view address, double now);
  std::size_t tracked() const;

 private:
  struct Bucket {
    double tokens = 0;
    double at = 0;  // when `tokens` was counted
  };

  const RateLimit limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

// The key `address` counts under: an IPv4 address (also one written as
// IPv4-mapped IPv6) as it is, an IPv6 address by its /64 prefix, anything
// else as written.
std::string rate_limit_key(std::string_view address);

}  // namespace corvane::web
