// Finding text in a fetched Google Doc and mapping it to document indices:
// the plain text of the body's top-level paragraphs with its index map, the
// exact matches of a searched text, and the start indices of a table's
// cells. Plain text is held as UTF-16, the unit the Docs API counts in, so
// an offset in it and a document index differ only by where a run starts.
// Pure functions over the documents.get answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::connectors {

// UTF-8 to UTF-16; an ill-formed byte becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Plain text [plain_start, plain_end) came from one text run whose first
// unit sits at document index doc_start.
struct IndexRun {
  std::int64_t plain_start = 0;
  std::int64_t plain_end = 0;
  std::int64_t doc_start = 0;

  bool operator==(const IndexRun&) const = default;
};

struct DocPlainText {
  std::u16string text;
  std::vector<IndexRun> runs;
};

// Only the text runs of top-level paragraphs: tables, headers, footers and
// footnotes are not in it. Runs without content or start index are skipped.
DocPlainText docs_plain_text_with_index_map(const nlohmann::json& doc);

// Exact, case-sensitive, non-overlapping matches from the start, as
// [start, end) offsets. An empty `find_text` matches nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> find_text_matches(std::u16string_view plain_text,
                                                                     std::u16string_view find_text);

// A span's start (`span_end` false) maps through the run holding its first
// unit, its end through the run holding its last. Throws DriveClientError
// "Could not map text offset <offset> into the document".
std::int64_t offset_to_docs_index(std::int64_t offset, const std::vector<IndexRun>& runs, bool span_end);

// What the document range [doc_start, doc_end) holds that is not text: its
// tables, images, page breaks and the like, each kind named once ("a
// table", "an image") in document order. A span whose range is longer
// than its plain text has something of this between its words.
std::vector<std::string> non_text_between(const nlohmann::json& doc, std::int64_t doc_start, std::int64_t doc_end);

// "a table", "a table and an image", "a table, an image and a page break".
std::string join_element_names(const std::vector<std::string>& names);

// The start index of every cell of the table the service put at
// insert_location_index + 1 (it adds a newline before a table), by row and
// column. Throws DriveClientError "<caller>: could not locate the inserted
// table" or "<caller>: inserted table cell had no content".
std::vector<std::vector<std::int64_t>> table_cell_start_indices(const nlohmann::json& doc,
                                                                std::int64_t insert_location_index,
                                                                std::string_view caller);

}  // namespace corvane::connectors
