// What the org settings route files share: the two pages' bodies and the
// frame around them. Not for use outside the org settings routes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::web::org {

// The rules page body: the person's rules sorted by their sentence, each
// with a Remove form, and the add form over the scope catalogue.
std::string rules_page_body(const Principal& principal, std::vector<policy::PolicyRule> rules, std::string_view csrf);

// The privacy page body from the live install-wide mapping; forms only when
// `editable`.
std::string privacy_page_body(const nlohmann::ordered_json& install_wide, bool editable, std::string_view csrf);

// The whole document: the page's styles under `nonce`, the body in a column,
// in the org shell with "settings" active and no live updates.
std::string org_settings_document(std::string_view body, std::string_view title, const Principal& principal,
                                  std::string_view nonce);

}  // namespace corvane::web::org
