// A Gmail draft's local files, read once before its card: the card names
// each file its path led to, links resolved, with the size of the bytes
// read, and exactly those bytes are attached after approval, so a file
// grown, swapped or pointing at a device in between changes nothing that
// was approved. Only regular files outside the daemon's data directory are
// read, under the draft's total cap. Each file is scanned as an upload is:
// the card says what the scan read of each, and a file it could not read
// whole (an archive, an image, a file too large to scan) leaves the draft
// to a person.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/google/gmail/gmail_mime.hpp"

namespace corvane::connectors::gmail {

inline constexpr std::string_view ATTACHMENT_CAP_TEXT =
    "attachments: total size exceeds the 18MB limit this draft can carry (Gmail's own cap is ~25MB including "
    "base64 encoding overhead)";

// A file attached under its last path component only, so local folder
// names never leave the machine; its type guessed from that name,
// "application/octet-stream" when unknown.
MimeFile attachment_file(const std::filesystem::path& path, std::string bytes);

class DraftAttachments {
 public:
  // Parses the `attachments` argument (a JSON array of paths) and reads
  // every file; `expand` turns a trimmed path into the file ("~" the
  // served home). Throws InvalidValueError with the assistant's texts: a
  // blank, malformed or empty list, a missing or non-regular file, one in
  // `protected_dir`, or more than the cap in total.
  DraftAttachments(const std::string& text, const std::function<std::filesystem::path(std::string_view)>& expand,
                   const std::filesystem::path& protected_dir, std::int64_t cap_bytes);

  // The paths as the assistant gave them.
  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<MimeFile>& files() const { return files_; }
  // "<path read> (<size> bytes)" per file, joined with ", ".
  std::string preview_line() const;
  // One digest over every file's name and bytes.
  std::string digest() const;
  // The files' scans for the card, each line after its file's name when
  // there are several; taken once, since it holds their text.
  CardScan take_scan();

 private:
  std::vector<std::string> paths_;
  // The files read, links resolved, as absolute paths.
  std::vector<std::filesystem::path> read_from_;
  std::vector<MimeFile> files_;
  std::vector<std::pair<std::string, CardScan>> scans_;
};

}  // namespace corvane::connectors::gmail
