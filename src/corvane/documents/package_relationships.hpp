// The relationships of an Office package, which name its parts by role: a
// reader finds the main document, its numbering, styles, sheets and shared
// strings through them, not by where producers usually put them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

class ZipReader;

struct Relationship {
  std::string type;
  std::string part;  // resolved package member name
};

// A relationship target as a member name: relative to the source part's
// folder unless it starts with "/", with "." and ".." segments resolved.
std::string resolve_target(std::string_view source_part, std::string_view target);

// The internal relationships of `source_part` ("" for the package), by id.
// Throws RuntimeError when its relationships part is damaged.
std::map<std::string, Relationship> relationships_of(ZipReader& zip, std::string_view source_part);

// The part of the first relationship whose type ends with `type_suffix`.
std::optional<std::string> part_of_type(const std::map<std::string, Relationship>& relationships,
                                        std::string_view type_suffix);

}  // namespace corvane::documents
