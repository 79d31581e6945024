// The literal notation behind rule ids. Printability follows the Unicode
// general category (GLib's table): categories C* and Z* other than the
// ordinary space are escaped, everything else is written as it is.
#include "corvane/policy/rule_literal.hpp"

#include <glib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace corvane::policy {
namespace {

// ASCII is settled before the category table is asked. The ordinary space is itself a space
// separator, so without this first test it would be escaped like U+00A0.
bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7f;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes exactly `digits` hex digits, highest first and padded with zeros. Bits above that width
// are dropped, so the caller must choose a width that holds `cp`.
void append_hex(std::string& out, char32_t cp, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xf]);
}

void append_escape(std::string& out, char32_t cp) {
  if (cp < 0x100) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

// Decodes one strict UTF-8 sequence at `i` (no overlongs, no surrogates, at
// most U+10FFFF). Returns its length, or 0 when the byte at `i` starts none.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  // The smallest code point that needs `len` bytes; the final check uses it to refuse overlong
  // forms.
  char32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a text cut off inside a
  // sequence.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xe9.
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and is refused. On a 0 return `cp` may hold a
  // partial value, so callers must check the length first.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string literal_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's". A text with both
  // kinds stays in single quotes and has its single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // Not UTF-8: the byte as the lone surrogate a lossless decoder gives it.
      append_escape(out, 0xdc00 + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // Escaping the backslash keeps a typed backslash followed by n distinct from a real line
    // break.
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      append_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back(quote);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  std::array<char, 64> buf{};
  auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return "nan";
  std::string_view sci(buf.data(), static_cast<std::size_t>(ptr - buf.data()));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits: 125.0 arrives as 1.25e+02 and gives digits 125 with
  // exponent 2.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a minus sign but no plus; left in place, the plus would make parsing
  // fail and the exponent stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Value = 0.DIGITS x 10^decpt; fixed notation for -4 < decpt <= 16.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // 1e16 has decpt 17 and is written 1e+16, while 0.0001 has decpt -3 and stays fixed.
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e-05.
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    // For 0.05 the digits are 5 and decpt is -1, so one zero goes in between.
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (decpt < ndigits) {
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
  } else {
    // 1500.0 has digits 15 and decpt 4, so two zeros are added. The trailing .0 keeps it distinct
    // from the integer 1500.
    out += digits + std::string(static_cast<std::size_t>(decpt - ndigits), '0') + ".0";
  }
  return out;
}

// Recurses through arrays and objects, so nested strings get the same quoting and escaping as
// top-level ones.
std::string literal_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return float_repr(value.get<double>());
    case nlohmann::json::value_t::string:
      return literal_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += literal_of(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // nlohmann::json iterates its keys in sorted order, so the order in which they were written
      // does not change the literal.
      for (const auto& item : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += literal_text(item.key()) + ": " + literal_of(item.value());
      }
      return out + "}";
    }
    default:  // binary and discarded never reach a rule; keep them stable
      return "None";
  }
}

// The elements must already be literals; they are joined without quoting or escaping.
std::string literal_sequence(const std::vector<std::string>& elements) {
  std::string out = "(";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += elements[i];
  }
  // One element gives (x,) rather than (x), and an empty list gives ().
  if (elements.size() == 1) out += ",";
  return out + ")";
}

}  // namespace corvane::policy
