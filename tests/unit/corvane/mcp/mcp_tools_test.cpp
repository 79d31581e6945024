// The tool-list cache: one serialisation per principal and connector map,
// redone only when the host swaps in a new map or the cache is cleared.
#include "corvane/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "corvane/mcp/meta_tools.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;

// Counts how often its tools are listed, which is what a rebuild costs.
class CountingConnector final : public Connector {
 public:
  std::string name() const override { return "gmail"; }
  std::vector<ToolSpec> tool_specs() const override {
    ++listed;
    return {ToolSpec{"gmail_list_labels", "Lists the labels.", {reason_param()}, true}};
  }
  nlohmann::ordered_json call(const std::string&, const json&) override { return nullptr; }

  mutable std::atomic<int> listed{0};
};

std::vector<std::string> names_in(const std::string& tools_json) {
  std::vector<std::string> names;
  for (const auto& tool : json::parse(tools_json)) names.push_back(tool.at("name"));
  return names;
}

TEST(ToolListCache, RebuildsOnlyWhenTheConnectorsChange) {
  auto connector = std::make_shared<CountingConnector>();
  ConnectorHost host({connector});
  ToolListCache cache;

  const std::string first = cache.tools_json("local", host.connectors());
  std::vector<std::string> expected = {"gmail_list_labels"};
  for (const auto& meta : META_TOOLS()) expected.push_back(meta.name);
  EXPECT_EQ(names_in(first), expected);
  EXPECT_EQ(connector->listed, 1);

  // The same map again: both forms come from the one serialisation.
  EXPECT_EQ(cache.tools_json("local", host.connectors()), first);
  EXPECT_EQ(cache.result_json("local", host.connectors()), R"({"tools":)" + first + "}");
  EXPECT_EQ(connector->listed, 1);

  // Each principal has its own entry.
  cache.result_json("alice", host.connectors());
  EXPECT_EQ(connector->listed, 2);

  // The host replaces the whole map on every change, even to equal content.
  host.set_connectors({connector});
  cache.result_json("local", host.connectors());
  EXPECT_EQ(connector->listed, 3);

  cache.clear();
  cache.tools_json("local", host.connectors());
  EXPECT_EQ(connector->listed, 4);
}

TEST(ToolListCache, WithoutConnectorsListsTheMetaToolsOnly) {
  ToolListCache cache;
  std::vector<std::string> expected;
  for (const auto& meta : META_TOOLS()) expected.push_back(meta.name);
  EXPECT_EQ(names_in(cache.tools_json("local", nullptr)), expected);
  EXPECT_EQ(names_in(cache.tools_json("local", std::make_shared<const ConnectorMap>())), expected);
}

}  // namespace
}  // namespace corvane::web
