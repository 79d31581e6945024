// Settings conversions. The settings file is read by the YAML 1.2 core
// schema, where yes/no/on/off stay texts; a switch written that way must
// still mean what it says, so truth values accept those words rather than
// taking every non-empty text as true.
#include "corvane/settings/settings_values.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

using ordered_json = nlohmann::ordered_json;

const ordered_json* find(const ordered_json& section, std::string_view key) {
  if (!section.is_object()) return nullptr;
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return nullptr;
  return &*it;
}

constexpr std::size_t SHOWN_VALUE_LIMIT = 60;

// A value as a refusal shows it: whole when short, else its start. A long
// text where a setting wants something short is most often a quote left
// open, which swallows the lines after it (folded into one): the refusal
// says so rather than print them all.
std::string shown(const ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (text.size() <= SHOWN_VALUE_LIMIT) return text;
  std::size_t cut = SHOWN_VALUE_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text = text.substr(0, cut) + "\u2026";
  if (value.is_string()) {
    text += " (a text of " + std::to_string(value.get_ref<const std::string&>().size()) +
            " characters: is a closing quote missing?)";
  }
  return text;
}

[[noreturn]] void refuse(std::string_view name, std::string_view expected, const ordered_json& value) {
  // JSON has no form for these and would show them as "null".
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) {
      throw SettingsValueError(fmt::format(
          "The setting {} must be {}, not .nan: YAML reads .nan as \"not a number\", which no setting takes.", name,
          expected));
    }
    if (std::isinf(d)) {
      throw SettingsValueError(fmt::format("The setting {} must be {}, not {}: YAML reads it as an infinite value, "
                                           "which no setting takes.",
                                           name, expected, d > 0 ? ".inf" : "-.inf"));
    }
  }
  throw SettingsValueError(fmt::format("The setting {} must be {}, not {}.", name, expected, shown(value)));
}

std::string trimmed(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A range bound as a person writes it: 31536000, not 3.1536e+07.
std::string bound_text(double bound) {
  if (bound == std::trunc(bound) && std::fabs(bound) < 1e15) return std::to_string(static_cast<std::int64_t>(bound));
  return fmt::format("{}", bound);
}

}  // namespace

std::optional<bool> truth_value(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return std::nullopt;
  const std::string word = lower(trimmed(value.get<std::string>()));
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word.empty() || word == "false" || word == "no" || word == "off" || word == "0") return false;
  return std::nullopt;
}

const ordered_json& settings_section(const ordered_json& parent, std::string_view key, std::string_view name) {
  static const ordered_json empty = ordered_json::object();
  const ordered_json* value = find(parent, key);
  if (value == nullptr) return empty;
  if (!value->is_object()) refuse(name, "a mapping", *value);
  return *value;
}

std::int64_t setting_integer(const ordered_json& section, std::string_view key, std::int64_t fallback,
                             std::string_view name, std::int64_t low, std::int64_t high) {
  const ordered_json* value = find(section, key);
  if (value == nullptr) return fallback;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (high >= 0 && u <= static_cast<std::uint64_t>(high) && static_cast<std::int64_t>(u) >= low) {
      return static_cast<std::int64_t>(u);
    }
  } else if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    if (i >= low && i <= high) return i;
  }
  refuse(name, fmt::format("a whole number from {} to {}", low, high), *value);
}

double setting_number(const ordered_json& section, std::string_view key, double fallback, std::string_view name,
                      double low, double high) {
  const ordered_json* value = find(section, key);
  if (value == nullptr) return fallback;
  if (value->is_number()) {
    const double d = value->get<double>();
    if (std::isfinite(d) && d >= low && d <= high) return d;
  }
  refuse(name, fmt::format("a number from {} to {}", bound_text(low), bound_text(high)), *value);
}

bool setting_truth(const ordered_json& section, std::string_view key, bool fallback, std::string_view name) {
  const ordered_json* value = find(section, key);
  if (value == nullptr) return fallback;
  if (const auto truth = truth_value(*value)) return *truth;
  refuse(name, "true or false", *value);
}

std::string setting_text(const ordered_json& section, std::string_view key, std::string_view fallback,
                         std::string_view name) {
  const ordered_json* value = find(section, key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_float() && !std::isfinite(value->get<double>())) {
    // As YAML wrote it, not JSON's "null".
    const double d = value->get<double>();
    return std::isnan(d) ? ".nan" : d > 0 ? ".inf" : "-.inf";
  }
  if (value->is_number() || value->is_boolean()) return shown(*value);
  refuse(name, "a text", *value);
}

}  // namespace corvane
