#include "corvane/daemon/connector_status.hpp"

#include <gtest/gtest.h>

namespace corvane::daemon {
namespace {

using nlohmann::ordered_json;

class NamedConnector final : public Connector {
 public:
  explicit NamedConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  nlohmann::json call(const std::string&, const nlohmann::json&) override { return nullptr; }

 private:
  std::string name_;
};

struct Row {
  std::string name;
  bool enabled;
  bool authenticated;
  std::optional<std::string> blocked_by;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const std::vector<web::ConnectorStatusRow>& rows) {
  std::vector<Row> out;
  for (const auto& r : rows) out.push_back({r.name, r.enabled, r.authenticated, r.blocked_by});
  return out;
}

TEST(ConnectorStatus, AFreshInstallShowsEveryServiceWithoutItsRegistration) {
  FailureMap failures;
  for (auto name : CONNECTOR_NAMES) failures[std::string(name)] = "no_org_config";

  const auto rows = rows_of(connector_status_rows(ordered_json::object(), {}, failures));

  ASSERT_EQ(rows.size(), ALL_CONNECTORS.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i], (Row{std::string(ALL_CONNECTORS[i]), true, false, "no_org_config"}));
  }
}

TEST(ConnectorStatus, BuiltAndDisabledConnectorsAreNotBlocked) {
  const ordered_json config = {{"connectors",
                                {{"slack", {{"enabled", false}}},
                                 {"drive", {{"enabled", "off"}}},
                                 {"tasks", {{"enabled", true}}},
                                 {"jira", {{"enabled", "not a switch"}}}}}};
  ConnectorMap built;
  built["gmail"] = std::make_shared<NamedConnector>("gmail");
  // Recorded before a switch was turned off: a disabled row never shows it.
  const FailureMap failures = {{"gmail", "stale"},
                               {"slack", "not_authenticated"},
                               {"tasks", "The token was revoked."},
                               {"jira", "no_org_config"}};

  const auto rows = rows_of(connector_status_rows(config, built, failures));

  const std::vector<Row> expected = {
      {"gmail", true, true, std::nullopt},
      {"drive", false, false, std::nullopt},
      {"contacts", true, false, std::nullopt},
      {"calendar", true, false, std::nullopt},
      {"tasks", true, false, "The token was revoked."},
      {"slack", false, false, std::nullopt},
      {"jira", true, false, "no_org_config"},
      {"confluence", true, false, std::nullopt},
      {"salesforce", true, false, std::nullopt},
      {"telegram", true, false, std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace corvane::daemon
