// The one reading of Markdown that the review card and every writer walk
// (CommonMark with GitHub's tables and strikethrough, plus "==highlight=="),
// so code spans, escapes, emphasis rules, list numbers, link destinations
// and tables mean the same wherever the text goes. Parsing is the library's
// (cmark-gfm); this module only copies its tree into plain values.
//
// What no reader of the tree may turn into markup is made literal text
// here, once: raw HTML (never passed through), images (a card or an e-mail
// must not fetch a remote picture) and the cells a table row has beyond
// its header (the table extension would drop them). Walkers decide the
// rest; a construct a walker cannot express it writes as literal text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct MarkdownNode {
  enum class Kind {
    Document,
    Paragraph,
    Heading,        // level
    List,           // ordered, start, tight
    Item,
    CodeBlock,      // literal, without its final newline
    ThematicBreak,
    BlockQuote,
    Table,          // alignments; children are rows, the first the header
    TableRow,
    TableCell,
    Text,           // literal
    Code,           // literal
    SoftBreak,
    LineBreak,
    Emph,
    Strong,
    Strikethrough,
    Highlight,
    Link,           // url, title
  };

  // Column alignment of a table.
  enum class Align { None, Left, Center, Right };

  Kind kind = Kind::Document;
  std::string literal{};
  std::string url{};
  std::string title{};
  int level = 0;
  bool ordered = false;
  int start = 1;
  bool tight = false;
  std::vector<Align> alignments{};
  std::vector<MarkdownNode> children{};
};

// The document node. Never throws on content; CR LF reads as LF and
// ill-formed UTF-8 as U+FFFD.
MarkdownNode parse_markdown(std::string_view markdown);

// The text of a node's inline content without any markup (for an image's
// alternative text, a plain-text alternative and the like).
std::string markdown_plain_text(const MarkdownNode& node);

}  // namespace corvane
