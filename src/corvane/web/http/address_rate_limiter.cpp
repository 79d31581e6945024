// Per-address token buckets; see address_rate_limiter.hpp.
#include "corvane/web/http/address_rate_limiter.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace corvane::web {

std::string rate_limit_key(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  const auto v6 = parsed.to_v6();
  // Mapped addresses must leave before the /64 cut: their first eight bytes are all zero, so every
  // IPv4 client written that way would share one bucket.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Keeps the first 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 counts under 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressRateLimiter::AddressRateLimiter(RateLimit limit) : limit_(limit) {}

std::optional<double> AddressRateLimiter::take(std::string_view address, double now) {
  const std::string key = rate_limit_key(address);
  std::lock_guard lock(mutex_);
  const auto refilled = [&](const Bucket& bucket) {
    // A reading of now older than the bucket's adds nothing instead of taking tokens away.
    return std::min(limit_.burst, bucket.tokens + std::max(0.0, now - bucket.at) * limit_.per_second);
  };
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= limit_.max_addresses) {
      std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second) >= limit_.burst; });
    }
    if (buckets_.size() >= limit_.max_addresses) {
      buckets_.erase(std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      }));
    }
    found = buckets_.emplace(key, Bucket{limit_.burst, now}).first;
  }
  Bucket& bucket = found->second;
  bucket.tokens = refilled(bucket);
  // Never moves back, or a caller arriving with an older now would let the same seconds be
  // credited twice.
  bucket.at = std::max(bucket.at, now);
  // A refused request takes no token, and the refill so far is kept. With 0.25 tokens and 0.5 per
  // second the wait is 0.75 / 0.5 = 1.5 seconds.
  if (bucket.tokens < 1) return (1 - bucket.tokens) / limit_.per_second;
  bucket.tokens -= 1;
  return std::nullopt;
}

std::size_t AddressRateLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace corvane::web
