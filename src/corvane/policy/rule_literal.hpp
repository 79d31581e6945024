// The literal notation that rule ids are hashed over: a Python-literal-like
// repr of texts, numbers, absent values, sequences and lists. Stored files
// carry ids computed from exactly these bytes, so a change here orphans every
// stored id: the output is fixed, not a matter of taste.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::policy {

// A text in quotes: single quotes, or double quotes when the text holds a
// single quote and no double quote. Backslash, the enclosing quote, tab, line
// feed and carriage return are escaped; other non-printable code points
// (control, format, surrogate, private-use, unassigned, separators other than
// the space) become \xhh, \uhhhh or \Uhhhhhhhh. Bytes that are not UTF-8 are
// written as the escapes of their lone surrogates (\udc80 to \udcff).
std::string literal_text(std::string_view text);

// A value: "None", "True", "False", whole numbers in decimal, floats as the
// shortest round-trip repr ("1.0", "1e+16"), texts by literal_text, lists as
// "[a, b]" and mappings as "{'k': v}" in the value's key order.
std::string literal_of(const nlohmann::json& value);

// A sequence of already-written elements: "(a, b)", "(a,)" for one, "()".
std::string literal_sequence(const std::vector<std::string>& elements);

// The shortest text that reads back as the same double, spelled as Python's
// repr spells it ("0.1", "1e-05", "-0.0", "inf", "nan").
std::string float_repr(double value);

}  // namespace corvane::policy
