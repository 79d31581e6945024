// Every text an Office package holds, for the scan: the text of each XML
// part (headers, footers, notes, comments, tracked deletions, field codes,
// properties, every cell, formula and defined name), not just the parts the
// preview renders. Parts are read by what they are, not by where a producer
// is expected to put them, so a main part moved elsewhere or a part no
// extractor knows is read all the same. A member that is not XML and not
// one of the kinds that hold no readable text (images, fonts, printer
// settings) is not read, and is named as such.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

// Attributes whose values a reader sees: names of sheets, properties and
// defined names, alternative text and tooltips, comment authors, validation
// prompts, field instructions, pivot cache values, list entries and the
// text a hyperlink shows.
constexpr std::array<std::string_view, 22> SHOWN_ATTRIBUTES = {
    "name",  "descr",      "title",       "tooltip", "author", "initials", "prompt",      "promptTitle",
    "error", "errorTitle", "displayName", "instr",   "v",      "userId",   "text",        "caption",
    "alt",   "label",      "description", "value",   "display", "displayText"};

// Elements whose "val" is text a reader sees (content-control titles and
// tags, form-field defaults, help texts and list entries, document
// variables that fields show).
constexpr std::array<std::string_view, 8> SHOWN_VAL_ELEMENTS = {
    "alias", "tag", "default", "helpText", "statusText", "placeholder", "listEntry", "docVar"};

// Text inside one of these reads as one run: a Word or drawing paragraph, a
// shared or inline string. A number split across runs stays whole.
bool is_paragraph(std::string_view name) { return name == "p" || name == "si" || name == "is"; }

bool is_shown_attribute(const pugi::xml_node& element, const pugi::xml_attribute& attribute) {
  const std::string_view name = local_name(attribute);
  if (std::find(SHOWN_ATTRIBUTES.begin(), SHOWN_ATTRIBUTES.end(), name) != SHOWN_ATTRIBUTES.end()) return true;
  if (name == "val") {
    const std::string_view owner = local_name(element);
    return std::find(SHOWN_VAL_ELEMENTS.begin(), SHOWN_VAL_ELEMENTS.end(), owner) != SHOWN_VAL_ELEMENTS.end();
  }
  // A link's target shows on hover; internal targets are only part names.
  if (name == "Target") return std::string_view(attribute_named(element, "TargetMode").value()) == "External";
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A formula with the "$" of its absolute references ($B$2) dropped: read as
// written they look like amounts of money to the scan. A "$" in a string
// ("$5") stays.
std::string without_absolute_markers(std::string_view formula) {
  std::string out;
  out.reserve(formula.size());
  for (std::size_t i = 0; i < formula.size(); ++i) {
    const char next = i + 1 < formula.size() ? formula[i + 1] : '\0';
    const bool after_letter = i > 0 && is_ascii_letter(formula[i - 1]);
    if (formula[i] == '$' && (is_ascii_letter(next) || (after_letter && next >= '0' && next <= '9'))) continue;
    out += formula[i];
  }
  return out;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

class PartText {
 public:
  explicit PartText(std::string& out) : out_(out) {}

  void enter(const pugi::xml_node& node) {
    switch (node.type()) {
      case pugi::node_element:
        for (const pugi::xml_attribute& attribute : node.attributes()) {
          if (is_shown_attribute(node, attribute) && !blank(attribute.value())) add(attribute.value(), {});
        }
        if (is_paragraph(local_name(node))) paragraphs_.push_back(node);
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        const pugi::xml_node paragraph = paragraphs_.empty() ? pugi::xml_node() : paragraphs_.back();
        // Spaces between runs are text; between elements they are layout.
        if (!paragraph && blank(node.value())) break;
        const std::string_view owner = local_name(node.parent());
        if (owner == "f" || owner == "definedName") {
          add(without_absolute_markers(node.value()), paragraph);
        } else {
          add(node.value(), paragraph);
        }
        break;
      }
      case pugi::node_comment:
        if (!blank(node.value())) add(node.value(), {});
        break;
      default:
        break;
    }
  }

  void leave(const pugi::xml_node& node) {
    if (!paragraphs_.empty() && paragraphs_.back() == node) paragraphs_.pop_back();
  }

 private:
  void add(std::string_view text, const pugi::xml_node& paragraph) {
    if (!out_.empty() && (!paragraph || paragraph != last_paragraph_)) out_ += '\n';
    out_ += text;
    last_paragraph_ = paragraph;
  }

  std::string& out_;
  std::vector<pugi::xml_node> paragraphs_;  // open paragraphs, innermost last
  pugi::xml_node last_paragraph_;
};

// Every text of the part, iteratively: a hostile part may nest deeply.
void append_part_text(const pugi::xml_document& document, std::string& out) {
  PartText text(out);
  const pugi::xml_node root = document;
  pugi::xml_node node = root.first_child();
  while (node) {
    text.enter(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    text.leave(node);
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      if (node != root) text.leave(node);
    }
    if (node == root) break;
    node = node.next_sibling();
  }
}

std::string_view extension_of_member(std::string_view name) {
  const std::string_view file = name.substr(name.rfind('/') + 1);
  const std::size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : file.substr(dot + 1);
}

bool extension_in(std::string_view extension, std::initializer_list<std::string_view> list) {
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(list.begin(), list.end(), lower) != list.end();
}

bool is_xml_member(std::string_view name) {
  return extension_in(extension_of_member(name), {"xml", "rels", "vml", "svg"});
}

// Members that hold no text a reader of the document sees.
bool holds_no_text(std::string_view name) {
  if (name.find("/printerSettings/") != std::string_view::npos) return true;
  return extension_in(extension_of_member(name),
                      {"png", "jpg", "jpeg", "jpe", "jfif", "gif", "bmp", "tif", "tiff", "emf", "wmf", "emz", "wmz",
                       "wdp", "ico", "webp", "odttf", "ttf", "otf", "fntdata", "woff", "woff2", "eot"});
}

// "parts whose text is not read (a, b, c and 2 more)", names cut short.
std::string unread_members(const std::vector<std::string>& members) {
  constexpr std::size_t NAMED = 3;
  constexpr std::size_t NAME_CHARS = 80;
  std::string names;
  for (std::size_t i = 0; i < members.size() && i < NAMED; ++i) {
    if (i > 0) names += ", ";
    std::string name = repair_utf8(first_chars(members[i], NAME_CHARS));
    // A name is the package's word, shown on the card: no control characters.
    std::replace_if(name.begin(), name.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }, '?');
    names += name;
  }
  if (members.size() > NAMED) names += fmt::format(" and {} more", members.size() - NAMED);
  return "parts whose text is not read (" + names + ")";
}

}  // namespace

DocumentText package_text(std::string_view bytes) {
  ZipReader zip(bytes);
  DocumentText result;
  std::vector<std::string> members;
  for (const ZipReader::Entry& entry : zip.entries()) {
    if (entry.name.ends_with('/') || holds_no_text(entry.name)) continue;
    if (!is_xml_member(entry.name)) {
      members.push_back(entry.name);
      continue;
    }
    const std::optional<std::string> xml = zip.read(entry.name);
    pugi::xml_document document;
    try {
      parse_office_xml(document, xml.value_or(std::string()));
    } catch (const std::exception&) {
      // Text it may hold is not read: said, not skipped silently.
      members.push_back(entry.name);
      continue;
    }
    append_part_text(document, result.text);
    if (result.text.size() > MAX_DOCUMENT_SCAN_BYTES) {
      result.cut = true;
      break;
    }
  }
  if (!members.empty()) result.unread.push_back(unread_members(members));
  return result;
}

}  // namespace corvane::documents
