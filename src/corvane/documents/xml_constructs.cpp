// Declared entities and OpenDocument number styles. An internal entity
// whose value is plain text is put in place of each reference, as an XML
// reader does; one that is external, a parameter entity, refers to other
// entities or would grow the text past a bound is not expanded, so the
// document is read only in part. A number style places its text among the
// digits of each value it formats (123456789 through "embedded text" reads
// 123-45-6789), which is not done here either.
#include "corvane/documents/xml_constructs.hpp"

#include <map>
#include <optional>

#include "corvane/content/html_tokenizer.hpp"
#include "corvane/documents/upload_scan.hpp"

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

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The internal entities `source` declares, by name; none when one cannot
// be expanded safely.
std::optional<std::map<std::string, std::string, std::less<>>> declared_entities(std::string_view source) {
  std::map<std::string, std::string, std::less<>> entities;
  constexpr std::string_view DECLARATION = "<!ENTITY";
  for (std::size_t at = source.find(DECLARATION); at != std::string_view::npos; at = source.find(DECLARATION, at)) {
    at += DECLARATION.size();
    while (at < source.size() && is_xml_blank(source[at])) ++at;
    const std::size_t name_start = at;
    while (at < source.size() && !is_xml_blank(source[at]) && source[at] != '"' && source[at] != '\'') ++at;
    const std::string_view name = source.substr(name_start, at - name_start);
    while (at < source.size() && is_xml_blank(source[at])) ++at;
    // A parameter entity, or an external one (SYSTEM, PUBLIC): not text here.
    if (name.empty() || name == "%" || at >= source.size() || (source[at] != '"' && source[at] != '\'')) return std::nullopt;
    const char quote = source[at];
    const std::size_t end = source.find(quote, at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = source.substr(at + 1, end - at - 1);
    // A value that refers to other entities is how entities multiply.
    if (value.find_first_of("&%") != std::string_view::npos) return std::nullopt;
    entities.emplace(name, value);
    at = end + 1;
  }
  return entities;
}

// `source` with each reference to a declared entity replaced by its value,
// or none past the scan's bound.
std::optional<std::string> expanded(std::string_view source,
                                    const std::map<std::string, std::string, std::less<>>& entities) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t amp = source.find('&'); amp != std::string_view::npos; amp = source.find('&', at)) {
    out += source.substr(at, amp - at);
    const std::size_t semicolon = source.find(';', amp);
    const auto found = semicolon == std::string_view::npos
                           ? entities.end()
                           : entities.find(source.substr(amp + 1, semicolon - amp - 1));
    if (found == entities.end()) {
      out += '&';
      at = amp + 1;
    } else {
      out += found->second;
      at = semicolon + 1;
    }
    if (out.size() > MAX_SCAN_BYTES) return std::nullopt;
  }
  out += source.substr(at);
  return out;
}

}  // namespace

XmlConstructs read_xml_constructs(std::string_view source) {
  XmlConstructs result;
  std::vector<std::string>& unread = result.unread;
  if (source.find("<!ENTITY") != std::string_view::npos) {
    const auto entities = declared_entities(source);
    std::optional<std::string> text = entities ? expanded(source, *entities) : std::nullopt;
    if (text) {
      result.text = decode_html_entities(*text);
    } else {
      unread.emplace_back("entities it declares, which are not expanded");
    }
  }
  if (source.find("-style") == std::string_view::npos) return result;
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
  return result;
}

}  // namespace corvane::documents
