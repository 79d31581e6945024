// Markdown to safe HTML for the review preview, and the link scheme
// allowlist. The Markdown is read by markdown_tree, the same reading the
// writers walk, so the card shows what they write; links become clickable
// only for allowed schemes.
#include "corvane/content/markdown_render.hpp"

#include "corvane/content/html_escape.hpp"
#include "corvane/content/markdown_tree.hpp"

#include <algorithm>

namespace corvane {

namespace {

using Kind = MarkdownNode::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void open_tag(std::string& out, std::string_view tag) {
  out += '<';
  out.append(tag);
  out += '>';
}

void close_tag(std::string& out, std::string_view tag) {
  out += "</";
  out.append(tag);
  out += '>';
}

void render(std::string& out, const MarkdownNode& node, bool tight);

void render_children(std::string& out, const MarkdownNode& node, bool tight = false) {
  for (const MarkdownNode& child : node.children) render(out, child, tight);
}

void render_wrapped(std::string& out, const MarkdownNode& node, std::string_view tag, bool tight = false) {
  open_tag(out, tag);
  render_children(out, node, tight);
  close_tag(out, tag);
}

void render_table(std::string& out, const MarkdownNode& table) {
  out += "<table class=\"cv-table\"><thead>";
  for (std::size_t r = 0; r < table.children.size(); ++r) {
    if (r == 1) out += "</thead><tbody>";
    const std::string_view cell_tag = r == 0 ? "th" : "td";
    out += "<tr>";
    for (const MarkdownNode& cell : table.children[r].children) render_wrapped(out, cell, cell_tag);
    out += "</tr>";
  }
  if (table.children.size() <= 1) out += "</thead><tbody>";
  out += "</tbody></table>";
}

// Text is escaped as it is written out; markup comes only from the tree's
// node kinds, so nothing in the content can open a tag.
void render(std::string& out, const MarkdownNode& node, bool tight) {
  switch (node.kind) {
    case Kind::Document: render_children(out, node); break;
    case Kind::Paragraph:
      if (tight) {
        render_children(out, node);
      } else {
        render_wrapped(out, node, "p");
      }
      break;
    case Kind::Heading: {
      // Appended, not "h" + …: GCC 12 warns falsely at -O2 on that concatenation.
      std::string tag = "h";
      tag += std::to_string(node.level);
      render_wrapped(out, node, tag);
      break;
    }
    case Kind::List:
      if (node.ordered && node.start != 1) {
        out += "<ol start=\"" + std::to_string(node.start) + "\">";
        render_children(out, node, node.tight);
        out += "</ol>";
      } else {
        render_wrapped(out, node, node.ordered ? "ol" : "ul", node.tight);
      }
      break;
    case Kind::Item: render_wrapped(out, node, "li", tight); break;
    case Kind::CodeBlock:
      out += "<pre><code>";
      append_html_escaped(out, node.literal);
      out += "</code></pre>";
      break;
    case Kind::ThematicBreak: out += "<hr>"; break;
    case Kind::BlockQuote: render_wrapped(out, node, "blockquote"); break;
    case Kind::Table: render_table(out, node); break;
    case Kind::TableRow:
    case Kind::TableCell: render_children(out, node); break;
    case Kind::Text: append_html_escaped(out, node.literal); break;
    case Kind::Code:
      out += "<code>";
      append_html_escaped(out, node.literal);
      out += "</code>";
      break;
    case Kind::SoftBreak:
    case Kind::LineBreak: out += "<br>"; break;
    case Kind::Emph: render_wrapped(out, node, "em"); break;
    case Kind::Strong: render_wrapped(out, node, "strong"); break;
    case Kind::Strikethrough: render_wrapped(out, node, "del"); break;
    case Kind::Highlight: render_wrapped(out, node, "mark"); break;
    case Kind::Link:
      // A target outside the allowlist shows its label alone, as every
      // writer writes it.
      if (!is_safe_url(node.url)) {
        render_children(out, node);
        break;
      }
      out += "<a href=\"";
      append_html_escaped(out, node.url);
      out += '"';
      if (!node.title.empty()) {
        out += " title=\"";
        append_html_escaped(out, node.title);
        out += '"';
      }
      // Every safe target is another site: it opens in a browsing context
      // of its own that can neither reach back into the card through
      // window.opener nor learn where it came from, and the card stays.
      out += " target=\"_blank\" rel=\"noopener noreferrer\">";
      render_children(out, node);
      out += "</a>";
      break;
  }
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  std::string out;
  render(out, parse_markdown(markdown), false);
  return out;
}

bool is_safe_url(std::string_view target) {
  // As URL parsers do: leading controls and spaces are ignored, and tabs and
  // line ends anywhere are removed ("java\tscript:" is "javascript:").
  std::size_t lead = 0;
  while (lead < target.size() && static_cast<unsigned char>(target[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(target.size() - lead);
  for (char c : target.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return false;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    // A host with an unclosed IPv6 bracket does not parse.
    const std::string_view netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return false;
  }
  return std::find(ALLOWED_URL_SCHEMES.begin(), ALLOWED_URL_SCHEMES.end(), scheme) != ALLOWED_URL_SCHEMES.end();
}

}  // namespace corvane
