// A small HTML tokenizer that reports the raw sequence of tags and text as it
// stands in the source. The review converters need exactly that sequence: a
// tree-building parser would reorder and invent elements.
//
// What it reports: start tags (lower-case name, attributes with decoded
// values), end tags and text with character references decoded. A
// self-closing tag is a start tag followed by its end tag. Comments,
// declarations and processing instructions, which a browser does not show,
// are reported as such, so that a reviewer can be shown what a reader of
// the source would get; CDATA sections (which XHTML and Confluence's
// storage format use for code) as CData. A comment or declaration does not
// end the text run around it; a tag cut off by the end of the input is
// text. The content of script, style,
// xmp, iframe, noembed and noframes is reported as one text token without
// looking for tags in it, that of title and textarea likewise but with
// references decoded; a "/>" on these is ignored, as browsers do, so their
// content still runs to their end tag. It never throws and runs in time
// linear in its input.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct HtmlToken {
  // Comment: the text between "<!--" and "-->". Declaration: the markup
  // between "<" and ">" of a DOCTYPE, another "<!" declaration, a "<?"
  // processing instruction or a bogus "</" comment. CData: the section's
  // text, undecoded.
  enum class Kind { StartTag, EndTag, Text, Comment, Declaration, CData };
  Kind kind = Kind::Text;
  // Tag name in lower case, the decoded text, or the markup's own text.
  std::string data;
  // Start and end tags: (lower-case name, decoded value) in source order,
  // repeats included. An end tag's attributes mean nothing to a browser but
  // are still text of the source.
  std::vector<std::pair<std::string, std::string>> attributes;

  // The first value of `name` (the one browsers use), or none.
  const std::string* attribute(std::string_view name) const;
};

// Calls `on_token` for every token in order.
void tokenize_html(std::string_view html, const std::function<void(const HtmlToken&)>& on_token);

// Decodes the character references in `text` (named, decimal, hexadecimal),
// as in HTML text content. Invalid UTF-8 in the input passes through.
std::string decode_html_entities(std::string_view text);

}  // namespace corvane
