// YAML <-> ordered JSON for settings files: core-schema scalar resolution on
// read, and quoting on write wherever a reader would resolve a text to another
// type, so a written file always reads back to the value it was written from.
#include "corvane/settings_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "corvane/errors.hpp"
#include "corvane/regular_file.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane {
namespace {

using ordered_json = nlohmann::ordered_json;

// Anchors and aliases make a graph, not a tree: a self-referencing alias would
// recurse forever and a chain of aliases can expand exponentially. Both limits
// lie far beyond any real settings file.
constexpr int MAX_DEPTH = 256;
constexpr std::size_t MAX_NODES = 200'000;

const std::string CORE_TAG_PREFIX = "tag:yaml.org,2002:";

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_true_word(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool is_false_word(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An integer of the core schema ([-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+), or
// nothing. Integers past the 64-bit range become floats, as in JSON parsing.
std::optional<ordered_json> parse_core_int(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
    if (!all_of(digits, base == 8 ? is_oct : is_hex)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    double d = 0;
    for (char c : digits) d = d * base + (is_dec(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    return ordered_json(negative ? -d : d);
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return ordered_json(static_cast<std::int64_t>(magnitude));
    return ordered_json(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    return ordered_json(static_cast<std::int64_t>(0 - magnitude));
  }
  return ordered_json(-static_cast<double>(magnitude));
}

// A float of the core schema, or nothing.
std::optional<double> parse_core_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // YAML allows ".5" and "2."; give from_chars digits on both sides of the point.
  std::string text(body);
  if (!text.empty() && text.back() == '.') text.push_back('0');
  if (text.front() == '.') text.insert(text.begin(), '0');
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched then: 1e999 would read as 0 (a
    // random port, an approval window of nothing). strtod gives the
    // infinity or the zero the text stands for.
    value = std::strtod(text.c_str(), nullptr);
  }
  return negative ? -value : value;
}

ordered_json plain_scalar(const std::string& s) {
  if (is_null_word(s)) return nullptr;
  if (is_true_word(s)) return true;
  if (is_false_word(s)) return false;
  if (auto i = parse_core_int(s)) return *i;
  if (auto f = parse_core_float(s)) return *f;
  return s;
}

// A scalar with an explicit core tag (!!str, !!int ...). A value that does not
// fit its tag stays a text rather than failing the whole file.
ordered_json tagged_scalar(const std::string& tag, const std::string& s) {
  const std::string kind = tag.substr(CORE_TAG_PREFIX.size());
  if (kind == "null" && is_null_word(s)) return nullptr;
  if (kind == "bool" && (is_true_word(s) || is_false_word(s))) return is_true_word(s);
  if (kind == "int") {
    if (auto i = parse_core_int(s)) return *i;
  }
  if (kind == "float") {
    if (auto i = parse_core_int(s)) return static_cast<double>(i->get<double>());
    if (auto f = parse_core_float(s)) return *f;
  }
  return s;
}

// A key's place for messages: "web.port", "auto_accept.rules[2].scope".
std::string key_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

struct Converter {
  std::size_t nodes = 0;

  ordered_json convert(const YAML::Node& node, int depth, const std::string& path) {
    if (depth > MAX_DEPTH) throw InvalidValueError("The YAML document is nested more than 256 levels deep.");
    if (++nodes > MAX_NODES) throw InvalidValueError("The YAML document holds more than 200,000 values.");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp tags a plain scalar "?" and a quoted one "!".
        if (tag == "?") return plain_scalar(node.Scalar());
        if (tag.rfind(CORE_TAG_PREFIX, 0) == 0) return tagged_scalar(tag, node.Scalar());
        return node.Scalar();
      }
      case YAML::NodeType::Sequence: {
        ordered_json out = ordered_json::array();
        std::size_t index = 0;
        for (const auto& item : node) {
          out.push_back(convert(item, depth + 1, path + "[" + std::to_string(index++) + "]"));
        }
        return out;
      }
      case YAML::NodeType::Map:
        return convert_map(node, depth, path);
    }
    return nullptr;
  }

  // yaml-cpp keeps every pair of a mapping, a repeated key included; taking
  // the last one would drop the person's other value without a word.
  ordered_json convert_map(const YAML::Node& node, int depth, const std::string& path) {
    ordered_json out = ordered_json::object();
    auto& pairs = out.get_ref<ordered_json::object_t&>();
    // ordered_json finds a key by walking its keys: inserting through it
    // made a mapping of n keys take n*n steps.
    std::unordered_set<std::string_view> seen;
    for (const auto& item : node) {
      const YAML::Node& key = item.first;
      // Views into the document, which outlives this conversion.
      std::string_view name;
      if (key.IsScalar()) {
        name = key.Scalar();
      } else if (key.IsNull()) {
        name = "null";
      } else {
        throw InvalidValueError("A YAML mapping key is not a scalar.");
      }
      const std::string where = key_path(path, name);
      if (!seen.insert(name).second) {
        throw InvalidValueError("The key \"" + where + "\" appears more than once; keep only one of them.");
      }
      pairs.Container::emplace_back(std::string(name), convert(item.second, depth + 1, where));
    }
    return out;
  }
};

// Words that some YAML reader resolves to a non-text: the core schema plus the
// YAML 1.1 booleans that older readers still honour.
bool reads_as_other_type(const std::string& s) {
  static const std::array<std::string_view, 16> YAML11_BOOLS = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF"};
  if (!plain_scalar(s).is_string()) return true;
  if (std::find(YAML11_BOOLS.begin(), YAML11_BOOLS.end(), s) != YAML11_BOOLS.end()) return true;
  return s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t';
}

void emit_text(YAML::Emitter& out, const std::string& s) {
  if (s.empty() || reads_as_other_type(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;  // the emitter quotes whatever is not a valid plain scalar
  }
}

// Shortest text that reads back as the same float and never as an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buf{};
  auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string text(buf.data(), ec == std::errc() ? ptr : buf.data());
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void emit(YAML::Emitter& out, const ordered_json& value, YamlKeyOrder order, int depth) {
  if (depth > MAX_DEPTH) throw InvalidValueError("The settings value is nested more than 256 levels deep.");
  switch (value.type()) {
    case ordered_json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& item : value.items()) keys.push_back(&item.key());
      if (order == YamlKeyOrder::sorted) {
        std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
      }
      out << YAML::BeginMap;
      for (const auto* key : keys) {
        out << YAML::Key;
        emit_text(out, *key);
        out << YAML::Value;
        emit(out, value.at(*key), order, depth + 1);
      }
      out << YAML::EndMap;
      break;
    }
    case ordered_json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item, order, depth + 1);
      out << YAML::EndSeq;
      break;
    case ordered_json::value_t::string:
      emit_text(out, value.get_ref<const std::string&>());
      break;
    case ordered_json::value_t::boolean:
      out << value.get<bool>();
      break;
    case ordered_json::value_t::number_integer:
      out << value.get<std::int64_t>();
      break;
    case ordered_json::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      break;
    case ordered_json::value_t::number_float:
      out << float_text(value.get<double>());
      break;
    default:  // null, discarded, binary
      out << YAML::Null;
      break;
  }
}

}  // namespace

nlohmann::ordered_json yaml_to_json(const YAML::Node& node) {
  Converter converter;
  return converter.convert(node, 0, "");
}

std::optional<std::string> non_text_reason(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') return fmt::format("it holds a NUL byte at offset {}, so it is not UTF-8 text", i);
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      return fmt::format("it is not UTF-8 text: the byte 0x{:02X} at offset {} starts no UTF-8 character",
                         static_cast<unsigned char>(bytes[i]), i);
    }
    i += length;
  }
  return std::nullopt;
}

namespace {

// The parser's words for a tab in an indentation ("illegal map value") do
// not name the tab: the first line so indented, up to the one the parser
// stopped at (0-based), is named instead.
std::string tab_indent_hint(std::string_view text, int error_line) {
  int line = 0;
  for (std::size_t start = 0; start < text.size() && line <= std::max(error_line, 0) + 1; ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view row = text.substr(start, end - start);
    const std::size_t content = row.find_first_not_of(" \t");
    if (content != std::string_view::npos && row[content] != '#' &&
        row.substr(0, content).find('\t') != std::string_view::npos) {
      return " Line " + std::to_string(line + 1) +
             " is indented with a tab, which YAML does not allow: indent it with spaces.";
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json parse_yaml_text(std::string_view text, std::string_view source) {
  // yaml-cpp reads NUL bytes and a lone UTF-16 byte-order mark as an empty
  // document; a settings file like that is damaged, not empty.
  if (auto reason = non_text_reason(text)) {
    throw InvalidValueError("Could not read " + std::string(source) + ": " + *reason + ".");
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw InvalidValueError("Could not parse " + std::string(source) + " as YAML: " + e.what() + "." +
                            tab_indent_hint(text, e.mark.line));
  }
  try {
    ordered_json value = yaml_to_json(root);
    return value.is_null() ? ordered_json::object() : value;
  } catch (const InvalidValueError& e) {
    throw InvalidValueError("Could not read " + std::string(source) + ": " + e.what());
  }
}

nlohmann::ordered_json load_yaml_file(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(path, MAX_SETTINGS_FILE_BYTES);
  } catch (const InvalidValueError& e) {
    throw InvalidValueError("Could not read the file " + path.string() + ": " + e.what() + ".");
  }
  if (!text) return ordered_json::object();
  return parse_yaml_text(*text, "the file " + path.string());
}

std::string dump_yaml(const nlohmann::ordered_json& value, YamlKeyOrder order) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetIndent(2);
  emit(out, value, order, 0);
  if (!out.good()) throw InvalidValueError("Could not write the settings as YAML: " + out.GetLastError() + ".");
  return std::string(out.c_str()) + "\n";
}

}  // namespace corvane
