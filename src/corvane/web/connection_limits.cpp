// The connection cap and the throttled report; see the header.
#include "corvane/web/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace corvane::web {

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  const std::size_t reserve = std::min(RESERVED_DESCRIPTORS, descriptor_limit / 4);
  return std::max<std::size_t>(1, descriptor_limit - reserve);
}

std::size_t connection_cap(std::size_t configured) {
  if (configured > 0) return configured;
  // An unlimited table still has a size past which nothing works well.
  constexpr std::size_t UNLIMITED = 1 << 20;
  rlimit limit{};
  std::size_t soft = UNLIMITED;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    soft = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, UNLIMITED));
  }
  return connection_cap_for(soft);
}

ThrottledReport::ThrottledReport(std::chrono::steady_clock::duration interval, Now now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<std::size_t> ThrottledReport::due() {
  ++occurrences_;
  const auto now = now_();
  if (last_ && now - *last_ < interval_) return std::nullopt;
  last_ = now;
  return std::exchange(occurrences_, 0);
}

}  // namespace corvane::web
