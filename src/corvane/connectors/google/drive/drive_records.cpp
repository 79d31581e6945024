// JSON forms of the Drive records, and building them from API resources.
#include "corvane/connectors/google/drive/drive_records.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "corvane/connectors/result_counts.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A missing member, a null and a value of another type all come back as empty text, so callers
// can't tell them apart. Passing a non-object is allowed, which lets parse_file hand over array
// entries unchecked.
std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Drive sends sizes as decimal strings; an unreadable one counts as 0.
std::int64_t size_of(const json& resource) {
  const auto it = resource.find("size");
  if (it == resource.end()) return 0;
  // A negative number is raised to 0, so a size is never below zero.
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll below can neither
  // overflow nor throw. "2048" passes and gives 2048; "-5", "1.5", an empty text or a 19-digit
  // number gives 0.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return 0;
  }
  return std::stoll(text);
}

ordered_json notes_json(const std::vector<ColorNote>& notes) {
  // Starting from an array makes an empty list come out as [] rather than null.
  ordered_json out = ordered_json::array();
  for (const auto& note : notes) out.push_back(ordered_json{{"text", note.text}, {"hex", note.hex}});
  return out;
}

}  // namespace

std::string DriveFile::short_summary() const {
  return (name.empty() ? std::string("(unnamed)") : name) + " (" + mime_type + ")";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. Moving a line changes the JSON that readers see.
ordered_json DriveFile::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["mime_type"] = mime_type;
  out["size"] = size;
  out["created_time"] = created_time;
  out["modified_time"] = modified_time;
  out["owners"] = owners;
  out["shared"] = shared;
  out["web_view_link"] = web_view_link;
  out["parent_ids"] = parent_ids;
  out["drive_id"] = drive_id;
  out["thumbnail_link"] = thumbnail_link;
  return out;
}

ordered_json DriveFileContent::to_json() const {
  ordered_json out = ordered_json::object();
  out["file"] = file.to_json();
  out["content_text"] = content_text;
  // Raw bytes need not be valid UTF-8, which the JSON library requires of strings when it writes
  // them out. Three bytes become four characters, so this member is longer than the data it holds.
  out["content_bytes"] = base64_encode(content_bytes);
  out["truncated"] = truncated;
  out["highlights"] = notes_json(highlights);
  out["text_colors"] = notes_json(text_colors);
  return out;
}

ordered_json DownloadedFile::to_json() const {
  return ordered_json{{"path", path.string()}, {"name", name}, {"size_bytes", size_bytes}, {"truncated", truncated}};
}

ordered_json CreatedFile::to_json() const {
  return ordered_json{{"id", id}, {"name", name}, {"mime_type", mime_type}};
}

ordered_json UploadedFile::to_json() const {
  return ordered_json{{"id", id}, {"name", name}, {"mime_type", mime_type}, {"size_bytes", size_bytes}};
}

ordered_json WrittenFile::to_json() const {
  return ordered_json{{"file_id", file_id}, {"modified_time", modified_time}};
}

ordered_json MovedFile::to_json() const { return ordered_json{{"file_id", file_id}, {"new_parent", new_parent}}; }

// The double braces matter: an inner pair led by a string makes an object, while a single pair
// would give a two-element array.
ordered_json DocWrite::to_json() const { return {{"file_id", file_id}}; }

ordered_json DocEdit::to_json() const {
  return {{"file_id", file_id}, {"occurrences_replaced", occurrences_replaced}};
}

ordered_json DocFormat::to_json() const {
  return {{"file_id", file_id}, {"occurrences_formatted", occurrences_formatted}};
}

ordered_json AddedComment::to_json() const {
  return ordered_json{{"file_id", file_id}, {"comment_id", comment_id}, {"content", content}};
}

// Users, groups and unknown types share the last branch: the address if there is one, else the
// type, else "someone". A group with role "writer" and no address reads "a group (writer)"; an
// empty role drops the parentheses.
std::string DrivePermission::who() const {
  std::string subject;
  if (type == "anyone") {
    subject = "anyone with the link";
  } else if (type == "domain") {
    subject = "everyone at " + (domain.empty() ? std::string("a domain") : domain);
  } else {
    subject = email_address.empty() ? (type.empty() ? std::string("someone") : "a " + type) : email_address;
  }
  return role.empty() ? subject : subject + " (" + role + ")";
}

ordered_json SharedDrive::to_json() const { return ordered_json{{"id", id}, {"name", name}}; }

ordered_json SheetTab::to_json() const {
  // An absent number is written as null, which keeps it distinct from a real 0 such as the first
  // tab's index.
  const auto number = [](const std::optional<std::int64_t>& value) { return value ? ordered_json(*value) : ordered_json(); };
  return ordered_json{{"sheet_id", number(sheet_id)}, {"title", title},
                      {"index", number(index)},       {"row_count", number(row_count)},
                      {"column_count", number(column_count)}, {"hidden", hidden}};
}

ordered_json CreatedSpreadsheet::to_json() const {
  return ordered_json{{"id", id}, {"name", name}, {"web_view_link", web_view_link}};
}

namespace drive {

// The default comes before the cap in the limits. By the header's rule 5000 gives 1000, 0 gives 1
// and a list gives 20.
int clamp_max_results(const json& value) {
  return clamp_result_count(value, {DEFAULT_MAX_RESULTS, MAX_RESULTS_CAP});
}

DriveFile parse_file(const json& resource) {
  DriveFile file;
  const ServiceAnswer answer("Drive");
  // The id and name are read first because they refuse a bad resource by throwing; the lookups
  // after them can then count on an object.
  file.id = answer.text(resource, "id");
  file.name = answer.text(resource, "name", true);
  file.mime_type = string_member(resource, "mimeType");
  file.size = size_of(resource);
  file.created_time = string_member(resource, "createdTime");
  file.modified_time = string_member(resource, "modifiedTime");
  if (const auto owners = resource.find("owners"); owners != resource.end() && owners->is_array()) {
    for (const json& owner : *owners) {
      std::string address = string_member(owner, "emailAddress");
      // Owners without an address are skipped, so the list may be shorter than the one Drive sent.
      if (!address.empty()) file.owners.push_back(std::move(address));
    }
  }
  // Only a real boolean is taken: the text "true" or a missing member leaves the default false.
  if (const auto shared = resource.find("shared"); shared != resource.end() && shared->is_boolean()) {
    file.shared = shared->get<bool>();
  }
  file.web_view_link = string_member(resource, "webViewLink");
  if (const auto parents = resource.find("parents"); parents != resource.end() && parents->is_array()) {
    for (const json& parent : *parents) {
      // Entries that aren't strings are dropped; the rest keep their order.
      if (parent.is_string()) file.parent_ids.push_back(parent.get<std::string>());
    }
  }
  file.drive_id = string_member(resource, "driveId");
  file.thumbnail_link = string_member(resource, "thumbnailLink");
  // A resource without this member reads as not trashed, so false doesn't prove that Drive said
  // so.
  if (const auto trashed = resource.find("trashed"); trashed != resource.end() && trashed->is_boolean()) {
    file.trashed = trashed->get<bool>();
  }
  return file;
}

}  // namespace drive
}  // namespace corvane::connectors
