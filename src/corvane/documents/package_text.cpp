// Every text an Office package holds, for the scan: each member read by what
// its bytes are, whatever it is called. XML parts are read as their reader
// renders them (office_part_text.cpp); fonts and printer settings that
// really are those hold no text but a printer's names; a picture is shown
// but its text is not read, so it makes the package partial, except the
// thumbnail a file browser shows in place of the document, which no part
// of it refers to; any other member is content of its own, scanned as such,
// and makes the package partial when that scan is. Every entry is read, a repeated name too,
// since which of two a reader opens is its own choice; the archive's
// comments are read, and bytes outside its members make it partial.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>

#include "corvane/documents/chart_values.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_part_text.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/package_members.hpp"
#include "corvane/documents/package_relationships.hpp"
#include "corvane/documents/word_numbering.hpp"
#include "corvane/documents/xlsx_cells.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

// "parts whose text is not read (a, b, c and 2 more)", names cut short.
std::string named_list(std::string_view what, const std::vector<std::string>& names) {
  constexpr std::size_t NAMED = 3;
  constexpr std::size_t NAME_CHARS = 80;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < NAMED; ++i) {
    if (i > 0) list += ", ";
    std::string name = repair_utf8(first_chars(names[i], NAME_CHARS));
    // A name is the package's word, shown on the card: no control characters.
    std::replace_if(name.begin(), name.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }, '?');
    list += name;
  }
  if (names.size() > NAMED) list += fmt::format(" and {} more", names.size() - NAMED);
  return std::string(what) + " (" + list + ")";
}

// The document's numbering, found as Word finds it: through the main
// part's relationships. None when the package has no numbering.
std::unique_ptr<WordNumbering> numbering_of(ZipReader& zip, std::string& main_part) {
  try {
    main_part = part_of_type(relationships_of(zip, ""), "/officeDocument").value_or("");
    if (main_part.empty()) return nullptr;
    const auto relationships = relationships_of(zip, main_part);
    const std::optional<std::string> numbering_part = part_of_type(relationships, "/numbering");
    if (!numbering_part) return nullptr;
    pugi::xml_document numbering;
    pugi::xml_document styles;
    if (const std::optional<std::string> xml = zip.read(*numbering_part)) parse_office_xml(numbering, *xml);
    if (const std::optional<std::string> part = part_of_type(relationships, "/styles")) {
      if (const std::optional<std::string> xml = zip.read(*part)) parse_office_xml(styles, *xml);
    }
    return std::make_unique<WordNumbering>(numbering, styles);
  } catch (const std::exception&) {
    // The parts themselves are read below, and named there if damaged.
    return nullptr;
  }
}

// Whether the document asks its reader to update every field on opening,
// set in its settings part.
bool updates_fields(ZipReader& zip, const std::string& main_part) {
  try {
    if (main_part.empty()) return false;
    const std::optional<std::string> part = part_of_type(relationships_of(zip, main_part), "/settings");
    const std::optional<std::string> xml = part ? zip.read(*part) : std::nullopt;
    if (!xml) return false;
    pugi::xml_document settings;
    parse_office_xml(settings, *xml);
    bool update = false;
    for_each_element(settings, [&update](const pugi::xml_node& element) {
      if (local_name(element) != "updateFields") return;
      const pugi::xml_attribute value = attribute_named(element, "val");
      update = update || !value || (std::string_view(value.value()) == "true" || std::string_view(value.value()) == "1" ||
                                    std::string_view(value.value()) == "on");
    });
    return update;
  } catch (const std::exception&) {
    // Damaged settings are named when the part is read; fields are then
    // taken as updated.
    return true;
  }
}

// Whether `name` is where office applications save the package's
// thumbnail: "docProps/thumbnail" with a picture's extension.
bool is_thumbnail_name(std::string_view name) {
  constexpr std::string_view STEM = "docProps/thumbnail.";
  if (!name.starts_with(STEM)) return false;
  const std::string_view extension = name.substr(STEM.size());
  return extension == "jpeg" || extension == "jpg" || extension == "png" || extension == "emf" || extension == "wmf";
}

// The package's thumbnails no part of the document refers to, so a reader
// of the document never shows them: the one the root relationships name,
// and the one saved under its usual name, which needs no relationship to be
// found by a file browser. None when the relationships cannot be read.
std::set<std::string> unshown_thumbnails(ZipReader& zip) {
  try {
    std::set<std::string> thumbnails;
    if (std::optional<std::string> named = part_of_type(relationships_of(zip, ""), "/metadata/thumbnail")) {
      thumbnails.insert(*std::move(named));
    }
    for (const ZipReader::Entry& entry : zip.entries()) {
      if (is_thumbnail_name(entry.name)) thumbnails.insert(entry.name);
    }
    for (const ZipReader::Entry& entry : zip.entries()) {
      if (thumbnails.empty()) break;
      // A part's relationships are "{folder}/_rels/{name}.rels".
      const std::size_t rels = entry.name.rfind("_rels/");
      if (rels == std::string::npos || !entry.name.ends_with(".rels") || entry.name == "_rels/.rels") continue;
      if (rels > 0 && entry.name[rels - 1] != '/') continue;
      const std::string source = entry.name.substr(0, rels) +
                                 entry.name.substr(rels + 6, entry.name.size() - rels - 6 - 5);
      for (const auto& [id, relationship] : relationships_of(zip, source)) thumbnails.erase(relationship.part);
    }
    return thumbnails;
  } catch (const std::exception&) {
    // Relationships that cannot be read vouch for nothing.
    return {};
  }
}

class PackageScan {
 public:
  PackageScan(ZipReader& zip, const std::function<ScanText(std::string_view)>& scan_member)
      : zip_(zip), scan_member_(scan_member) {
    context_.nested = [this](const std::string& name, std::string_view bytes) { content(name, bytes); };
  }

  DocumentText run(std::string_view bytes) {
    std::string main_part;
    numbering_ = numbering_of(zip_, main_part);
    thumbnails_ = unshown_thumbnails(zip_);
    context_.numbering = numbering_.get();
    context_.update_fields = updates_fields(zip_, main_part);
    try {
      workbook_ = Workbook::open(zip_);
    } catch (const std::exception&) {
      // A damaged workbook part is named among the members below; the
      // cells' formats are not known.
      formats_complete_ = false;
    }
    add(zip_.comment());
    // The main part first: list numbers count in document order.
    std::vector<std::size_t> order(zip_.entries().size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return zip_.entries()[i].name == main_part; });
    for (const std::size_t index : order) {
      add(zip_.entry_comment(index));
      member(index);
      if (result_.text.size() > MAX_DOCUMENT_SCAN_BYTES) {
        result_.cut = true;
        break;
      }
    }
    if (!formats_complete_) result_.unread.emplace_back("cell formats that are not read");
    if (numbering_ && !numbering_->complete()) result_.unread.emplace_back("list numbers in a format that is not read");
    if (!pictures_.empty()) result_.unread.push_back(named_list("pictures, whose text is not read", pictures_));
    if (uncalculated_) result_.unread.emplace_back("formulas with no stored result, which are not calculated");
    if (uncalculated_fields_) result_.unread.emplace_back("fields updated on opening that are not calculated");
    if (recalculated_) {
      result_.unread.emplace_back("formulas calculated again on opening that are not calculated");
    }
    if (!unread_.empty()) result_.unread.push_back(named_list("parts whose text is not read", unread_));
    if (!unrendered_.empty()) {
      result_.unread.push_back(named_list("text in elements that are not read as shown", {unrendered_.begin(), unrendered_.end()}));
    }
    if (zip_bytes_outside_members(bytes) > 0) result_.unread.emplace_back("bytes outside its members, which are not read");
    return std::move(result_);
  }

 private:
  void member(std::size_t index) {
    const ZipReader::Entry& entry = zip_.entries()[index];
    if (entry.name.ends_with('/') && entry.size == 0) return;
    std::string bytes;
    try {
      bytes = zip_.read_at(index);
    } catch (const std::exception&) {
      unread_.push_back(entry.name);
      return;
    }
    switch (member_kind(bytes)) {
      case MemberKind::xml: {
        pugi::xml_document document;
        try {
          parse_office_xml(document, bytes);
        } catch (const std::exception&) {
          // Text it may hold is not read: said, not skipped silently.
          unread_.push_back(entry.name);
          return;
        }
        PartText part;
        read_office_part(document, context_, part);
        add(part.text);
        add(part.hidden);
        unrendered_.insert(part.unrendered.begin(), part.unrendered.end());
        uncalculated_ = uncalculated_ || part.uncalculated;
        uncalculated_fields_ = uncalculated_fields_ || part.uncalculated_fields;
        const FormattedCells chart = chart_values(document);
        add(chart.text);
        formats_complete_ = formats_complete_ && chart.complete;
        if (workbook_ && workbook_->has_sheet(entry.name)) {
          const FormattedCells cells = formatted_cells(document, *workbook_);
          add(cells.text);
          formats_complete_ = formats_complete_ && cells.complete;
          recalculated_ = recalculated_ || cells.uncalculated;
        }
        return;
      }
      case MemberKind::image:
        if (!thumbnails_.contains(entry.name)) pictures_.push_back(entry.name);
        return;
      case MemberKind::font:
        return;
      case MemberKind::printer_settings:
        add(printer_settings_text(bytes));
        return;
      case MemberKind::other:
        content(entry.name, bytes);
        return;
    }
  }

  // Content of its own: a document, page, message or text inside.
  void content(const std::string& name, std::string_view bytes) {
    const ScanText scan = scan_member_(bytes);
    add(scan.text);
    if (!scan.complete) unread_.push_back(name);
  }

  void add(std::string_view text) {
    if (text.empty()) return;
    if (!result_.text.empty()) result_.text += '\n';
    result_.text += text;
  }

  ZipReader& zip_;
  const std::function<ScanText(std::string_view)>& scan_member_;
  PartContext context_;
  std::unique_ptr<WordNumbering> numbering_;
  std::optional<Workbook> workbook_;
  bool formats_complete_ = true;
  DocumentText result_;
  std::set<std::string> thumbnails_;
  std::vector<std::string> unread_;
  std::vector<std::string> pictures_;
  std::set<std::string> unrendered_;
  bool uncalculated_ = false;
  bool recalculated_ = false;
  bool uncalculated_fields_ = false;
};

}  // namespace

DocumentText package_text(std::string_view bytes, const std::function<ScanText(std::string_view)>& scan_member) {
  ZipReader zip(bytes);
  return PackageScan(zip, scan_member).run(bytes);
}

}  // namespace corvane::documents
