// Word and PowerPoint files to Markdown: paragraphs with their headings,
// list items, bold and italic; slides as numbered sections.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/zip_reader.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

// A paragraph's runs include those of paragraphs nested inside it (text
// boxes), so a hostile part of deeply nested paragraphs costs quadratic
// time. Real documents stay far below this many element visits.
constexpr std::size_t MAX_PARAGRAPH_VISITS = 8'000'000;

// Once the lines hold this many bytes they hold at least MAX_SCAN_CHARS
// characters, and later paragraphs could only be cut off again.
constexpr std::size_t ENOUGH_BYTES = 4 * MAX_SCAN_CHARS;

// Prefix and suffix must both match. A slide's relationships, such as
// ppt/slides/_rels/slide1.xml.rels, fail the prefix, and so do layouts under ppt/slideLayouts/.
constexpr std::string_view SLIDE_PREFIX = "ppt/slides/slide";
constexpr std::string_view SLIDE_SUFFIX = ".xml";

// The heading level a "Heading…" style sets: its digits, at most 6, or 1
// without digits; 0 means no heading.
int heading_level(std::string_view style) {
  // The caller has checked for "Heading", so dropping seven characters cannot run past the end.
  // "Heading2" gives 2, "Heading12" saturates to 6, and a lone "Heading" leaves no digits and
  // gives 1.
  const std::optional<std::uint64_t> digits = digits_of(style.substr(7), 6);
  return digits ? static_cast<int>(std::min<std::uint64_t>(*digits, 6)) : 1;
}

// Bold goes on first, so text with both ends up as "***text***".
std::string wrap(std::string text, bool bold, bool italic) {
  if (bold) text = "**" + text + "**";
  if (italic) text = "*" + text + "*";
  return text;
}

// Only direct children count, matched by exact local name, so deleted Word text, held in delText,
// does not match "t".
std::string text_of_children_named(const pugi::xml_node& element, std::string_view name) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) text += own_text(child);
  }
  return text;
}

std::string word_run(const pugi::xml_node& run) {
  std::string text = text_of_children_named(run, "t");
  // An empty run must leave before wrap, or a bold one would put a bare "****" into the line.
  if (text.empty()) return text;
  const pugi::xml_node properties = child_named(run, "rPr");
  const pugi::xml_node bold = child_named(properties, "b");
  const pugi::xml_node italic = child_named(properties, "i");
  // is_on reads a missing node as on, because its val is empty, so the node itself has to be
  // tested first.
  return wrap(std::move(text), bold && is_on(bold), italic && is_on(italic));
}

// The caller owns visits and passes the same counter for every paragraph, so the limit covers the
// whole document and not one paragraph.
std::string word_paragraph(const pugi::xml_node& paragraph, std::size_t& visits) {
  int level = 0;
  bool list_item = false;
  std::string runs;
  for_each_element(paragraph, [&](const pugi::xml_node& element) {
    // Every element below the paragraph counts, not just runs. The throw leaves docx_text as well,
    // so no partial text is returned.
    if (++visits > MAX_PARAGRAPH_VISITS) {
      throw RuntimeError(fmt::format("The document is {}: its paragraphs nest too deeply.", TOO_LARGE_TO_PREVIEW));
    }
    const std::string_view name = local_name(element);
    if (name == "pStyle") {
      const std::string_view style = val_of(element);
      if (style == "Title") {
        level = 1;
      } else if (style.starts_with("Heading")) {
        level = heading_level(style);
      }
    } else if (name == "numPr") {
      list_item = true;
    } else if (name == "r") {
      runs += word_run(element);
    }
  });
  // The trimmed text is a view, so each return below copies it into a string of its own before
  // runs is destroyed.
  const std::string_view text = trim_unicode_space(runs);
  if (text.empty()) return {};
  // A heading wins over a list item, so a numbered heading of level 2 reads "## Scope" and gets no
  // dash.
  if (level > 0) return std::string(static_cast<std::size_t>(level), '#') + " " + std::string(text);
  if (list_item) return "- " + std::string(text);
  return std::string(text);
}

// Slides keep bold and italic as attributes of rPr, and an absent one means off, the reverse of
// is_on. A null element has no attributes and so also gives false.
bool has_attribute_true(const pugi::xml_node& element, std::string_view name) {
  const pugi::xml_attribute attribute = attribute_named(element, name);
  const std::string_view value = attribute ? attribute.value() : "";
  return value == "1" || value == "true";
}

std::string slide_paragraph(const pugi::xml_node& paragraph) {
  bool bullet = false;
  if (const pugi::xml_node properties = child_named(paragraph, "pPr")) {
    // Automatic numbers are not worked out; such a paragraph gets the same dash as a bulleted one.
    bullet = child_named(properties, "buChar") || child_named(properties, "buAutoNum");
  }
  std::string runs;
  for (const pugi::xml_node& run : paragraph.children()) {
    if (run.type() != pugi::node_element || local_name(run) != "r") continue;
    std::string text = text_of_children_named(run, "t");
    if (text.empty()) continue;
    const pugi::xml_node properties = child_named(run, "rPr");
    runs += wrap(std::move(text), has_attribute_true(properties, "b"), has_attribute_true(properties, "i"));
  }
  const std::string_view text = trim_unicode_space(runs);
  if (text.empty()) return {};
  return bullet ? "- " + std::string(text) : std::string(text);
}

struct SlidePart {
  std::uint64_t number = 0;
  std::string name;
};

std::vector<SlidePart> slide_parts(const ZipReader& zip) {
  std::vector<SlidePart> slides;
  for (const ZipReader::Entry& entry : zip.entries()) {
    const std::string& name = entry.name;
    if (!name.starts_with(SLIDE_PREFIX) || !name.ends_with(SLIDE_SUFFIX)) continue;
    // The prefix just matched contains a slash, so rfind always finds one.
    const std::string_view file = std::string_view(name).substr(name.rfind('/') + 1);
    // The first run of digits in the file name: slide12.xml is slide 12.
    const std::size_t start = file.find_first_of("0123456789");
    std::uint64_t number = 0;
    if (start != std::string_view::npos) {
      const std::size_t end = file.find_first_not_of("0123456789", start);
      // The ceiling makes an overlong number saturate instead of wrapping round to a small one. A
      // name without digits keeps 0 and sorts first.
      number = digits_of(file.substr(start, end - start), std::numeric_limits<std::uint64_t>::max()).value_or(0);
    }
    slides.push_back({number, name});
  }
  // Sorting by number puts slide2.xml before slide10.xml, which sorting by name would not. Equal
  // numbers, as in slide1.xml and slide01.xml, keep their archive order.
  std::stable_sort(slides.begin(), slides.end(),
                   [](const SlidePart& a, const SlidePart& b) { return a.number < b.number; });
  return slides;
}

}  // namespace

std::string docx_text(std::string_view bytes) {
  ZipReader zip(bytes);
  const std::optional<std::string> xml = zip.read("word/document.xml");
  if (!xml) return {};
  pugi::xml_document document;
  parse_office_xml(document, *xml);

  std::vector<std::string> lines;
  std::size_t visits = 0;
  std::size_t line_bytes = 0;
  // Every path returns a bool, which selects the walk that can be stopped. True also lets the walk
  // go on into the paragraph's own descendants.
  for_each_element(document, [&](const pugi::xml_node& element) {
    if (local_name(element) != "p") return true;
    std::string line = word_paragraph(element, visits);
    if (line.empty()) return true;
    line_bytes += line.size();
    lines.push_back(std::move(line));
    // The line that crosses the limit is already stored, so the walk stops after it and never cuts
    // a paragraph in half.
    return line_bytes < ENOUGH_BYTES;
  });
  return join_lines(lines);
}

std::string pptx_text(std::string_view bytes) {
  ZipReader zip(bytes);
  const std::vector<SlidePart> slides = slide_parts(zip);
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::optional<std::string> xml = zip.read(slides[i].name);
    pugi::xml_document document;
    // If the read gives nothing, the parser gets an empty string, which has no root element, so
    // the call throws instead of leaving out a slide.
    parse_office_xml(document, xml.value_or(std::string()));
    std::vector<std::string> lines;
    for_each_element(document, [&](const pugi::xml_node& element) {
      if (local_name(element) != "p") return;
      if (std::string line = slide_paragraph(element); !line.empty()) lines.push_back(std::move(line));
    });
    // The number is the position after sorting, not the one in the file name: slide2.xml and
    // slide5.xml alone become Slide 1 and Slide 2. A slide without text still gets its heading.
    std::string section = fmt::format("## Slide {}", i + 1);
    if (!lines.empty()) section += "\n\n" + join_lines(lines);
    sections.push_back(std::move(section));
  }
  return join_sections(sections);
}

}  // namespace corvane::documents
