// The fake Doc's batchUpdate requests, each applied to the model as the
// service would: text inserted into the paragraph at its index (a newline
// splits it), ranges deleted across paragraphs (a deleted newline joins a
// paragraph to the next, which keeps its own style) and whole tables,
// tables inserted after a new newline, bullets that swallow leading tabs,
// and styles set or cleared by their field names.
#include <algorithm>

#include "fakes/docs_fake_internal.hpp"
#include "fakes/docs_fake_model.hpp"

namespace corvane::fakes {

using nlohmann::json;
using namespace docs_model;

namespace {

// Turns JSON update requests into edits of the paragraph and table tree. Indexes arrive as
// absolute positions with the body starting at 1; the code walks the tree adding up element sizes
// until it finds the paragraphs concerned, then changes text and per-unit styles together so that
// both stay the same length. Problems are reported by throwing DocsRequestError, sometimes with
// the tree already partly edited, so apply relies on batch_update to restore the saved state.
std::int64_t index_of(const json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer()) {
    throw DocsRequestError(std::string("missing ") + key);
  }
  return value[key].get<std::int64_t>();
}

// body_end is exclusive. In a new document it is 2, so [1, 2), the final newline, passes here:
// styles and bullets may cover it, while delete_range refuses it.
std::pair<std::int64_t, std::int64_t> range_of(const json& request, std::int64_t body_end) {
  const json range = request.value("range", json::object());
  const std::int64_t start = index_of(range, "startIndex");
  const std::int64_t end = index_of(range, "endIndex");
  if (start < 1 || end <= start) throw DocsRequestError("The range must be a non-empty range starting at 1 or later.");
  if (end > body_end) throw DocsRequestError("Index " + std::to_string(end) + " must be less than the end index of the referenced segment, " + std::to_string(body_end) + ".");
  return {start, end};
}

std::vector<std::string> field_names(const json& request) {
  std::vector<std::string> names;
  const std::string fields = request.value("fields", "");
  std::size_t start = 0;
  // The comparison includes the end so that the text after the last comma is taken too; the start
  // then moves past the end and the loop stops.
  while (start <= fields.size()) {
    std::size_t comma = fields.find(',', start);
    if (comma == std::string::npos) comma = fields.size();
    std::string name = fields.substr(start, comma - start);
    // A name of spaces only is emptied here; the next line then finds nothing, its position wraps
    // to 0 and the erase is harmless. "bold, ,italic" gives bold and italic.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) names.push_back(name);
    start = comma + 1;
  }
  if (names.empty()) throw DocsRequestError("fields must name at least one property.");
  return names;
}

// A field that is named but absent from the source is cleared, and fields not named are left
// alone. With "bold,italic" and a source holding only bold, bold is set and italic removed.
void set_fields(json& target, const json& source, const std::vector<std::string>& fields) {
  for (const auto& field : fields) {
    if (source.contains(field)) {
      target[field] = source[field];
    } else {
      target.erase(field);
    }
  }
}

// Every paragraph, at any depth, with its start index.
template <class F>
void each_paragraph(Segment& segment, std::int64_t start, F&& visit) {
  // Visits in document order. The visitor must not change a paragraph's length, because the
  // position of what follows is computed from the element's size after the visit.
  std::int64_t at = start;
  for (auto& element : segment) {
    if (auto* paragraph = std::get_if<Paragraph>(&element.value)) {
      visit(*paragraph, at);
    } else {
      std::int64_t pos = at + 1;
      for (auto& row : std::get<Table>(element.value).rows) {
        ++pos;
        for (auto& cell : row) {
          ++pos;
          each_paragraph(cell.content, pos, visit);
          pos += segment_size(cell.content);
        }
      }
    }
    at += element_size(element);
  }
}

// Refers to an element by segment and position, so it is good only until that segment is changed.
// The offset counts units from the paragraph's start.
struct Spot {
  Segment* segment = nullptr;
  std::size_t element = 0;
  std::int64_t offset = 0;
  bool top_level = false;
};

// The paragraph holding `index` (text goes in before the unit there).
std::optional<Spot> locate(Segment& segment, std::int64_t start, std::int64_t index, bool top_level) {
  // Positions that belong to a table's own structure hold no paragraph. For a one-cell table at 5
  // with an empty paragraph, 5, 6, 7 and 9 give nothing and only 8 is found.
  std::int64_t at = start;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const std::int64_t size = element_size(segment[i]);
    // The newline's own index still belongs to its paragraph, so text inserted there goes at the
    // end of that paragraph; the next index is the start of the following element.
    if (index >= at && index < at + size) {
      if (std::holds_alternative<Paragraph>(segment[i].value)) return Spot{&segment, i, index - at, top_level};
      std::int64_t pos = at + 1;
      for (auto& row : std::get<Table>(segment[i].value).rows) {
        ++pos;
        for (auto& cell : row) {
          ++pos;
          const std::int64_t content = segment_size(cell.content);
          // The cell's content starts at pos, so the nested search keeps using absolute indexes.
          // Anything found there is no longer top level.
          if (index >= pos && index < pos + content) return locate(cell.content, pos, index, false);
          pos += content;
        }
      }
      return std::nullopt;
    }
    at += size;
  }
  return std::nullopt;
}

// The index just past the last newline is refused, so text can be added at the end of the body
// only before that newline.
Spot paragraph_at(Segment& body, std::int64_t index) {
  const auto spot = locate(body, 1, index, true);
  if (!spot) {
    throw DocsRequestError("The insertion index " + std::to_string(index) +
                           " must be inside the bounds of an existing paragraph.");
  }
  return *spot;
}

void insert_text(Segment& body, std::int64_t index, const std::u16string& text) {
  const Spot spot = paragraph_at(body, index);
  Paragraph& paragraph = std::get<Paragraph>((*spot.segment)[spot.element].value);
  const auto offset = static_cast<std::size_t>(spot.offset);
  // New text takes the style of the unit before it; at the start of a paragraph there is none, and
  // it gets an empty style. This is a copy, as the paragraph is replaced below.
  const json inherited = offset > 0 ? paragraph.styles[offset - 1] : json::object();
  std::u16string joined = paragraph.text.substr(0, offset) + text + paragraph.text.substr(offset);
  std::vector<json> styles(paragraph.styles.begin(), paragraph.styles.begin() + static_cast<std::ptrdiff_t>(offset));
  styles.insert(styles.end(), text.size(), inherited);
  styles.insert(styles.end(), paragraph.styles.begin() + static_cast<std::ptrdiff_t>(offset), paragraph.styles.end());
  // Every newline ends a paragraph; each piece keeps the paragraph's style.
  std::vector<Element> pieces;
  std::size_t piece_start = 0;
  // The paragraph's own newline ends the joined text, so no remainder is left after the loop.
  // Inserting "X\nY" at offset 1 of "ab\n" gives "aX\n" and "Yb\n".
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != u'\n') continue;
    // Copying the whole paragraph also carries its bullet over to each piece.
    Paragraph piece = paragraph;
    piece.text = joined.substr(piece_start, i + 1 - piece_start);
    piece.styles.assign(styles.begin() + static_cast<std::ptrdiff_t>(piece_start),
                        styles.begin() + static_cast<std::ptrdiff_t>(i + 1));
    pieces.push_back({std::move(piece)});
    piece_start = i + 1;
  }
  auto& segment = *spot.segment;
  // The paragraph reference is dead from here on; the pieces already hold all that is needed from
  // it.
  segment.erase(segment.begin() + static_cast<std::ptrdiff_t>(spot.element));
  segment.insert(segment.begin() + static_cast<std::ptrdiff_t>(spot.element), pieces.begin(), pieces.end());
}

// Deletes [from, to) from a segment starting at `start`. A paragraph that
// loses its newline joins the next surviving paragraph.
void delete_range(Segment& segment, std::int64_t start, std::int64_t from, std::int64_t to) {
  // Survivors are collected here and assigned only at the end. Elements are edited in place and
  // moved out on the way, so a throw leaves the segment unusable until batch_update restores the
  // body.
  Segment out;
  std::optional<Paragraph> carry;  // what is left of paragraphs whose newline went
  std::int64_t at = start;
  for (auto& element : segment) {
    const std::int64_t size = element_size(element);
    const std::int64_t end = at + size;
    if (auto* paragraph = std::get_if<Paragraph>(&element.value)) {
      // Clamping turns the range into offsets in this paragraph. For "abc\n" at 5 and a range [6,
      // 20) the cut is 1 to 4; a paragraph outside the range gets an empty cut.
      const std::int64_t cut_from = std::clamp(from, at, end) - at;
      const std::int64_t cut_to = std::clamp(to, at, end) - at;
      // The second test matters when the range starts at or after the paragraph's end: both cuts
      // then equal size, yet nothing is removed.
      const bool newline_gone = cut_to == size && cut_from < cut_to;
      paragraph->text.erase(static_cast<std::size_t>(cut_from), static_cast<std::size_t>(cut_to - cut_from));
      paragraph->styles.erase(paragraph->styles.begin() + cut_from, paragraph->styles.begin() + cut_to);
      if (carry) {
        // The remains go in front of this paragraph, whose own style and bullet survive. Deleting
        // [2, 5) from "ab\n" and "cd\n" starting at 1 leaves "a" and "d\n", joined as "ad\n".
        paragraph->text = carry->text + paragraph->text;
        paragraph->styles.insert(paragraph->styles.begin(), carry->styles.begin(), carry->styles.end());
        carry.reset();
      }
      if (newline_gone) {
        // Remains already joined from earlier paragraphs move along, so a range can span many
        // paragraphs.
        carry = std::move(*paragraph);
      } else {
        out.push_back(std::move(element));
      }
    } else if (from <= at && to >= end) {
      // The whole table goes.
    } else {
      // Text left without its newline has no paragraph to join when a table follows. An entirely
      // deleted paragraph leaves nothing, and is simply dropped.
      if (carry && !carry->text.empty()) {
        throw DocsRequestError("The range cannot join a paragraph to a table.");
      }
      carry.reset();
      // A table the range does not touch is kept as it is.
      if (from < end && to > at) {
        bool inside = false;
        std::int64_t pos = at + 1;
        for (auto& row : std::get<Table>(element.value).rows) {
          ++pos;
          for (auto& cell : row) {
            ++pos;
            // Measured before the nested deletion, so that later cells are still compared at their
            // original positions.
            const std::int64_t content = segment_size(cell.content);
            if (from >= pos && to <= pos + content) {
              // The nested call applies the same rule to the cell: its last newline cannot be
              // deleted, so a cell keeps a paragraph.
              delete_range(cell.content, pos, from, to);
              inside = true;
            }
            pos += content;
          }
        }
        if (!inside) throw DocsRequestError("The range must lie within one table cell or cover the whole table.");
      }
      out.push_back(std::move(element));
    }
    // Uses the end computed before the edit, because from and to are positions in the unedited
    // segment.
    at = end;
  }
  // No paragraph was left to take the remains, meaning that the segment's last newline was in the
  // range.
  if (carry) throw DocsRequestError("The range cannot include the newline at the end of the segment.");
  segment = std::move(out);
}

void insert_table(Segment& body, std::int64_t index, std::int64_t rows, std::int64_t columns) {
  if (rows < 1 || columns < 1 || rows > 1000 || columns > 20) throw DocsRequestError("Invalid table size.");
  const Spot spot = paragraph_at(body, index);
  if (!spot.top_level) throw DocsRequestError("Tables can only be inserted into the body in this fake.");
  Paragraph& paragraph = std::get<Paragraph>((*spot.segment)[spot.element].value);
  const auto offset = static_cast<std::size_t>(spot.offset);
  // The service puts a newline before the table: the text before the index
  // becomes a paragraph of its own.
  Paragraph before = paragraph;
  // Splitting "abc\n" at index 3, with the paragraph starting at 1, gives "ab\n" at 1, the table
  // at 4 and then "c\n". At offset 0 an empty paragraph precedes the table.
  before.text = paragraph.text.substr(0, offset) + u"\n";
  before.styles.assign(paragraph.styles.begin(), paragraph.styles.begin() + static_cast<std::ptrdiff_t>(offset));
  before.styles.push_back(offset > 0 ? paragraph.styles[offset - 1] : json::object());
  Paragraph after = paragraph;
  // Never empty, since the offset is at most that of the newline; a paragraph therefore always
  // follows the table.
  after.text = paragraph.text.substr(offset);
  after.styles.assign(paragraph.styles.begin() + static_cast<std::ptrdiff_t>(offset), paragraph.styles.end());
  Table table;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<Cell> cells;
    for (std::int64_t c = 0; c < columns; ++c) cells.push_back(Cell{{Element{empty_paragraph()}}});
    table.rows.push_back(std::move(cells));
  }
  auto& segment = *spot.segment;
  const auto at = segment.begin() + static_cast<std::ptrdiff_t>(spot.element);
  *at = Element{std::move(after)};
  // The old paragraph's slot already holds the second half, so the first half and the table go in
  // before it.
  segment.insert(at, {Element{std::move(before)}, Element{std::move(table)}});
}

}  // namespace

void FakeDocument::apply(const json& request) {
  if (!request.is_object() || request.size() != 1) throw DocsRequestError("Each request must set exactly one kind.");
  const std::string kind = request.begin().key();
  const json& body = request.begin().value();
  // Computed anew for each request, as earlier requests in the batch may have changed the body's
  // length.
  const std::int64_t body_end = 1 + segment_size(body_);
  if (kind == "insertText") {
    const std::int64_t index = index_of(body.value("location", json::object()), "index");
    const std::u16string text = to_utf16(body.value("text", ""));
    if (text.empty()) throw DocsRequestError("The text to insert must not be empty.");
    insert_text(body_, index, text);
  } else if (kind == "deleteContentRange") {
    const auto [from, to] = range_of(body, body_end);
    delete_range(body_, 1, from, to);
  } else if (kind == "insertTable") {
    insert_table(body_, index_of(body.value("location", json::object()), "index"), index_of(body, "rows"),
                 index_of(body, "columns"));
  } else if (kind == "createParagraphBullets" || kind == "deleteParagraphBullets") {
    const auto range = range_of(body, body_end);
    const std::int64_t from = range.first;
    const std::int64_t to = range.second;
    const bool create = kind == "createParagraphBullets";
    // Created only after the range has passed its checks. All paragraphs covered by one request
    // share this list.
    const std::string list = create ? new_list(body.value("bulletPreset", "")) : std::string();
    // Paragraphs are collected first and changed afterwards, because removing tabs during the walk
    // would shift the positions it computes. The pointers stay valid as no element is added or
    // removed.
    std::vector<Paragraph*> covered;
    each_paragraph(body_, 1, [&](Paragraph& paragraph, std::int64_t start) {
      // Both ranges are half-open, so touching one unit is enough to cover the paragraph, while
      // merely adjoining it is not.
      if (start < to && from < start + paragraph.size()) covered.push_back(&paragraph);
    });
    for (Paragraph* paragraph : covered) {
      if (!create) {
        paragraph->bullet.reset();
        continue;
      }
      // The leading tabs become the nesting level.
      std::size_t tabs = 0;
      while (tabs < paragraph->text.size() && paragraph->text[tabs] == u'\t') ++tabs;
      // The text gets shorter: "\t\tItem\n" becomes "Item\n" at level 2, and everything after it
      // moves back by two units for the later requests of the batch.
      paragraph->text.erase(0, tabs);
      paragraph->styles.erase(paragraph->styles.begin(), paragraph->styles.begin() + static_cast<std::ptrdiff_t>(tabs));
      paragraph->bullet = std::make_pair(list, static_cast<int>(tabs));
    }
  } else if (kind == "updateTextStyle" || kind == "updateParagraphStyle") {
    const auto range = range_of(body, body_end);
    const std::int64_t from = range.first;
    const std::int64_t to = range.second;
    const auto fields = field_names(body);
    const bool text = kind == "updateTextStyle";
    // A missing style counts as an empty one, which clears every named field.
    const json style = body.value(text ? "textStyle" : "paragraphStyle", json::object());
    each_paragraph(body_, 1, [&](Paragraph& paragraph, std::int64_t start) {
      if (!(start < to && from < start + paragraph.size())) return;
      if (!text) {
        // Paragraph properties apply to the whole paragraph even when the range covers only part
        // of it.
        set_fields(paragraph.style, style, fields);
        return;
      }
      // Restricts the range to this paragraph. With the paragraph at 5, four units long, and a
      // range [7, 20), units 2 and 3 are styled, the newline included.
      for (std::int64_t i = std::max(from, start); i < std::min(to, start + paragraph.size()); ++i) {
        set_fields(paragraph.styles[static_cast<std::size_t>(i - start)], style, fields);
      }
    });
  } else {
    throw DocsRequestError("The fake does not support " + kind + ".");
  }
}

}  // namespace corvane::fakes
