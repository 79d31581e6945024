// Reading a draft's local files for its card.
#include "corvane/connectors/google/gmail/gmail_draft_attachments.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvane/connectors/argument_json.hpp"
#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::gmail {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parser's own words, without the library's bracketed prefix. The
// callback keeps nothing, so reading the text again builds no value.
std::string parse_error_of(const std::string& text) {
  // Runs only after parse_argument_json has rejected the text; this second parse throws, and so
  // yields a message to show.
  try {
    [[maybe_unused]] const json kept = json::parse(text, [](int, json::parse_event_t, json&) { return false; });
  } catch (const json::parse_error& error) {
    std::string message = error.what();
    if (const auto close = message.find("] "); message.starts_with("[") && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    return message;
  }
  // Reached when this parse accepts a text that parse_argument_json discarded.
  return "not JSON";
}

std::vector<std::string> parse_attachments(const std::string& text) {
  if (trim_unicode_space(text).empty()) {
    throw InvalidValueError("attachments: provide a JSON array of local file paths, e.g. [\"/path/to/file.pdf\"]");
  }
  const json parsed = parse_argument_json("attachments", text);
  if (parsed.is_discarded()) throw InvalidValueError("attachments: invalid JSON array: " + parse_error_of(text));
  // is_array comes first so that an object or a scalar is never walked. all_of holds for an empty
  // array, which is why [] needs its own check below.
  const bool strings = parsed.is_array() && std::all_of(parsed.begin(), parsed.end(),
                                                        [](const json& item) { return item.is_string(); });
  if (!strings) throw InvalidValueError("attachments: must be a JSON array of strings (local file paths)");
  if (parsed.empty()) throw InvalidValueError("attachments: at least one file path is required");
  // Duplicates are kept: a path given twice is read, counted and attached twice.
  return parsed.get<std::vector<std::string>>();
}

}  // namespace

MimeFile attachment_file(const fs::path& path, std::string bytes) {
  const std::string name = path.filename().string();
  std::string type = documents::guess_mime_type(name).value_or("application/octet-stream");
  // Keeps the type in main/sub form: "application" alone would become "application/octet-stream".
  if (type.find('/') == std::string::npos) type += "/octet-stream";
  return MimeFile{.name = name, .mime_type = std::move(type), .bytes = std::move(bytes)};
}

// Opens, measures, reads and scans one file at a time. read_from_, files_ and scans_ gain one
// entry per file and stay parallel by index; a throw at any file leaves no object behind.
DraftAttachments::DraftAttachments(const std::string& text,
                                   const std::function<fs::path(std::string_view)>& expand,
                                   const fs::path& protected_dir, std::int64_t cap_bytes)
    : paths_(parse_attachments(text)) {
  std::int64_t total = 0;
  for (const auto& given : paths_) {
    const fs::path path = expand(trim_unicode_space(given));
    SourceFile file = open_source_file(path, given, protected_dir, "attachments", "attached");
    // The file its links led to: the card names it, and its name is attached.
    read_from_.push_back(file.path());
    // Refuses by reported size before reading. With a cap of 100 and 70 used, 30 more bytes pass
    // and 31 do not.
    if (total + static_cast<std::int64_t>(file.size()) > cap_bytes) {
      throw InvalidValueError(std::string(ATTACHMENT_CAP_TEXT));
    }
    // The file may have grown since it was measured, so the read is limited to what is left. The
    // check above keeps cap_bytes - total from going negative, so the cast cannot wrap.
    LocalFileContent content =
        read_source_file(file, given, "attachments", "attached", static_cast<std::uint64_t>(cap_bytes - total));
    if (!content.bytes) throw InvalidValueError(std::string(ATTACHMENT_CAP_TEXT));
    documents::ScanText scan = documents::scan_content(*content.bytes);
    // A secret inside a document's packed text is carried all the same.
    refuse_live_secrets(scan.text, &given, "attachments", "attached");
    scans_.emplace_back(file.path().filename().string(), card_scan(std::move(scan), whole_scan_line(*content.bytes)));
    // Has to precede the next line, which moves the bytes away.
    total += static_cast<std::int64_t>(content.bytes->size());
    files_.push_back(attachment_file(file.path(), std::move(*content.bytes)));
  }
}

std::string DraftAttachments::preview_line() const {
  std::string out;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (i != 0) out += ", ";
    const auto size = static_cast<std::int64_t>(files_[i].bytes.size());
    out += read_from_[i].string() + " (" + with_thousands(size) + " bytes)";
  }
  return out;
}

CardScan DraftAttachments::take_scan() {
  std::vector<std::pair<std::string, CardScan>> scans = std::move(scans_);
  // A second call therefore finds no scans and returns the join of an empty list.
  scans_.clear();
  if (scans.size() == 1) return std::move(scans.front().second);
  return joined_card_scans(std::move(scans));
}

std::string DraftAttachments::digest() const {
  std::string joined;
  // Hashing each field first gives it a fixed length, so bytes cannot shift between fields: name
  // "ab" with bytes "c" and name "a" with bytes "bc" would otherwise both join to "abc". File
  // order counts as well.
  for (const auto& file : files_) joined += sha256_hex(file.name) + sha256_hex(file.bytes);
  return sha256_hex(joined);
}

}  // namespace corvane::connectors::gmail
