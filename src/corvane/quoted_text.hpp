// Quoting of outside text inside the system's own messages, so a value a
// person wrote shows where it starts and ends and stays on one line.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text in single quotes (double quotes when it holds a single quote and no
// double quote); backslash and the enclosing quote are escaped, line feed,
// carriage return and tab become \n, \r, \t, other control characters \xNN.
std::string quote_text(std::string_view text);

}  // namespace corvane
