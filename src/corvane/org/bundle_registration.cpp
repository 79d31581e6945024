/*
 * Looks for the gap from the outside in, bundle, then section, then keys, and words the answer for
 * the first level that fails, so a missing section names all the keys it needs.
 */
#include "corvane/org/bundle_registration.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace corvane {
namespace {

// The separator goes before each word but the first: three words give "a, b and c", two give "a
// and b", none an empty string.
std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// The type test must precede get_ref, which throws on a value that is not a string.
bool has_text(const nlohmann::json& section, std::string_view key) {
  const auto it = section.find(key);
  return it != section.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string missing_registration(const nlohmann::json& bundle, std::string_view section,
                                 std::initializer_list<std::string_view> keys, std::string_view none_installed) {
  if (!bundle.is_object() || bundle.empty()) return std::string(none_installed);
  const auto found = bundle.find(section);
  if (found == bundle.end() || !found->is_object()) {
    return "The installed organization config bundle has no '" + std::string(section) + "' section (with " +
           joined(std::vector<std::string_view>(keys)) + ").";
  }
  // Collected in the order of `keys`, so the sentence lists every gap at once.
  std::vector<std::string_view> missing;
  for (const auto key : keys) {
    if (!has_text(*found, key)) missing.push_back(key);
  }
  if (missing.empty()) return {};
  return "The '" + std::string(section) + "' section of the installed organization config bundle has no " +
         joined(missing) + ".";
}

}  // namespace corvane
