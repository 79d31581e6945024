// ConnectorHost: the live map from connector name to connector (one per
// daemon in local mode). The map is never edited in place: set_connectors
// builds a new one and swaps it in atomically, so a reader sees either the
// old map or the new one, never a mix.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/connector_model/connector.hpp"

namespace corvane {

using ConnectorList = std::vector<std::shared_ptr<Connector>>;
using ConnectorMap = std::map<std::string, std::shared_ptr<Connector>>;

class ConnectorHost {
 public:
  // When two connectors share a name, the later one wins.
  explicit ConnectorHost(const ConnectorList& connectors = {});

  // The live map. Callers fetch it at each use and never keep it.
  std::shared_ptr<const ConnectorMap> connectors() const;

  // Replaces the whole map with one built from `connectors`.
  void set_connectors(const ConnectorList& connectors);

 private:
  std::atomic<std::shared_ptr<const ConnectorMap>> map_;
};

}  // namespace corvane
