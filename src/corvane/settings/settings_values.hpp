// Typed reads of settings values with their defaults. An absent or null key
// gives the default; a present value that cannot be converted throws
// ConfigurationError naming the key, so a broken setting stops the start
// instead of being silently replaced. Every reader of a settings switch
// (start-up, step-up, personal-data detection, the settings page) reads
// truth values through here, so a word means the same everywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Booleans, numbers (non-zero is true) and the texts true/false, yes/no,
// on/off, 1/0 in any case and with surrounding blanks (an empty text is
// false); nullopt for anything else.
std::optional<bool> truth_value(const nlohmann::ordered_json& value);

// The mapping under `key`; an absent or null section reads as empty.
// `name` is the dotted key used in the error for any other value.
const nlohmann::ordered_json& settings_section(const nlohmann::ordered_json& parent, std::string_view key,
                                               std::string_view name);

// Whole numbers from `low` to `high` alone: a fraction, a text or a value out
// of range is refused with a sentence naming the key and the range, since
// truncating 65536.5 or wrapping a huge value would run on a number nobody
// wrote.
std::int64_t setting_integer(const nlohmann::ordered_json& section, std::string_view key, std::int64_t fallback,
                             std::string_view name, std::int64_t low, std::int64_t high);
// Finite numbers from `low` to `high`; texts are refused like other values.
double setting_number(const nlohmann::ordered_json& section, std::string_view key, double fallback,
                      std::string_view name, double low, double high);
// A truth_value; any other value is refused.
bool setting_truth(const nlohmann::ordered_json& section, std::string_view key, bool fallback, std::string_view name);
// Texts as they are, numbers and booleans written out.
std::string setting_text(const nlohmann::ordered_json& section, std::string_view key, std::string_view fallback,
                         std::string_view name);

}  // namespace corvane
