// Quoting of outside text inside the system's own messages, so a value a
// person wrote shows where it starts and ends and stays on one line, and of
// words in the shell commands those messages give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The text in single quotes (double quotes when it holds a single quote and no
// double quote); backslash and the enclosing quote are escaped, line feed,
// carriage return and tab become \n, \r, \t, other control characters \xNN.
std::string quote_text(std::string_view text);

// One word for a POSIX shell, for commands the system shows a person to run:
// unchanged when made only of safe characters, else in single quotes with
// each single quote written '"'"'.
std::string posix_quote(std::string_view word);

// "8,000,000": a size or limit with a comma between groups of three digits.
std::string with_thousands(std::int64_t value);

}  // namespace corvane
