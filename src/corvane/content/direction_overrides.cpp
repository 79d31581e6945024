// Direction overrides of elements and their marks in converted text.
#include "corvane/content/direction_overrides.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "corvane/content/html_tokenizer.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {

namespace {

constexpr std::string_view PDF = "\u202C";
constexpr std::string_view LRO = "\u202D";
constexpr std::string_view RLO = "\u202E";

// Elements without an end tag: one that set a direction would never close.
bool is_void(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> VOID = {"area",  "base", "br",   "col",    "embed", "hr",
                                                            "img",   "input", "link", "meta",  "param", "source",
                                                            "track", "wbr"};
  return std::find(VOID.begin(), VOID.end(), tag) != VOID.end();
}

// Trims first, then lowers only A to Z, so " RTL " becomes "rtl" while the bytes of other letters
// stay as they are.
std::string lower(std::string_view text) {
  std::string out(trim_unicode_space(text));
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The value of `property` in an inline style, lower case, without
// "!important"; the last declaration wins, as in CSS. "" when absent.
std::string style_value(std::string_view style, std::string_view property) {
  std::string found;
  // The last piece sets `start` to size + 1, which ends the loop. A trailing ';' gives one more,
  // empty piece, which has no colon and is skipped.
  for (std::size_t start = 0; start <= style.size();) {
    std::size_t end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view declaration = style.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos || lower(declaration.substr(0, colon)) != property) continue;
    std::string value = lower(declaration.substr(colon + 1));
    if (const std::size_t important = value.find('!'); important != std::string::npos) {
      // Lowered again for its trim: "rtl !important" is cut to "rtl " and must compare equal to
      // "rtl".
      value = lower(std::string_view(value).substr(0, important));
    }
    found = std::move(value);
  }
  return found;
}

// The direction control starting at text[at] (U+202A to U+202E), or 0.
unsigned char control_at(std::string_view text, std::size_t at) {
  // These controls are three bytes in UTF-8, E2 80 AA to E2 80 AE, so the last byte alone tells
  // them apart.
  if (at + 2 >= text.size() || text[at] != '\xE2' || text[at + 1] != '\x80') return 0;
  const auto third = static_cast<unsigned char>(text[at + 2]);
  return third >= 0xAA && third <= 0xAE ? third : 0;
}

}  // namespace

std::string DirectionOverrides::open(const HtmlToken& token) {
  const std::string& tag = token.data;
  if (is_void(tag)) return {};
  // Stays empty when the element names no direction, which is not the same as naming "ltr": only
  // an empty one inherits.
  std::optional<bool> rtl;
  if (const std::string* dir = token.attribute("dir")) {
    const std::string value = lower(*dir);
    if (value == "rtl" || value == "ltr") rtl = value == "rtl";
  }
  bool overrides = tag == "bdo";
  // Read after the dir attribute, so a valid style direction replaces it. Likewise any
  // unicode-bidi value decides over the tag: a bdo styled "unicode-bidi: normal" does not
  // override.
  if (const std::string* style = token.attribute("style")) {
    const std::string direction = style_value(*style, "direction");
    if (direction == "rtl" || direction == "ltr") rtl = direction == "rtl";
    const std::string bidi = style_value(*style, "unicode-bidi");
    if (!bidi.empty()) overrides = bidi == "bidi-override" || bidi == "isolate-override";
  }
  if (!rtl && !overrides) {
    // Counted so that its end tag is not taken for the tracked element's. With an overriding span
    // around a plain span, the first "</span>" lowers the count from 1 to 0 and only the second
    // closes the override.
    if (!open_.empty() && open_.back().tag == tag) ++open_.back().nested;
    return {};
  }
  // Direction is inherited: an override without one of its own takes it.
  const bool inherited = !open_.empty() && open_.back().rtl;
  // Pushed even without an override, so that elements inside can inherit the direction: a bdo
  // without dir inside a div with dir="rtl" opens with RLO.
  open_.push_back({tag, 0, rtl.value_or(inherited), overrides});
  if (!overrides) return {};
  return std::string(open_.back().rtl ? RLO : LRO);
}

// Only the innermost tracked element can close; an end tag of any other name changes nothing and
// gives "".
std::string DirectionOverrides::close(std::string_view tag) {
  if (open_.empty() || open_.back().tag != tag) return {};
  if (open_.back().nested > 0) {
    --open_.back().nested;
    return {};
  }
  // Copied before the pop destroys the element. PDF is returned only where `open` returned a
  // control, which keeps the two paired.
  const bool overrides = open_.back().overrides;
  open_.pop_back();
  return overrides ? std::string(PDF) : std::string();
}

std::string carry_overrides_across_lines(std::string text) {
  // Every control begins with these two bytes, so text without them needs no rewriting.
  if (text.find("\xE2\x80") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  // The last bytes of the controls still open, outermost first.
  std::vector<unsigned char> open;
  const auto put = [&out](unsigned char control) {
    out += "\xE2\x80";
    out += static_cast<char>(control);
  };
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\n' && !open.empty()) {
      // One PDF ends one control, so each open one needs its own. They are reopened outermost
      // first, restoring the nesting: RLO "ab", line break, "cd" PDF becomes RLO "ab" PDF, line
      // break, RLO "cd" PDF.
      for (std::size_t k = 0; k < open.size(); ++k) put(0xAC);
      out += '\n';
      for (const unsigned char control : open) put(control);
      ++at;
      continue;
    }
    if (const unsigned char control = control_at(text, at); control != 0) {
      if (control == 0xAC) {
        // A PDF with nothing open is still copied to the output but closes nothing.
        if (!open.empty()) open.pop_back();
      } else {
        open.push_back(control);
      }
      put(control);
      at += 3;
      continue;
    }
    // Copying byte by byte keeps longer UTF-8 characters whole, since their continuation bytes
    // never equal a line break or E2.
    out += text[at++];
  }
  return out;
}

}  // namespace corvane
