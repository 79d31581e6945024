// The text the personal-data patterns read: what a reader sees rather than
// the bytes that draw it. A number can be hidden from a pattern in ways no
// reader notices: a zero-width space or a soft hyphen inside it, fullwidth
// or other scripts' digits, typographic dashes, no-break or thin spaces
// between its groups, colour escapes of a terminal, or direction overrides
// that store "9876-54-321" and show "123-45-6789". So the text is repaired
// for PCRE2 (each byte that starts no valid UTF-8 sequence becomes U+FFFD),
// invisible characters and terminal escape sequences are dropped, every
// dash becomes "-", every space separator " ", every digit (of any script,
// superscript or circled) its ASCII digit, and each line holding a
// direction control is read
// a second time in the order the bidirectional algorithm shows it (after
// the whole text, so the stored order is still read too).
//
// Offsets stay those of the original text: each character of the prepared
// text knows where it came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct PreparedText {
  std::string repaired;
  std::string_view view;
  // False when the original text held anything but ASCII.
  bool ascii = true;
  // Where the view's characters (counted in code points) came from in the
  // original text, when some were dropped or reordered; empty when each
  // character stands for the one at its own offset.
  struct Run {
    std::size_t view = 0;
    std::size_t text = 0;
    std::size_t length = 0;
    // The run's characters came from the text right to left.
    bool reversed = false;
  };
  std::vector<Run> runs;
  // Where the lines read in display order begin in the view (code points);
  // npos when there are none.
  std::size_t display_order_from = std::string_view::npos;

  // The span of the original text (code points, end exclusive) that view
  // characters [start, end) came from.
  std::pair<std::size_t, std::size_t> text_span(std::size_t start, std::size_t end) const;
};

// With `display_order` false, no line is read a second time.
void prepare_pii_text(std::string_view text, PreparedText& out, bool display_order = true);

}  // namespace corvane
