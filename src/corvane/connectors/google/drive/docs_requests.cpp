// Markdown -> Docs requests, walking the reading the approval card shows
// (markdown_tree). The whole converted text goes in with one
// insertText and every style follows as its own request over UTF-16 ranges,
// because the service counts positions in UTF-16 and styles only text that
// is already there. Bullets are created last per line: the service strips a
// list item's leading tabs when it bullets it, so later ranges shift back.
#include "corvane/connectors/google/drive/docs_requests.hpp"

#include <algorithm>
#include <array>

#include "corvane/connectors/google/drive/docs_markdown.hpp"
#include "corvane/content/markdown_render.hpp"
#include "corvane/content/markdown_tree.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

using Kind = MarkdownNode::Kind;

// Gates the request in append_run_styles. It has to test the same fields that text_style_request
// writes: a style missing here is never sent for a run that has nothing else, and one missing
// there goes out with an empty field list.
bool styled(const InlineRun& run) {
  return run.bold || run.italic || run.strikethrough || run.underline || run.highlight || run.code ||
         !run.url.empty();
}

// Compares the styling and leaves the text out. A style added to InlineRun has to be added here
// too, or add_run would merge two runs that differ in it and the second would take on the first
// one's look.
bool same_style(const InlineRun& a, const InlineRun& b) {
  return a.bold == b.bold && a.italic == b.italic && a.strikethrough == b.strikethrough &&
         a.underline == b.underline && a.highlight == b.highlight && a.code == b.code && a.url == b.url;
}

// Merging keeps the request count down: bold "a" followed by bold "b" becomes one run "ab" and
// later one style request. Empty text is dropped, so no run made here covers an empty range.
void add_run(std::vector<InlineRun>& runs, InlineRun run) {
  if (run.text.empty()) return;
  if (!runs.empty() && same_style(runs.back(), run)) {
    runs.back().text += run.text;
    return;
  }
  runs.push_back(std::move(run));
}

// --- Inline content ------------------------------------------------------------------

// The runs of one node's inline content, one list per line: a line break
// (soft or hard) starts the next list.
class InlineWalker {
 public:
  // One empty list is there from the start, because text() writes to lines_.back(). It also means
  // a node without inline content still yields one line, so an empty paragraph is kept as an empty
  // line.
  InlineWalker() { lines_.emplace_back(); }

  void walk_children(const MarkdownNode& node, const InlineRun& style) {
    for (const MarkdownNode& child : node.children) walk(child, style);
  }

  // Empties the walker, so it must be the last call: text() would have no last line to write to
  // afterwards.
  std::vector<std::vector<InlineRun>> take() { return std::move(lines_); }

 private:
  void text(const InlineRun& style, std::string text) {
    InlineRun run = style;
    run.text = std::move(text);
    add_run(lines_.back(), std::move(run));
  }

  // Styles add up on the way down, and each level works on its own copy, so siblings don't affect
  // one another. Bold text "a b c" with "b" also in italics gives three runs: bold, bold italic,
  // bold.
  void walk(const MarkdownNode& node, const InlineRun& style) {
    InlineRun inner = style;
    switch (node.kind) {
      case Kind::Text: text(style, node.literal); return;
      case Kind::Code:
        inner.code = true;
        text(inner, node.literal);
        return;
      case Kind::SoftBreak:
      case Kind::LineBreak: lines_.emplace_back(); return;
      case Kind::Emph: inner.italic = true; break;
      case Kind::Strong: inner.bold = true; break;
      case Kind::Strikethrough: inner.strikethrough = true; break;
      case Kind::Highlight: inner.highlight = true; break;
      case Kind::Link:
        // As on the card: a target outside the allowlist leaves the label.
        if (is_safe_url(node.url)) inner.url = node.url;
        // The label is walked rather than copied, so bold or code inside it keeps its style along
        // with the link.
        walk_children(node, inner);
        // A Doc link has no title: it follows the label as the text it was.
        if (!node.title.empty()) text(style, " \"" + node.title + "\"");
        return;
      // A kind without a case adds no style of its own; its children take the style passed in.
      default: break;
    }
    walk_children(node, inner);
  }

  std::vector<std::vector<InlineRun>> lines_;
};

std::vector<std::vector<InlineRun>> inline_lines(const MarkdownNode& node, const InlineRun& base) {
  InlineWalker walker;
  walker.walk_children(node, base);
  return walker.take();
}

// --- Blocks ------------------------------------------------------------------------

enum class LineKind { Paragraph, Divider, Heading, Bulleted, Numbered };

// One future Doc paragraph. `level` becomes leading tabs for list lines, and `heading_style` is
// read for headings alone; being a view, it needs its characters to outlive the line.
struct Line {
  LineKind kind = LineKind::Paragraph;
  std::string_view heading_style{};
  int level = 0;
  std::vector<InlineRun> runs{};
};

TableBlock table_block(const MarkdownNode& table, std::string placeholder) {
  TableBlock block;
  // A column with no alignment set falls to "START", as does a left-aligned one.
  for (const auto align : table.alignments) {
    block.alignments.emplace_back(align == MarkdownNode::Align::Center  ? "CENTER"
                                  : align == MarkdownNode::Align::Right ? "END"
                                                                        : "START");
  }
  for (std::size_t r = 0; r < table.children.size(); ++r) {
    std::vector<std::vector<InlineRun>> row;
    for (const MarkdownNode& cell : table.children[r].children) {
      // The header row is written bold; its own markers keep their meaning.
      std::vector<InlineRun> runs;
      // Guards the separator, so a newline goes between the lines of a cell and not before the
      // first: lines "a" and "b" become "a\nb".
      bool first = true;
      for (auto& line : inline_lines(cell, InlineRun{.bold = r == 0})) {
        // The newline carries the row's own weight, so in a header row it merges with its bold
        // neighbours instead of splitting them into separate runs.
        if (!first) add_run(runs, InlineRun{.text = "\n", .bold = r == 0});
        first = false;
        for (auto& run : line) add_run(runs, std::move(run));
      }
      row.push_back(std::move(runs));
    }
    block.rows.push_back(std::move(row));
  }
  block.placeholder = std::move(placeholder);
  return block;
}

// The blocks of the tree as Doc lines. What a Doc cannot hold as it is
// (a quote, a list numbered from other than 1) is written as the text that
// shows it, never left out.
class BlockWalker {
 public:
  // The prefix is kept as a view, so the caller's string has to live as long as the walker.
  explicit BlockWalker(std::string_view placeholder_prefix) : prefix_(placeholder_prefix) {}

  // `quote` is the text put before each line, built up by nested quotes ("> > " at depth two);
  // `level` is the list depth a list found here starts at.
  void blocks(const MarkdownNode& parent, const std::string& quote, int level) {
    for (const MarkdownNode& node : parent.children) block(node, quote, level);
  }

  std::vector<Line> lines;
  std::vector<TableBlock> tables;

 private:
  // The quote marker goes in as a run of its own without style, so it stays plain in front of bold
  // or linked text. Depth is capped here: a list at level 11 is written at MAX_LIST_NESTING, 8.
  void push(LineKind kind, std::vector<InlineRun> runs, const std::string& quote, int level = 0,
            std::string_view heading = {}) {
    if (!quote.empty()) runs.insert(runs.begin(), InlineRun{.text = quote});
    lines.push_back(Line{kind, heading, std::min(level, MAX_LIST_NESTING), std::move(runs)});
  }

  // The kind, level and prefix belong to the first line alone. An item holding "a", a line break
  // and "b" gives a bulleted "a" and then a plain paragraph "b", so the break doesn't start a
  // second bullet. Each line still gets the quote marker.
  void paragraph(const MarkdownNode& node, const std::string& quote, LineKind first_kind, int level,
                 std::string first_prefix = {}) {
    bool first = true;
    for (auto& runs : inline_lines(node, InlineRun{})) {
      // The prefix goes in before push() adds the quote marker, so a quoted item numbered 3 reads
      // "> 3. text".
      if (first && !first_prefix.empty()) runs.insert(runs.begin(), InlineRun{.text = first_prefix});
      push(first ? first_kind : LineKind::Paragraph, std::move(runs), quote, first ? level : 0);
      first = false;
    }
  }

  void list(const MarkdownNode& node, const std::string& quote, int level) {
    // A Doc list always counts from 1: another start is written as text.
    const bool literal_numbers = node.ordered && node.start != 1;
    const LineKind kind = literal_numbers ? LineKind::Paragraph : node.ordered ? LineKind::Numbered : LineKind::Bulleted;
    // Counts in the Markdown's own numbers, and moves on only when they are written as text: a
    // list starting at 3 gives "3. ", "4. " and so on.
    long long number = node.start;
    for (const MarkdownNode& item : node.children) {
      const std::string marker = literal_numbers ? std::to_string(number++) + ". " : std::string();
      bool first = true;
      for (const MarkdownNode& child : item.children) {
        if (first && child.kind == Kind::Paragraph) {
          paragraph(child, quote, kind, level, marker);
        } else if (child.kind == Kind::List) {
          // An item that opens with a nested list has no text for its own line. A line with just
          // the marker is written first, so the nested list has a parent above it.
          if (first) push(kind, {InlineRun{.text = marker}}, quote, level);
          list(child, quote, level + 1);
        } else {
          if (first) push(kind, {InlineRun{.text = marker}}, quote, level);
          // The deeper level reaches only lists found inside the child; a further paragraph of the
          // item is written at level 0.
          block(child, quote, level + 1);
        }
        first = false;
      }
      // Still true when the item had no children: it gets its line anyway, so the numbering of the
      // items after it holds.
      if (first) push(kind, {InlineRun{.text = marker}}, quote, level);
    }
  }

  void block(const MarkdownNode& node, const std::string& quote, int level) {
    switch (node.kind) {
      case Kind::Paragraph: paragraph(node, quote, LineKind::Paragraph, 0); break;
      case Kind::Heading: {
        // Clamped before it is used as an index, so level 3 reads entry 2 and a level outside 1 to
        // 6 takes the nearest entry instead of reading past the table.
        const auto& [style, prefix] = HEADING_STYLE_TO_PREFIX[static_cast<std::size_t>(std::clamp(node.level, 1, 6) - 1)];
        for (auto& runs : inline_lines(node, InlineRun{})) push(LineKind::Heading, std::move(runs), quote, 0, style);
        break;
      }
      case Kind::List: list(node, quote, level); break;
      case Kind::CodeBlock: {
        std::size_t start = 0;
        while (true) {
          // On the last line `end` is npos, and substr clips the oversized count to what is left.
          // `start` is at most the literal's size, which substr accepts.
          const std::size_t end = node.literal.find('\n', start);
          std::vector<InlineRun> runs;
          // A blank code line adds no run but is still pushed, so "a\n\nb" keeps its three lines.
          add_run(runs, InlineRun{.text = node.literal.substr(start, end - start), .code = true});
          push(LineKind::Paragraph, std::move(runs), quote);
          if (end == std::string::npos) break;
          start = end + 1;
        }
        break;
      }
      case Kind::ThematicBreak:
        // A divider is an empty paragraph with a border and has no text to carry the quote marker,
        // so inside a quote the rule is written out as "---".
        if (quote.empty()) {
          lines.push_back(Line{LineKind::Divider});
        } else {
          push(LineKind::Paragraph, {InlineRun{.text = "---"}}, quote);
        }
        break;
      case Kind::BlockQuote: blocks(node, quote + "> ", level); break;
      case Kind::Table: {
        // The closing "_" keeps "_1_" from matching inside "_10_".
        std::string placeholder = std::string(prefix_) + std::to_string(tables.size()) + "_";
        // The block gets a copy and the line below takes the original, so both hold the same
        // string and the table can be matched to its place in the text.
        tables.push_back(table_block(node, placeholder));
        // Added directly and not through push(), so the placeholder stands alone in its paragraph
        // even inside a quote.
        lines.push_back(Line{LineKind::Paragraph, {}, 0, {InlineRun{.text = std::move(placeholder)}}});
        break;
      }
      default: paragraph(node, quote, LineKind::Paragraph, 0); break;
    }
  }

  std::string_view prefix_;
};

json range(std::int64_t start, std::int64_t end) { return {{"startIndex", start}, {"endIndex", end}}; }

// `fields` names just the styles being set, such as "bold,italic", so the update leaves the
// range's other styles as they are. Expects a run that styled() accepts.
json text_style_request(const InlineRun& run, std::int64_t start, std::int64_t end) {
  json style = json::object();
  std::string fields;
  const auto set = [&](const char* name, json value) {
    style[name] = std::move(value);
    if (!fields.empty()) fields += ',';
    fields += name;
  };
  if (run.bold) set("bold", true);
  if (run.italic) set("italic", true);
  if (run.strikethrough) set("strikethrough", true);
  if (run.underline) set("underline", true);
  if (run.code) set("weightedFontFamily", {{"fontFamily", CODE_FONT_FAMILY}});
  if (run.highlight) set("backgroundColor", docs_color(DEFAULT_HIGHLIGHT_COLOR));
  if (!run.url.empty()) set("link", {{"url", run.url}});
  return {{"updateTextStyle", {{"range", range(start, end)}, {"textStyle", style}, {"fields", fields}}}};
}

// The style requests of runs placed one after another from `at`.
void append_run_styles(json& requests, const std::vector<InlineRun>& runs, std::int64_t at) {
  // `at` moves on past unstyled runs too, since they take up room in the inserted text. The runs
  // must come in the order they were inserted.
  for (const auto& run : runs) {
    if (run.text.empty()) continue;
    const std::int64_t length = utf16_length(run.text);
    if (styled(run)) requests.push_back(text_style_request(run, at, at + length));
    at += length;
  }
}

// Positions as they are right after the insert, with all tabs still in place. `line` points into
// the caller's vector, which must not change while these are in use.
struct PlacedLine {
  const Line* line = nullptr;
  std::int64_t start = 0;  // of the line, before its tabs
  std::int64_t end = 0;    // one past its newline
};

// Both passes of lines_to_requests rely on this test: the first adds tabs for these lines, the
// second counts them as removed. If the two disagreed, every later range would be off.
bool listed(const Line& line) { return line.kind == LineKind::Bulleted || line.kind == LineKind::Numbered; }

// The first pass builds the text and notes each line's place; the second writes requests in the
// order they will be applied. From index 1, a level 1 bullet "ab" and a paragraph "c" insert
// "\tab\nc\n" at 1 to 5 and 5 to 7. Bulleting removes the tab, so "c" is then styled at 4 to 6.
json lines_to_requests(const std::vector<Line>& lines, std::int64_t start_index) {
  std::vector<PlacedLine> placed;
  std::string text;
  std::int64_t cursor = start_index;
  bool any_divider = false;
  bool any_text = false;
  for (const Line& line : lines) {
    PlacedLine entry{&line, cursor, 0};
    any_divider = any_divider || line.kind == LineKind::Divider;
    // The tabs tell the service how deep to nest the item. Each is one UTF-16 unit, so the cursor
    // moves by the level.
    if (listed(line)) {
      text.append(static_cast<std::size_t>(line.level), '\t');
      cursor += line.level;
    }
    for (const auto& run : line.runs) {
      text += run.text;
      cursor += utf16_length(run.text);
      any_text = any_text || run.text.find_first_not_of("\n\t") != std::string::npos;
    }
    text += '\n';
    // The range takes in the newline, so even a line without text, such as a divider, has a range
    // that isn't empty.
    entry.end = ++cursor;
    placed.push_back(entry);
  }
  json requests = json::array();
  // Text made up only of newlines and tabs counts as nothing to write, while a lone divider is
  // still worth inserting.
  if (!any_text && !any_divider) return requests;

  requests.push_back({{"insertText", {{"location", {{"index", start_index}}}, {"text", std::move(text)}}}});
  // Tabs taken out by the bullet requests of earlier lines, by which each later position has moved
  // back.
  std::int64_t removed_tabs = 0;
  for (const auto& entry : placed) {
    const Line& line = *entry.line;
    const std::int64_t start = entry.start - removed_tabs;
    const std::int64_t end = entry.end - removed_tabs;
    switch (line.kind) {
      case LineKind::Divider:
        requests.push_back(
            {{"updateParagraphStyle",
              {{"range", range(start, end)},
               {"paragraphStyle",
                {{"borderBottom",
                  {{"color", docs_color(DIVIDER_BORDER_COLOR)},
                   {"width", {{"magnitude", 1}, {"unit", "PT"}}},
                   {"padding", {{"magnitude", 1}, {"unit", "PT"}}},
                   {"dashStyle", "SOLID"}}}}},
               {"fields", "borderBottom"}}}});
        break;
      case LineKind::Heading:
        requests.push_back({{"updateParagraphStyle",
                             {{"range", range(start, end)},
                              {"paragraphStyle", {{"namedStyleType", line.heading_style}}},
                              {"fields", "namedStyleType"}}}});
        break;
      case LineKind::Bulleted:
      case LineKind::Numbered:
        // This range still counts the line's own tabs, which are there until this very request is
        // applied.
        requests.push_back(
            {{"createParagraphBullets",
              {{"range", range(start, end)},
               {"bulletPreset", line.kind == LineKind::Bulleted ? BULLETED_PRESET : NUMBERED_PRESET}}}});
        break;
      case LineKind::Paragraph:
        break;
    }
    // The runs begin where the line does once its tabs are gone.
    if (listed(line)) removed_tabs += line.level;
    // `start` was taken before this line's tabs were counted, and removing them doesn't move it:
    // the text simply slides back to it.
    append_run_styles(requests, line.runs, start);
  }
  return requests;
}

}  // namespace

// Has to agree with how the service counts, or each range after a miscounted character would be
// shifted. "é" and "€" count one each and an emoji of four bytes counts two, a surrogate pair.
std::int64_t utf16_length(std::string_view text) {
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      ++units;
      ++i;
    } else {
      units += length == 4 ? 2 : 1;
      i += length;
    }
  }
  return units;
}

// Blocks and lines are joined with nothing between them, so paragraphs "a" and "b" come back as
// one run "ab". Any text in `inherited` is dropped; only its styles are used.
std::vector<InlineRun> parse_inline_runs(std::string_view text, const InlineRun& inherited) {
  InlineRun base = inherited;
  base.text.clear();
  std::vector<InlineRun> runs;
  const MarkdownNode doc = parse_markdown(text);
  for (const MarkdownNode& block : doc.children) {
    for (auto& line : inline_lines(block, base)) {
      for (auto& run : line) add_run(runs, std::move(run));
    }
  }
  // Text without content gives one empty run with the inherited styles, so a caller may read the
  // first run without checking.
  if (runs.empty()) runs.push_back(base);
  return runs;
}

DocsContent markdown_to_docs_content(std::string_view markdown, std::int64_t start_index,
                                     std::string_view placeholder_prefix) {
  BlockWalker walker(placeholder_prefix);
  walker.blocks(parse_markdown(markdown), std::string(), 0);
  return DocsContent{lines_to_requests(walker.lines, start_index), std::move(walker.tables)};
}

std::optional<std::vector<InlineRun>> single_paragraph_runs(std::string_view markdown) {
  BlockWalker walker(TABLE_PLACEHOLDER_PREFIX);
  walker.blocks(parse_markdown(markdown), std::string(), 0);
  // A table has to be ruled out separately, because its placeholder is a paragraph line too. A
  // paragraph with a line break inside gives two lines and is refused, as is empty Markdown with
  // none.
  if (walker.lines.size() != 1 || !walker.tables.empty() || walker.lines.front().kind != LineKind::Paragraph) {
    return std::nullopt;
  }
  return std::move(walker.lines.front().runs);
}

json markdown_to_docs_requests(std::string_view markdown, std::int64_t start_index) {
  return markdown_to_docs_content(markdown, start_index).requests;
}

json inline_runs_to_docs_requests(const std::vector<InlineRun>& runs, std::int64_t start_index) {
  json requests = json::array();
  std::string text;
  for (const auto& run : runs) text += run.text;
  if (text.empty()) return requests;
  requests.push_back({{"insertText", {{"location", {{"index", start_index}}}, {"text", std::move(text)}}}});
  // No tabs are inserted here, so positions count straight on from the insertion index.
  append_run_styles(requests, runs, start_index);
  return requests;
}

// --- Colours -----------------------------------------------------------------------------

json hex_to_rgb_dict(std::string_view hex_color) {
  std::string_view hex = trim_unicode_space(hex_color);
  while (hex.starts_with('#')) hex.remove_prefix(1);
  // Quotes the value as it was passed in, before trimming, so the error shows what the caller
  // wrote.
  const std::string quoted = "'" + std::string(hex_color) + "'";
  // Also makes the pairs below safe to cut, as all six characters are there. The short form "#abc"
  // is refused.
  if (hex.size() != 6) throw InvalidValueError("Invalid hex color " + quoted + "; expected '#rrggbb'");
  std::array<double, 3> channels{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view pair = hex.substr(i * 2, 2);
    int value = 0;
    for (const char c : pair) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) {
        throw InvalidValueError("Invalid hex color " + quoted + ": '" + std::string(pair) +
                                "' is not a hexadecimal number");
      }
      // Builds the byte digit by digit: "cc" gives 12, then 12 * 16 + 12 = 204, which is 0.8 after
      // the division by 255.
      value = value * 16 + digit;
    }
    channels[i] = value / 255.0;
  }
  return {{"red", channels[0]}, {"green", channels[1]}, {"blue", channels[2]}};
}

json docs_color(std::string_view hex_color) { return {{"color", {{"rgbColor", hex_to_rgb_dict(hex_color)}}}}; }

}  // namespace corvane::connectors
