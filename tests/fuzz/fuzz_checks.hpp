// Property checks shared by the converter fuzz targets. A failed check traps,
// so libFuzzer reports the input that broke it.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace corvane::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    unsigned cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The converters' final clean-up: no blank-line runs, nothing to trim.
inline void check_cleaned_up(std::string_view text) {
  constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";
  check(text.find("\n\n\n") == std::string_view::npos);
  if (text.empty()) return;
  check(ASCII_SPACE.find(text.front()) == std::string_view::npos);
  check(ASCII_SPACE.find(text.back()) == std::string_view::npos);
}

// What a browser makes of an href: leading controls and spaces dropped, tabs
// and line ends removed. The scheme it then sees must be an allowed one.
inline bool has_allowed_scheme(std::string_view href) {
  std::string url;
  for (char c : href) {
    if ((url.empty() && static_cast<unsigned char>(c) <= 0x20) || c == '\t' || c == '\r' || c == '\n') continue;
    url += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0 || url.rfind("mailto:", 0) == 0;
}

// Walks rendered HTML: every "<" opens one of the renderer's own tags (an
// "a" with one allowed href and perhaps a title, an "ol" with perhaps its
// start number, a "table" with its class), and the text between
// tags holds no raw ">", quote or apostrophe, so it was escaped.
inline void check_rendered_html(std::string_view html) {
  constexpr std::array<std::string_view, 26> TAGS = {
      "h1", "h2", "h3", "h4",   "h5", "h6",     "p",  "br",  "ul",  "ol",   "li", "table",      "thead",
      "tbody", "tr", "th", "td", "code", "a", "strong", "em", "pre", "del", "mark", "hr", "blockquote"};
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    const std::string_view text = html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
    check(text.find_first_of(">\"'") == std::string_view::npos);
    if (lt == std::string_view::npos) return;
    std::size_t j = lt + 1;
    const bool end = j < html.size() && html[j] == '/';
    if (end) ++j;
    const std::size_t name_start = j;
    while (j < html.size() && ((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= '1' && html[j] <= '6'))) ++j;
    const std::string_view name = html.substr(name_start, j - name_start);
    check(std::find(TAGS.begin(), TAGS.end(), name) != TAGS.end());
    if (!end && name == "a") {
      constexpr std::string_view HREF = " href=\"";
      check(html.substr(j, HREF.size()) == HREF);
      j += HREF.size();
      const std::size_t quote = html.find('"', j);
      check(quote != std::string_view::npos);
      check(has_allowed_scheme(html.substr(j, quote - j)));
      j = quote + 1;
      constexpr std::string_view TITLE = " title=\"";
      if (html.substr(j, TITLE.size()) == TITLE) {
        j = html.find('"', j + TITLE.size());
        check(j != std::string_view::npos);
        ++j;
      }
      // Every link opens in a context of its own, with no way back.
      constexpr std::string_view NEW_CONTEXT = " target=\"_blank\" rel=\"noopener noreferrer\"";
      check(html.substr(j, NEW_CONTEXT.size()) == NEW_CONTEXT);
      j += NEW_CONTEXT.size();
    } else if (!end && name == "ol") {
      constexpr std::string_view START = " start=\"";
      if (html.substr(j, START.size()) == START) {
        j += START.size();
        const std::size_t digits = j;
        while (j < html.size() && html[j] >= '0' && html[j] <= '9') ++j;
        check(j > digits && j < html.size() && html[j] == '"');
        ++j;
      }
    } else if (!end && name == "table") {
      constexpr std::string_view CLASS = " class=\"cv-table\"";
      check(html.substr(j, CLASS.size()) == CLASS);
      j += CLASS.size();
    }
    check(j < html.size() && html[j] == '>');
    i = j + 1;
  }
}

}  // namespace corvane::fuzz
