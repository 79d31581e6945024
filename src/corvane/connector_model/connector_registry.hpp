// ConnectorRegistry: the per-principal cache of connector maps in org mode.
// Each person's connectors are built on their first call, refreshed by use,
// and dropped after a stretch of idleness or on request, with a cap on how
// many people's sets are held at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

inline constexpr std::size_t DEFAULT_MAX_PRINCIPALS = 200;
inline constexpr double DEFAULT_IDLE_EVICT_SECONDS = 1800;

class ConnectorRegistry {
 public:
  // Builds one principal's connectors; may take seconds (services are contacted).
  using Factory = std::function<ConnectorList(const Principal&)>;

  struct Options {
    std::size_t max_principals = DEFAULT_MAX_PRINCIPALS;
    double idle_evict_seconds = DEFAULT_IDLE_EVICT_SECONDS;
    std::shared_ptr<const Clock> clock;  // the system clock when null
  };

  explicit ConnectorRegistry(Factory factory);
  ConnectorRegistry(Factory factory, Options options);

  // The principal's host, built on a miss. Throws TooManyPrincipalsError when
  // the cache is full after idle eviction; a factory's exception propagates
  // and nothing is cached.
  std::shared_ptr<ConnectorHost> get(const Principal& principal);

  // Drops the principal's set so its next get rebuilds it.
  void evict(const std::string& principal_id);

  std::size_t principal_count() const;

 private:
  std::size_t evict_idle_locked(double now);

  Factory factory_;
  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectorHost>> hosts_;
  std::map<std::string, double> last_used_;
};

}  // namespace corvane
