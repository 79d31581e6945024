// Escapes are read as the engine reads them; anything this reader does
// not resolve (an octal escape, a template substitution) leaves the key
// unresolved, which its callers count as reaching outside.
#include "corvane/connectors/google/apps_script/apps_script_names.hpp"

#include <map>
#include <utility>

#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::apps_script {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads "\uXXXX" or "\u{X...}" at `at`; the code point and the offset past
// it, or none when it is not a whole escape.
std::optional<std::pair<char32_t, std::size_t>> unicode_escape(std::string_view text, std::size_t at) {
  if (text.compare(at, 2, "\\u") != 0) return std::nullopt;
  std::size_t digits = at + 2;
  std::size_t end = 0;
  const bool braced = digits < text.size() && text[digits] == '{';
  if (braced) {
    ++digits;
    end = digits;
    while (end < text.size() && is_hex_digit(text[end]) && end - digits < 8) ++end;
    if (end == digits || end >= text.size() || text[end] != '}') return std::nullopt;
  } else {
    end = digits;
    while (end < text.size() && end - digits < 4 && is_hex_digit(text[end])) ++end;
    if (end - digits != 4) return std::nullopt;
  }
  const unsigned long code = std::stoul(std::string(text.substr(digits, end - digits)), nullptr, 16);
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair{static_cast<char32_t>(code), end + (braced ? 1 : 0)};
}

bool is_name_code(char32_t code) {
  if (code >= 0x80) return code != 0x2028 && code != 0x2029;
  return is_name_char(static_cast<char>(code));
}

// A string literal opening at `at` (a quote or a backquote), read with its
// escapes: its text and the offset past it, or none when it does not close
// or holds what only running can read (a template's "${", an octal escape).
std::optional<std::pair<std::string, std::size_t>> string_literal(std::string_view text, std::size_t at) {
  const char quote = text[at];
  std::string value;
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == quote) return std::pair{std::move(value), i + 1};
    if (quote == '`' && text.compare(i, 2, "${") == 0) return std::nullopt;
    if ((c == '\n' || c == '\r') && quote != '`') return std::nullopt;
    if (c != '\\') {
      value += c;
      ++i;
      continue;
    }
    if (i + 1 == text.size()) return std::nullopt;
    const char escaped = text[i + 1];
    if (escaped == 'u') {
      const auto escape = unicode_escape(text, i);
      if (!escape) return std::nullopt;
      append_utf8(value, escape->first);
      i = escape->second;
    } else if (escaped == 'x') {
      if (i + 3 >= text.size() || !is_hex_digit(text[i + 2]) || !is_hex_digit(text[i + 3])) return std::nullopt;
      append_utf8(value, static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 4;
    } else if (escaped >= '0' && escaped <= '9') {
      return std::nullopt;
    } else {
      static const std::map<char, char> simple = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'}, {'v', '\v'}};
      const auto it = simple.find(escaped);
      // A line continuation adds nothing.
      if (escaped != '\n' && escaped != '\r') value += it == simple.end() ? escaped : it->second;
      i += 2;
    }
  }
  return std::nullopt;
}

bool is_js_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string with_name_escapes_read(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  while (at < source.size()) {
    if (source[at] == '\\') {
      if (const auto escape = unicode_escape(source, at); escape && is_name_code(escape->first)) {
        append_utf8(out, escape->first);
        at = escape->second;
        continue;
      }
    }
    out += source[at++];
  }
  return out;
}

std::optional<std::string> literal_key(std::string_view key) {
  std::string name;
  std::size_t i = 0;
  while (true) {
    while (i < key.size() && is_js_space(key[i])) ++i;
    if (i == key.size()) return std::nullopt;
    if (key[i] == '\'' || key[i] == '"' || key[i] == '`') {
      auto literal = string_literal(key, i);
      if (!literal) return std::nullopt;
      name += literal->first;
      i = literal->second;
    } else if (key[i] >= '0' && key[i] <= '9') {
      const std::size_t start = i;
      while (i < key.size() && (is_name_char(key[i]) || key[i] == '.')) ++i;
      name += key.substr(start, i - start);
    } else {
      return std::nullopt;
    }
    while (i < key.size() && is_js_space(key[i])) ++i;
    if (i == key.size()) return name;
    if (key[i] != '+') return std::nullopt;
    ++i;
  }
}


}  // namespace corvane::connectors::apps_script
