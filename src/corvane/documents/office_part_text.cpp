// Reading one Office XML part: the walk, the vocabulary of elements whose
// text a reader shows and how, and which attribute values are identifiers
// rather than text.
#include "corvane/documents/office_part_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/crypto_util.hpp"
#include "corvane/documents/formula_value.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/word_numbering.hpp"
#include "corvane/documents/xlsx_header_footer.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

using Names = std::initializer_list<std::string_view>;

bool one_of(std::string_view name, Names names) { return std::find(names.begin(), names.end(), name) != names.end(); }

// The vocabularies a reader of the package interprets. Elements of any
// other namespace are data it shows as it stands, if at all.
bool is_office_namespace(std::string_view uri) {
  return uri.starts_with("http://schemas.openxmlformats.org/") || uri.starts_with("http://purl.oclc.org/ooxml/") ||
         uri.starts_with("http://schemas.microsoft.com/office/") || uri.starts_with("urn:schemas-microsoft-com:");
}

// Document properties: every element's text is a value shown as it stands.
bool is_property_namespace(std::string_view uri) {
  return uri.ends_with("/metadata/core-properties") || uri.ends_with("/extended-properties") ||
         uri.ends_with("/custom-properties") || uri.ends_with("/docPropsVTypes");
}

// What the text of an element is to its reader.
enum class Role {
  run,            // a run's text, rendered in its paragraph
  markup,         // shown beside it in review: deletions and field codes
  formula,        // a formula or reference as written
  header_footer,  // a spreadsheet page header or footer, with its codes
  value,          // a value shown or used as it stands
  unknown,        // an Office element this reader does not render
};

// Elements whose text is a value a reader shows or computes with as it
// stands: cell and chart values, references, comment authors and texts,
// number format codes, drawing positions and anchors, animation targets,
// OLE field codes, and the fields of a legacy control or note anchor.
constexpr std::string_view VALUE_ELEMENTS[] = {
    "v", "sqref", "author", "text", "formatCode", "separator", "posOffset", "align", "pctWidth", "pctHeight",
    "pctPosHOffset", "pctPosVOffset", "col", "colOff", "row", "rowOff", "x", "y", "pt", "stp", "id", "attrName",
    "LinkType", "LockedField", "FieldCodes", "WordFieldCodes",
    // Children of x:ClientData.
    "MoveWithCells", "SizeWithCells", "Anchor", "Locked", "DefaultSize", "PrintObject", "Disabled", "AutoFill",
    "AutoLine", "AutoPict", "FmlaMacro", "TextHAlign", "TextVAlign", "LockText", "JustLastX", "SecretEdit", "Default",
    "Help", "Cancel", "Dismiss", "Accel", "Accel2", "Row", "Column", "Visible", "RowHidden", "ColHidden", "VTEdit",
    "MultiLine", "VScroll", "ValidIds", "FmlaRange", "WidthMin", "Sel", "NoThreeD2", "SelType", "MultiSel", "LCT",
    "ListItem", "DropStyle", "Colored", "DropLines", "Checked", "FmlaLink", "FmlaPict", "NoThreeD", "FirstButton",
    "FmlaGroup", "Val", "Min", "Max", "Inc", "Page", "Horiz", "Dx", "MapOCX", "CF", "Camera", "RecalcAlways",
    "AutoScale", "DDE", "UIObj", "ScriptText", "ScriptExtended", "ScriptLanguage", "ScriptLocation", "FmlaTxbx"};

Role role_of(const pugi::xml_node& element, std::string_view uri) {
  if (!is_office_namespace(uri) || is_property_namespace(uri)) return Role::value;
  const std::string_view name = local_name(element);
  if (name == "t") return Role::run;
  if (one_of(name, {"delText", "instrText", "delInstrText"})) return Role::markup;
  if (one_of(name, {"f", "definedName", "formula", "formula1", "formula2", "calculatedColumnFormula",
                    "totalsRowFormula"})) {
    return Role::formula;
  }
  if (one_of(name, {"oddHeader", "oddFooter", "evenHeader", "evenFooter", "firstHeader", "firstFooter"})) {
    return Role::header_footer;
  }
  if (std::find(std::begin(VALUE_ELEMENTS), std::end(VALUE_ELEMENTS), name) != std::end(VALUE_ELEMENTS)) {
    return Role::value;
  }
  return Role::unknown;
}

// Text inside one of these reads as one line: a Word or drawing paragraph,
// a shared, inline or comment string. A number split across runs stays
// whole. Ruby and phonetic text stand above their base, a line of their
// own rather than run into it.
bool is_paragraph(std::string_view name) { return one_of(name, {"p", "si", "is", "text", "rt", "rPh"}); }

bool is_spreadsheet_namespace(std::string_view uri) {
  return uri.ends_with("/spreadsheetml/2006/main") || uri == "http://purl.oclc.org/ooxml/spreadsheetml/main";
}

// Attribute values a reader shows even though their names look like
// identifiers.
bool is_shown_attribute(std::string_view name) { return one_of(name, {"userId", "displayText", "text"}); }

bool contains_word(std::string_view name, std::string_view lower_word) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(lower_word) != std::string::npos;
}

bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

// Identifiers, hashes and revision marks: numbers a producer wrote for
// itself, never shown, whose hexadecimal digits would read as identity
// numbers to the scan. Eight hexadecimal digits is the long hexadecimal
// number of the Office schemas (revision ids, paragraph ids, list
// template codes, font signatures).
bool is_identifier(const pugi::xml_node& element, std::string_view name, std::string_view value) {
  if (is_shown_attribute(name)) return false;
  if (name.starts_with("rsid") || name.ends_with("Id") || name.ends_with("ID") || name.ends_with("id") ||
      contains_word(name, "hash") || contains_word(name, "salt")) {
    return true;
  }
  if (one_of(name, {"usb0", "usb1", "usb2", "usb3", "csb0", "csb1", "Requires", "Ignorable"})) return true;
  const std::string_view owner = local_name(element);
  if (name == "val" && (owner.starts_with("rsid") || owner.ends_with("Id") || one_of(owner, {"nsid", "tmpl", "panose1"}))) {
    return true;
  }
  return value.size() == 8 && is_hex(value);
}

// `text` with every GUID ("{8-4-4-4-12}", braces optional) taken out: they
// are identifiers wherever they stand.
std::string without_guids(std::string_view text) {
  static constexpr std::array<std::size_t, 5> GROUPS = {8, 4, 4, 4, 12};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    bool guid = true;
    for (std::size_t g = 0; g < GROUPS.size() && guid; ++g) {
      if (g > 0) {
        guid = at < text.size() && text[at] == '-';
        ++at;
      }
      guid = guid && at + GROUPS[g] <= text.size() && is_hex(text.substr(at, GROUPS[g]));
      at += GROUPS[g];
    }
    if (guid) {
      i = at;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool is_letter_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A formula with the "$" of its absolute references ($B$2) dropped: read as
// written they look like amounts of money to the scan. A "$" in a string
// ("$5") stays.
std::string without_absolute_markers(std::string_view formula) {
  std::string out;
  out.reserve(formula.size());
  for (std::size_t i = 0; i < formula.size(); ++i) {
    const char next = i + 1 < formula.size() ? formula[i + 1] : '\0';
    const bool after_letter = i > 0 && is_letter_byte(formula[i - 1]);
    if (formula[i] == '$' && (is_letter_byte(next) || (after_letter && next >= '0' && next <= '9'))) continue;
    out += formula[i];
  }
  return out;
}

// The character a Word symbol element draws: its code, moved out of the
// private range where symbol fonts keep their characters.
std::string symbol_character(const pugi::xml_node& symbol) {
  const std::string_view code = attribute_named(symbol, "char").value();
  if (code.empty() || code.size() > 6 || !is_hex(code)) return {};
  char32_t cp = 0;
  for (const char c : code) cp = cp * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  if (cp >= 0xF000 && cp <= 0xF0FF) cp -= 0xF000;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The characters a run element stands for, or none when it is no such
// element. Only inside a run (or, for a drawing break, a paragraph): a tab
// element elsewhere is a tab stop.
std::optional<std::string> run_characters(const pugi::xml_node& element) {
  const std::string_view name = local_name(element);
  const std::string_view parent = local_name(element.parent());
  if (parent != "r" && !(parent == "p" && name == "br")) return std::nullopt;
  if (name == "tab" || name == "ptab") return "\t";
  if (name == "br" || name == "cr") return "\n";
  if (name == "noBreakHyphen") return "\u2011";
  if (name == "softHyphen") return "";
  if (name == "sym" || name == "symEx") return symbol_character(element);
  return std::nullopt;
}

// Run elements that stand for a number or date known only when the page is
// shown: a page number, today's date.
bool is_computed_run_element(std::string_view name) {
  return one_of(name, {"pgNum", "dayShort", "dayLong", "monthShort", "monthLong", "yearShort", "yearLong"});
}

// Fields Word computes afresh whenever it shows them, whatever result the
// file holds: page numbers and counts, dates and times, automatic numbers.
bool is_live_field(std::string_view instruction) {
  const std::size_t start = instruction.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  instruction.remove_prefix(start);
  std::string name(instruction.substr(0, instruction.find_first_of(" \t\\")));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return one_of(name, {"PAGE", "NUMPAGES", "SECTIONPAGES", "SECTION", "DATE", "TIME", "AUTONUM", "AUTONUMLGL",
                       "AUTONUMOUT", "LISTNUM"});
}

// What a field its reader updates on opening makes of its instruction
// itself rather than of the document: a formula's value ("= 2 + 2"), or a
// number shown through a picture (\# "000'-'00'-'0000"). `value` is
// none when that is not calculated here.
struct FieldText {
  bool made = false;
  std::optional<std::string> value;
};

FieldText field_text(std::string_view instruction) {
  const std::size_t start = instruction.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const bool picture = instruction.find("\\#") != std::string_view::npos;
  if (instruction[start] != '=') return {picture, std::nullopt};
  std::string expression(instruction.substr(start + 1));
  // The switch that keeps the result's formatting changes no text.
  constexpr std::string_view KEEP_FORMAT = "\\* MERGEFORMAT";
  for (std::size_t at = expression.find(KEEP_FORMAT); at != std::string::npos; at = expression.find(KEEP_FORMAT)) {
    expression.erase(at, KEEP_FORMAT.size());
  }
  if (picture || expression.find('\\') != std::string::npos) return {true, std::nullopt};
  const std::optional<FormulaValue> value =
      formula_value(expression, [](const std::string&) -> std::optional<FormulaValue> { return std::nullopt; });
  if (!value || !std::holds_alternative<double>(*value)) return {true, std::nullopt};
  return {true, general_number(std::get<double>(*value))};
}

bool is_on(std::string_view value) { return value == "true" || value == "1" || value == "on"; }

// A spreadsheet string as its reader shows it: each "_xHHHH_" is the
// UTF-16 unit it names ("_x0031_" is "1"; "_x005F_" an underscore, so
// "_x005F_x0031_" reads as written).
std::string decode_spreadsheet_escapes(std::string_view text) {
  std::string out;
  std::uint32_t high = 0;
  const auto flush_high = [&] {
    if (high != 0) append_utf8(out, U'\uFFFD');
    high = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "_x" && i + 7 <= text.size() && text[i + 6] == '_' && is_hex(text.substr(i + 2, 4))) {
      std::uint32_t unit = 0;
      for (const char c : text.substr(i + 2, 4)) {
        unit = unit * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      i += 7;
      if (unit >= 0xDC00 && unit <= 0xDFFF && high != 0) {
        append_utf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
        high = 0;
        continue;
      }
      flush_high();
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else {
        append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? U'\uFFFD' : static_cast<char32_t>(unit));
      }
      continue;
    }
    flush_high();
    out += text[i++];
  }
  flush_high();
  return out;
}

// Text that a value shown in place could join into one token with.
bool joins(char c) {
  return (c >= '0' && c <= '9') || is_letter_byte(c) || c == '-' || c == '+' || c == '/' || c == '.' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class PartWalk {
 public:
  PartWalk(const PartContext& context, PartText& out) : context_(context), out_(out) {}

  void enter(const pugi::xml_node& node) {
    switch (node.type()) {
      case pugi::node_element:
        enter_element(node);
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        text(node);
        break;
      case pugi::node_comment:
        hidden(node.value());
        break;
      default:
        break;
    }
  }

  void leave(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element) return;
    if (!paragraphs_.empty() && local_name(node) == "fldSimple" &&
        is_live_field(attribute_named(node, "instr").value())) {
      paragraphs_.back().computed = node.name();
    }
    if (!paragraphs_.empty() && paragraphs_.back().node == node) {
      Paragraph& paragraph = paragraphs_.back();
      end_deletion(paragraph);
      line(paragraph.shown);
      if (paragraph.all != paragraph.shown) line(paragraph.all);
      if (paragraph.original != paragraph.shown && paragraph.original != paragraph.all) line(paragraph.original);
      for (const std::string& deletion : paragraph.deletions) {
        if (deletion != paragraph.all && deletion != paragraph.original) line(deletion);
      }
      paragraphs_.pop_back();
    }
    if (is_insertion(node)) --insertions_;
    namespaces_.resize(scopes_.back());
    scopes_.pop_back();
  }

 private:
  struct Field {
    std::string instruction;
    bool live = false;
    bool recalculated = false;  // updated when the document opens
    bool checked = false;       // its instruction was judged
  };
  struct Paragraph {
    pugi::xml_node node;
    std::string shown;     // as rendered
    std::string all;       // with deletions and field codes in place
    std::string original;  // as it stood before its tracked changes
    // The element whose computed value ends the shown text, which what
    // follows must not join.
    std::string computed;
    std::vector<Field> fields;  // open complex fields, innermost last
    // Deleted text, shown struck through where it stood: a piece ends
    // where kept text follows, which it never runs into.
    std::string deleted;
    std::vector<std::string> deletions;
  };

  // A value computed when shown starts here: the text before must not run
  // into it.
  void computed_value(Paragraph& paragraph, const pugi::xml_node& element) {
    if (!paragraph.shown.empty() && joins(paragraph.shown.back())) out_.unrendered.insert(element.name());
  }

  static void end_deletion(Paragraph& paragraph) {
    if (!paragraph.deleted.empty()) paragraph.deletions.push_back(std::move(paragraph.deleted));
    paragraph.deleted.clear();
  }

  // Text follows whatever was shown last.
  void shown_text(Paragraph& paragraph, std::string_view text) {
    if (!text.empty()) end_deletion(paragraph);
    if (!paragraph.computed.empty() && !text.empty() && joins(text.front())) out_.unrendered.insert(paragraph.computed);
    paragraph.computed.clear();
    paragraph.shown += text;
    paragraph.all += text;
    if (insertions_ == 0) paragraph.original += text;
  }

  // A tracked insertion: its text was not there before the change.
  static bool is_insertion(const pugi::xml_node& element) {
    return element.type() == pugi::node_element && one_of(local_name(element), {"ins", "moveTo"});
  }

  // The number a footnote or endnote reference shows: notes count in the
  // order they are referred to, footnotes in digits, endnotes in lower-case
  // Roman numerals. None for other elements, or a mark the author typed.
  std::optional<std::string> note_mark(const pugi::xml_node& element) {
    const std::string_view name = local_name(element);
    const bool footnote = name == "footnoteReference" || name == "footnoteRef";
    const bool endnote = name == "endnoteReference" || name == "endnoteRef";
    if ((!footnote && !endnote) || local_name(element.parent()) != "r") return std::nullopt;
    const std::string_view custom = attribute_named(element, "customMarkFollows").value();
    if (custom == "1" || custom == "true") return std::string();
    return word_number(footnote ? ++footnotes_ : ++endnotes_, footnote ? "decimal" : "lowerRoman");
  }

  void field_character(Paragraph& paragraph, const pugi::xml_node& element) {
    const std::string_view type = attribute_named(element, "fldCharType").value();
    if (type == "begin") {
      const bool dirty = is_on(attribute_named(element, "dirty").value());
      paragraph.fields.push_back({{}, dirty, dirty || context_.update_fields});
    } else if (type == "separate" && !paragraph.fields.empty()) {
      Field& field = paragraph.fields.back();
      field.live = field.live || is_live_field(field.instruction);
      check_recalculated(field);
      if (field.live) computed_value(paragraph, element);
    } else if (type == "end" && !paragraph.fields.empty()) {
      check_recalculated(paragraph.fields.back());
      if (paragraph.fields.back().live) paragraph.computed = element.name();
      paragraph.fields.pop_back();
    }
  }

  void check_recalculated(Field& field) {
    if (field.checked) return;
    field.checked = true;
    if (field.recalculated) updated_field(field.instruction);
  }

  // The text a field updated on opening shows, read as its own line.
  void updated_field(std::string_view instruction) {
    const FieldText made = field_text(instruction);
    if (!made.made) return;
    if (made.value) {
      line(*made.value);
    } else {
      out_.uncalculated_fields = true;
    }
  }

  void enter_element(const pugi::xml_node& element) {
    scopes_.push_back(namespaces_.size());
    if (is_insertion(element)) ++insertions_;
    for (const pugi::xml_attribute& attribute : element.attributes()) {
      const std::string_view name = attribute.name();
      if (name == "xmlns") namespaces_.emplace_back("", attribute.value());
      if (name.starts_with("xmlns:")) namespaces_.emplace_back(name.substr(6), attribute.value());
    }
    // A cell's or row's attributes are its reference, style, type and
    // layout: a workbook has millions, and none is text.
    const bool structural = (local_name(element) == "c" || local_name(element) == "row") &&
                            is_spreadsheet_namespace(namespace_of(element));
    // Its reader calculates a formula whose result the file does not hold.
    if (structural && local_name(element) == "c" && child_named(element, "f") && !child_named(element, "v")) {
      out_.uncalculated = true;
    }
    for (const pugi::xml_attribute& attribute : element.attributes()) {
      const std::string_view name = attribute.name();
      if (structural || name == "xmlns" || name.starts_with("xmlns:")) continue;
      const std::string_view local = local_name(attribute);
      const std::string_view value = attribute.value();
      if (local == "gfxdata") {
        nested_base64(element, value);
      } else if (!blank(value) && !is_identifier(element, local, value)) {
        hidden(without_guids(value));
      }
    }
    if (!paragraphs_.empty()) {
      Paragraph& paragraph = paragraphs_.back();
      const std::string_view name = local_name(element);
      if (const std::optional<std::string> characters = run_characters(element)) {
        shown_text(paragraph, *characters);
      } else if (const std::optional<std::string> mark = note_mark(element)) {
        shown_text(paragraph, *mark);
      } else if (is_computed_run_element(name) && local_name(element.parent()) == "r") {
        computed_value(paragraph, element);
        paragraph.computed = element.name();
      } else if (name == "fldChar") {
        field_character(paragraph, element);
      } else if (name == "fldSimple") {
        const std::string_view instruction = attribute_named(element, "instr").value();
        if (is_live_field(instruction)) computed_value(paragraph, element);
        if (context_.update_fields || is_on(attribute_named(element, "dirty").value())) updated_field(instruction);
      }
    }
    if (is_paragraph(local_name(element)) && is_office_namespace(namespace_of(element))) {
      std::string label = context_.numbering != nullptr ? context_.numbering->label_for(element) : std::string();
      paragraphs_.push_back({element, label, label, label, {}, {}, {}, {}});
    }
  }

  void text(const pugi::xml_node& node) {
    const pugi::xml_node owner = node.parent();
    const std::string_view uri = namespace_of(owner);
    const Role role = role_of(owner, uri);
    const std::string_view value = node.value();
    // Blanks are text only in a run; elsewhere they are layout.
    if (role != Role::run && blank(value)) return;
    Paragraph* paragraph = paragraphs_.empty() ? nullptr : &paragraphs_.back();
    switch (role) {
      case Role::run: {
        std::string decoded;
        if (is_spreadsheet_namespace(uri) && value.find("_x") != std::string_view::npos) {
          decoded = decode_spreadsheet_escapes(value);
          if (decoded != value) hidden(value);
        }
        const std::string_view shown = decoded.empty() ? value : std::string_view(decoded);
        if (paragraph != nullptr) {
          shown_text(*paragraph, shown);
        } else {
          line(shown);
        }
        return;
      }
      case Role::markup:
        if (paragraph != nullptr) {
          paragraph->all += value;
          if (local_name(owner) == "delText") {
            paragraph->original += value;
            paragraph->deleted += value;
          }
          if (!paragraph->fields.empty() && local_name(owner) == "instrText") paragraph->fields.back().instruction += value;
        } else {
          hidden(value);
        }
        return;
      case Role::formula:
        line(without_absolute_markers(value));
        return;
      case Role::header_footer: {
        const HeaderFooterText rendered = render_header_footer(value);
        for (const std::string& view : rendered.views) line(view);
        hidden(value);
        if (!rendered.complete) out_.unrendered.insert(owner.name());
        return;
      }
      case Role::value:
        line(value);
        return;
      case Role::unknown:
        line(value);
        out_.unrendered.insert(owner.name());
        return;
    }
  }

  void nested_base64(const pugi::xml_node& element, std::string_view value) {
    std::string compact;
    for (const char c : value) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    if (compact.empty()) return;
    if (const std::optional<std::string> bytes = base64_decode_strict(compact); bytes && context_.nested) {
      context_.nested(std::string(element.name()) + " drawing", *bytes);
    } else {
      out_.unrendered.insert(element.name());
    }
  }

  std::string_view namespace_of(const pugi::xml_node& element) const {
    const std::string_view name = element.name();
    const std::size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return {};
  }

  void line(std::string_view text) {
    if (blank(text)) return;
    if (!out_.text.empty()) out_.text += '\n';
    out_.text += text;
  }

  void hidden(std::string_view text) {
    if (blank(text)) return;
    if (!out_.hidden.empty()) out_.hidden += '\n';
    out_.hidden += text;
  }

  const PartContext& context_;
  PartText& out_;
  std::vector<Paragraph> paragraphs_;  // open paragraphs, innermost last
  std::vector<std::pair<std::string_view, std::string_view>> namespaces_;  // prefix, URI; innermost last
  std::vector<std::size_t> scopes_;    // namespaces_ sizes at each open element
  int footnotes_ = 0;
  int endnotes_ = 0;
  int insertions_ = 0;  // open tracked insertions
};

// Iteratively: a hostile part may nest deeply.
void walk_tree(const pugi::xml_node& root, PartWalk& walk) {
  pugi::xml_node node = root.first_child();
  while (node) {
    walk.enter(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    walk.leave(node);
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      if (node != root) walk.leave(node);
    }
    if (node == root) break;
    node = node.next_sibling();
  }
}

// The most branches (choices and fallback) of any markup-compatibility
// block in the part; 0 when it has none.
std::size_t most_branches(const pugi::xml_node& root) {
  std::size_t most = 0;
  for_each_element(root, [&most](const pugi::xml_node& element) {
    if (local_name(element) != "AlternateContent") return;
    std::size_t branches = 0;
    for (const pugi::xml_node& child : element.children()) branches += child.type() == pugi::node_element ? 1 : 0;
    most = std::max(most, branches);
  });
  return most;
}

// Each block keeps only its branch `index` (its last when it has fewer),
// nested blocks inside the kept branch too.
void keep_branch(pugi::xml_node root, std::size_t index) {
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    if (node.type() == pugi::node_element && local_name(node) == "AlternateContent") {
      std::vector<pugi::xml_node> branches;
      for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element) branches.push_back(child);
      }
      const std::size_t kept = std::min(index, branches.size() - 1);
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (i != kept) node.remove_child(branches[i]);
      }
    }
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_element) stack.push_back(child);
    }
  }
}

// `more`'s lines that `text` does not hold yet, added to it.
void add_new_lines(std::string& text, std::unordered_set<std::string>& known, std::string_view more) {
  std::size_t start = 0;
  while (start < more.size()) {
    const std::size_t end = std::min(more.find('\n', start), more.size());
    const std::string line(more.substr(start, end - start));
    if (known.insert(line).second) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    start = end + 1;
  }
}

}  // namespace

void read_office_part(const pugi::xml_document& document, const PartContext& context, PartText& out) {
  const std::size_t branches = most_branches(document);
  if (branches == 0) {
    PartWalk walk(context, out);
    walk_tree(document, walk);
    return;
  }
  // A reader renders one branch of each block, the first it understands:
  // which one is its own choice, so each is read as the one rendered, with
  // the text around it. List labels count once, in the first rendering.
  std::unordered_set<std::string> text_lines;
  std::unordered_set<std::string> hidden_lines;
  for (std::size_t index = 0; index < branches; ++index) {
    pugi::xml_document rendering;
    rendering.reset(document);
    keep_branch(rendering, index);
    PartContext branch_context = context;
    if (index > 0) branch_context.numbering = nullptr;
    PartText part;
    PartWalk walk(branch_context, part);
    walk_tree(rendering, walk);
    add_new_lines(out.text, text_lines, part.text);
    add_new_lines(out.hidden, hidden_lines, part.hidden);
    out.unrendered.insert(part.unrendered.begin(), part.unrendered.end());
    out.uncalculated = out.uncalculated || part.uncalculated;
    out.uncalculated_fields = out.uncalculated_fields || part.uncalculated_fields;
  }
}

}  // namespace corvane::documents
