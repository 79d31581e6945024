#include "corvane/connector_model/connector_host.hpp"

namespace corvane {
namespace {

std::shared_ptr<const ConnectorMap> build_map(const ConnectorList& connectors) {
  auto map = std::make_shared<ConnectorMap>();
  for (const auto& connector : connectors) {
    if (connector) (*map)[connector->name()] = connector;
  }
  return map;
}

}  // namespace

ConnectorHost::ConnectorHost(const ConnectorList& connectors) : map_(build_map(connectors)) {}

std::shared_ptr<const ConnectorMap> ConnectorHost::connectors() const { return map_.load(); }

void ConnectorHost::set_connectors(const ConnectorList& connectors) {
  // Built completely before the swap, so no reader sees a half-built map.
  map_.store(build_map(connectors));
}

}  // namespace corvane
