// The JSON writer behind every fixed byte form. nlohmann's own dump cannot be
// used for these: it writes floats in a different notation, cannot escape
// non-ASCII text, and throws on invalid UTF-8. Hashes and signatures are
// computed over this output, so every byte here is part of a stored format.
#include "corvane/text/canonical_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/text/unicode_text.hpp"

namespace corvane {
namespace {

// Turns a JSON value into text in one recursive walk: the dump functions choose a style and hand
// it to a Writer, which appends to a single string and calls itself for nested elements. Strings
// and keys pass through a decoder that yields code points, so escaping is decided per character
// and ill-formed bytes are replaced before they reach the output. Numbers are formatted with
// std::to_chars, which ignores the locale. The JSON type is a template parameter, so sorted and
// insertion-ordered values share the same code.
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one code point at `pos` and advances past it. An ill-formed
// sequence yields U+FFFD and skips only its longest valid prefix (at least one
// byte), the usual replacement practice, so the bytes after it still decode.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  // Range allowed for the next continuation byte. Some lead bytes narrow it for the second byte
  // only, and the loop widens it again afterwards. In E0 80 the 80 lies below A0, so only E0 is
  // skipped and 80 is then replaced on its own.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can never start a character.
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  std::size_t i = pos + 1;
  for (int n = 1; n < length; ++n, ++i) {
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      // The offending byte stays unread, as it may start a character itself: E2 82 41 gives one
      // U+FFFD and then "A".
      pos = i;
      return REPLACEMENT_CHARACTER;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  pos = i;
  return cp;
}

// Appends exactly four digits, highest first. The unit must fit in 16 bits; higher bits are masked
// away, so larger code points have to be split into surrogates first.
void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view text, const JsonStyle& style) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      // Each continue goes on with the while loop, past the general escaping below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // JSON forbids raw control characters in strings, so these are escaped even when ensure_ascii
    // is off.
    if (cp < 0x20 || (cp == 0x7F && style.ensure_ascii && style.escape_del)) {
      append_u_escape(out, cp);
    } else if (cp < 0x80 || !style.ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t offset = cp - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out += '"';
}

// Shortest round-trip digits, laid out as Python's repr lays out a float:
// exponent form below 1e-4 and from 1e16 on, otherwise plain with ".0" on
// whole values. The stored files were written this way.
void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  std::array<char, 64> buffer{};
  // Without a precision, to_chars gives the fewest digits that read back to the same double. At
  // most 24 characters are needed, so the buffer cannot run out.
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  // sci is "[-]d[.ddd]e(+|-)dd".
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign has to be stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  // The sign is taken from the text rather than from a comparison with zero, which keeps negative
  // zero as "-0.0".
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  // 1.5e-7 has the digits "15" and exponent -7, giving "1.5e-07"; 1e16 has a single digit and
  // becomes "1e+16", without a point.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent >= 0) {
    // Digits before the point. 1500 has the digits "15" and int_len 4, so two zeros and ".0"
    // follow; 1234.5 has "12345" and is split after the fourth digit.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    // 0.00015 has the digits "15" and exponent -4, so three zeros come between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

// Both 64-bit extremes take 20 characters, so the buffer holds any value passed here.
template <typename Integer>
void write_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// Holds references to the style and the output string, so both must outlive it. The depth passed
// around is the level of the value being written; its children are one deeper.
template <typename Json>
class Writer {
 public:
  Writer(const JsonStyle& style, std::string& out) : style_(style), out_(out) {
    item_separator_ = style.item_separator;
    if (style.indent) {
      // The line break takes the place of trailing blanks, as json.dumps does.
      const auto last = item_separator_.find_last_not_of(" \t");
      // A separator made only of blanks becomes empty. An indent of zero or less still breaks
      // lines, but adds no spaces.
      item_separator_.erase(last == std::string::npos ? 0 : last + 1);
      indent_unit_.assign(static_cast<std::size_t>(std::max(0, *style.indent)), ' ');
    }
  }

  void write(const Json& value, int depth) {
    using nlohmann::detail::value_t;
    switch (value.type()) {
      case value_t::null:
      case value_t::discarded: out_ += "null"; return;
      case value_t::boolean: out_ += value.template get<bool>() ? "true" : "false"; return;
      case value_t::number_integer:
        write_integer(out_, value.template get<std::int64_t>());
        return;
      // Kept apart from the signed case: values above INT64_MAX would turn negative if read as
      // int64_t.
      case value_t::number_unsigned:
        write_integer(out_, value.template get<std::uint64_t>());
        return;
      case value_t::number_float: write_float(out_, value.template get<double>()); return;
      case value_t::string:
        write_string(out_, value.template get_ref<const std::string&>(), style_);
        return;
      case value_t::array: write_array(value, depth); return;
      case value_t::object: write_object(value, depth); return;
      case value_t::binary: write_binary(value, depth); return;
    }
  }

 private:
  // The separator goes before every item but the first, so none trails the last one.
  void open_item(bool first, int depth) {
    if (!first) out_ += item_separator_;
    if (style_.indent) {
      out_ += '\n';
      for (int i = 0; i < depth; ++i) out_ += indent_unit_;
    }
  }

  // Takes the container's own depth, so the closer lines up with the line that opened it. Empty
  // containers return earlier and stay on one line.
  void close_container(int depth, char closer) {
    if (style_.indent) {
      out_ += '\n';
      for (int i = 0; i < depth; ++i) out_ += indent_unit_;
    }
    out_ += closer;
  }

  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : value) {
      open_item(first, depth + 1);
      first = false;
      write(element, depth + 1);
    }
    close_container(depth, ']');
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers into the value let the members be sorted without copying them or changing the
    // caller's object.
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (style_.sort_keys) {
      // Byte order of UTF-8 is code point order.
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, element] : items) {
      open_item(first, depth + 1);
      first = false;
      write_string(out_, *key, style_);
      out_ += style_.key_separator;
      write(*element, depth + 1);
    }
    close_container(depth, '}');
  }

  // JSON has no binary type; written as nlohmann writes it so a stray binary
  // value cannot stop an audit line from being written.
  void write_binary(const Json& value, int depth) {
    // Bytes 01 FF without a subtype come out as {"bytes": [1, 255], "subtype": null} in the
    // default style. Going through write_object keeps separators and indentation consistent.
    const auto& binary = value.get_binary();
    Json as_object = {{"bytes", Json::array()}, {"subtype", nullptr}};
    for (std::uint8_t b : binary) as_object["bytes"].push_back(b);
    if (binary.has_subtype()) as_object["subtype"] = binary.subtype();
    write_object(as_object, depth);
  }

  const JsonStyle& style_;
  std::string& out_;
  std::string item_separator_;
  std::string indent_unit_;
};

template <typename Json>
std::string dump_with(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer<Json>(style, out).write(value, 0);
  return out;
}

// Separators and escaping come from the JsonStyle defaults, so changing a default there changes
// the canonical bytes too.
JsonStyle canonical_style() {
  JsonStyle style;
  style.sort_keys = true;
  return style;
}

// Escaping still follows the JsonStyle defaults; only the separators and key order are set here.
JsonStyle canonical_compact_style() {
  JsonStyle style;
  style.item_separator = ",";
  style.key_separator = ":";
  style.sort_keys = true;
  return style;
}

}  // namespace

std::string dump_json(const nlohmann::json& value, const JsonStyle& style) {
  return dump_with(value, style);
}

std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style) {
  return dump_with(value, style);
}

std::string dump_canonical(const nlohmann::json& value) { return dump_with(value, canonical_style()); }

std::string dump_canonical(const nlohmann::ordered_json& value) {
  return dump_with(value, canonical_style());
}

std::string dump_canonical_compact(const nlohmann::json& value) {
  return dump_with(value, canonical_compact_style());
}

std::string dump_canonical_compact(const nlohmann::ordered_json& value) {
  return dump_with(value, canonical_compact_style());
}

}  // namespace corvane
