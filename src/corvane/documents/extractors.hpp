// The per-format extractors behind extract_text, and the Markdown line
// helpers they share. Each extractor throws on a damaged or refused
// document; extract_text turns that into the empty text and one warning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/documents/bounded_child.hpp"
#include "corvane/documents/document_text.hpp"

namespace corvane::documents {

// What reading one PDF may cost, while a person may be waiting for the
// card. One second of processor time is some millions of content-stream
// operators, far beyond pages of text; the clock deadline only catches a
// reader that stalls instead of computing, and leaves room for a loaded
// machine. The answer is at most MAX_SCAN_CHARS characters of UTF-8.
inline constexpr ChildLimits PDF_LIMITS{std::chrono::seconds(1), std::chrono::seconds(15), 4 * MAX_SCAN_CHARS};

// Each page's text in page order, joined by line feeds; stops after the page
// at which the running total reaches MAX_SCAN_CHARS characters. Read in a
// child held to `limits`; a document that passes them fails as a whole.
std::string pdf_text(std::string_view bytes);
std::string pdf_text(std::string_view bytes, const ChildLimits& limits);

// Paragraphs as Markdown lines (headings, list items, bold and italic).
std::string docx_text(std::string_view bytes);

// One "## Slide {i}" section per slide, in slide-number order.
std::string pptx_text(std::string_view bytes);

// One "## {title}" section with a pipe table per sheet that has values.
std::string xlsx_text(std::string_view bytes);

// A Name and Size table of the archive's first files; members are not read.
std::string zip_listing(std::string_view bytes);

// Lines joined by one line feed between two bullets ("- "), so a run of
// bullets stays one list, and by an empty line otherwise.
std::string join_lines(const std::vector<std::string>& lines);

// Sections joined by empty lines.
std::string join_sections(const std::vector<std::string>& sections);

// "| a | b |", with every "|" inside a cell written "\|".
std::string table_row(const std::vector<std::string>& cells);

// `text` as valid UTF-8: each ill-formed sequence (its longest valid prefix,
// at least one byte) becomes U+FFFD.
std::string repair_utf8(std::string_view text);

// The number of characters `text` has once repaired.
std::size_t count_chars(std::string_view text);

// The first `max_chars` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace corvane::documents
