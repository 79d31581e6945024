// What structured text decodes to: the strings of a JSON or YAML document
// with their escapes resolved ("\u0031" and "\x31" are the digit a program
// reading the file gets), the escapes of style sheets and scripts, and the
// content of data: URLs.
#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>

#include "corvane/crypto_util.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/text/yaml_stream.hpp"

namespace corvane::documents {
namespace {

// Collects every key and string of a JSON document; numbers, literals and
// structure add nothing a raw reading lacks.
class JsonStrings final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonStrings(std::string& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override { return add(value); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& value) override { return add(value); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(const std::string& value) {
    out_ += value;
    out_ += '\n';
    return true;
  }
  std::string& out_;
};

// Collects the quoted scalars of every YAML document in a stream, keys and
// values alike.
class YamlStrings final : public YAML::EventHandler {
 public:
  explicit YamlStrings(std::string& out) : out_(out) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    // A plain scalar ("?") is the text as it stands; only a quoted one has
    // escapes to resolve.
    if (tag == "?") return;
    // yaml-cpp writes the escapes "\N" and "\_" as the lone bytes 0x85 and
    // 0xA0, which stand for U+0085 and U+00A0; the rest of a scalar read from
    // valid UTF-8 is valid.
    for (std::size_t i = 0; i < value.size();) {
      std::size_t prefix = 0;
      if (const std::size_t n = utf8_sequence_length(value, i, &prefix); n != 0) {
        out_.append(value, i, n);
        i += n;
      } else if (value[i] == '\x85' || value[i] == '\xA0') {
        append_utf8(out_, static_cast<unsigned char>(value[i]));
        ++i;
      } else {
        append_utf8(out_, 0xFFFD);
        i += prefix;
      }
    }
    out_ += '\n';
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::string& out_;
};

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to `most` hexadecimal digits at `at`, as a code point; `length` is how
// many were read.
char32_t hex_run(std::string_view text, std::size_t at, std::size_t most, std::size_t& length) {
  char32_t value = 0;
  length = 0;
  while (length < most && at + length < text.size() && hex_digit_value(text[at + length]) >= 0) {
    value = value * 16 + static_cast<char32_t>(hex_digit_value(text[at + length]));
    ++length;
  }
  return value;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  append_utf8(out, cp);
}

}  // namespace

std::string structured_strings(std::string_view text) {
  std::string out;
  // Without an escape, every string stands in the text as it is read.
  if (text.find('\\') == std::string_view::npos) return out;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[' || text[first] == '"')) {
    // The whole text one value: a reader of JSON reads nothing after it.
    JsonStrings json(out);
    if (nlohmann::json::sax_parse(text, &json, nlohmann::detail::input_format_t::json, true)) return out;
    out.clear();
  }
  try {
    YamlStrings yaml(out);
    read_yaml_stream(text, yaml);
    return out;
  } catch (const YAML::Exception&) {
    out.clear();
  }
  // Neither parses whole: JSON lines, or data a lenient program still reads.
  // Every escape is resolved where it stands.
  return decode_script_escapes(text);
}

std::string decode_css_escapes(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css[i] != '\\' || i + 1 >= css.size()) {
      out += css[i];
      continue;
    }
    std::size_t length = 0;
    const char32_t cp = hex_run(css, i + 1, 6, length);
    if (length == 0) {
      // "\" before a line break continues a string; before anything else it
      // stands for that character.
      if (css[i + 1] != '\n') out += css[i + 1];
      ++i;
      continue;
    }
    append_code_point(out, cp);
    i += length;
    // One blank after the digits belongs to the escape.
    if (i + 1 < css.size() && (css[i + 1] == ' ' || css[i + 1] == '\t' || css[i + 1] == '\n')) ++i;
  }
  return out;
}

std::string decode_script_escapes(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\\' || i + 1 >= script.size()) {
      out += script[i];
      continue;
    }
    const char c = script[++i];
    std::size_t length = 0;
    if (c == 'x') {
      const char32_t cp = hex_run(script, i + 1, 2, length);
      if (length == 2) {
        append_code_point(out, cp);
        i += 2;
        continue;
      }
    } else if (c == 'u' && i + 1 < script.size() && script[i + 1] == '{') {
      const char32_t cp = hex_run(script, i + 2, 6, length);
      if (length > 0 && i + 2 + length < script.size() && script[i + 2 + length] == '}') {
        append_code_point(out, cp);
        i += 2 + length;
        continue;
      }
    } else if (c == 'u') {
      char32_t cp = hex_run(script, i + 1, 4, length);
      if (length == 4) {
        i += 4;
        // A surrogate pair spelled as two escapes is one character.
        std::size_t low_length = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < script.size() && script[i + 1] == '\\' && script[i + 2] == 'u') {
          const char32_t low = hex_run(script, i + 3, 4, low_length);
          if (low_length == 4 && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        append_code_point(out, cp);
        continue;
      }
    } else if (c >= '0' && c <= '7') {
      // A legacy octal escape: up to three digits, at most \377.
      char32_t cp = static_cast<char32_t>(c - '0');
      while (length < 2 && i + 1 < script.size() && script[i + 1] >= '0' && script[i + 1] <= '7' &&
             cp * 8 + static_cast<char32_t>(script[i + 1] - '0') <= 0377) {
        cp = cp * 8 + static_cast<char32_t>(script[++i] - '0');
        ++length;
      }
      if (cp != 0) append_code_point(out, cp);
      continue;
    }
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\n':
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string decode_hex_escapes(std::string_view text, char marker) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == marker && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::optional<std::string> decode_data_url(std::string_view url) {
  std::size_t start = url.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  url.remove_prefix(start);
  if (url.size() < 5) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((url[i] | 0x20) != "data:"[i] && url[i] != ':') return std::nullopt;
  }
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = url.substr(5, comma - 5);
  const std::string_view data = url.substr(comma + 1);
  // Percent escapes first: a base64 body may be escaped too.
  std::string decoded = decode_hex_escapes(data, '%');
  if (header.size() >= 7 && header.substr(header.size() - 7) == ";base64") {
    std::string compact;
    for (const char c : decoded) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    return base64_decode_strict(compact);
  }
  return decoded;
}

}  // namespace corvane::documents
