// E-mail Markdown: the one reading of markdown_tree walked twice, into
// escaped HTML for the text/html part and into readable plain text for the
// text/plain part, so both parts say what the card shows.
#include "corvane/connectors/google/gmail/email_markdown.hpp"

#include <vector>

#include "corvane/content/html_escape.hpp"
#include "corvane/content/markdown_render.hpp"
#include "corvane/content/markdown_tree.hpp"

namespace corvane::connectors::email_markdown {

namespace {

using Kind = MarkdownNode::Kind;

// --- HTML ----------------------------------------------------------------------------

void html(std::string& out, const MarkdownNode& node, bool tight);

// Recurses with html below. `tight` goes to the direct children only; each kind decides there
// whether to hand it on.
void html_children(std::string& out, const MarkdownNode& node, bool tight = false) {
  for (const MarkdownNode& child : node.children) html(out, child, tight);
}

void html_wrapped(std::string& out, const MarkdownNode& node, const std::string& open, const std::string& close,
                  bool tight = false) {
  out += open;
  html_children(out, node, tight);
  out += close;
}

std::string_view heading_size(int level) {
  // Gmail's own Large and Huge presets, not heading tags, so the draft looks
  // as if the person had formatted it in Gmail; deeper levels are bold.
  if (level == 1) return " style=\"font-size:large\"";
  if (level == 2) return " style=\"font-size:xx-large\"";
  return "";
}

// Appends to `out` as it walks the tree. `tight` travels from a list to its items and from an item
// to its paragraphs, which then drop their p element. Other kinds restart it at false, so a
// paragraph in a block quote inside a tight item is wrapped again, and a nested list goes by its
// own flag.
void html(std::string& out, const MarkdownNode& node, bool tight) {
  switch (node.kind) {
    case Kind::Document: html_children(out, node); break;
    case Kind::Paragraph:
      if (tight) {
        html_children(out, node);
      } else {
        html_wrapped(out, node, "<p>", "</p>");
      }
      break;
    case Kind::Heading:
      // The size text brings its own leading space, so it can follow the tag name directly, and an
      // empty one leaves a plain b element.
      html_wrapped(out, node, "<p><b" + std::string(heading_size(node.level)) + ">", "</b></p>");
      break;
    case Kind::List: {
      const std::string tag = node.ordered ? "ol" : "ul";
      // HTML counts from 1 unless told otherwise, so only another first number is written: a list
      // beginning at 3 gets start="3".
      const std::string start =
          node.ordered && node.start != 1 ? " start=\"" + std::to_string(node.start) + "\"" : std::string();
      html_wrapped(out, node, "<" + tag + start + ">", "</" + tag + ">", node.tight);
      break;
    }
    case Kind::Item: html_wrapped(out, node, "<li>", "</li>", tight); break;
    case Kind::CodeBlock:
      out += "<pre>";
      append_html_escaped(out, node.literal);
      out += "</pre>";
      break;
    case Kind::ThematicBreak: out += "<hr>"; break;
    case Kind::BlockQuote: html_wrapped(out, node, "<blockquote>", "</blockquote>"); break;
    case Kind::Table:
      out += "<table border=\"1\" cellpadding=\"4\" style=\"border-collapse:collapse\">";
      for (std::size_t r = 0; r < node.children.size(); ++r) {
        out += "<tr>";
        // Cells are wrapped here and not through html, because only the row index tells a header
        // cell (row 0) from a data cell.
        for (const MarkdownNode& cell : node.children[r].children) {
          html_wrapped(out, cell, r == 0 ? "<th>" : "<td>", r == 0 ? "</th>" : "</td>");
        }
        out += "</tr>";
      }
      out += "</table>";
      break;
    case Kind::TableRow:
    case Kind::TableCell: html_children(out, node); break;
    case Kind::Text: append_html_escaped(out, node.literal); break;
    case Kind::Code:
      out += "<code>";
      append_html_escaped(out, node.literal);
      out += "</code>";
      break;
    // A soft break shows as a line break too, in step with the newline plain_inline gives for both
    // kinds.
    case Kind::SoftBreak:
    case Kind::LineBreak: out += "<br>"; break;
    case Kind::Emph: html_wrapped(out, node, "<i>", "</i>"); break;
    case Kind::Strong: html_wrapped(out, node, "<b>", "</b>"); break;
    case Kind::Strikethrough: html_wrapped(out, node, "<s>", "</s>"); break;
    case Kind::Highlight:
      html_wrapped(out, node, "<span style=\"background-color:" + std::string(HIGHLIGHT_COLOUR) + "\">", "</span>");
      break;
    case Kind::Link: {
      // A target outside the allowlist keeps its label only, as on the card.
      if (!is_safe_url(node.url)) {
        html_children(out, node);
        break;
      }
      // Address and title stand inside double quotes, where a raw quote would end the attribute
      // early; hence the escaping.
      std::string open = "<a href=\"" + html_escape(node.url) + "\"";
      if (!node.title.empty()) open += " title=\"" + html_escape(node.title) + "\"";
      html_wrapped(out, node, open + ">", "</a>");
      break;
    }
  }
}

// --- Plain text ------------------------------------------------------------------------

std::string plain_inline(const MarkdownNode& node) {
  // Leaf kinds return at once. The rest join their children first and are decorated afterwards, so
  // emphasis, bold and highlight come out as bare words.
  switch (node.kind) {
    case Kind::Text:
    case Kind::Code: return node.literal;
    case Kind::SoftBreak:
    case Kind::LineBreak: return "\n";
    default: break;
  }
  std::string out;
  for (const MarkdownNode& child : node.children) out += plain_inline(child);
  // Plain text has no strike-through; crossed-out words must not read as
  // meant, so the markers stay.
  if (node.kind == Kind::Strikethrough) return "~~" + out + "~~";
  if (node.kind == Kind::Link && is_safe_url(node.url)) {
    std::string target = node.url;
    if (!node.title.empty()) target += " \"" + node.title + "\"";
    // A link whose label is its own address is written once. The title is part of `target`, so a
    // titled link with that label still gets its parentheses.
    if (out == target) return out;
    return out + " (" + target + ")";
  }
  return out;
}

// Every line of `text` after the first prefixed; the first by `first`.
std::string prefix_lines(const std::string& text, const std::string& first, const std::string& rest) {
  // "a\nb" with "1. " and three blanks gives "1. a\n   b". Empty text still yields `first`, so an
  // empty list item keeps its marker.
  std::string out = first;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

std::string plain_block(const MarkdownNode& node);

std::string plain_blocks(const MarkdownNode& node, std::string_view separator) {
  std::string out;
  for (const MarkdownNode& child : node.children) {
    std::string block = plain_block(child);
    // Skipping an empty block before the separator is added keeps separators from doubling up.
    if (block.empty()) continue;
    if (!out.empty()) out += separator;
    out += block;
  }
  return out;
}

std::string plain_block(const MarkdownNode& node) {
  switch (node.kind) {
    case Kind::Document: return plain_blocks(node, "\n\n");
    case Kind::Paragraph:
    case Kind::Heading: return plain_inline(node);
    case Kind::CodeBlock: return node.literal;
    case Kind::ThematicBreak: return "---";
    // An inner quote arrives already prefixed, so nesting adds up to "> > ".
    case Kind::BlockQuote: return prefix_lines(plain_blocks(node, "\n\n"), "> ", "> ");
    case Kind::List: {
      std::string out;
      // Counts on from the list's first number: a start of 3 numbers the items 3, 4, 5.
      int number = node.start;
      for (const MarkdownNode& item : node.children) {
        const std::string marker = node.ordered ? std::to_string(number++) + ". " : "- ";
        if (!out.empty()) out += node.tight ? "\n" : "\n\n";
        // Later lines are indented by the marker's width, which grows with the number: two blanks
        // after "- ", four after "10. ". Nested lists line up under their item's text that way.
        out += prefix_lines(plain_blocks(item, node.tight ? "\n" : "\n\n"), marker,
                            std::string(marker.size(), ' '));
      }
      return out;
    }
    case Kind::Table: {
      std::string out;
      for (const MarkdownNode& row : node.children) {
        if (!out.empty()) out += '\n';
        for (std::size_t c = 0; c < row.children.size(); ++c) {
          if (c > 0) out += " | ";
          out += plain_inline(row.children[c]);
        }
      }
      return out;
    }
    default: return plain_inline(node);
  }
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  std::string out;
  html(out, parse_markdown(markdown), false);
  return out;
}

std::string markdown_to_plain(std::string_view markdown) {
  std::string out = plain_block(parse_markdown(markdown));
  // Blank lines inside an indented item come out as runs of blanks.
  std::string cleaned;
  std::size_t line_start = 0;
  // The bound includes out.size(), so the empty stretch after a final newline gets its own pass;
  // `end + 1` then steps beyond the size and ends the loop. Empty text takes one pass and adds
  // nothing.
  while (line_start <= out.size()) {
    std::size_t end = out.find('\n', line_start);
    if (end == std::string::npos) end = out.size();
    std::string_view line = std::string_view(out).substr(line_start, end - line_start);
    // Only lines made up wholly of blanks are emptied: "- a\n  \n  b" becomes "- a\n\n  b".
    // Indents and trailing blanks on other lines stay.
    if (line.find_first_not_of(' ') == std::string_view::npos) line = {};
    cleaned.append(line);
    // Written only where a newline was found, so the number of lines does not change.
    if (end < out.size()) cleaned += '\n';
    line_start = end + 1;
  }
  return cleaned;
}

}  // namespace corvane::connectors::email_markdown
