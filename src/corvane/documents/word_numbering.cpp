// Word list labels: the numbering definitions, list instances with their
// overrides, numbering carried by paragraph styles, and the counters.
#include "corvane/documents/word_numbering.hpp"

#include <algorithm>
#include <optional>

#include "corvane/documents/office_xml.hpp"

namespace corvane::documents {
namespace {

// Far past any real list; keeps hostile values from overflowing.
constexpr int MAX_COUNTER = 1'000'000'000;
// How many styles a numbering is looked for through.
constexpr int MAX_STYLE_HOPS = 16;

// An attribute that is missing gives an empty string, because pugixml's null attribute has the
// value "".
std::string attribute_text(const pugi::xml_node& element, std::string_view name) {
  return attribute_named(element, name).value();
}

// Callers take an empty result as "not given": the paragraph's style is then asked for the list,
// or the level falls back to 0.
std::string child_val(const pugi::xml_node& element, std::string_view name) {
  return std::string(val_of(child_named(element, name)));
}

// Gives nothing for empty text or when digits_of finds no usable number, so each caller picks its
// own fallback. The cast and the negation rely on digits_of keeping to MAX_COUNTER, which fits an
// int with either sign.
std::optional<int> integer_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  const std::optional<std::uint64_t> digits = digits_of(text, MAX_COUNTER);
  if (!digits) return std::nullopt;
  const int value = static_cast<int>(*digits);
  return negative ? -value : value;
}

// Level and counter arrays have nine slots and are indexed with this result without another check,
// so 8 passes and 9 gives nothing.
std::optional<int> level_index(std::string_view text) {
  const std::optional<int> index = integer_of(text);
  if (!index || *index < 0 || *index > 8) return std::nullopt;
  return index;
}

// Takes the largest amount that still fits, again and again: 1994 gives "m", "cm", "xc", "iv". The
// pairs such as 900 and 4 must stand in descending order among the rest, or 4 would come out as
// "iiii". The caller keeps the value between 1 and 3999, which also bounds the length.
std::string roman(int value, bool upper) {
  static constexpr std::pair<int, std::string_view> NUMERALS[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  for (const auto& [amount, numeral] : NUMERALS) {
    while (value >= amount) {
      out += numeral;
      value -= amount;
    }
  }
  if (upper) std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  return out;
}

// Word's letters: A to Z, then AA, BB and so on.
std::string letters(int value, bool upper) {
  // The value must be positive. 26 gives index 25 and one letter, "Z"; 27 gives index 0 and two
  // letters, "AA"; 53 gives "AAA". The repeat is capped at 64 because a counter near MAX_COUNTER
  // would otherwise ask for some 38 million letters.
  const int index = (value - 1) % 26;
  const int repeat = (value - 1) / 26 + 1;
  return std::string(static_cast<std::size_t>(std::min(repeat, 64)), static_cast<char>((upper ? 'A' : 'a') + index));
}

// The last two digits are looked at before the last one, so 112 gives "112th" while 22 gives
// "22nd".
std::string ordinal(int value) {
  const int tens = value % 100;
  const int ones = value % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(value) + suffix;
}

}  // namespace

// Flattens each list instance into a List of nine finished levels, so label_for needs neither part
// again. Everything kept is copied into strings and numbers; the node maps are local, so both
// documents may go away once the constructor returns.
WordNumbering::WordNumbering(const pugi::xml_document& numbering, const pugi::xml_document& styles) {
  // Changes only the fields whose elements are present. That lets the same code fill a fresh level
  // over its defaults and later lay an instance's override over the level it inherited.
  const auto read_level = [](const pugi::xml_node& element, Level& level) {
    if (const pugi::xml_node start = child_named(element, "start")) level.start = integer_of(val_of(start)).value_or(0);
    if (const pugi::xml_node format = child_named(element, "numFmt")) level.format = val_of(format);
    if (const pugi::xml_node text = child_named(element, "lvlText")) level.text = val_of(text);
    if (const pugi::xml_node suffix = child_named(element, "suff")) {
      const std::string_view value = val_of(suffix);
      // Any value other than "space" or "nothing" means a tab, the same as the default when the
      // element is absent.
      level.suffix = value == "space" ? " " : value == "nothing" ? "" : "\t";
    }
    if (const pugi::xml_node legal = child_named(element, "isLgl")) level.legal = is_on(legal);
  };

  // Styles first: a definition may take its levels from a numbering style.
  for (const pugi::xml_node& style : styles.document_element().children()) {
    if (local_name(style) != "style") continue;
    const std::string id = attribute_text(style, "styleId");
    if (const pugi::xml_node based_on = child_named(style, "basedOn")) style_parents_[id] = val_of(based_on);
    const pugi::xml_node list = child_named(child_named(style, "pPr"), "numPr");
    if (!list) continue;
    // Only the style's own numbering is stored here. What it inherits is found in label_for by
    // walking style_parents_, so the order of styles in the part does not matter.
    style_numbering_[id] = {child_val(list, "numId"), level_index(child_val(list, "ilvl")).value_or(0)};
  }

  // Ids are compared as text, and a repeated id keeps the last element that carries it.
  std::map<std::string, pugi::xml_node> definitions;
  std::map<std::string, pugi::xml_node> instances;
  for (const pugi::xml_node& element : numbering.document_element().children()) {
    if (local_name(element) == "abstractNum") definitions[attribute_text(element, "abstractNumId")] = element;
    if (local_name(element) == "num") instances[attribute_text(element, "numId")] = element;
  }
  // Follows at most one style link: the definition's numStyleLink names a style, the style an
  // instance, the instance another definition. Where a step of that link leads nowhere, the first
  // definition is used; an instance whose own definition is not found gets an empty node.
  const auto definition_of = [&](const pugi::xml_node& instance) -> pugi::xml_node {
    const auto found = definitions.find(child_val(instance, "abstractNumId"));
    if (found == definitions.end()) return {};
    // A definition that only names a numbering style takes that style's list.
    const std::string link = child_val(found->second, "numStyleLink");
    if (link.empty()) return found->second;
    const auto style = style_numbering_.find(link);
    if (style == style_numbering_.end()) return found->second;
    const auto linked = instances.find(style->second.first);
    if (linked == instances.end()) return found->second;
    const auto target = definitions.find(child_val(linked->second, "abstractNumId"));
    return target == definitions.end() ? found->second : target->second;
  };

  for (const auto& [id, instance] : instances) {
    const pugi::xml_node definition = definition_of(instance);
    // Such an instance never enters lists_, so its paragraphs get no label and move no counter.
    if (!definition) continue;
    List list;
    // Instances of one definition share this key and so go on counting together: two paragraphs
    // under one instance and a third under its sibling number 1, 2, 3. The word in front keeps a
    // definition's id from meeting an equal instance id in counters_.
    list.counters_key = "definition " + std::string(attribute_text(definition, "abstractNumId"));
    for (const pugi::xml_node& element : definition.children()) {
      if (local_name(element) != "lvl") continue;
      if (const std::optional<int> index = level_index(attribute_text(element, "ilvl"))) {
        read_level(element, list.levels[static_cast<std::size_t>(*index)]);
      }
    }
    // An instance that overrides a level counts on its own.
    for (const pugi::xml_node& override : instance.children()) {
      if (local_name(override) != "lvlOverride") continue;
      const std::optional<int> index = level_index(attribute_text(override, "ilvl"));
      if (!index) continue;
      Level& level = list.levels[static_cast<std::size_t>(*index)];
      if (const pugi::xml_node start = child_named(override, "startOverride")) {
        level.start = integer_of(val_of(start)).value_or(0);
      }
      // Read after startOverride, so a start inside the replacing level wins over it.
      if (const pugi::xml_node replaced = child_named(override, "lvl")) read_level(replaced, level);
      list.counters_key = "instance " + id;
    }
    lists_.emplace(id, std::move(list));
  }
}

// The pointer leads into lists_, which does not change after construction, so it stays valid as
// long as this object does.
const WordNumbering::List* WordNumbering::list_of(const std::string& num_id) const {
  const auto found = lists_.find(num_id);
  return found == lists_.end() ? nullptr : &found->second;
}

// An empty string and no result differ: "none" and "bullet" are known formats that show no number,
// while no result makes number() fall back to decimal and mark the labels incomplete. A value out
// of range for its format, such as 0 as a letter or 4000 in Roman numerals, falls through to no
// result. In "decimalZero" 7 becomes "07" and 12 stays "12".
std::optional<std::string> word_number(int value, std::string_view format) {
  if (format == "decimal") return std::to_string(value);
  if (format == "decimalZero") return (value >= 0 && value < 10 ? "0" : "") + std::to_string(value);
  if (format == "none" || format == "bullet") return std::string();
  if (value > 0 && value < 4000 && (format == "upperRoman" || format == "lowerRoman")) {
    return roman(value, format == "upperRoman");
  }
  if (value > 0 && (format == "upperLetter" || format == "lowerLetter")) return letters(value, format == "upperLetter");
  if (format == "ordinal") return ordinal(value);
  return std::nullopt;
}

// A legal level shows decimal whatever its own format, so 4 in upperRoman comes out as "4".
// complete_ is never set back to true, so one format without a rendering marks the whole document.
std::string WordNumbering::number(const Level& level, int value) {
  const std::string_view format = level.legal ? std::string_view{"decimal"} : std::string_view{level.format};
  if (std::optional<std::string> shown = word_number(value, format)) return *shown;
  complete_ = false;
  return std::to_string(value);
}

// Settles the list and level first, then advances the counters, then fills in the level's text.
// The order matters because the text usually refers to the counter just advanced.
std::string WordNumbering::label_for(const pugi::xml_node& paragraph) {
  if (local_name(paragraph) != "p" || lists_.empty()) return {};
  const pugi::xml_node properties = child_named(paragraph, "pPr");
  const pugi::xml_node list = child_named(properties, "numPr");
  std::string num_id = child_val(list, "numId");
  std::optional<int> index = level_index(child_val(list, "ilvl"));
  // Numbering the paragraph's style carries, through the styles it is based on.
  std::string style = std::string(val_of(child_named(properties, "pStyle")));
  // The paragraph's own numId wins, and the walk stops at the nearest style with numbering. The
  // hop limit also ends a loop of styles based on each other. A level given by the paragraph is
  // kept even when the list comes from a style.
  for (int hop = 0; num_id.empty() && !style.empty() && hop < MAX_STYLE_HOPS; ++hop) {
    if (const auto found = style_numbering_.find(style); found != style_numbering_.end()) {
      num_id = found->second.first;
      if (!index) index = found->second.second;
      break;
    }
    const auto parent = style_parents_.find(style);
    style = parent == style_parents_.end() ? std::string() : parent->second;
  }
  const List* numbered = list_of(num_id);
  if (numbered == nullptr) return {};
  const auto level = static_cast<std::size_t>(index.value_or(0));
  Counters& counters = counters_[numbered->counters_key];
  // The first paragraph at a level shows its start value and the following ones add 1: a start of
  // 3 gives 3, 4, 5. The stored value never exceeds MAX_COUNTER, so adding 1 cannot overflow.
  counters.values[level] = counters.started[level] ? std::min(counters.values[level] + 1, MAX_COUNTER)
                                                   : numbered->levels[level].start;
  counters.started[level] = true;
  // Deeper levels begin again after a shallower paragraph: 1, 1.1, 1.2, 2 is followed by 2.1, not
  // 2.3. Shallower levels keep their counters.
  for (std::size_t deeper = level + 1; deeper < counters.started.size(); ++deeper) counters.started[deeper] = false;

  const Level& own = numbered->levels[level];
  std::string label;
  for (std::size_t i = 0; i < own.text.size(); ++i) {
    const char next = i + 1 < own.text.size() ? own.text[i + 1] : '\0';
    // With counters 2 and 3, "%1.%2" becomes "2.3". A percent sign not followed by 1 to 9 is
    // copied as it stands, as is one at the end, where next is NUL.
    if (own.text[i] == '%' && next >= '1' && next <= '9') {
      const auto referenced = static_cast<std::size_t>(next - '1');
      // A copy, because the legal flag of the paragraph's level applies to the numbers it refers
      // to only within this label.
      Level shown = numbered->levels[referenced];
      if (own.legal) shown.legal = true;
      // A referenced level that has not started shows its start value without being marked as
      // started, so its own first paragraph still gets that value.
      label += number(shown, counters.started[referenced] ? counters.values[referenced] : shown.start);
      ++i;
    } else {
      label += own.text[i];
    }
  }
  // A level that shows nothing gets no suffix either, though its counter has moved.
  return label.empty() ? label : label + own.suffix;
}

}  // namespace corvane::documents
