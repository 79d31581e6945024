// How JavaScript spells a name where a reader of its text must see it:
// identifiers written with escapes ("\u0055rlFetchApp" is UrlFetchApp) and
// member names given as literals in brackets (obj['Url' + 'FetchApp']).
// Pure functions; nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::connectors::apps_script {

// A character JavaScript takes as part of a name: ASCII letters, digits,
// "_" and "$", and every character past ASCII.
bool is_name_char(char c);

// `source` with every \uXXXX and \u{X...} escape that spells a name
// character read as that character. Escapes of other characters (a quote, a
// line break) stay as written, so strings and lines keep the shape the
// engine sees.
std::string with_name_escapes_read(std::string_view source);

// The name a bracketed member key spells when it is made of literals alone
// ('Url' + 'FetchApp', "x", `y`, 0), escapes read; none when any piece of it
// is computed or only running could read it (a template's "${", an octal
// escape, a comment).
std::optional<std::string> literal_key(std::string_view key);

}  // namespace corvane::connectors::apps_script
