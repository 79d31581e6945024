// E-mail Markdown: lines become blocks (paragraphs, flat lists, headings),
// each line becomes inline runs, and the runs are written either as escaped
// HTML or as plain text.
#include "corvane/connectors/google/email_markdown.hpp"

#include <vector>

#include "corvane/content/html_escape.hpp"
#include "corvane/content/markdown_render.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors::email_markdown {

namespace {

// Renders Markdown in two steps that both outputs share: parse_blocks sorts the trimmed lines into
// blocks, and parse_inline splits each stored line into runs as it is written. markdown_to_html
// and markdown_to_plain each parse from scratch and keep no state between calls, and they agree on
// structure because they use the same parsers. Runs and blocks own copies of their text, so they
// outlive the views they were cut from. Markup does not nest: a run's inner text is kept
// literally, so "**[a](b)**" becomes bold text with its brackets still in place.
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool highlight = false;
  // Empty: no link. A link whose target fails the scheme check keeps its
  // label and loses the target in both alternatives.
  std::string url{};
};

enum class Kind { Para, List, Heading };

// A block is created with one line and only gains more, so lines is never empty. The ordered flag
// matters for lists, and level, 1 or 2, for headings.
struct Block {
  Kind kind = Kind::Para;
  bool ordered = false;
  std::vector<std::string> lines{};
  int level{0};
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the white space run starting at `i` (0 when none).
std::size_t space_run(std::string_view line, std::size_t i) {
  std::size_t end = i;
  while (end < line.size()) {
    const std::size_t length = unicode_space_length(line, end);
    if (length == 0) break;
    end += length;
  }
  return end - i;
}

// One delimited span "<open>inner<close>" at `pos` with the shortest
// non-empty inner text, or npos.
std::size_t closing_of(std::string_view line, std::size_t pos, std::string_view marker) {
  // The search starts one byte past the opening marker, which rules out an empty span: "===="
  // finds no close and stays text. Near the end of the line that start may lie past the last byte,
  // and find then returns npos.
  if (line.substr(pos, marker.size()) != marker) return std::string_view::npos;
  return line.find(marker, pos + marker.size() + 1);
}

// Walks the line once from left to right. In "a **b** c" the bold span opens at 2 and closes at 5,
// so the scan resumes at 7 and the runs are "a ", a bold "b" and " c".
std::vector<Run> parse_inline(std::string_view line) {
  std::vector<Run> runs;
  std::size_t plain_start = 0;
  const auto flush_plain = [&](std::size_t end) {
    if (end > plain_start) runs.push_back(Run{.text = std::string(line.substr(plain_start, end - plain_start))});
  };
  std::size_t pos = 0;
  while (pos < line.size()) {
    Run run;
    std::size_t end = std::string_view::npos;
    // Tried in this order at each position, so "***" is never read as
    // "**" around "*...".
    struct Emphasis {
      std::string_view marker;
      bool bold, italic, highlight;
    };
    static constexpr Emphasis EMPHASES[] = {{"***", true, true, false},
                                            {"**", true, false, false},
                                            {"*", false, true, false},
                                            {"==", false, false, true}};
    for (const auto& emphasis : EMPHASES) {
      const std::size_t close = closing_of(line, pos, emphasis.marker);
      if (close == std::string_view::npos) continue;
      const std::size_t inner = pos + emphasis.marker.size();
      run = Run{.text = std::string(line.substr(inner, close - inner)),
                .bold = emphasis.bold,
                .italic = emphasis.italic,
                .highlight = emphasis.highlight};
      end = close + emphasis.marker.size();
      break;
    }
    if (end == std::string_view::npos && line[pos] == '[') {
      // The label runs to the first "]", the target to the first ")".
      const std::size_t label_end = line.find(']', pos + 1);
      // The size test has to come before the read of the byte after "]". An empty label, or a gap
      // between "]" and "(", leaves the brackets as text.
      if (label_end != std::string_view::npos && label_end > pos + 1 && label_end + 1 < line.size() &&
          line[label_end + 1] == '(') {
        const std::size_t target_end = line.find(')', label_end + 2);
        if (target_end != std::string_view::npos && target_end > label_end + 2) {
          const std::string_view target = line.substr(label_end + 2, target_end - label_end - 2);
          run = Run{.text = std::string(line.substr(pos + 1, label_end - pos - 1))};
          if (is_safe_url(target)) run.url = std::string(target);
          end = target_end + 1;
        }
      }
    }
    if (end == std::string_view::npos) {
      // Only pos moves while plain_start stays, so the bytes passed over go out together as one
      // run at the next flush. Stepping by bytes cannot split a UTF-8 character, since the markers
      // are ASCII.
      ++pos;
      continue;
    }
    flush_plain(pos);
    runs.push_back(std::move(run));
    pos = end;
    plain_start = end;
  }
  flush_plain(line.size());
  return runs;
}

// "- item", "* item", "+ item": the item text; empty when the line is none.
bool bullet_item(std::string_view line, std::string_view& item) {
  if (line.empty() || (line[0] != '-' && line[0] != '*' && line[0] != '+')) return false;
  const std::size_t space = space_run(line, 1);
  // The caller passes a trimmed line, so a lone "-" has no space after it and stays paragraph
  // text, and an item that is found is not empty.
  if (space == 0) return false;
  item = line.substr(1 + space);
  return true;
}

// Accepts one or more digits, a dot and white space, so "1.5 kg" is not an item. The number itself
// is not kept; both outputs number a list by position from 1.
bool numbered_item(std::string_view line, std::string_view& item) {
  std::size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != '.') return false;
  const std::size_t space = space_run(line, digits + 1);
  if (space == 0) return false;
  item = line.substr(digits + 1 + space);
  return true;
}

// "# x" is level 1 and "## x" level 2; "###" and deeper are text.
int heading_level(std::string_view line, std::string_view& text) {
  std::size_t hashes = 0;
  while (hashes < line.size() && hashes < 3 && line[hashes] == '#') ++hashes;
  // Counting stops at three, so "### x" and deeper all arrive here as 3. The 0 returned for no
  // heading is what the caller tests as false.
  if (hashes == 0 || hashes > 2) return 0;
  const std::size_t space = space_run(line, hashes);
  if (space == 0) return 0;
  text = line.substr(hashes + space);
  return static_cast<int>(hashes);
}

// The line, item and heading views point into the local text, so the blocks must copy them before
// this returns.
std::vector<Block> parse_blocks(std::string_view markdown) {
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    // Only a carriage return directly before a newline is dropped; one standing alone does not end
    // a line.
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text += markdown[i];
  }
  std::vector<Block> blocks;
  bool open = false;  // whether the last block may take more lines
  std::size_t start = 0;
  // When no newline is left, stop is text.size() and start becomes one more than that, which ends
  // the loop. Empty input passes once as a blank line and adds no block.
  while (start <= text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    // Indentation is dropped, so nested lists flatten.
    const std::string_view line = trim_unicode_space(std::string_view(text).substr(start, stop - start));
    start = stop + 1;
    if (line.empty()) {
      open = false;
      continue;
    }
    std::string_view item;
    const bool bullet = bullet_item(line, item);
    const bool numbered = !bullet && numbered_item(line, item);
    if (bullet || numbered) {
      // The open flag is tested first because it is true only after a block was pushed, which
      // keeps back() off an empty vector. A blank line clears it, so "- a", a blank line and "- b"
      // make two lists, as does a change from bullets to numbers.
      if (open && blocks.back().kind == Kind::List && blocks.back().ordered == numbered) {
        blocks.back().lines.emplace_back(item);
      } else {
        blocks.push_back(Block{.kind = Kind::List, .ordered = numbered, .lines = {std::string(item)}});
      }
      open = true;
      continue;
    }
    std::string_view heading;
    if (const int level = heading_level(line, heading)) {
      blocks.push_back(Block{.kind = Kind::Heading, .lines = {std::string(heading)}, .level = level});
      open = false;
      continue;
    }
    // A plain line directly after a list item starts a new paragraph; it does not continue the
    // item.
    if (open && blocks.back().kind == Kind::Para) {
      blocks.back().lines.emplace_back(line);
    } else {
      blocks.push_back(Block{.kind = Kind::Para, .lines = {std::string(line)}});
    }
    open = true;
  }
  return blocks;
}

std::string line_html(std::string_view line) {
  std::string out;
  for (const Run& run : parse_inline(line)) {
    // Escaping has to come before the wrapping, or it would also escape the tags added below. The
    // wrapping goes from the inside out, so "***x***" ends up as bold inside italic.
    std::string html = html_escape(run.text);
    if (!run.url.empty()) html = "<a href=\"" + html_escape(run.url) + "\">" + html + "</a>";
    if (run.bold) html = "<b>" + html + "</b>";
    if (run.italic) html = "<i>" + html + "</i>";
    if (run.highlight) html = "<span style=\"background-color:" + std::string(HIGHLIGHT_COLOUR) + "\">" + html + "</span>";
    out += html;
  }
  return out;
}

// Emphasis and highlight leave no trace in plain text, while a link keeps an accepted target after
// its label: "[a](b)" becomes "a (b)" if the check accepts b.
std::string line_plain(std::string_view line) {
  std::string out;
  for (const Run& run : parse_inline(line)) {
    out += run.text;
    if (!run.url.empty()) out += " (" + run.url + ")";
  }
  return out;
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  std::string out;
  for (const Block& block : parse_blocks(markdown)) {
    switch (block.kind) {
      case Kind::List: {
        const char* tag = block.ordered ? "ol" : "ul";
        out += std::string("<") + tag + ">";
        for (const auto& item : block.lines) out += "<li>" + line_html(item) + "</li>";
        out += std::string("</") + tag + ">";
        break;
      }
      case Kind::Heading:
        // Gmail's own Large and Huge presets, not heading tags, so the draft
        // looks as if the person had formatted it in Gmail.
        out += std::string("<p><b style=\"font-size:") + (block.level == 1 ? "large" : "xx-large") + "\">" +
               line_html(block.lines.front()) + "</b></p>";
        break;
      case Kind::Para:
        out += "<p>";
        // Line breaks typed inside a paragraph are kept as breaks, not folded into spaces.
        for (std::size_t i = 0; i < block.lines.size(); ++i) {
          if (i != 0) out += "<br>";
          out += line_html(block.lines[i]);
        }
        out += "</p>";
        break;
    }
  }
  return out;
}

std::string markdown_to_plain(std::string_view markdown) {
  std::string out;
  for (const Block& block : parse_blocks(markdown)) {
    // The blank line goes only between blocks, so the result neither starts nor ends with one. "#
    // T" followed by "- a" and "- b" gives "T", a blank line, then the two items on lines of their
    // own.
    if (!out.empty()) out += "\n\n";
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      if (i != 0) out += '\n';
      if (block.kind == Kind::List) out += block.ordered ? std::to_string(i + 1) + ". " : std::string("- ");
      out += line_plain(block.lines[i]);
    }
  }
  return out;
}

}  // namespace corvane::connectors::email_markdown
