// YAML <-> ordered JSON for settings files: core-schema scalar resolution on
// read, and quoting on write wherever a reader would resolve a text to another
// type, so a written file always reads back to the value it was written from.
#include "corvane/settings/settings_yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/text/yaml_stream.hpp"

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

// Builds the JSON value straight from the parser's events, never holding
// the document as a tree of nodes: a settings file of 15 MB takes about its
// own size again, where yaml-cpp's nodes took twenty times it.
//
// Anchored values are kept as built, and an alias copies one (counted
// against MAX_NODES as often as it is used, so alias bombs stop). A mapping
// that names one key twice is refused; YAML's merge key ("<<: *defaults")
// adds the keys of the mappings it names that the mapping does not set
// itself, the first named winning. Of a stream only the first document is
// the value; a second one that holds anything is refused.
class JsonBuilder final : public YAML::EventHandler {
 public:
  // The first document's value (null when empty).
  ordered_json take() { return std::move(root_); }
  // The line (0-based) where a second document holding something begins,
  // or -1 when none does (or its line is not known: -2).
  int second_document_line() const { return second_line_; }

  void OnDocumentStart(const YAML::Mark&) override {
    ++documents_;
    first_event_ = true;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    note_event(mark);
    if (expecting_key()) return set_key("null", false);
    put(nullptr, anchor, 1, std::nullopt);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    note_event(mark);
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw InvalidValueError("A YAML alias names no anchor before it.");
    if (expecting_key()) {
      if (!found->second.raw) throw InvalidValueError("A YAML mapping key is not a scalar.");
      return set_key(*found->second.raw, false);
    }
    count(found->second.nodes);
    // An alias of an anchor is no anchor of its own.
    put(found->second.value, 0, found->second.nodes, found->second.raw, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    note_event(mark);
    if (expecting_key()) {
      // A quoted "<<" is an ordinary key.
      const bool merge = value == "<<" && (tag == "?" || tag == CORE_TAG_PREFIX + "merge");
      if (anchor != 0) anchors_[anchor] = Anchored{value, 1, value};
      return set_key(value, merge);
    }
    ordered_json converted;
    // yaml-cpp tags a plain scalar "?" and a quoted one "!".
    if (tag == "?") {
      converted = plain_scalar(value);
    } else if (tag.rfind(CORE_TAG_PREFIX, 0) == 0) {
      converted = tagged_scalar(tag, value);
    } else {
      converted = value;
    }
    put(std::move(converted), anchor, 1, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, ordered_json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, ordered_json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchored {
    ordered_json value;
    std::size_t nodes = 0;
    std::optional<std::string> raw;  // a scalar's text, which may be a key
  };
  struct Frame {
    ordered_json value;
    std::string path;
    YAML::anchor_t anchor = 0;
    std::size_t nodes_before = 0;
    std::size_t items = 0;          // a sequence's count, for its items' paths
    bool expecting_key = true;      // a mapping: the next event is a key
    std::string key;
    bool key_is_merge = false;
    // ordered_json finds a key by walking its keys: inserting through it
    // made a mapping of n keys take n*n steps.
    std::unordered_set<std::string> keys;
    std::vector<ordered_json> merges;
  };

  bool in_first_document() const { return documents_ <= 1; }

  // The second document's first event says where it begins.
  void note_event(const YAML::Mark& mark) {
    if (!first_event_) return;
    first_event_ = false;
    if (documents_ == 2) second_start_ = mark.line >= 0 ? mark.line : -2;
  }

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && stack_.back().expecting_key;
  }

  void set_key(std::string key, bool merge) {
    Frame& frame = stack_.back();
    frame.key = std::move(key);
    frame.key_is_merge = merge;
    frame.expecting_key = false;
  }

  void count(std::size_t nodes) {
    nodes_ += nodes;
    if (nodes_ > MAX_NODES) throw InvalidValueError("The YAML document holds more than 200,000 values.");
  }

  std::string child_path() const {
    if (stack_.empty()) return {};
    const Frame& parent = stack_.back();
    if (parent.value.is_array()) return parent.path + "[" + std::to_string(parent.items) + "]";
    return key_path(parent.path, parent.key);
  }

  void open(const YAML::Mark& mark, ordered_json value, YAML::anchor_t anchor) {
    note_event(mark);
    if (expecting_key()) throw InvalidValueError("A YAML mapping key is not a scalar.");
    if (static_cast<int>(stack_.size()) >= MAX_DEPTH) {
      throw InvalidValueError("The YAML document is nested more than 256 levels deep.");
    }
    count(1);
    Frame frame;
    frame.path = child_path();
    frame.value = std::move(value);
    frame.anchor = anchor;
    frame.nodes_before = nodes_ - 1;
    stack_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (!frame.merges.empty()) merge_into(frame);
    put(std::move(frame.value), frame.anchor, nodes_ - frame.nodes_before, std::nullopt, false);
  }

  // `counted`: the value's nodes were counted as its events came.
  void put(ordered_json value, YAML::anchor_t anchor, std::size_t nodes, std::optional<std::string> raw,
           bool counted_now = true) {
    if (counted_now) count(1);
    // Later documents are read only to tell whether they hold anything.
    if (anchor != 0 && in_first_document()) anchors_[anchor] = Anchored{value, nodes, raw};
    if (stack_.empty()) {
      if (in_first_document()) {
        root_ = std::move(value);
      } else if (!value.is_null() && second_line_ == -1) {
        second_line_ = second_start_;
      }
      return;
    }
    Frame& parent = stack_.back();
    if (!in_first_document()) return;
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
      ++parent.items;
      return;
    }
    parent.expecting_key = true;
    if (parent.key_is_merge) {
      parent.merges.push_back(std::move(value));
      return;
    }
    if (!parent.keys.insert(parent.key).second) {
      throw InvalidValueError("The key \"" + key_path(parent.path, parent.key) +
                              "\" appears more than once; keep only one of them.");
    }
    parent.value.get_ref<ordered_json::object_t&>().Container::emplace_back(std::move(parent.key), std::move(value));
  }

  static void merge_into(Frame& frame) {
    const std::string where = key_path(frame.path, "<<");
    const auto refuse = [&where] {
      throw InvalidValueError("The merge key \"" + where +
                              "\" must name a mapping (an alias such as *defaults) or a list of them.");
    };
    std::vector<const ordered_json*> sources;
    for (const auto& value : frame.merges) {
      if (value.is_object()) {
        sources.push_back(&value);
      } else if (value.is_array() && !value.empty()) {
        for (const auto& item : value) {
          if (!item.is_object()) refuse();
          sources.push_back(&item);
        }
      } else {
        refuse();
      }
    }
    auto& pairs = frame.value.get_ref<ordered_json::object_t&>();
    for (const ordered_json* source : sources) {
      for (const auto& [name, item] : source->items()) {
        if (!frame.keys.insert(name).second) continue;
        pairs.Container::emplace_back(name, item);
      }
    }
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  ordered_json root_;
  std::size_t nodes_ = 0;
  int documents_ = 0;
  bool first_event_ = false;
  int second_start_ = -2;
  int second_line_ = -1;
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

nlohmann::ordered_json parse_yaml_document(std::string_view text) {
  // yaml-cpp reads NUL bytes and a lone UTF-16 byte-order mark as an empty
  // document; a settings file like that is damaged, not empty.
  if (auto reason = non_text_reason(text)) throw InvalidValueError(*reason + ".");
  JsonBuilder builder;
  try {
    read_yaml_stream(text, builder);
  } catch (const YAML::Exception& e) {
    throw YamlSyntaxError(std::string("not valid YAML: ") + e.what() + "." + tab_indent_hint(text, e.mark.line));
  }
  // A second document would be read by no one and dropped at the next save.
  if (const int line = builder.second_document_line(); line != -1) {
    throw InvalidValueError(std::string("it holds a second YAML document") +
                            (line >= 0 ? " (at line " + std::to_string(line + 1) + ", after a \"---\" line)"
                                       : std::string()) +
                            ", which Corvane does not read. A settings file is one document: move its settings "
                            "into the first one, or remove it.");
  }
  return builder.take();
}

nlohmann::ordered_json parse_yaml_text(std::string_view text, std::string_view source) {
  try {
    ordered_json value = parse_yaml_document(text);
    return value.is_null() ? ordered_json::object() : value;
  } catch (const YamlSyntaxError& e) {
    // "Could not parse <source> as YAML: <the parser's words>."
    throw InvalidValueError("Could not parse " + std::string(source) + " as YAML: " +
                            std::string(e.what()).substr(std::string_view("not valid YAML: ").size()));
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
