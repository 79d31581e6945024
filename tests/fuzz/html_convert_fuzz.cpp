// Fuzzes the tokenizer and both HTML converters, and the Markdown they write
// through the renderer: nothing may throw or crash, names come out in lower
// case, valid UTF-8 stays valid, and the rendered preview holds only the
// renderer's own tags with allowed link schemes.
#include "corvane/content/html_convert.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/content/markdown_render.hpp"
#include "fuzz_checks.hpp"

#include <cstddef>
#include <cstdint>

using corvane::fuzz::check;

namespace {

bool has_upper(std::string_view s) {
  return s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const bool utf8 = corvane::fuzz::is_valid_utf8(html);
  try {
    corvane::tokenize_html(html, [utf8](const corvane::HtmlToken& token) {
      using Kind = corvane::HtmlToken::Kind;
      if (token.kind == Kind::Text) {
        check(!token.data.empty());
      } else if (token.kind == Kind::StartTag || token.kind == Kind::EndTag) {
        check(!token.data.empty() && !has_upper(token.data));
      }
      if (utf8) check(corvane::fuzz::is_valid_utf8(token.data));
      for (const auto& [name, value] : token.attributes) {
        check(!name.empty() && !has_upper(name));
        if (utf8) check(corvane::fuzz::is_valid_utf8(value));
      }
    });
    const std::string text = corvane::html_to_text(html);
    corvane::fuzz::check_cleaned_up(text);
    const std::string markdown = corvane::html_to_markdown(html);
    corvane::fuzz::check_cleaned_up(markdown);
    if (utf8) {
      check(corvane::fuzz::is_valid_utf8(text));
      check(corvane::fuzz::is_valid_utf8(markdown));
    }
    corvane::fuzz::check_rendered_html(corvane::markdown_to_html(markdown));
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
