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

namespace corvane::web {
namespace {

// A text past its declared kind, or a reason past a line, is refused before
// the call is queued; a parameter with no kind is left to its connector.
TEST(CheckToolArguments, RefusesATextPastItsKind) {
  ToolParam id{"file_id", "str", true, nullptr, "", TextKind::Id};
  ToolParam free{"note", "str", false, nullptr, ""};
  const ToolSpec spec{"drive_get", "Get.", {id, free, reason_param()}, true};
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string refusal;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"an id at its bound", {{"file_id", std::string(1024, 'i')}, {"reason", "r"}}, ""},
      {"an id past it",
       {{"file_id", std::string(1025, 'i')}, {"reason", "r"}},
       "Argument 'file_id' of tool 'drive_get' holds 1025 bytes, more than an id ever holds (1024)."},
      {"a reason past a line",
       {{"file_id", "f"}, {"reason", std::string(4097, 'r')}},
       "Argument 'reason' of tool 'drive_get' holds 4097 bytes, more than a line of text ever holds (4096)."},
      {"a text without a kind", {{"file_id", "f"}, {"note", std::string(100000, 'n')}, {"reason", "r"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refused;
    try {
      check_tool_arguments(spec, c.args);
    } catch (const InvalidValueError& error) {
      refused = error.what();
    }
    EXPECT_EQ(refused, c.refusal);
  }
}

}  // namespace
}  // namespace corvane::web
