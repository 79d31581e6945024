// Locating text in a Doc. The document is outside data: a missing or
// mistyped member counts as absent, never as a crash.
#include "corvane/connectors/google/drive/docs_positions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// Missing keys and non-objects both give the shared static null, so lookups can be chained without
// checks between steps. The reference points into `object` otherwise, so it is valid only as long
// as that value is.
const json& member(const json& object, std::string_view key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Looping over a JSON object or scalar directly would visit its values or the scalar itself; the
// empty array makes such input run zero times.
const json& items(const json& value) {
  static const json empty = json::array();
  return value.is_array() ? value : empty;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // An upper bound: one to three bytes yield one unit, four bytes yield two, and an ill-formed
  // byte yields one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // A length of 0 is taken as ill-formed. Only one byte is skipped, so each bad byte becomes its
    // own U+FFFD and decoding resumes at the next.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

// Joins the text runs of top-level body paragraphs and records where each came from. Tables and
// images add no text, so the runs stay contiguous in the plain text while their document indices
// may have gaps: "ab" at 1, an image at 3 and "cd" at 4 give {0, 2, 1} and {2, 4, 4}.
DocPlainText docs_plain_text_with_index_map(const json& doc) {
  DocPlainText out;
  for (const json& element : items(member(member(doc, "body"), "content"))) {
    for (const json& part : items(member(member(element, "paragraph"), "elements"))) {
      const json& content = member(member(part, "textRun"), "content");
      const json& start = member(part, "startIndex");
      if (!content.is_string() || !start.is_number_integer()) continue;
      const std::u16string text = utf8_to_utf16(content.get_ref<const std::string&>());
      if (text.empty()) continue;
      const auto before = static_cast<std::int64_t>(out.text.size());
      out.text += text;
      out.runs.push_back({before, static_cast<std::int64_t>(out.text.size()), start.get<std::int64_t>()});
    }
  }
  return out;
}

// Matches are half-open, left to right and do not overlap: "aa" in "aaaa" gives {0, 2} and {2, 4},
// not {1, 3}.
std::vector<std::pair<std::int64_t, std::int64_t>> find_text_matches(std::u16string_view plain_text,
                                                                     std::u16string_view find_text) {
  std::vector<std::pair<std::int64_t, std::int64_t>> matches;
  // An empty needle would match without advancing, and the loop would not end.
  if (find_text.empty()) return matches;
  for (std::size_t at = plain_text.find(find_text); at != std::u16string_view::npos;
       at = plain_text.find(find_text, at + find_text.size())) {
    matches.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + find_text.size()));
  }
  return matches;
}

// An offset on the border of two runs belongs to both, and `span_end` picks the side. With runs
// {0, 2, 1} and {2, 4, 4}, offset 2 maps to 4 as a start but to 3 as an end, so a span ending
// there does not take in the gap. An offset no run holds throws, such as the text's length as a
// start or 0 as an end.
std::int64_t offset_to_docs_index(std::int64_t offset, const std::vector<IndexRun>& runs, bool span_end) {
  for (const auto& run : runs) {
    const bool holds = span_end ? run.plain_start < offset && offset <= run.plain_end
                                : run.plain_start <= offset && offset < run.plain_end;
    if (holds) return run.doc_start + offset - run.plain_start;
  }
  throw DriveClientError("Could not map text offset " + std::to_string(offset) + " into the document");
}

namespace {

// The name of a body element that is not a paragraph, or of a paragraph
// element that is not a text run.
std::string element_name(const json& element) {
  static const std::pair<const char*, const char*> NAMES[] = {
      {"table", "a table"},
      {"tableOfContents", "a table of contents"},
      {"sectionBreak", "a section break"},
      {"inlineObjectElement", "an image"},
      {"pageBreak", "a page break"},
      {"horizontalRule", "a horizontal line"},
      {"footnoteReference", "a footnote reference"},
      {"equation", "an equation"},
      {"person", "a person chip"},
      {"richLink", "a link chip"},
      {"columnBreak", "a column break"},
      {"autoText", "an automatic field"},
  };
  // The first listed key present decides the name.
  for (const auto& [key, name] : NAMES) {
    if (element.is_object() && element.contains(key)) return name;
  }
  return "an element that is not text";
}

}  // namespace

// Tests only where an element starts, in the half-open range. A table is named as a whole, without
// looking into its cells, and repeated names are kept once, in document order.
std::vector<std::string> non_text_between(const json& doc, std::int64_t doc_start, std::int64_t doc_end) {
  std::vector<std::string> names;
  const auto note = [&](const json& element) {
    const json& start = member(element, "startIndex");
    if (!start.is_number_integer()) return;
    const auto at = start.get<std::int64_t>();
    if (at < doc_start || at >= doc_end) return;
    std::string name = element_name(element);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const json& element : items(member(member(doc, "body"), "content"))) {
    const json& paragraph = member(element, "paragraph");
    if (!paragraph.is_object()) {
      note(element);
      continue;
    }
    for (const json& part : items(member(paragraph, "elements"))) {
      if (!member(part, "textRun").is_object()) note(part);
    }
  }
  // Keeps the result non-empty, so a message built from it has something to name.
  if (names.empty()) names.emplace_back("an element that is not text");
  return names;
}

std::string join_element_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names read "a table and an image"; with three or more, commas separate all but the last
    // pair.
    if (i != 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// `doc` must be read after the insertion. The indices hold for that state only: text inserted into
// one cell shifts those of the cells after it.
std::vector<std::vector<std::int64_t>> table_cell_start_indices(const json& doc, std::int64_t insert_location_index,
                                                                std::string_view caller) {
  const std::string prefix(caller);
  for (const json& element : items(member(member(doc, "body"), "content"))) {
    const json& start = member(element, "startIndex");
    const json& table = member(element, "table");
    // The Docs API puts a newline before an inserted table, so a table inserted at 10 starts at
    // 11.
    if (!table.is_object() || !start.is_number_integer() || start.get<std::int64_t>() != insert_location_index + 1) {
      continue;
    }
    std::vector<std::vector<std::int64_t>> grid;
    for (const json& row : items(member(table, "tableRows"))) {
      std::vector<std::int64_t> cells;
      for (const json& cell : items(member(row, "tableCells"))) {
        const json& content = items(member(cell, "content"));
        // front() on an empty array is undefined, so an empty cell takes a null, which fails the
        // integer check below.
        const json& first = content.empty() ? json() : member(content.front(), "startIndex");
        if (!first.is_number_integer()) throw DriveClientError(prefix + ": inserted table cell had no content");
        cells.push_back(first.get<std::int64_t>());
      }
      grid.push_back(std::move(cells));
    }
    return grid;
  }
  throw DriveClientError(prefix + ": could not locate the inserted table");
}

}  // namespace corvane::connectors
