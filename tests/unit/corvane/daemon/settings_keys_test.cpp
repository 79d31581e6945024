// Keys no setting reads: each is named with the known key nearest to it,
// and nothing the packaged settings or the free sections hold is.
#include "corvane/daemon/settings_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/embedded_resources.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane::daemon {
namespace {

// Flattens each finding to one "key -> nearest" string in the order reported, so a plain vector
// comparison checks the keys, the suggestions, their order and that nothing extra is named.
std::vector<std::string> described(const std::string& yaml) {
  std::vector<std::string> out;
  for (const auto& unknown : unknown_settings(parse_yaml_text(yaml, "the test's settings"))) {
    out.push_back(unknown.key + " -> " + unknown.nearest);
  }
  return out;
}

TEST(SettingsKeys, EachUnknownKeyIsNamedWithTheNearestKnownOne) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> expected;
  };
  // A misspelt section yields one entry and its children none, since they would only repeat the
  // same mistake. Suggestions are full paths and may lie at another depth: a top-level "setings"
  // leads to web.settings. In the free sections even invented names such as made_up must go
  // unreported.
  const std::vector<Case> cases = {
      {"two letters swapped", "web:\n  prot: 8766\n", {"web.prot -> web.port"}},
      {"a misspelt switch", "web:\n  settings:\n    enabeld: true\n", {"web.settings.enabeld -> web.settings.enabled"}},
      {"a misspelt section, named once", "web:\n  setings:\n    enabled: true\n    allow_quit: true\n",
       {"web.setings -> web.settings"}},
      {"a section at the wrong depth", "setings:\n  enabled: true\n", {"setings -> web.settings"}},
      {"a connector that does not exist", "connectors:\n  gmial:\n    enabled: false\n",
       {"connectors.gmial -> connectors.gmail"}},
      {"several, in file order", "logging:\n  levl: DEBUG\npii_detection:\n  enable: false\n",
       {"logging.levl -> logging.level", "pii_detection.enable -> pii_detection.enabled"}},
      {"free sections are not looked into",
       "auto_accept:\n  version: 2\n  rules: [{anything: 1}]\nslack_privacy:\n  default_policy: redact\n"
       "  categories:\n    dm_list: block\n    made_up: allow\nauto_accept_rules: {x: 1}\n",
       {}},
      {"a privacy group's own keys are known", "privacy:\n  default_polcy: block\n",
       {"privacy.default_polcy -> privacy.default_policy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(c.yaml), c.expected);
  }
}

// Every key the packaged example writes is one a setting reads.
TEST(SettingsKeys, ThePackagedSettingsHoldNoUnknownKey) {
  const auto example = find_resource("settings.yaml.example");
  ASSERT_TRUE(example.has_value());
  // Comparing with an empty vector, not just testing for emptiness, makes a failure print the
  // offending keys.
  EXPECT_EQ(described(std::string(*example)), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::daemon
