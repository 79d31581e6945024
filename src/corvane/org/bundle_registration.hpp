// Whether the organisation bundle registers a service's OAuth app, and the
// one sentence that tells a person what is missing: no bundle at all, the
// service's section missing from the installed bundle, or keys missing in
// that section. Shared by the command-line sign-ins and the settings page,
// so both name the same gap.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// Empty when `section` of `bundle` holds every key as a non-empty text.
// Otherwise `none_installed` when no bundle is installed (empty or not an
// object), else "The installed organization config bundle has no 'slack'
// section (with client_id and client_secret)." or "The 'slack' section of
// the installed organization config bundle has no client_secret."
std::string missing_registration(const nlohmann::json& bundle, std::string_view section,
                                 std::initializer_list<std::string_view> keys, std::string_view none_installed);

}  // namespace corvane
