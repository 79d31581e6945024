// Markup scanned as a browser shows it and as its source reads: the page as
// text, the source with every character reference decoded, and what the
// page holds in other languages decoded by their own rules: a frame's
// source document (srcdoc) read as a page of its own, data: URLs read as
// the content they carry, style sheets and scripts with their escapes
// resolved. What a browser would make of it that this reader does not
// (running scripts, placing text a style sheet generates, drawing a
// picture the page carries) is said, so the scan is partial.
#include <glib.h>

#include <algorithm>

#include "corvane/content/html_convert.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/package_members.hpp"
#include "corvane/documents/xml_constructs.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

constexpr std::string_view UNREAD_SCRIPTS = "scripts, which are not run";
constexpr std::string_view UNREAD_GENERATED = "style sheets that add text, which is not placed";
constexpr std::string_view UNREAD_EMBEDDED = "embedded content that is not read whole";
constexpr std::string_view UNREAD_PICTURES = "pictures, whose text is not read";

bool is_word_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether decoded CSS generates text with letters or digits: a "content"
// declaration holding such a string, a counter or an attribute's value.
bool generates_text(std::string_view css) {
  const std::string lower = lower_ascii(css);
  for (std::size_t at = lower.find("content"); at != std::string::npos; at = lower.find("content", at + 1)) {
    if (at > 0 && (is_word_character(lower[at - 1]) || lower[at - 1] == '-')) continue;
    std::size_t colon = lower.find_first_not_of(" \t\r\n", at + 7);
    if (colon == std::string::npos || lower[colon] != ':') continue;
    const std::size_t end = std::min(lower.find_first_of(";}", colon), lower.size());
    const std::string_view value = std::string_view(lower).substr(colon + 1, end - colon - 1);
    if (value.find("counter") != std::string_view::npos || value.find("attr(") != std::string_view::npos) return true;
    // Quotation marks, bullets and icon-font glyphs carry no letter or digit.
    const std::string_view original = css.substr(colon + 1, end - colon - 1);
    char quote = 0;
    for (std::size_t i = 0; i < original.size();) {
      const char c = original[i];
      if (quote == 0 || c == quote) {
        if (c == '"' || c == '\'') quote = quote == 0 ? c : 0;
        ++i;
        continue;
      }
      const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(original, i));
      const gunichar cp = g_utf8_get_char_validated(original.data() + i, static_cast<gssize>(length));
      if (cp < 0xFFFFFFFE && g_unichar_isalnum(cp)) return true;
      i += length;
    }
  }
  return false;
}

// Script types a browser runs: none given, a JavaScript type or a module.
bool is_executable(const HtmlToken& script) {
  const std::string* type = script.attribute("type");
  if (type == nullptr) return true;
  const std::string lower = lower_ascii(*type);
  return lower.empty() || lower == "module" || lower.find("javascript") != std::string::npos ||
         lower.find("ecmascript") != std::string::npos || lower == "text/jscript";
}

class MarkupExtras {
 public:
  explicit MarkupExtras(const std::function<ScanText(std::string_view)>& scan_nested) : scan_nested_(scan_nested) {}

  void token(const HtmlToken& token) {
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        raw_text_ = token.data == "script" ? (is_executable(token) ? RawText::script : RawText::data)
                    : token.data == "style" ? RawText::style
                                            : RawText::none;
        for (const auto& [name, value] : token.attributes) attribute(name, value);
        break;
      case HtmlToken::Kind::EndTag:
        raw_text_ = RawText::none;
        break;
      case HtmlToken::Kind::Text:
        if (raw_text_ == RawText::script) script(token.data);
        if (raw_text_ == RawText::style) style(token.data);
        if (raw_text_ == RawText::data) add(structured_strings(token.data));
        break;
      default:
        break;
    }
  }

  std::string text;
  std::vector<std::string> unread;

 private:
  enum class RawText { none, script, style, data };

  void attribute(const std::string& name, const std::string& value) {
    if (name == "srcdoc") nested(value);
    if (name == "style") style(value);
    if (name.starts_with("on")) script(value);
    const std::string lower = lower_ascii(value.substr(0, std::min<std::size_t>(value.size(), 32)));
    const std::size_t start = lower.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return;
    if (lower.compare(start, 11, "javascript:") == 0) script(value);
    if (lower.compare(start, 5, "data:") == 0) {
      if (const std::optional<std::string> content = decode_data_url(value)) {
        if (member_kind(*content) == MemberKind::image) {
          say(UNREAD_PICTURES);
        } else {
          nested(*content);
        }
      } else {
        say(UNREAD_EMBEDDED);
      }
    }
  }

  void nested(std::string_view content) {
    const ScanText scan = scan_nested_(content);
    add(scan.text);
    if (!scan.complete) say(UNREAD_EMBEDDED);
  }

  void script(std::string_view source) {
    add(decode_script_escapes(source));
    say(UNREAD_SCRIPTS);
  }

  void style(std::string_view css) {
    const std::string decoded = decode_css_escapes(css);
    if (generates_text(decoded)) say(UNREAD_GENERATED);
    // A background the page draws from its own bytes.
    if (lower_ascii(decoded).find("data:image/") != std::string::npos) say(UNREAD_PICTURES);
    add(decoded);
  }

  void add(std::string_view more) {
    if (more.empty()) return;
    text += '\n';
    text += more;
  }

  void say(std::string_view reason) {
    if (std::find(unread.begin(), unread.end(), reason) == unread.end()) unread.emplace_back(reason);
  }

  const std::function<ScanText(std::string_view)>& scan_nested_;
  RawText raw_text_ = RawText::none;
};

}  // namespace

MarkupScan scan_markup_source(std::string_view html, const std::function<ScanText(std::string_view)>& scan_nested) {
  MarkupExtras extras(scan_nested);
  tokenize_html(html, [&extras](const HtmlToken& token) { extras.token(token); });
  MarkupScan scan;
  // As text, so a number split across tags ("<b>123</b>-45") reads whole,
  // and as source with its references decoded, tags and attributes too.
  scan.text = html_to_text(html) + "\n\n" + decode_html_entities(html) + extras.text;
  scan.unread = std::move(extras.unread);
  XmlConstructs constructs = read_xml_constructs(html);
  if (!constructs.text.empty()) scan.text += "\n\n" + constructs.text;
  for (std::string& reason : constructs.unread) scan.unread.push_back(std::move(reason));
  return scan;
}

}  // namespace corvane::documents
