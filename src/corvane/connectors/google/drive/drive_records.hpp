// The plain records the Drive client hands out: file metadata, a capped
// content read and the results of downloads, uploads and writes. Field order
// is fixed, since the policy engine, the approval card and the assistant read
// their JSON forms by these names. Also the pure helpers that build them from
// the API's resources and clamp listing sizes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/connectors/google/drive/docs_markdown.hpp"

namespace corvane::connectors {

struct DriveFile {
  std::string id{};
  std::string name{};
  std::string mime_type{};
  std::int64_t size = 0;  // bytes; 0 when the service gave none (native files)
  std::string created_time{};
  std::string modified_time{};
  std::vector<std::string> owners{};  // e-mail addresses
  bool shared = false;
  std::string web_view_link{};
  std::vector<std::string> parent_ids{};
  std::string drive_id{};        // set for files on a shared drive
  std::string thumbnail_link{};  // a signed preview address, often absent
  // In the trash; not in to_json.
  bool trashed = false;

  // "<name> (<mime_type>)", "(unnamed)" for an empty name.
  std::string short_summary() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const DriveFile&) const = default;
};

// A capped read. Normally one of content_text and content_bytes is set.
struct DriveFileContent {
  DriveFile file;
  std::string content_text{};   // exported or decoded text, or a Doc's Markdown
  std::string content_bytes{};  // the raw prefix of any other file
  bool truncated = false;
  // Cut because the service sent no more within the call's time, not at
  // the cap: what is held is all that arrived. Not in to_json.
  bool cut_by_time = false;
  std::vector<ColorNote> highlights{};  // Google Docs only
  std::vector<ColorNote> text_colors{};

  // content_bytes travels as standard base64 text, since JSON has no bytes.
  nlohmann::ordered_json to_json() const;
};

struct DownloadedFile {
  std::filesystem::path path;
  std::string name;
  std::int64_t size_bytes = 0;  // of the written file
  bool truncated = false;       // always false: downloads are complete
  nlohmann::ordered_json to_json() const;
};

struct DriveFileBytes {
  std::string data;
  std::string name;
  std::string mime_type;
  std::int64_t size_bytes = 0;
};

struct DriveThumbnail {
  std::string data;
  std::string mime_type;
};

struct CreatedFile {
  std::string id;
  std::string name;
  std::string mime_type;
  nlohmann::ordered_json to_json() const;
};

struct UploadedFile {
  std::string id;
  std::string name;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  nlohmann::ordered_json to_json() const;
};

struct WrittenFile {
  std::string file_id;
  std::string modified_time;
  nlohmann::ordered_json to_json() const;
};

struct MovedFile {
  std::string file_id;
  std::string new_parent;
  nlohmann::ordered_json to_json() const;
};

struct AddedComment {
  std::string file_id;
  std::string comment_id;
  std::string content;
  nlohmann::ordered_json to_json() const;
};

// A Google Doc's body replaced from Markdown.
struct DocWrite {
  std::string file_id;
  nlohmann::ordered_json to_json() const;
};

struct DocEdit {
  std::string file_id;
  std::int64_t occurrences_replaced = 0;
  nlohmann::ordered_json to_json() const;
};

struct DocFormat {
  std::string file_id;
  std::int64_t occurrences_formatted = 0;
  nlohmann::ordered_json to_json() const;
};

// One way someone reaches a file: a person or group by address, everyone at
// a domain, or anyone with the link; and what they may do.
struct DrivePermission {
  std::string type;  // "user", "group", "domain" or "anyone"
  std::string role;  // "owner", "organizer", "writer", "commenter", "reader", ...
  std::string email_address;
  std::string domain;

  // "ann@example.com (owner)", "everyone at partner.example (reader)",
  // "anyone with the link (reader)".
  std::string who() const;
  bool operator==(const DrivePermission&) const = default;
};

struct SharedDrive {
  std::string id;
  std::string name;
  nlohmann::ordered_json to_json() const;
  bool operator==(const SharedDrive&) const = default;
};

// One tab of a spreadsheet; the integers are empty when the service gave
// none.
struct SheetTab {
  std::optional<std::int64_t> sheet_id{};
  std::string title{};
  std::optional<std::int64_t> index{};
  std::optional<std::int64_t> row_count{};
  std::optional<std::int64_t> column_count{};
  bool hidden = false;
  nlohmann::ordered_json to_json() const;
};

struct CreatedSpreadsheet {
  std::string id;
  std::string name;
  std::string web_view_link;
  nlohmann::ordered_json to_json() const;
};

namespace drive {

inline constexpr int DEFAULT_MAX_RESULTS = 20;
inline constexpr int MAX_RESULTS_CAP = 1000;

// An integer, or a text holding a whole number; anything else counts as 20.
// Then held between 1 and 1,000.
int clamp_max_results(const nlohmann::json& value);

// One files resource as a DriveFile. Refused (UnreadableAnswerError) when
// it is no object or lacks its id or name; other missing or mistyped
// members take their defaults.
DriveFile parse_file(const nlohmann::json& resource);

}  // namespace drive
}  // namespace corvane::connectors
