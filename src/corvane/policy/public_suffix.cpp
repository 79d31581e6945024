#include "corvane/policy/public_suffix.hpp"

#include <libpsl.h>

#include <string>

namespace corvane::policy {

namespace {

// The name without surrounding dots, lower-cased (non-ASCII letters too).
std::string psl_suffix_key(std::string_view domain) {
  std::string name(domain);
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  char* lowered = nullptr;
  // Lower-cases non-ASCII letters too (an internationalised suffix).
  if (psl_str_to_utf8lower(name.c_str(), "utf-8", nullptr, &lowered) == PSL_SUCCESS && lowered != nullptr) {
    name = lowered;
    psl_free_string(lowered);
  }
  return name;
}

}  // namespace

bool is_public_suffix(std::string_view domain) {
  const std::string name = psl_suffix_key(domain);
  if (name.empty()) return false;
  const psl_ctx_t* list = psl_builtin();
  // A library built without its list could tell nothing apart: refuse all.
  if (list == nullptr) return true;
  // The default "*" rule is kept: an unlisted single label is a top level.
  return psl_is_public_suffix(list, name.c_str()) != 0;
}

bool is_listed_top_level_domain(std::string_view label) {
  const std::string name = psl_suffix_key(label);
  if (name.empty() || name.find('.') != std::string::npos) return false;
  const psl_ctx_t* list = psl_builtin();
  return list != nullptr && psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace corvane::policy
