/*
 * Keeps one ConnectorHost per principal id, built by the factory on a miss and shared by later
 * calls. A miss in get drops idle sets, checks the cap, runs the factory unlocked and then stores
 * the host. One mutex guards both maps, which gain and lose a principal's entry together. A host
 * dropped here lives on for a caller that still holds its pointer.
 */
#include "corvane/connector_model/connector_registry.hpp"

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane {

ConnectorRegistry::ConnectorRegistry(Factory factory) : ConnectorRegistry(std::move(factory), Options{}) {}

ConnectorRegistry::ConnectorRegistry(Factory factory, Options options)
    : factory_(std::move(factory)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
}

std::shared_ptr<ConnectorHost> ConnectorRegistry::get(const Principal& principal) {
  const double now = options_.clock->monotonic();
  {
    std::lock_guard lock(mutex_);
    if (auto it = hosts_.find(principal.id); it != hosts_.end()) {
      last_used_[principal.id] = now;
      return it->second;
    }
    // Only a miss evicts: a hit must stay cheap.
    if (const std::size_t evicted = evict_idle_locked(now); evicted > 0) {
      get_logger("corvane.connector_registry")
          ->info("Evicted {} idle principal(s) from the connector registry", evicted);
    }
    // Checked after the eviction, so a full cache with an idle set still admits a new person.
    // Principals already held were answered above, whatever the count.
    if (hosts_.size() >= options_.max_principals) {
      throw TooManyPrincipalsError(fmt::format(
          "Connector registry is at capacity ({} principals); cannot build connectors for '{}' right now.",
          options_.max_principals, principal.id));
    }
  }

  // Built without the lock: a build contacts services and may take seconds.
  ConnectorList built;
  {
    principal_scope scope(principal);
    built = factory_(principal);
  }
  auto host = std::make_shared<ConnectorHost>(built);

  std::lock_guard lock(mutex_);
  // Another thread may have built the same principal meanwhile: first insert wins.
  auto [it, inserted] = hosts_.emplace(principal.id, host);
  // The clock is read again because the build may have been slow, and that time must not count as
  // idleness.
  last_used_[principal.id] = options_.clock->monotonic();
  return it->second;
}

void ConnectorRegistry::evict(const std::string& principal_id) {
  std::lock_guard lock(mutex_);
  hosts_.erase(principal_id);
  last_used_.erase(principal_id);
}

std::size_t ConnectorRegistry::principal_count() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}

// The caller must hold mutex_. With the default 1800 seconds, a set last used at 100 stays at 1899
// and goes at 1900.
std::size_t ConnectorRegistry::evict_idle_locked(double now) {
  std::size_t evicted = 0;
  for (auto it = last_used_.begin(); it != last_used_.end();) {
    if (now - it->second >= options_.idle_evict_seconds) {
      hosts_.erase(it->first);
      it = last_used_.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  return evicted;
}

}  // namespace corvane
