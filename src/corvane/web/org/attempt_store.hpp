// A bounded, single-use map from an unguessable state value to one sign-in
// in progress (a browser sign-in, an identity-provider step-up). Each state
// is taken at most once; attempts older than the lifetime are dropped
// whenever the store is touched, and at most `capacity` live attempts are
// held, so unauthenticated requests cannot grow it without bound.
//
// The attempt a pop asks for is taken before the sweep: a redirect that
// comes back late still finds its attempt when nothing else touched the
// store in the meantime. One lock guards the map, held for the map only.
#pragma once

#include <cstddef>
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

  // Stores the attempt under `state` at `now`; false, storing nothing, when
  // `capacity` live attempts are already held.
  bool put(std::string state, Attempt attempt, double now) {
    std::lock_guard lock(mutex_);
    sweep_locked(now);
    if (entries_.size() >= capacity_) return false;
    entries_.insert_or_assign(std::move(state), Entry{std::move(attempt), now});
    return true;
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
  };

  void sweep_locked(double now) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.created_at > lifetime_; });
  }

  const double lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace corvane::web::org
