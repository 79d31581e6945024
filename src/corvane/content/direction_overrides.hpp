// The elements of a page that override the direction of their text: <bdo>
// and any element styled "unicode-bidi: bidi-override" (or
// isolate-override). A browser shows their characters in that direction
// whatever they are, so "<bdo dir=rtl>9876-54-321</bdo>" reads as
// 123-45-6789. The converters keep the text as it is stored and mark each
// such element with the matching Unicode override (U+202E or U+202D ...
// U+202C), so whoever reads the text (the personal-data scan, a reviewer's
// card) can put it in the order the reader shows. Only the element's own
// inline style is read, not style sheets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct HtmlToken;

class DirectionOverrides {
 public:
  // The override a start tag opens, or "".
  std::string open(const HtmlToken& token);
  // The overrides an end tag closes, or "".
  std::string close(std::string_view tag);

 private:
  struct Element {
    std::string tag;
    // Elements of the same name opened inside it and not yet closed.
    std::size_t nested = 0;
    bool rtl = false;
    bool overrides = false;
  };
  // Open elements that set a direction or override it, innermost last.
  std::vector<Element> open_;
};

// `text` with every override or embedding still open at a line break closed
// before it and opened again after it: the bidirectional algorithm ends them
// at each line, while the element goes on.
std::string carry_overrides_across_lines(std::string text);

}  // namespace corvane
