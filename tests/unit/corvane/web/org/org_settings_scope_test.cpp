// Tests of the org settings action classes: they partition exactly the
// local settings surface's actions, and only the administrator-only class
// looks at the administrator flag.
#include "corvane/web/org/org_settings_scope.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "corvane/web/settings/settings_routes.hpp"

namespace corvane::web::org {
namespace {

// Copies a list of actions into the multiset without dropping repeats, so calling it once per list
// builds a union in which an overlap stays visible.
template <class Actions>
void add_all(std::multiset<std::string>& into, const Actions& actions) {
  for (const auto action : actions) into.emplace(action);
}

TEST(OrgSettingsScope, TheFourClassesPartitionTheLocalActions) {
  std::multiset<std::string> classified;
  add_all(classified, PER_PRINCIPAL_ACTIONS);
  add_all(classified, PER_PRINCIPAL_ACTIONS_UNROUTED);
  add_all(classified, ADMIN_ONLY_ACTIONS);
  add_all(classified, NOT_APPLICABLE_ACTIONS);
  std::multiset<std::string> local;
  // The settings routes' own two lists are the reference: an action added there without a class,
  // or classified but absent there, makes the two multisets differ.
  add_all(local, SENSITIVE_ACTIONS);
  add_all(local, NON_SENSITIVE_ACTIONS);
  EXPECT_EQ(classified, local);  // a multiset: an action in two classes shows twice
  for (const auto& action : local) EXPECT_TRUE(is_allowed_settings_action(action)) << action;
}

TEST(OrgSettingsScope, OnlyAdministratorOnlyActionsReadTheAdministratorFlag) {
  const Principal person{"ann", "ann@example.com", "Ann", false};
  const Principal admin{"root", "root@example.com", "Root", true};
  // The two flags are the expected answers for the person and the administrator. The rows cover
  // three outcomes: permitted to both, to the administrator alone, and to neither, as for
  // "quit_app" and the empty action.
  const struct {
    std::string_view action;
    bool person;
    bool admin;
  } cases[] = {
      {"add_policy_rule", true, true},         {"remove_policy_rule", true, true},
      {"set_default_policy", false, true},     {"toggle_pii_detection", false, true},
      {"set_log_level", false, true},          {"enable_connector", false, false},
      {"authenticate_connector", false, false}, {"enable_step_up", false, false},
      {"telegram_start_auth", false, false},   {"quit_app", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The expectations below print bare booleans, so the trace is what names the failing action.
    SCOPED_TRACE(c.action);
    EXPECT_EQ(is_action_permitted(c.action, person), c.person);
    EXPECT_EQ(is_action_permitted(c.action, admin), c.admin);
  }
}

}  // namespace
}  // namespace corvane::web::org
