// The org settings action classes.
#include "corvane/web/org/org_settings_scope.hpp"

#include <algorithm>

namespace corvane::web::org {
namespace {

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& actions, std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace

bool is_action_permitted(std::string_view action, const Principal& principal) {
  // Administrator-only names are settled here, so for them the per-person list is not tried. That
  // list ignores the administrator flag, and a name in neither class ends as false.
  if (holds(ADMIN_ONLY_ACTIONS, action)) return principal.is_admin;
  return holds(PER_PRINCIPAL_ACTIONS, action);
}

}  // namespace corvane::web::org
