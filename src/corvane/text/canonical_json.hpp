// The one JSON writer for every byte form that must never drift: audit
// lines, fingerprints, dedupe keys and signed payloads. It writes what the
// long-lived stored files were written with, so the same value always gives
// the same bytes; it never throws on text (bad UTF-8 becomes U+FFFD).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace corvane {

// How a value is laid out. The defaults give ", " and ": " with insertion
// order and every non-ASCII character escaped.
struct JsonStyle {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  // Keys in Unicode code point order at every depth.
  bool sort_keys = false;
  // Non-ASCII written as lower-case \uXXXX escapes (surrogate pairs past the BMP).
  bool ensure_ascii = true;
  // With ensure_ascii, DEL is escaped too (\u007f): every character outside
  // printable ASCII, as the common canonical writers do. False only to
  // rebuild the text of lines written before, which hold DEL raw.
  bool escape_del = true;
  // When set, one item per line indented by this many spaces per level; the
  // item separator then loses its trailing whitespace at line ends.
  std::optional<int> indent;
};

// The value written in `style`. Non-finite floats come out as NaN, Infinity
// and -Infinity, the spelling the stored files already hold.
std::string dump_json(const nlohmann::json& value, const JsonStyle& style = {});
std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style = {});

// Sorted keys at every depth with ", " and ": " (audit chain, fingerprints,
// dedupe keys).
std::string dump_canonical(const nlohmann::json& value);
std::string dump_canonical(const nlohmann::ordered_json& value);

// Sorted keys, "," and ":" and no whitespace (signed bundle payloads).
std::string dump_canonical_compact(const nlohmann::json& value);
std::string dump_canonical_compact(const nlohmann::ordered_json& value);

}  // namespace corvane
