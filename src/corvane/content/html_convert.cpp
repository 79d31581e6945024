// HTML to plain text and to review Markdown. Both walk the tokenizer's raw
// tag sequence: line breaks come only from tags, and text is collapsed
// whitespace. The plain text drops what a reader does not see (head, style,
// title, script, comments, attribute text); the Markdown shows it in a
// closing section, since its source is what the assistant receives. Neither
// renders layout; neither throws.
#include "corvane/content/html_convert.hpp"

#include "corvane/content/direction_overrides.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/content/markdown_render.hpp"
#include "corvane/text/unicode_text.hpp"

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

std::size_t leading_backticks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '`') ++n;
  return n;
}

// A fence closes only at a line of at least as many backticks and nothing
// else, so a shorter run inside the block cannot end it.
bool closes_fence(std::string_view trimmed, std::size_t opening) {
  const std::size_t run = leading_backticks(trimmed);
  return run >= opening && run == trimmed.size();
}

// `content` as a fenced block whose fence is longer than any backtick run
// inside it, so nothing in the content can end the block early.
std::string fenced(std::string_view content) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < content.size();) {
    const std::size_t run = leading_backticks(content.substr(i));
    longest = std::max(longest, run);
    i += std::max<std::size_t>(run, 1);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fmt::format("\n{}\n{}\n{}\n", fence, content, fence);
}

// Join, trim every line, at most one blank line in a row, trim the whole.
// With `fences`, the lines of a fenced block keep their indentation.
std::string clean_up(const std::vector<std::string>& pieces, bool fences = false) {
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  std::string out;
  out.reserve(joined.size());
  std::size_t fence = 0;  // The open fence's length, 0 outside one.
  bool blank_before = false;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t lf = joined.find('\n', start);
    if (lf == std::string::npos) lf = joined.size();
    const std::string_view line = std::string_view(joined).substr(start, lf - start);
    start = lf + 1;
    const std::string_view trimmed = trim(line);
    const bool marker =
        fences && (fence == 0 ? leading_backticks(trimmed) >= 3 : closes_fence(trimmed, fence));
    const bool blank = trimmed.empty();
    if (blank && blank_before) continue;
    blank_before = blank;
    out += (fence != 0 && !marker && !blank) ? line : trimmed;
    out += '\n';
    if (marker) fence = fence == 0 ? leading_backticks(trimmed) : 0;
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
    if (token.kind == HtmlToken::Kind::StartTag || token.kind == HtmlToken::Kind::EndTag) note_attribute_text(token);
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
        if (std::string control = overrides_.close(token.data); !control.empty()) pieces_.push_back(std::move(control));
        break;
      case HtmlToken::Kind::CData:
        if (plain_text_bodies_ > 0) {
          // A code or noformat macro's body: shown as the page shows it.
          if (holds_non_space(token.data)) pieces_.push_back(fenced(token.data));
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

  std::string finish() {
    close_open_tables();
    std::string attributes;
    for (const auto& attribute : attributes_) {
      if (attribute.link && shown_links_.contains(attribute.value)) continue;
      if (!attributes.empty()) attributes += '\n';
      attributes += attribute.shown;
    }
    if (hidden_.empty() && attributes.empty()) return carry_overrides_across_lines(clean_up(pieces_, true));
    std::vector<std::string> pieces = std::move(pieces_);
    // The heading block is one constant: GCC 12 warns falsely at -O2 on the
    // string concatenations that would build it.
    pieces.emplace_back(HIDDEN_HEADING_BLOCK);
    for (const auto& part : hidden_) pieces.push_back(fenced(part));
    if (!attributes.empty()) pieces.push_back(fenced(attributes));
    return carry_overrides_across_lines(clean_up(pieces, true));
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
    std::size_t cells_before = 0;  // Open cells of enclosing tables.
  };
  struct Attribute {
    std::string shown;  // name="value"
    std::string value;
    bool link = false;  // A link's target, shown in place when rendered as a link.
  };

  // A table the input leaves open still holds rows already taken out of
  // the pieces: closing it is the only way they reach the output.
  void close_open_tables() {
    ignored_tables_ = 0;
    while (!tables_.empty()) end(cells_.size() > tables_.back().cells_before ? "td" : "table");
  }

  void start(const HtmlToken& token) {
    const std::string& tag = token.data;
    if (std::string control = overrides_.open(token); !control.empty()) pieces_.push_back(std::move(control));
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
        tables_.back().cells_before = cells_.size();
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
      close_mark([this](const Mark& mark, std::string inner) {
        // A mark opened by another tag carries no target.
        const bool link = mark.tag.rfind("a:", 0) == 0;
        const std::string_view target = link ? std::string_view(mark.tag).substr(2) : std::string_view();
        if (target.empty()) return inner;
        const std::string_view label = trim(inner);
        // The renderer drops a target of any other scheme, leaving only the
        // label: such a target stays listed with the attribute text.
        if (is_safe_url(target)) shown_links_.emplace(target);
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
  static constexpr std::string_view HIDDEN_HEADING_BLOCK =
      "\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n";

  // A mail's charset and viewport declarations are markup, not words: shown
  // on every card they would bury what is worth seeing. Only their usual
  // forms are left out; anything else in them is text like any other.
  static bool is_technical_meta(const HtmlToken& token) {
    if (token.data != "meta") return false;
    const auto is_token = [](std::string_view part, std::string_view extra) {
      return !part.empty() && part.size() <= 20 && std::all_of(part.begin(), part.end(), [extra](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
             });
    };
    if (const std::string* charset = token.attribute("charset"); charset != nullptr && token.attributes.size() == 1) {
      return is_token(lowercase_ascii(trim(*charset)), "-_");
    }
    const std::string* content = token.attribute("content");
    if (content == nullptr || token.attributes.size() != 2) return false;
    const std::string lowered = lowercase_ascii(*content);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= lowered.size();) {
      std::size_t end = lowered.find_first_of(";,", start);
      if (end == std::string::npos) end = lowered.size();
      parts.push_back(trim(std::string_view(lowered).substr(start, end - start)));
      start = end + 1;
    }
    for (const auto& [name, value] : token.attributes) {
      const std::string kind = lowercase_ascii(trim(value));
      if (name == "http-equiv" && kind == "content-type") {
        return std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
          return part == "text/html" || (part.starts_with("charset=") && is_token(part.substr(8), "-_"));
        });
      }
      if (name == "name" && kind == "viewport") {
        return std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
          const std::size_t eq = part.find('=');
          if (eq == std::string_view::npos) return false;
          const std::string_view value_part = trim(part.substr(eq + 1));
          return is_token(trim(part.substr(0, eq)), "-") &&
                 (value_part == "device-width" || value_part == "device-height" || is_token(value_part, "."));
        });
      }
    }
    return false;
  }

  // Every attribute value is text of the source that no reader of the page
  // sees (a page title a link points to, a file name, a macro parameter, an
  // image source, a date), so each is listed once under the hidden heading.
  void note_attribute_text(const HtmlToken& token) {
    if (is_technical_meta(token)) return;
    const bool link = token.kind == HtmlToken::Kind::StartTag && token.data == "a";
    bool link_target_seen = false;
    for (const auto& [name, value] : token.attributes) {
      if (!holds_non_space(value)) continue;
      // Only the first href is the link's target (the one a browser uses).
      const bool target = link && name == "href" && !link_target_seen;
      link_target_seen = link_target_seen || (link && name == "href");
      std::string shown = name + "=\"" + value + "\"";
      if (attribute_texts_.insert(shown).second) attributes_.push_back({std::move(shown), value, target});
    }
  }

  static bool is_html_doctype(std::string_view declaration) {
    const std::string lowered = lowercase_ascii(collapse_spaces(declaration));
    return trim(lowered) == "!doctype html";
  }

  SkipCounter skip_;
  DirectionOverrides overrides_;
  std::vector<std::string> pieces_;
  std::vector<std::string> hidden_;
  std::set<std::string> attribute_texts_;
  std::vector<Attribute> attributes_;
  // Link targets the Markdown shows as links.
  std::set<std::string, std::less<>> shown_links_;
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
  DirectionOverrides overrides;
  tokenize_html(html, [&](const HtmlToken& token) {
    if (skip.skip(token)) return;
    const std::string& tag = token.data;
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        if (std::string control = overrides.open(token); !control.empty()) pieces.push_back(std::move(control));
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
        if (std::string control = overrides.close(tag); !control.empty()) pieces.push_back(std::move(control));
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
  return carry_overrides_across_lines(clean_up(pieces));
}

std::string html_to_markdown(std::string_view html) {
  if (is_blank(html)) return "";
  MarkdownWriter writer;
  tokenize_html(html, [&writer](const HtmlToken& token) { writer.on_token(token); });
  return writer.finish();
}

}  // namespace corvane
