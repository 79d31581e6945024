// The HTML tokenizer behind the review converters: tags, attributes, text and
// character references, following the HTML tokenization rules where they
// matter for what a reader sees, and nothing of tree construction. Every
// scan moves forward only, so the work is linear in the input. A tag cut off
// by the end of the input is reported as text, a comment as a comment.
#include "corvane/content/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "corvane/text/unicode_text.hpp"

namespace corvane {

namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

constexpr NamedReference NAMED_REFERENCES[] = {
#include "corvane/content/html_entities.inc"
};

// The longest name in the table, its ";" included.
constexpr std::size_t MAX_REFERENCE_NAME = 32;

// Code points 0x80-0x9F in a numeric reference mean the Windows-1252
// character of that byte; zero keeps the code point (no mapping there).
constexpr std::array<char32_t, 32> WINDOWS_1252_REMAP = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class Context { Text, Attribute };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

const NamedReference* find_named(std::string_view name) {
  const auto* end = std::end(NAMED_REFERENCES);
  const auto* it = std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                                    [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
  return (it != end && it->name == name) ? it : nullptr;
}

// Decodes the numeric reference at s[at] == '&', s[at + 1] == '#'. Returns
// the bytes consumed, or 0 when no digits follow (then it is plain text).
std::size_t decode_numeric(std::string_view s, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  for (; i < s.size() && (hex ? is_hex(s[i]) : is_digit(s[i])); ++i) {
    // Saturates: any value past the last code point decodes the same way.
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(hex_value(s[i])), 0x110000);
  }
  if (i == digits_start) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  char32_t cp = value;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F && WINDOWS_1252_REMAP[cp - 0x80] != 0) {
    cp = WINDOWS_1252_REMAP[cp - 0x80];
  }
  append_utf8(out, cp);
  return i - at;
}

// Decodes the named reference at s[at] == '&' by the longest name in the
// table. Returns the bytes consumed, or 0 when it stays plain text.
std::size_t decode_named(std::string_view s, std::size_t at, std::string& out, Context context) {
  const std::size_t start = at + 1;
  std::size_t run = 0;
  while (start + run < s.size() && is_alnum(s[start + run]) && run < MAX_REFERENCE_NAME) ++run;
  if (run == 0) return 0;
  const NamedReference* match = nullptr;
  std::size_t length = 0;
  if (start + run < s.size() && s[start + run] == ';') {
    match = find_named(s.substr(start, run + 1));
    length = run + 1;
  }
  // Only the legacy names without ";" can match a shorter prefix.
  for (std::size_t n = run; match == nullptr && n > 0; --n) {
    match = find_named(s.substr(start, n));
    length = n;
  }
  if (match == nullptr) return 0;
  if (context == Context::Attribute && match->name.back() != ';') {
    // "?a=1&copy=2" in a URL keeps its text: a legacy name directly followed
    // by "=" or an alphanumeric is not a reference inside an attribute.
    const std::size_t next = start + length;
    if (next < s.size() && (s[next] == '=' || is_alnum(s[next]))) return 0;
  }
  out += match->text;
  return length + 1;
}

void decode_into(std::string& out, std::string_view s, Context context) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    std::size_t used = 0;
    if (amp + 1 < s.size()) {
      used = s[amp + 1] == '#' ? decode_numeric(s, amp, out) : decode_named(s, amp, out, context);
    }
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
}

// Elements whose content is text up to their own end tag.
enum class ContentModel { Normal, RawText, EscapableRawText, PlainText };

ContentModel content_model(std::string_view name) {
  if (name == "script" || name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
      name == "noframes") {
    return ContentModel::RawText;
  }
  if (name == "title" || name == "textarea") return ContentModel::EscapableRawText;
  if (name == "plaintext") return ContentModel::PlainText;
  // noscript is parsed as markup: we never run scripts, so its content is
  // what a reader of this document would see.
  return ContentModel::Normal;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view html, const std::function<void(const HtmlToken&)>& on_token)
      : s_(html), on_token_(on_token) {}

  void run() {
    while (pos_ < s_.size()) {
      const std::size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) {
        decode_into(text_, s_.substr(pos_), Context::Text);
        break;
      }
      decode_into(text_, s_.substr(pos_, lt - pos_), Context::Text);
      pos_ = lt;
      markup();
    }
    flush_text();
  }

 private:
  // At s_[pos_] == '<'.
  void markup() {
    const std::size_t next = pos_ + 1;
    const char c = next < s_.size() ? s_[next] : '\0';
    if (next < s_.size() && is_alpha(c)) {
      start_tag();
    } else if (c == '/') {
      end_tag();
    } else if (c == '!') {
      declaration();
    } else if (c == '?') {
      declaration_to('>', pos_ + 1);
    } else {
      text_ += '<';
      pos_ = next;
    }
  }

  void start_tag() {
    HtmlToken token;
    token.kind = HtmlToken::Kind::StartTag;
    std::size_t i = read_name(pos_ + 1, token.data);
    bool self_closing = false;
    if (!read_attributes(i, &token.attributes, self_closing)) {
      cut_off_tag();
      return;
    }
    pos_ = i;
    flush_text();
    const ContentModel model = content_model(token.data);
    if (model != ContentModel::Normal) {
      // Browsers ignore "/>" on these, so the content still runs to the end tag.
      on_token_(token);
      raw_content(token.data, model);
      return;
    }
    on_token_(token);
    if (self_closing) emit_end(token.data);
  }

  void end_tag() {
    const std::size_t name_at = pos_ + 2;
    if (name_at >= s_.size()) {  // "</" at the end is text.
      text_ += "</";
      pos_ = s_.size();
      return;
    }
    if (s_[name_at] == '>') {  // "</>" is dropped.
      pos_ = name_at + 1;
      return;
    }
    if (!is_alpha(s_[name_at])) {  // A bogus comment.
      declaration_to('>', pos_ + 1);
      return;
    }
    HtmlToken token;
    token.kind = HtmlToken::Kind::EndTag;
    std::size_t i = read_name(name_at, token.data);
    bool self_closing = false;
    if (!read_attributes(i, &token.attributes, self_closing)) {
      cut_off_tag();
      return;
    }
    pos_ = i;
    flush_text();
    on_token_(token);
  }

  // A tag that the end of the input cuts off (an unterminated quote, a
  // missing ">") is text: browsers drop it, but the source still carries it.
  void cut_off_tag() {
    text_.append(s_.substr(pos_));
    pos_ = s_.size();
  }

  void declaration() {
    const std::string_view rest = s_.substr(pos_ + 2);
    if (rest.substr(0, 2) == "--") {
      comment(pos_ + 4);
    } else if (rest.substr(0, 7) == "[CDATA[") {
      const std::size_t body = pos_ + 9;
      const std::size_t end = s_.find("]]>", body);
      const std::string_view content = s_.substr(body, (end == std::string_view::npos ? s_.size() : end) - body);
      pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      // In place: the code a page shows sits in these sections.
      flush_text();
      emit(HtmlToken::Kind::CData, content);
    } else {
      declaration_to('>', pos_ + 1);  // DOCTYPE and other declarations.
    }
  }

  void comment(std::size_t body) {
    // "<!-->" and "<!--->" close at once.
    if (s_.substr(body, 1) == ">") {
      pos_ = body + 1;
      emit(HtmlToken::Kind::Comment, {});
      return;
    }
    if (s_.substr(body, 2) == "->") {
      pos_ = body + 2;
      emit(HtmlToken::Kind::Comment, {});
      return;
    }
    // One forward scan for "-->" or "--!>"; searching for each separately
    // would rescan the rest of the input on every comment.
    for (std::size_t from = body;;) {
      const std::size_t dashes = s_.find("--", from);
      if (dashes == std::string_view::npos) {
        pos_ = s_.size();
        emit(HtmlToken::Kind::Comment, s_.substr(body));
        return;
      }
      if (s_.substr(dashes + 2, 1) == ">") {
        pos_ = dashes + 3;
        emit(HtmlToken::Kind::Comment, s_.substr(body, dashes - body));
        return;
      }
      if (s_.substr(dashes + 2, 2) == "!>") {
        pos_ = dashes + 4;
        emit(HtmlToken::Kind::Comment, s_.substr(body, dashes - body));
        return;
      }
      from = dashes + 1;
    }
  }

  // Reports the markup from `from` up to the next `c` as a declaration and
  // moves past it.
  void declaration_to(char c, std::size_t from) {
    const std::size_t at = s_.find(c, from);
    const std::size_t end = at == std::string_view::npos ? s_.size() : at;
    pos_ = at == std::string_view::npos ? s_.size() : at + 1;
    emit(HtmlToken::Kind::Declaration, s_.substr(from, end - from));
  }

  // A comment or declaration; held text is not flushed, so the run around
  // it stays one.
  void emit(HtmlToken::Kind kind, std::string_view data) {
    HtmlToken token;
    token.kind = kind;
    token.data = std::string(data);
    on_token_(token);
  }

  std::size_t read_name(std::size_t i, std::string& name) const {
    while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') name += to_lower(s_[i++]);
    return i;
  }

  // Reads attributes up to and past the closing ">". Returns false when the
  // input ends inside the tag.
  bool read_attributes(std::size_t& i, std::vector<std::pair<std::string, std::string>>* out,
                       bool& self_closing) const {
    while (true) {
      while (i < s_.size() && (is_space(s_[i]) || s_[i] == '/')) {
        self_closing = s_[i] == '/' && i + 1 < s_.size() && s_[i + 1] == '>';
        ++i;
      }
      if (i >= s_.size()) return false;
      if (s_[i] == '>') {
        ++i;
        return true;
      }
      self_closing = false;
      std::string name(1, to_lower(s_[i++]));  // May begin with "=".
      while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') {
        name += to_lower(s_[i++]);
      }
      std::size_t j = i;
      while (j < s_.size() && is_space(s_[j])) ++j;
      std::string value;
      if (j < s_.size() && s_[j] == '=') {
        i = j + 1;
        while (i < s_.size() && is_space(s_[i])) ++i;
        if (i >= s_.size()) return false;
        if (s_[i] == '"' || s_[i] == '\'') {
          const std::size_t close = s_.find(s_[i], i + 1);
          if (close == std::string_view::npos) return false;
          if (out != nullptr) decode_into(value, s_.substr(i + 1, close - i - 1), Context::Attribute);
          i = close + 1;
        } else {
          const std::size_t from = i;
          while (i < s_.size() && !is_space(s_[i]) && s_[i] != '>') ++i;
          if (out != nullptr) decode_into(value, s_.substr(from, i - from), Context::Attribute);
        }
      }
      // Repeats are kept: the first value is the one that counts, but a
      // later one is still text the source carries.
      if (out != nullptr) out->emplace_back(std::move(name), std::move(value));
    }
  }

  // The content of a raw-text element runs to "</name" followed by a space,
  // "/" or ">"; nothing in it is a tag.
  void raw_content(const std::string& name, ContentModel model) {
    std::size_t search = pos_;
    std::size_t end = s_.size();
    while (model != ContentModel::PlainText) {
      const std::size_t at = s_.find("</", search);
      if (at == std::string_view::npos) break;
      const std::size_t after = at + 2 + name.size();
      bool match = after < s_.size() && (is_space(s_[after]) || s_[after] == '/' || s_[after] == '>');
      for (std::size_t k = 0; match && k < name.size(); ++k) match = to_lower(s_[at + 2 + k]) == name[k];
      if (match) {
        end = at;
        break;
      }
      search = at + 2;
    }
    const std::string_view content = s_.substr(pos_, end - pos_);
    if (model == ContentModel::EscapableRawText) {
      decode_into(text_, content, Context::Text);
    } else {
      text_.append(content);
    }
    pos_ = end;
    flush_text();
    if (end < s_.size()) end_tag();
  }

  void emit_end(std::string name) {
    HtmlToken token;
    token.kind = HtmlToken::Kind::EndTag;
    token.data = std::move(name);
    on_token_(token);
  }

  void flush_text() {
    if (text_.empty()) return;
    HtmlToken token;
    token.kind = HtmlToken::Kind::Text;
    token.data = std::move(text_);
    text_.clear();
    on_token_(token);
  }

  std::string_view s_;
  const std::function<void(const HtmlToken&)>& on_token_;
  std::size_t pos_ = 0;
  // Text is held until the next tag, so a comment between two runs does not split them.
  std::string text_;
};

// Line ends become line feeds before tokenizing, as in the HTML input stream.
std::string normalize_newlines(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '\r') {
      out += html[i];
      continue;
    }
    out += '\n';
    if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

const std::string* HtmlToken::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

void tokenize_html(std::string_view html, const std::function<void(const HtmlToken&)>& on_token) {
  if (html.find('\r') != std::string_view::npos) {
    const std::string normalized = normalize_newlines(html);
    Tokenizer(normalized, on_token).run();
    return;
  }
  Tokenizer(html, on_token).run();
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_into(out, text, Context::Text);
  return out;
}

}  // namespace corvane
