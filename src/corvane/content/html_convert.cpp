// HTML to plain text and to review Markdown. Both walk the tokenizer's raw
// tag sequence: line breaks come only from tags, and text is collapsed
// whitespace. The plain text drops what a reader does not see (head, style,
// title, script, comments, attribute text); the Markdown shows it in a
// closing section, since its source is what the assistant receives. Neither
// renders layout; neither throws.
#include "corvane/content/html_convert.hpp"

#include "corvane/content/html_tokenizer.hpp"
#include "corvane/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace corvane {

namespace {

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }
std::string collapse_spaces(std::string_view s) { return collapse_unicode_space(s); }

bool holds_non_space(std::string_view s) { return !trim(s).empty(); }

std::string lowercase_ascii(std::string_view s) {
  std::string lowered;
  for (char c : s) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered;
}

// Join, trim every line, at most one blank line in a row, trim the whole.
// With `fences`, the lines between two "```" lines keep their indentation.
std::string clean_up(const std::vector<std::string>& pieces, bool fences = false) {
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  std::string out;
  out.reserve(joined.size());
  bool in_fence = false;
  bool blank_before = false;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t lf = joined.find('\n', start);
    if (lf == std::string::npos) lf = joined.size();
    const std::string_view line = std::string_view(joined).substr(start, lf - start);
    start = lf + 1;
    const std::string_view trimmed = trim(line);
    const bool marker = fences && trimmed.substr(0, 3) == "```";
    const bool blank = trimmed.empty();
    if (blank && blank_before) continue;
    blank_before = blank;
    out += (in_fence && !marker && !blank) ? line : trimmed;
    out += '\n';
    if (marker) in_fence = !in_fence;
  }
  return std::string(trim(out));
}

bool is_blank(std::string_view html) { return trim(html).empty(); }

bool is_skipped(std::string_view tag) {
  return tag == "head" || tag == "style" || tag == "title" || tag == "script";
}

int heading_level(std::string_view tag) {
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
  return 0;
}

bool is_text_break(std::string_view tag) {
  return tag == "p" || tag == "br" || heading_level(tag) != 0 || tag == "hr" || tag == "ol" || tag == "tr" ||
         tag == "ul" || tag == "div" || tag == "table" || tag == "blockquote";
}

bool is_markdown_break(std::string_view tag) {
  return tag == "p" || tag == "br" || tag == "hr" || tag == "div" || tag == "blockquote";
}

bool is_mark(std::string_view tag) {
  return tag == "b" || tag == "i" || tag == "em" || tag == "strong" || heading_level(tag) != 0;
}

// A link target worth showing: present, not empty, not a fragment.
std::optional<std::string> link_target(const HtmlToken& token) {
  const std::string* href = token.attribute("href");
  if (href == nullptr || href->empty() || href->front() == '#') return std::nullopt;
  return *href;
}

// Text runs shared by both converters: whitespace runs, no-break spaces and
// line ends included, collapse to one space, so line breaks come only from tags.
std::string normalize_text(std::string_view text) { return collapse_spaces(text); }

// What a document head holds besides the skipped tags; none of it starts
// the body.
bool is_head_element(std::string_view tag) {
  return tag == "html" || tag == "head" || tag == "meta" || tag == "link" || tag == "base";
}

// Depth inside head/style/title/script; a stray end tag never goes below 0.
// A "head" start tag once the body has begun is ignored, as browsers do:
// nothing closes it, so it would hide the rest of a mail from the reviewer
// while the recipient's mail program shows it.
class SkipCounter {
 public:
  // Returns true when the token is to be ignored.
  bool skip(const HtmlToken& token) {
    if (token.kind == HtmlToken::Kind::StartTag && is_skipped(token.data)) {
      if (token.data == "head" && in_body_ && depth_ == 0) return true;
      ++depth_;
      return true;
    }
    if (token.kind == HtmlToken::Kind::EndTag && is_skipped(token.data)) {
      if (depth_ > 0) --depth_;
      return true;
    }
    if (depth_ > 0) return true;
    if ((token.kind == HtmlToken::Kind::Text && holds_non_space(token.data)) ||
        (token.kind == HtmlToken::Kind::StartTag && !is_head_element(token.data))) {
      in_body_ = true;
    }
    return false;
  }

 private:
  std::size_t depth_ = 0;
  bool in_body_ = false;
};

// The html_to_markdown state: collected pieces plus the four stacks.
class MarkdownWriter {
 public:
  void on_token(const HtmlToken& token) {
    // What the page does not show still reaches whoever receives the
    // source, so the review shows it after the page's own content.
    if (token.kind == HtmlToken::Kind::Comment) {
      if (holds_non_space(token.data)) hidden_.push_back("<!--" + token.data + "-->");
      return;
    }
    if (token.kind == HtmlToken::Kind::Declaration) {
      if (!is_html_doctype(token.data)) hidden_.push_back("<" + token.data + ">");
      return;
    }
    if (token.kind == HtmlToken::Kind::StartTag) note_attribute_text(token);
    if (skip_.skip(token)) {
      if ((token.kind == HtmlToken::Kind::Text || token.kind == HtmlToken::Kind::CData) &&
          holds_non_space(token.data)) {
        hidden_.push_back(token.data);
      }
      return;
    }
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        if (token.data == PLAIN_TEXT_BODY) ++plain_text_bodies_;
        start(token);
        break;
      case HtmlToken::Kind::EndTag:
        if (token.data == PLAIN_TEXT_BODY && plain_text_bodies_ > 0) --plain_text_bodies_;
        end(token.data);
        break;
      case HtmlToken::Kind::CData:
        if (plain_text_bodies_ > 0) {
          // A code or noformat macro's body: shown as the page shows it.
          if (holds_non_space(token.data)) pieces_.push_back("\n```\n" + token.data + "\n```\n");
          break;
        }
        [[fallthrough]];
      case HtmlToken::Kind::Text: {
        std::string text = normalize_text(token.data);
        if (!text.empty()) pieces_.push_back(std::move(text));
        break;
      }
      case HtmlToken::Kind::Comment:
      case HtmlToken::Kind::Declaration:
        break;
    }
  }

  std::string finish() const {
    if (hidden_.empty()) return clean_up(pieces_, true);
    std::vector<std::string> pieces = pieces_;
    pieces.emplace_back("\n\n" + std::string(HIDDEN_HEADING) + "\n");
    for (const auto& part : hidden_) pieces.push_back("\n```\n" + part + "\n```\n");
    return clean_up(pieces, true);
  }

 private:
  struct Mark {
    std::string tag;  // The tag name, or "a:" + target for a link.
    std::size_t position;
  };
  struct List {
    bool ordered;
    std::uint64_t counter = 0;
  };
  struct Table {
    std::vector<std::vector<std::string>> rows;
    std::optional<std::vector<std::string>> row;
  };

  void start(const HtmlToken& token) {
    const std::string& tag = token.data;
    if (is_mark(tag)) {
      open_mark(tag);
    } else if (tag == "a") {
      open_mark("a:" + link_target(token).value_or(""));
    } else if (tag == "ul" || tag == "ol") {
      lists_.push_back({tag == "ol"});
    } else if (tag == "li") {
      pieces_.emplace_back("\n");
      if (!lists_.empty() && lists_.back().ordered) {
        pieces_.push_back(std::to_string(++lists_.back().counter) + ". ");
      } else {
        pieces_.emplace_back("- ");
      }
    } else if (tag == "table") {
      if (tables_.size() < MAX_OPEN_TABLES) {
        tables_.emplace_back();
      } else {
        ++ignored_tables_;
      }
    } else if (tag == "tr" && !tables_.empty()) {
      // A row left open (its "</tr>" is optional in HTML) is kept, not lost.
      finish_open_row(tables_.back());
      tables_.back().row.emplace();
    } else if ((tag == "th" || tag == "td") && !tables_.empty()) {
      cells_.push_back(pieces_.size());
    } else if (is_markdown_break(tag)) {
      pieces_.emplace_back("\n");
    }
  }

  void end(const std::string& tag) {
    if (const int level = heading_level(tag); level != 0) {
      close_mark([level](const Mark&, std::string inner) {
        const std::string_view text = trim(inner);
        if (text.empty()) return std::string();
        // Formatted, not "literal" + string: see render_table.
        return fmt::format("\n{} {}\n", std::string(static_cast<std::size_t>(level), '#'), text);
      });
    } else if (tag == "strong" || tag == "b" || tag == "em" || tag == "i") {
      const std::string wrap = (tag == "strong" || tag == "b") ? "**" : "*";
      close_mark([&wrap](const Mark&, std::string inner) {
        return holds_non_space(inner) ? wrap + inner + wrap : inner;
      });
    } else if (tag == "a") {
      close_mark([](const Mark& mark, std::string inner) {
        // A mark opened by another tag carries no target.
        const bool link = mark.tag.rfind("a:", 0) == 0;
        const std::string_view target = link ? std::string_view(mark.tag).substr(2) : std::string_view();
        if (target.empty()) return inner;
        const std::string_view label = trim(inner);
        // Formatted, not "literal" + string: see render_table.
        return fmt::format("[{}]({})", label.empty() ? target : label, target);
      });
    } else if (tag == "ul" || tag == "ol") {
      if (!lists_.empty()) {
        lists_.pop_back();
        pieces_.emplace_back("\n");
      }
    } else if (tag == "table") {
      if (ignored_tables_ > 0) {
        --ignored_tables_;
      } else if (!tables_.empty()) {
        Table table = std::move(tables_.back());
        tables_.pop_back();
        finish_open_row(table);
        pieces_.push_back(render_table(table));
      }
    } else if (tag == "tr" && !tables_.empty()) {
      Table& table = tables_.back();
      if (table.row) {
        table.rows.push_back(std::move(*table.row));
        table.row.reset();
      }
    } else if ((tag == "th" || tag == "td") && !cells_.empty()) {
      const std::size_t start = cells_.back();
      cells_.pop_back();
      // Text only leaves the pieces when a row takes it, so nothing is lost
      // to a cell closed outside its row.
      if (!tables_.empty() && tables_.back().row) {
        tables_.back().row->push_back(std::string(trim(collapse_spaces(take_since(start)))));
      }
    } else if (is_markdown_break(tag)) {
      pieces_.emplace_back("\n");
    }
  }

  void open_mark(std::string tag) {
    if (marks_.size() < MAX_OPEN_MARKS) {
      marks_.push_back({std::move(tag), pieces_.size()});
    } else {
      ++ignored_marks_;
    }
  }

  // Marks pair by position, not by name: the innermost open mark closes.
  template <typename Wrap>
  void close_mark(Wrap wrap) {
    if (ignored_marks_ > 0) {
      --ignored_marks_;
      return;
    }
    if (marks_.empty()) return;
    const Mark mark = std::move(marks_.back());
    marks_.pop_back();
    std::string wrapped = wrap(mark, take_since(mark.position));
    pieces_.push_back(std::move(wrapped));
  }

  // Removes and returns everything collected from `position` on.
  std::string take_since(std::size_t position) {
    std::string text;
    std::size_t size = 0;
    for (std::size_t i = position; i < pieces_.size(); ++i) size += pieces_[i].size();
    text.reserve(size);
    for (std::size_t i = position; i < pieces_.size(); ++i) text += pieces_[i];
    pieces_.resize(std::min(position, pieces_.size()));
    return text;
  }

  static void finish_open_row(Table& table) {
    if (table.row && !table.row->empty()) table.rows.push_back(std::move(*table.row));
    table.row.reset();
  }

  static std::string render_row(const std::vector<std::string>& cells) {
    std::string line = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += " | ";
      for (char c : cells[i]) {
        if (c == '|') line += '\\';
        line += c;
      }
    }
    return line + " |";
  }

  static std::string render_table(const Table& table) {
    if (table.rows.empty()) return "";
    std::vector<std::string> separator(table.rows.front().size(), "---");
    // No "literal" + string here: for the insert at the front that form
    // inlines, GCC 12's optimised builds report a bogus -Wstringop-overflow
    // (a length it cannot bound, though a string never exceeds max_size()),
    // and a pragma does not reach the copies inlined into callers.
    std::string out = fmt::format("\n{}\n{}", render_row(table.rows.front()), render_row(separator));
    for (std::size_t i = 1; i < table.rows.size(); ++i) {
      out += '\n';
      out += render_row(table.rows[i]);
    }
    return out + "\n";
  }

  // Every close copies the text inside it, and a table inside a cell is
  // copied again with its pipes escaped once more; past these depths,
  // hostile nesting would cost quadratic time or worse. Deeper marks are
  // left as plain text and deeper tables merge into the enclosing one.
  static constexpr std::size_t MAX_OPEN_MARKS = 64;
  static constexpr std::size_t MAX_OPEN_TABLES = 32;

  // Confluence's storage format keeps code and noformat bodies here, as CDATA.
  static constexpr std::string_view PLAIN_TEXT_BODY = "ac:plain-text-body";
  static constexpr std::string_view HIDDEN_HEADING = "#### Hidden in the source (comments, scripts, styles, attribute text)";

  // Attributes a person never reads on the page but that carry words (a
  // title, an image's alt text, a form value, data-*), each once.
  static bool is_text_attribute(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"title",   "alt",     "aria-label", "aria-description",
                                                 "placeholder", "value", "label",      "summary",
                                                 "content", "ac:title", "ac:alt"};
    return name.starts_with("data-") || std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
  }

  // A mail's charset and viewport declarations are markup, not words: shown
  // on every card they would bury what is worth seeing.
  static bool is_technical_meta(const HtmlToken& token) {
    if (token.data != "meta") return false;
    for (const auto& [name, value] : token.attributes) {
      if (name == "http-equiv" && lowercase_ascii(trim(value)) == "content-type") return true;
      if (name == "name" && lowercase_ascii(trim(value)) == "viewport") return true;
    }
    return false;
  }

  void note_attribute_text(const HtmlToken& token) {
    const bool technical_meta = is_technical_meta(token);
    for (const auto& [name, value] : token.attributes) {
      if (!is_text_attribute(name) || !holds_non_space(value)) continue;
      if (technical_meta && name == "content") continue;
      std::string shown = name + "=\"" + value + "\"";
      if (attribute_texts_.insert(shown).second) hidden_.push_back(std::move(shown));
    }
  }

  static bool is_html_doctype(std::string_view declaration) {
    const std::string lowered = lowercase_ascii(collapse_spaces(declaration));
    return trim(lowered) == "!doctype html";
  }

  SkipCounter skip_;
  std::vector<std::string> pieces_;
  std::vector<std::string> hidden_;
  std::set<std::string> attribute_texts_;
  std::size_t plain_text_bodies_ = 0;
  std::vector<Mark> marks_;
  std::vector<List> lists_;
  std::vector<Table> tables_;
  std::vector<std::size_t> cells_;
  // Opens past the limits, so that their closes are ignored too.
  std::size_t ignored_marks_ = 0;
  std::size_t ignored_tables_ = 0;
};

}  // namespace

std::string html_to_text(std::string_view html) {
  if (is_blank(html)) return "";
  std::vector<std::string> pieces;
  std::optional<std::string> link;
  SkipCounter skip;
  tokenize_html(html, [&](const HtmlToken& token) {
    if (skip.skip(token)) return;
    const std::string& tag = token.data;
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        if (tag == "li") {
          pieces.emplace_back("\n- ");
        } else if (is_text_break(tag)) {
          pieces.emplace_back("\n");
        } else if (tag == "a") {
          if (auto target = link_target(token)) link = std::move(target);
        }
        break;
      case HtmlToken::Kind::EndTag:
        if (tag == "a" && link) {
          pieces.push_back(" (" + *link + ")");
          link.reset();
        } else if (tag == "li" || is_text_break(tag)) {
          pieces.emplace_back("\n");
        }
        break;
      case HtmlToken::Kind::CData:
      case HtmlToken::Kind::Text: {
        std::string text = normalize_text(tag);
        if (!text.empty()) pieces.push_back(std::move(text));
        break;
      }
      // The plain text of a mail is what is released, so what a reader
      // does not see is not released either.
      case HtmlToken::Kind::Comment:
      case HtmlToken::Kind::Declaration:
        break;
    }
  });
  return clean_up(pieces);
}

std::string html_to_markdown(std::string_view html) {
  if (is_blank(html)) return "";
  MarkdownWriter writer;
  tokenize_html(html, [&writer](const HtmlToken& token) { writer.on_token(token); });
  return writer.finish();
}

}  // namespace corvane
