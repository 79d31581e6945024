// PrincipalRegistry: one instance of a store per principal, built on first
// use for the current principal. Audit loggers, rule caches, privacy-filter
// groups, detector settings and name caches are held this way, so callers
// never name a principal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/call/principal.hpp"

namespace corvane {

template <class T>
class PrincipalRegistry {
 public:
  using Factory = std::function<std::shared_ptr<T>()>;

  explicit PrincipalRegistry(Factory factory) : factory_(std::move(factory)) {}

  // The current principal's instance, built on first use. The factory runs
  // under the lock, in the caller's context; it must not call back into this
  // registry. A throwing factory stores nothing, so the next get retries.
  std::shared_ptr<T> get() {
    const std::string id = current_principal().id;
    std::lock_guard lock(mutex_);
    auto it = instances_.find(id);
    if (it == instances_.end()) it = instances_.emplace(id, factory_()).first;
    return it->second;
  }

  // Installs `instance` for the current principal, replacing any other.
  std::shared_ptr<T> set(std::shared_ptr<T> instance) {
    const std::string id = current_principal().id;
    std::lock_guard lock(mutex_);
    instances_[id] = instance;
    return instance;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    instances_.clear();
  }

  // Drops one principal's instance (the current principal's by default).
  void discard(std::optional<std::string> principal_id = std::nullopt) {
    const std::string id = principal_id ? *principal_id : current_principal().id;
    std::lock_guard lock(mutex_);
    instances_.erase(id);
  }

  // Every instance built so far, as a snapshot taken under the lock.
  std::vector<std::shared_ptr<T>> instances() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(instances_.size());
    for (const auto& [id, instance] : instances_) out.push_back(instance);
    return out;
  }

  // A snapshot, so a caller can visit every principal without the lock.
  std::vector<std::string> principal_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(instances_.size());
    for (const auto& [id, instance] : instances_) ids.push_back(id);
    return ids;
  }

 private:
  Factory factory_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<T>> instances_;
};

}  // namespace corvane
