// The fake Doc's structure: UTF-16 text, reading a documents.get answer
// into the model and rendering the model back in the API's shape. The
// updates live in docs_fake_updates.cpp.
#include "fakes/docs_fake_model.hpp"

#include "corvane/text/unicode_text.hpp"
#include "fakes/docs_fake_internal.hpp"

namespace corvane::fakes {

using nlohmann::json;

namespace docs_model {

// Keeps a document in one of two states: the seeded JSON held verbatim, or a tree of paragraphs
// and tables in body_. The first batch_update parses the JSON into the tree and drops it, and from
// then on render rebuilds the answer from the tree. Indexes are not stored anywhere; they are
// recomputed from element sizes on each walk, so the sizing functions and the renderer must count
// units the same way. A batch runs its requests in order through apply, each seeing the result of
// the one before, and puts back saved copies of the state when a request is refused.
std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Stays in force for a byte that cannot start a sequence, or a lead byte whose sequence runs
    // past the end; only that one byte is consumed, so decoding resumes at the next.
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead >> 5) == 0x6 && i + 1 < utf8.size()) {
      cp = ((lead & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      length = 2;
    } else if ((lead >> 4) == 0xE && i + 2 < utf8.size()) {
      cp = ((lead & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      length = 3;
    } else if ((lead >> 3) == 0x1E && i + 3 < utf8.size()) {
      cp = ((lead & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) | (utf8[i + 3] & 0x3F);
      length = 4;
    }
    i += length;
    // Code points beyond the 16-bit range take two units: U+1F600 leaves 0xF600 after the
    // subtraction, which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      // The increment inside the expression consumes the low half, so the loop does not visit it
      // again.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // half a pair, as a split style boundary can leave it
    }
    append_utf8(out, cp);
  }
  return out;
}

// Mutually recursive with segment_size through the table cells. A table of one row and one cell
// holding an empty paragraph measures 2 + 1 + 1 + 1 = 5 units.
std::int64_t element_size(const Element& element) {
  if (const auto* paragraph = std::get_if<Paragraph>(&element.value)) return paragraph->size();
  std::int64_t size = 2;
  for (const auto& row : std::get<Table>(element.value).rows) {
    size += 1;
    for (const auto& cell : row) size += 1 + segment_size(cell.content);
  }
  return size;
}

std::int64_t segment_size(const Segment& segment) {
  std::int64_t size = 0;
  for (const auto& element : segment) size += element_size(element);
  return size;
}

// The newline has its own style entry, which keeps styles as long as text.
Paragraph empty_paragraph() {
  Paragraph paragraph;
  paragraph.text = u"\n";
  paragraph.styles = {json::object()};
  return paragraph;
}

namespace {

// Calls itself for table cells. Elements that are neither paragraph nor table, such as section
// breaks, are dropped; render writes a leading section break of its own.
Segment read_segment(const json& content) {
  Segment segment;
  if (!content.is_array()) return segment;
  for (const json& element : content) {
    if (element.contains("paragraph")) {
      const json& source = element["paragraph"];
      Paragraph paragraph;
      for (const json& part : source.value("elements", json::array())) {
        if (!part.contains("textRun")) continue;
        const std::u16string text = to_utf16(part["textRun"].value("content", ""));
        paragraph.text += text;
        // One copy of the run's style per UTF-16 unit, not per character, so a surrogate pair gets
        // two entries.
        paragraph.styles.insert(paragraph.styles.end(), text.size(), part["textRun"].value("textStyle", json::object()));
      }
      // The newline is what ends a paragraph in the model, and the update code relies on finding
      // it, so it is added when the source text lacks one.
      if (!paragraph.text.ends_with(u'\n')) {
        paragraph.text += u'\n';
        paragraph.styles.push_back(json::object());
      }
      if (source.contains("paragraphStyle")) paragraph.style = source["paragraphStyle"];
      if (source.contains("bullet")) {
        paragraph.bullet = std::make_pair(source["bullet"].value("listId", ""), source["bullet"].value("nestingLevel", 0));
      }
      segment.push_back({std::move(paragraph)});
    } else if (element.contains("table")) {
      Table table;
      for (const json& row : element["table"].value("tableRows", json::array())) {
        std::vector<Cell> cells;
        for (const json& cell : row.value("tableCells", json::array())) {
          Cell read{read_segment(cell.value("content", json::array()))};
          // A cell needs at least one paragraph, otherwise no index inside it could take text.
          if (read.content.empty()) read.content.push_back({empty_paragraph()});
          cells.push_back(std::move(read));
        }
        table.rows.push_back(std::move(cells));
      }
      segment.push_back({std::move(table)});
    }
  }
  return segment;
}

// Groups neighbouring units with equal styles into one textRun. For "ab\n" starting at 1 with only
// the first unit bold, the runs are [1, 2) and [2, 4).
json render_paragraph(const Paragraph& paragraph, std::int64_t start) {
  json elements = json::array();
  std::size_t run_start = 0;
  // Runs one step past the last unit so that the final run is closed too; the bounds test in the
  // condition below must come first, as styles has no entry there.
  for (std::size_t i = 1; i <= paragraph.text.size(); ++i) {
    if (i < paragraph.text.size() && paragraph.styles[i] == paragraph.styles[run_start]) continue;
    elements.push_back({{"startIndex", start + static_cast<std::int64_t>(run_start)},
                        {"endIndex", start + static_cast<std::int64_t>(i)},
                        {"textRun",
                         {{"content", to_utf8(std::u16string_view(paragraph.text).substr(run_start, i - run_start))},
                          {"textStyle", paragraph.styles[run_start]}}}});
    run_start = i;
  }
  json out{{"elements", elements}, {"paragraphStyle", paragraph.style}};
  if (paragraph.bullet) {
    out["bullet"] = {{"listId", paragraph.bullet->first}, {"textStyle", json::object()}};
    // Level 0 is left out, matching read_segment, which takes a missing nestingLevel as 0.
    if (paragraph.bullet->second > 0) out["bullet"]["nestingLevel"] = paragraph.bullet->second;
  }
  return {{"startIndex", start}, {"endIndex", start + paragraph.size()}, {"paragraph", out}};
}

json render_segment(const Segment& segment, std::int64_t start) {
  json content = json::array();
  std::int64_t at = start;
  for (const auto& element : segment) {
    if (const auto* paragraph = std::get_if<Paragraph>(&element.value)) {
      content.push_back(render_paragraph(*paragraph, at));
    } else {
      const Table& table = std::get<Table>(element.value);
      json rows = json::array();
      // Skips the unit for the table's start. With a one-cell table at 5 holding an empty
      // paragraph, the row starts at 6, the cell at 7 and its content at 8; cell and row end at 9
      // and the table at 10, agreeing with element_size.
      std::int64_t pos = at + 1;
      for (const auto& row : table.rows) {
        const std::int64_t row_start = pos++;
        json cells = json::array();
        for (const auto& cell : row) {
          const std::int64_t cell_start = pos++;
          json cell_content = render_segment(cell.content, pos);
          pos += segment_size(cell.content);
          cells.push_back({{"startIndex", cell_start}, {"endIndex", pos}, {"content", cell_content}});
        }
        rows.push_back({{"startIndex", row_start}, {"endIndex", pos}, {"tableCells", cells}});
      }
      // The column count is taken from the first row alone.
      const std::size_t columns = table.rows.empty() ? 0 : table.rows.front().size();
      content.push_back({{"startIndex", at},
                         {"endIndex", pos + 1},
                         {"table", {{"rows", table.rows.size()}, {"columns", columns}, {"tableRows", rows}}}});
    }
    at += element_size(element);
  }
  return content;
}

}  // namespace
}  // namespace docs_model

using namespace docs_model;

// title_ can copy id_ because id_ is declared, and so initialised, first. The empty paragraph
// makes index 1 a valid place to insert text.
FakeDocument::FakeDocument(std::string id) : id_(std::move(id)), title_(id_) { body_.push_back({empty_paragraph()}); }

// The fields are read before the resource is moved into verbatim_. Without a string revisionId the
// document keeps the initial "rev-1".
FakeDocument FakeDocument::from_resource(json resource) {
  FakeDocument document(resource.value("documentId", std::string()));
  document.title_ = resource.value("title", document.id_);
  if (resource.contains("revisionId") && resource["revisionId"].is_string()) {
    document.revision_id_ = resource["revisionId"].get<std::string>();
  }
  document.verbatim_ = std::move(resource);
  return document;
}

// Does nothing once the model is in use, so batch_update can call it every time.
void FakeDocument::materialize() {
  if (!verbatim_) return;
  const json& resource = *verbatim_;
  body_ = read_segment(resource.contains("body") ? resource["body"].value("content", json::array()) : json::array());
  // The body must end in a paragraph: a body that is empty or ends in a table would have no place
  // to insert text at its end.
  if (body_.empty() || !std::holds_alternative<Paragraph>(body_.back().value)) body_.push_back({empty_paragraph()});
  lists_ = resource.value("lists", json::object());
  // Comes last because resource refers to the object destroyed here.
  verbatim_.reset();
}

json FakeDocument::render() const {
  if (verbatim_) {
    json out = *verbatim_;
    // The revision is written over the seeded copy, so clients see the same value that
    // batch_update compares with.
    out["revisionId"] = revision_id_;
    return out;
  }
  // The section break ends at 1, which is why the body's first element starts at index 1 here and
  // in the update code.
  json content = json::array({{{"endIndex", 1}, {"sectionBreak", {{"sectionStyle", json::object()}}}}});
  for (auto& element : render_segment(body_, 1)) content.push_back(std::move(element));
  return {{"documentId", id_},
          {"title", title_},
          {"revisionId", revision_id_},
          {"body", {{"content", content}}},
          {"lists", lists_}};
}

std::string FakeDocument::plain_text() const {
  std::string out;
  // A seeded document yields an empty string until its first update, as its text has not been
  // parsed yet.
  if (verbatim_) return out;
  for (const auto& element : body_) {
    if (const auto* paragraph = std::get_if<Paragraph>(&element.value)) out += to_utf8(paragraph->text);
  }
  return out;
}

// Registers a list in lists_ and returns its id, starting with "kix.fake1". Glyphs repeat every
// three levels, so level 4 of a numbered list is ALPHA again.
std::string FakeDocument::new_list(const std::string& preset) {
  const std::string id = "kix.fake" + std::to_string(++list_counter_);
  json levels = json::array();
  const bool numbered = preset.starts_with("NUMBERED");
  const char* glyph_types[] = {"DECIMAL", "ALPHA", "ROMAN"};
  const char* glyph_symbols[] = {"\u25CF", "\u25CB", "\u25A0"};
  for (int level = 0; level < 9; ++level) {
    levels.push_back(numbered ? json{{"glyphType", glyph_types[level % 3]}}
                              : json{{"glyphSymbol", glyph_symbols[level % 3]}});
  }
  lists_[id] = {{"listProperties", {{"nestingLevels", levels}}}};
  return id;
}

json FakeDocument::batch_update(const json& body) {
  // Must precede the rest, since apply and the saved copies below work on body_ and lists_.
  materialize();
  if (body.contains("writeControl")) {
    const json& control = body["writeControl"];
    const std::string required = control.value("requiredRevisionId", "");
    // A missing or empty required revision skips the check.
    if (!required.empty() && required != revision_id_) {
      throw DocsRequestError("The document has been modified since revision " + required +
                             "; the required revision does not match the current one.");
    }
  }
  // Full copies, taken because a request can fail after changing part of the body. The list
  // counter is saved as well, so a refused batch uses up no list ids.
  const auto saved_body = body_;
  const auto saved_lists = lists_;
  const int saved_counter = list_counter_;
  const json requests = body.value("requests", json::array());
  json replies = json::array();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    try {
      apply(requests[i]);
    } catch (const DocsRequestError& error) {
      body_ = saved_body;
      lists_ = saved_lists;
      list_counter_ = saved_counter;
      // A request that is not an object or is empty has no kind to name in the message.
      const std::string kind = requests[i].is_object() && !requests[i].empty() ? requests[i].begin().key() : "";
      throw DocsRequestError("Invalid requests[" + std::to_string(i) + "]." + kind + ": " + error.what());
    }
    replies.push_back(json::object());
  }
  // Changes once per accepted batch, however many requests it holds. The first one yields "rev-2",
  // also for a document seeded with a revision id of its own.
  revision_id_ = "rev-" + std::to_string(++revision_);
  return {{"documentId", id_}, {"replies", replies}, {"writeControl", {{"requiredRevisionId", revision_id_}}}};
}

}  // namespace corvane::fakes
