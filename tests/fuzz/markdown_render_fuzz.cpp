// Fuzzes the Markdown renderer and the link scheme check: nothing may throw
// or crash, the output holds only the renderer's own tags, every href has an
// allowed scheme, valid UTF-8 stays valid, and a target judged safe really
// starts with an allowed scheme once read as a browser reads it.
#include "corvane/content/markdown_render.hpp"
#include "fuzz_checks.hpp"

#include <cstddef>
#include <cstdint>

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  try {
    const std::string html = corvane::markdown_to_html(markdown);
    corvane::fuzz::check_rendered_html(html);
    if (corvane::fuzz::is_valid_utf8(markdown)) check(corvane::fuzz::is_valid_utf8(html));
    if (corvane::is_safe_url(markdown)) check(corvane::fuzz::has_allowed_scheme(markdown));
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
