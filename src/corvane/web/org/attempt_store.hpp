// A bounded, single-use map from an unguessable state value to one sign-in
// in progress (a browser sign-in, an identity-provider step-up, a service
// connection). Each state is taken at most once; attempts older than the
// lifetime are dropped whenever the store is touched, and at most `capacity`
// live attempts are held, so unauthenticated requests cannot grow it without
// bound. A full store drops its oldest attempt for the newcomer rather than
// refusing it: a flood of starts must never close sign-in to everyone, and
// the dropped attempt's return gets the ordinary expired-attempt answer.
//
// The attempt a pop asks for is taken before the sweep: a redirect that
// comes back late still finds its attempt when nothing else touched the
// store in the meantime. One lock guards the map, held for the map only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::web::org {

template <class Attempt>
class AttemptStore {
 public:
  AttemptStore(double lifetime_seconds, std::size_t capacity) : lifetime_(lifetime_seconds), capacity_(capacity) {}

  // Stores the attempt under `state` at `now`, first dropping the oldest
  // attempts while `capacity` live ones are held.
  void put(std::string state, Attempt attempt, double now) {
    std::lock_guard lock(mutex_);
    sweep_locked(now);
    while (!entries_.empty() && entries_.size() >= capacity_) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.created_at, a.second.sequence) < std::pair(b.second.created_at, b.second.sequence);
      });
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(std::move(state), Entry{std::move(attempt), now, next_sequence_++});
  }

  // Removes and returns the attempt of `state` with its creation time; none
  // for an unknown or used state. Its own age is not tested.
  std::optional<std::pair<Attempt, double>> pop(std::string_view state, double now) {
    std::lock_guard lock(mutex_);
    std::optional<std::pair<Attempt, double>> taken;
    if (const auto found = entries_.find(state); found != entries_.end()) {
      taken.emplace(std::move(found->second.attempt), found->second.created_at);
      entries_.erase(found);
    }
    sweep_locked(now);
    return taken;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Attempt attempt;
    double created_at;
    std::uint64_t sequence;  // orders attempts made in the same instant
  };

  void sweep_locked(double now) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.created_at > lifetime_; });
  }

  const double lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace corvane::web::org
