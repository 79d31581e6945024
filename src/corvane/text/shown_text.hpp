// How a value from outside is shown to the person who decides on it. Text
// can carry characters that are drawn as nothing (zero-width spaces and
// joiners, soft hyphens, byte-order marks), that reorder what is drawn
// around them (direction overrides, isolates and marks), or that break a
// line where none seems to be (line and paragraph separators). Two values
// that differ only in such characters look the same, and one can be made
// to read as another. Every approval card, dialog and list row shows its
// values through shown_text, which writes each such character as a visible
// mark; names that the system creates refuse them outright.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Bytes of the character at text[at] that a reader cannot see or that
// changes how the text around it reads, or 0 for an ordinary character.
// Covers every C0 and C1 control but line feed and tab, DEL, every format
// character (Unicode category Cf), the line and paragraph separators, the
// other default-ignorable characters (fillers, variation selectors but the
// emoji presentation selectors U+FE0E and U+FE0F), and a byte that is not
// part of well-formed UTF-8 (its length is 1).
std::size_t hidden_character_length(std::string_view text, std::size_t at);

// `text` for a person to read: each character hidden_character_length
// finds written as "⟨U+202E⟩" (a malformed byte as "⟨0xFF⟩"), and a
// literal "⟨" as "⟨U+27E8⟩", so no value can imitate a mark. Everything
// else, line feeds and tabs included, stays as it is.
std::string shown_text(std::string_view text);

// Whether `text` holds a character that no name may hold: a control
// character (line feed and tab included), a line or paragraph separator, a
// direction embedding, override or isolate, or an invisible format
// character. The joiners U+200C and U+200D and the direction marks U+200E,
// U+200F and U+061C, which scripts need inside words, are allowed and shown
// marked.
bool has_character_refused_in_names(std::string_view text);

// Throws InvalidValueError "<argument>: contains ⟨U+…⟩, a character ..."
// naming the first refused character when `value`, a name the assistant
// gave, holds one.
void refuse_hidden_characters_in_name(std::string_view value, std::string_view argument);

}  // namespace corvane
