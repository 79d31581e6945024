#include "corvane/policy/public_suffix.hpp"

#include <libpsl.h>

#include <string>

namespace corvane::policy {

bool is_public_suffix(std::string_view domain) {
  std::string name(domain);
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  char* lowered = nullptr;
  // Lower-cases non-ASCII letters too (an internationalised suffix).
  if (psl_str_to_utf8lower(name.c_str(), "utf-8", nullptr, &lowered) == PSL_SUCCESS && lowered != nullptr) {
    name = lowered;
    psl_free_string(lowered);
  }
  const psl_ctx_t* list = psl_builtin();
  // A library built without its list could tell nothing apart: refuse all.
  if (list == nullptr) return true;
  // The default "*" rule is kept: an unlisted single label is a top level.
  return psl_is_public_suffix(list, name.c_str()) != 0;
}

}  // namespace corvane::policy
