// Declared entities and OpenDocument number styles. Neither is expanded
// here: an entity's value is refused by our XML parser, and a number
// style places its text among the digits of each value it formats
// (123456789 through "embedded text" reads 123-45-6789), so a document
// holding either is read only in part.
#include "corvane/documents/xml_constructs.hpp"

#include "corvane/content/html_tokenizer.hpp"

namespace corvane::documents {
namespace {

std::string_view local_part(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The styles that format numbers; date and time styles only write the
// parts of a date, with separators between.
bool is_number_style(std::string_view local) {
  return local == "number-style" || local == "currency-style" || local == "percentage-style";
}

}  // namespace

std::vector<std::string> unread_xml_constructs(std::string_view source) {
  std::vector<std::string> unread;
  if (source.find("<!ENTITY") != std::string_view::npos) {
    unread.emplace_back("entities it declares, which are not expanded");
  }
  if (source.find("-style") == std::string_view::npos) return unread;
  int styles = 0;         // open number styles
  bool in_text = false;   // inside a style's literal text
  bool adds_text = false;
  tokenize_html(source, [&](const HtmlToken& token) {
    if (adds_text) return;
    const std::string_view local = local_part(token.data);
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        if (is_number_style(local)) ++styles;
        if (styles > 0 && local == "embedded-text") adds_text = true;
        in_text = styles > 0 && local == "text";
        break;
      case HtmlToken::Kind::EndTag:
        if (is_number_style(local) && styles > 0) --styles;
        in_text = false;
        break;
      case HtmlToken::Kind::Text:
        // Text beside the digits: a sign, a unit or a currency is no
        // part of a number, digits are.
        if (in_text && token.data.find_first_of("0123456789") != std::string::npos) adds_text = true;
        break;
      default:
        break;
    }
  });
  if (adds_text) unread.emplace_back("number styles that add text to values, which are not applied");
  return unread;
}

}  // namespace corvane::documents
