// Markup scanned as a browser shows it and as its source reads: the page as
// text, the source with every character reference decoded, and what the
// page holds in other languages decoded by their own rules: a frame's
// source document (srcdoc) read as a page of its own, data: URLs read as
// the content they carry, style sheets and scripts with their escapes
// resolved, style sheets imported from data: URLs read too. What a browser
// would make of it that this reader does not (running scripts, placing text
// a style sheet generates, following direction a style sheet overrides,
// placing a drawing's text by its positions, drawing a picture the page
// carries) is said, so the scan is partial.
#include <glib.h>

#include <algorithm>
#include <optional>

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
constexpr std::string_view UNREAD_DIRECTION = "direction overrides set by style sheets, which are not followed";
constexpr std::string_view UNREAD_POSITIONS = "drawn text placed out of its written order, which is not reordered";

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

// Whether any string in a declaration's value holds a letter or digit.
// Quotation marks, bullets and icon-font glyphs carry none.
bool strings_hold_word(std::string_view value) {
  char quote = 0;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (quote == 0 || c == quote) {
      if (c == '"' || c == '\'') quote = quote == 0 ? c : 0;
      ++i;
      continue;
    }
    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(value, i));
    const gunichar cp = g_utf8_get_char_validated(value.data() + i, static_cast<gssize>(length));
    if (cp < 0xFFFFFFFE && g_unichar_isalnum(cp)) return true;
    i += length;
  }
  return false;
}

// The values of each `property` declaration in decoded CSS, as written.
std::vector<std::string_view> declarations(std::string_view css, const std::string& lower, std::string_view property) {
  std::vector<std::string_view> values;
  for (std::size_t at = lower.find(property); at != std::string::npos; at = lower.find(property, at + 1)) {
    if (at > 0 && (is_word_character(lower[at - 1]) || lower[at - 1] == '-')) continue;
    const std::size_t colon = lower.find_first_not_of(" \t\r\n", at + property.size());
    if (colon == std::string::npos || lower[colon] != ':') continue;
    const std::size_t end = std::min(lower.find_first_of(";}", colon), lower.size());
    values.push_back(css.substr(colon + 1, end - colon - 1));
  }
  return values;
}

// Whether decoded CSS generates text with letters or digits: a "content"
// declaration holding such a string, a counter or an attribute's value, or
// quotation marks ("quotes") that are words or numbers.
bool generates_text(std::string_view css) {
  const std::string lower = lower_ascii(css);
  for (const std::string_view value : declarations(css, lower, "content")) {
    const std::string lower_value = lower_ascii(value);
    if (lower_value.find("counter") != std::string::npos || lower_value.find("attr(") != std::string::npos) return true;
    if (strings_hold_word(value)) return true;
  }
  for (const std::string_view value : declarations(css, lower, "quotes")) {
    if (strings_hold_word(value)) return true;
  }
  return false;
}

// Whether decoded CSS overrides the direction of text, which only the
// inline styles of elements are followed for.
bool overrides_direction(std::string_view css) {
  const std::string lower = lower_ascii(css);
  for (const std::string_view value : declarations(lower, lower, "unicode-bidi")) {
    if (value.find("bidi-override") != std::string_view::npos || value.find("isolate-override") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The data: URLs decoded CSS imports ("@import url(data:...)" or
// "@import 'data:...'"), as written.
std::vector<std::string_view> imported_data(std::string_view css) {
  std::vector<std::string_view> urls;
  const std::string lower = lower_ascii(css);
  for (std::size_t at = lower.find("@import"); at != std::string::npos; at = lower.find("@import", at + 1)) {
    std::size_t start = lower.find_first_not_of(" \t\r\n", at + 7);
    if (start == std::string::npos) break;
    std::size_t end = std::string::npos;
    if (lower.compare(start, 4, "url(") == 0) {
      start = lower.find_first_not_of(" \t\r\n", start + 4);
      if (start == std::string::npos) break;
      if (lower[start] == '"' || lower[start] == '\'') {
        end = lower.find(lower[start], start + 1);
        ++start;
      } else {
        end = lower.find(')', start);
      }
    } else if (lower[start] == '"' || lower[start] == '\'') {
      end = lower.find(lower[start], start + 1);
      ++start;
    }
    if (end == std::string::npos || lower.compare(start, 5, "data:") != 0) continue;
    urls.push_back(css.substr(start, end - start));
  }
  return urls;
}

// Style sheets imported from style sheets are read this deep.
constexpr int MAX_IMPORT_DEPTH = 4;

// SVG text placed out of the order it is written in: a "text" or "tspan"
// whose absolute x lies left of the text before it on the same line, or
// whose list of x (or y) positions places its characters in another order
// than they are written. A reader shows them by position; the scan reads
// them as written.
class TextPositions {
 public:
  void start(const HtmlToken& token) {
    const std::size_t colon = token.data.rfind(':');
    const std::string_view local = colon == std::string::npos ? std::string_view(token.data)
                                                              : std::string_view(token.data).substr(colon + 1);
    const bool text = local == "text";
    if (!text && local != "tspan") return;
    std::vector<double> xs = numbers(token.attribute("x"));
    const std::vector<double> ys = numbers(token.attribute("y"));
    const std::vector<double> dys = numbers(token.attribute("dy"));
    // A text element starts at the origin unless it says otherwise.
    if (text && xs.empty()) xs.push_back(0);
    double y = text ? 0 : y_;
    if (!ys.empty()) y = ys.front();
    if (!dys.empty()) y += dys.front();
    for (std::size_t i = 1; i < ys.size(); ++i) {
      if (ys[i] != ys.front()) out_of_order = true;
    }
    if (y != y_) last_x_.reset();
    y_ = y;
    for (const double x : xs) {
      if (last_x_ && x < *last_x_) out_of_order = true;
      last_x_ = x;
    }
  }

  bool out_of_order = false;

 private:
  // A list of lengths ("10 20,30"), each by its number: units are alike
  // within a drawing.
  static std::vector<double> numbers(const std::string* value) {
    std::vector<double> out;
    if (value == nullptr) return out;
    const char* at = value->c_str();
    while (*at != '\0') {
      if (*at == ' ' || *at == ',' || *at == '\t' || *at == '\r' || *at == '\n') {
        ++at;
        continue;
      }
      char* end = nullptr;
      const double number = g_ascii_strtod(at, &end);
      if (end == at) return out;
      out.push_back(number);
      at = end;
      while (*at != '\0' && *at != ' ' && *at != ',' && *at != '\t' && *at != '\r' && *at != '\n') ++at;
    }
    return out;
  }

  double y_ = 0;
  std::optional<double> last_x_;
};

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
        positions_.start(token);
        if (positions_.out_of_order) say(UNREAD_POSITIONS);
        break;
      case HtmlToken::Kind::EndTag:
        raw_text_ = RawText::none;
        break;
      case HtmlToken::Kind::Text:
        if (raw_text_ == RawText::script) script(token.data);
        if (raw_text_ == RawText::style) style_sheet(token.data, 0);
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
        if (lower.compare(start, 13, "data:text/css") == 0) {
          style_sheet(*content, 1);
        } else if (member_kind(*content) == MemberKind::image) {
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

  // CSS of an element's style attribute, whose direction overrides the
  // page's text follows.
  std::string style(std::string_view css) {
    std::string decoded = decode_css_escapes(css);
    if (generates_text(decoded)) say(UNREAD_GENERATED);
    // A background the page draws from its own bytes.
    if (lower_ascii(decoded).find("data:image/") != std::string::npos) say(UNREAD_PICTURES);
    add(decoded);
    return decoded;
  }

  // A style sheet, `depth` imports down, with the style sheets it imports
  // from its own bytes.
  void style_sheet(std::string_view css, int depth) {
    const std::string decoded = style(css);
    if (overrides_direction(decoded)) say(UNREAD_DIRECTION);
    for (const std::string_view url : imported_data(decoded)) {
      const std::optional<std::string> content = decode_data_url(url);
      if (!content || depth >= MAX_IMPORT_DEPTH) {
        say(UNREAD_EMBEDDED);
        continue;
      }
      style_sheet(*content, depth + 1);
    }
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
  TextPositions positions_;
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
