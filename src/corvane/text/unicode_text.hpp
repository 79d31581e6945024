// text/: Text and JSON as the system reads, quotes, shows and writes them:
// Unicode measures, quoting, text shown for review, canonical JSON, JSON from
// outside and PCRE2 handles.
//
// Small UTF-8 text measures shared by the converters of outside content and
// the card's pane: Unicode whitespace (the White_Space property, not only
// ASCII), trimming and collapsing by it, and encoding a code point. Pure
// functions over bytes; invalid UTF-8 passes through untouched, and
// utf8_sequence_length tells where it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Bytes of the whitespace character starting at s[i], or 0.
std::size_t unicode_space_length(std::string_view s, std::size_t i);

// `s` without leading and trailing whitespace.
std::string_view trim_unicode_space(std::string_view s);

// Every run of whitespace becomes one ASCII space.
std::string collapse_unicode_space(std::string_view s);

// Appends the UTF-8 encoding of `cp` (a scalar value up to U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Bytes of the well-formed UTF-8 character starting at s[i] (no overlong
// form, no surrogate, nothing past U+10FFFF, nothing cut off), or 0. Given
// `valid_prefix`, a 0 also sets it to the length of the longest start of a
// well-formed sequence there (at least 1 within `s`), which a repair
// replaces as one character.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix = nullptr);

// `s` when it has at most `max_characters` characters (code points); else
// its first max_characters - 1 characters and "…", so never more than
// `max_characters` and never cut inside a character.
std::string cap_characters(std::string_view s, std::size_t max_characters);

}  // namespace corvane
