// Typed reads of settings values with their defaults. An absent or null key
// gives the default; a present value that cannot be converted throws
// ConfigurationError naming the key, so a broken setting stops the start
// instead of being silently replaced.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::daemon {

// The mapping under `key`; an absent or null section reads as empty.
// `name` is the dotted key used in the error for any other value.
const nlohmann::ordered_json& settings_section(const nlohmann::ordered_json& parent, std::string_view key,
                                               std::string_view name);

// Whole numbers, decimal texts of them, and floats (truncated).
std::int64_t setting_integer(const nlohmann::ordered_json& section, std::string_view key, std::int64_t fallback,
                             std::string_view name);
// Finite numbers and decimal texts of them.
double setting_number(const nlohmann::ordered_json& section, std::string_view key, double fallback,
                      std::string_view name);
// Booleans, numbers (non-zero is true) and the texts true/false, yes/no,
// on/off, 1/0 in any case (an empty text is false).
bool setting_truth(const nlohmann::ordered_json& section, std::string_view key, bool fallback, std::string_view name);
// Texts as they are, numbers and booleans written out.
std::string setting_text(const nlohmann::ordered_json& section, std::string_view key, std::string_view fallback,
                         std::string_view name);
// A boolean as stored; any other value gives the default.
bool setting_bool_or(const nlohmann::ordered_json& section, std::string_view key, bool fallback);

}  // namespace corvane::daemon
