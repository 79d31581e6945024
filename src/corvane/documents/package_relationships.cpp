// Package relationships: reading a part's relationships and resolving
// their targets to member names.
#include "corvane/documents/package_relationships.hpp"

#include <vector>

#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

// The slash stays on, so "word/document.xml" gives "word/" and callers can append a name directly.
// A part at the root gives an empty string.
std::string directory_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

}  // namespace

// A leading slash means the package root; other targets start from the source part's folder. From
// "word/document.xml", "../media/a.png" becomes "word/../media/a.png" and then "media/a.png".
std::string resolve_target(std::string_view source_part, std::string_view target) {
  const std::string path = target.starts_with('/') ? std::string(target.substr(1))
                                                   : directory_of(source_part) + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The last segment sets start to size + 1, which ends the loop. An empty path or a trailing
  // slash yields one empty segment, which is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the root is ignored, so the result never climbs out of the package.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string& segment : segments) {
    if (!resolved.empty()) resolved += '/';
    resolved += segment;
  }
  return resolved;
}

std::map<std::string, Relationship> relationships_of(ZipReader& zip, std::string_view source_part) {
  const std::string folder = directory_of(source_part);
  // "word/document.xml" leads to "word/_rels/document.xml.rels", and an empty source part to
  // "_rels/.rels", the relationships of the package itself.
  const std::string rels_part = folder + "_rels/" + std::string(source_part.substr(folder.size())) + ".rels";
  std::map<std::string, Relationship> relationships;
  const std::optional<std::string> xml = zip.read(rels_part);
  if (!xml) return relationships;
  pugi::xml_document document;
  parse_office_xml(document, *xml);
  for_each_element(document, [&](const pugi::xml_node& element) {
    if (local_name(element) != "Relationship") return;
    // An external target is not a member, and resolving it would produce a false member name. A
    // missing TargetMode reads as empty and is kept.
    if (std::string_view(attribute_named(element, "TargetMode").value()) == "External") return;
    // emplace keeps the first relationship when an Id occurs twice.
    relationships.emplace(attribute_named(element, "Id").value(),
                          Relationship{attribute_named(element, "Type").value(),
                                       resolve_target(source_part, attribute_named(element, "Target").value())});
  });
  return relationships;
}

std::optional<std::string> part_of_type(const std::map<std::string, Relationship>& relationships,
                                        std::string_view type_suffix) {
  // The map runs in string order of the ids, so with several matches "rId10" is taken before
  // "rId2".
  for (const auto& [id, relationship] : relationships) {
    if (relationship.type.ends_with(type_suffix)) return relationship.part;
  }
  return std::nullopt;
}

}  // namespace corvane::documents
