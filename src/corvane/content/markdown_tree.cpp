// Markdown read by cmark-gfm and copied into MarkdownNode values. The
// highlight extension ("==text==") follows the same delimiter rules as the
// library's strikethrough, so "a == b and c == d" stays text: a run of "="
// opens only when it is left-flanking and closes only when right-flanking.
#include "corvane/content/markdown_tree.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

using Kind = MarkdownNode::Kind;

// Deeper structure (a thousand nested quotes) becomes its text, so neither
// this copy nor any walker of the result recurses without bound.
constexpr int MAX_DEPTH = 64;

cmark_node_type highlight_type = CMARK_NODE_NONE;

cmark_node* match_highlight(cmark_syntax_extension*, cmark_parser*, cmark_node*, unsigned char character,
                            cmark_inline_parser* inline_parser) {
  if (character != '=') return nullptr;
  int left = 0, right = 0, punct_before = 0, punct_after = 0;
  const int count =
      cmark_inline_parser_scan_delimiters(inline_parser, 1000, '=', &left, &right, &punct_before, &punct_after);
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, std::string(static_cast<std::size_t>(count), '=').c_str());
  // Only a run of exactly two delimits; "=" and "===" are text.
  if (count == 2 && (left || right)) cmark_inline_parser_push_delimiter(inline_parser, '=', left, right, text);
  return text;
}

delimiter* insert_highlight(cmark_syntax_extension* self, cmark_parser*, cmark_inline_parser* inline_parser,
                            delimiter* opener, delimiter* closer) {
  delimiter* after = closer->next;
  cmark_node* mark = opener->inl_text;
  if (cmark_node_set_type(mark, highlight_type)) {
    cmark_node_set_syntax_extension(mark, self);
    for (cmark_node* node = cmark_node_next(mark); node != nullptr && node != closer->inl_text;) {
      cmark_node* next = cmark_node_next(node);
      cmark_node_append_child(mark, node);
      node = next;
    }
    cmark_node_free(closer->inl_text);
  }
  for (delimiter* d = closer; d != nullptr && d != opener;) {
    delimiter* previous = d->previous;
    cmark_inline_parser_remove_delimiter(inline_parser, d);
    d = previous;
  }
  cmark_inline_parser_remove_delimiter(inline_parser, opener);
  return after;
}

int highlight_can_contain(cmark_syntax_extension*, cmark_node* node, cmark_node_type child) {
  return cmark_node_get_type(node) == highlight_type && (child & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
}

const char* highlight_type_string(cmark_syntax_extension*, cmark_node*) { return "highlight"; }

struct Extensions {
  cmark_syntax_extension* table = nullptr;
  cmark_syntax_extension* strikethrough = nullptr;
  cmark_syntax_extension* highlight = nullptr;
};

// Registered once for the process; parsers only attach them.
const Extensions& extensions() {
  static const Extensions made = [] {
    cmark_gfm_core_extensions_ensure_registered();
    Extensions e;
    e.table = cmark_find_syntax_extension("table");
    e.strikethrough = cmark_find_syntax_extension("strikethrough");
    highlight_type = cmark_syntax_extension_add_node(1);
    e.highlight = cmark_syntax_extension_new("corvane-highlight");
    cmark_syntax_extension_set_emphasis(e.highlight, 1);
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr, reinterpret_cast<void*>('='));
    cmark_syntax_extension_set_special_inline_chars(e.highlight, chars);
    cmark_syntax_extension_set_match_inline_func(e.highlight, match_highlight);
    cmark_syntax_extension_set_inline_from_delim_func(e.highlight, insert_highlight);
    cmark_syntax_extension_set_can_contain_func(e.highlight, highlight_can_contain);
    cmark_syntax_extension_set_get_type_string_func(e.highlight, highlight_type_string);
    return e;
  }();
  return made;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string literal_of(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text == nullptr ? std::string() : std::string(text);
}

std::string string_of(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// The text of a cmark subtree, walked without recursion.
std::string flat_text(cmark_node* root) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK: out += literal_of(node); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += '\n'; break;
      default: break;
    }
  }
  cmark_iter_free(iter);
  return out;
}

MarkdownNode text_node(std::string text) { return MarkdownNode{.kind = Kind::Text, .literal = std::move(text)}; }

void add_child(MarkdownNode& parent, MarkdownNode child) {
  // Adjacent texts are one text: the library splits at every character
  // that might have opened something.
  if (child.kind == Kind::Text && !parent.children.empty() && parent.children.back().kind == Kind::Text) {
    parent.children.back().literal += child.literal;
    return;
  }
  parent.children.push_back(std::move(child));
}

class Converter {
 public:
  explicit Converter(std::string_view source) {
    std::size_t start = 0;
    while (start <= source.size()) {
      std::size_t end = source.find('\n', start);
      if (end == std::string_view::npos) end = source.size();
      lines_.push_back(source.substr(start, end - start));
      start = end + 1;
    }
  }

  MarkdownNode convert(cmark_node* node, int depth) {
    MarkdownNode out;
    const cmark_node_type type = cmark_node_get_type(node);
    const std::string_view name = cmark_node_get_type_string(node);
    if (depth > MAX_DEPTH) {
      const bool inline_node = (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
      if (inline_node) return text_node(flat_text(node));
      out.kind = Kind::Paragraph;
      out.children.push_back(text_node(flat_text(node)));
      return out;
    }
    switch (type) {
      case CMARK_NODE_DOCUMENT: out.kind = Kind::Document; break;
      case CMARK_NODE_PARAGRAPH: out.kind = Kind::Paragraph; break;
      case CMARK_NODE_HEADING:
        out.kind = Kind::Heading;
        out.level = cmark_node_get_heading_level(node);
        break;
      case CMARK_NODE_LIST:
        out.kind = Kind::List;
        out.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        out.start = out.ordered ? cmark_node_get_list_start(node) : 1;
        out.tight = cmark_node_get_list_tight(node) != 0;
        break;
      case CMARK_NODE_ITEM: out.kind = Kind::Item; break;
      case CMARK_NODE_CODE_BLOCK: {
        out.kind = Kind::CodeBlock;
        out.literal = literal_of(node);
        if (out.literal.ends_with('\n')) out.literal.pop_back();
        return out;
      }
      case CMARK_NODE_THEMATIC_BREAK: out.kind = Kind::ThematicBreak; return out;
      case CMARK_NODE_BLOCK_QUOTE: out.kind = Kind::BlockQuote; break;
      case CMARK_NODE_HTML_BLOCK: {
        // Raw HTML is never passed through: its lines are shown as text.
        out.kind = Kind::Paragraph;
        std::string html_text = literal_of(node);
        while (html_text.ends_with('\n')) html_text.pop_back();
        std::size_t start = 0;
        while (true) {
          const std::size_t end = html_text.find('\n', start);
          out.children.push_back(text_node(html_text.substr(start, end - start)));
          if (end == std::string::npos) break;
          out.children.push_back(MarkdownNode{.kind = Kind::LineBreak});
          start = end + 1;
        }
        return out;
      }
      case CMARK_NODE_TEXT: return text_node(literal_of(node));
      case CMARK_NODE_HTML_INLINE: return text_node(literal_of(node));
      case CMARK_NODE_CODE: return MarkdownNode{.kind = Kind::Code, .literal = literal_of(node)};
      case CMARK_NODE_SOFTBREAK: return MarkdownNode{.kind = Kind::SoftBreak};
      case CMARK_NODE_LINEBREAK: return MarkdownNode{.kind = Kind::LineBreak};
      case CMARK_NODE_EMPH: out.kind = Kind::Emph; break;
      case CMARK_NODE_STRONG: out.kind = Kind::Strong; break;
      case CMARK_NODE_LINK:
        out.kind = Kind::Link;
        out.url = string_of(cmark_node_get_url(node));
        out.title = string_of(cmark_node_get_title(node));
        break;
      case CMARK_NODE_IMAGE: return text_node(image_source(node));
      default:
        if (type == highlight_type) {
          out.kind = Kind::Highlight;
        } else if (name == "strikethrough") {
          out.kind = Kind::Strikethrough;
        } else if (name == "table") {
          out.kind = Kind::Table;
          convert_alignments(node, out);
        } else if (name == "table_header" || name == "table_row") {
          out.kind = Kind::TableRow;
        } else if (name == "table_cell") {
          out.kind = Kind::TableCell;
        } else {
          return text_node(flat_text(node));
        }
        break;
    }
    for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
      add_child(out, convert(child, depth + 1));
    }
    // The header row sets the column count, so only a body row has more.
    if (name == "table_row") keep_excess_cells(node, out);
    // A link without a label would show nothing of where it goes.
    if (out.kind == Kind::Link && out.children.empty()) out.children.push_back(text_node(out.url));
    return out;
  }

 private:
  // "![alt](url "title")" as written, so the picture is named, not fetched.
  static std::string image_source(cmark_node* node) {
    std::string out = "![" + flat_text(node) + "](" + string_of(cmark_node_get_url(node));
    const std::string title = string_of(cmark_node_get_title(node));
    if (!title.empty()) out += " \"" + title + "\"";
    return out + ")";
  }

  static void convert_alignments(cmark_node* table, MarkdownNode& out) {
    const uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
    for (uint16_t i = 0; i < columns; ++i) {
      const uint8_t a = aligns == nullptr ? 0 : aligns[i];
      out.alignments.push_back(a == 'l'   ? MarkdownNode::Align::Left
                               : a == 'c' ? MarkdownNode::Align::Center
                               : a == 'r' ? MarkdownNode::Align::Right
                                          : MarkdownNode::Align::None);
    }
  }

  // The table extension keeps as many cells as the header has; what a row
  // holds beyond them is added to its last cell as the text it was. The
  // row's line is split as the extension splits it, at every pipe without a
  // backslash before it (the cells' own columns are not kept reliably).
  void keep_excess_cells(cmark_node* row, MarkdownNode& out) {
    if (out.children.empty()) return;
    const int line = cmark_node_get_start_line(row);
    if (line < 1 || static_cast<std::size_t>(line) > lines_.size()) return;
    std::string_view text = lines_[static_cast<std::size_t>(line - 1)];
    // A quote's markers come first on each of its lines; a row of its own
    // never starts with ">", which would open a quote.
    while (!text.empty() && (text.front() == '>' || text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    text = trim_blanks(text);
    if (text.ends_with('|') && !text.ends_with("\\|")) text.remove_suffix(1);
    std::vector<std::string_view> cells;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || (text[i] == '|' && (i == 0 || text[i - 1] != '\\'))) {
        cells.push_back(trim_blanks(text.substr(start, i - start)));
        start = i + 1;
      }
    }
    // A leading pipe opens the first cell rather than ending an empty one.
    if (!cells.empty() && text.starts_with('|')) cells.erase(cells.begin());
    if (cells.size() <= out.children.size()) return;
    std::string rest;
    for (std::size_t i = out.children.size(); i < cells.size(); ++i) {
      if (!rest.empty()) rest += " | ";
      rest.append(cells[i]);
    }
    MarkdownNode& cell = out.children.back();
    add_child(cell, text_node((cell.children.empty() ? "" : " | ") + rest));
  }

  std::vector<std::string_view> lines_;
};

// The table extension pads every short row to the header's width, so a
// wide header over many short lines (18 KB of "|a" and "x" lines) would cost
// millions of cells. Columns are bounded by the widest delimiter row and rows
// by the lines; past this product the text is read without tables, as
// literal text, the same way for the card and every writer.
constexpr std::size_t MAX_TABLE_CELLS = 1 << 20;

bool table_cells_bounded(std::string_view text) {
  std::size_t lines = 0;
  std::size_t widest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++lines;
    if (line.find('-') != std::string_view::npos &&
        line.find_first_not_of("|:- \t>") == std::string_view::npos) {
      widest = std::max<std::size_t>(widest, static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 1);
    }
    start = end + 1;
  }
  return widest == 0 || lines <= MAX_TABLE_CELLS / widest;
}

}  // namespace

MarkdownNode parse_markdown(std::string_view markdown) {
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r') {
      if (i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
      text += '\n';
      continue;
    }
    text += markdown[i];
  }
  const Extensions& ext = extensions();
  // The library adds its extensions' characters ("~", "=", "|") to a
  // process-wide table when a parse reads inlines and takes them out after,
  // so two parses at once could each miss the other's strike-through or
  // highlight. Parsing is linear and bounded (see above), so one at a time.
  static std::mutex parse_mutex;
  const std::lock_guard lock(parse_mutex);
  const std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
      cmark_parser_new(CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE), cmark_parser_free);
  if (table_cells_bounded(text)) cmark_parser_attach_syntax_extension(parser.get(), ext.table);
  cmark_parser_attach_syntax_extension(parser.get(), ext.strikethrough);
  cmark_parser_attach_syntax_extension(parser.get(), ext.highlight);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()),
                                                                    cmark_node_free);
  if (!doc) return MarkdownNode{};
  return Converter(text).convert(doc.get(), 0);
}

std::string markdown_plain_text(const MarkdownNode& node) {
  switch (node.kind) {
    case Kind::Text:
    case Kind::Code:
    case Kind::CodeBlock: return node.literal;
    case Kind::SoftBreak: return " ";
    case Kind::LineBreak: return "\n";
    default: break;
  }
  std::string out;
  for (const MarkdownNode& child : node.children) out += markdown_plain_text(child);
  return out;
}

}  // namespace corvane
