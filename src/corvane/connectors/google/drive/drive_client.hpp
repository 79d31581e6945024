// DriveClient: the blocking client the Drive connector calls on worker
// threads, reaching Drive v3, Docs v1 and Sheets v4 on one sign-in. This
// file declares the Drive-level operations: search, metadata, capped content
// reads for review, complete downloads, thumbnails, folders, shared drives,
// blank files, uploads, overwrites, moves, comments, the Google Docs
// writes from Markdown and the spreadsheet operations. Sign-in, the token
// file and the per-thread API handles come from the shared Google base.
// Every service failure leaves as a DriveClientError naming the operation;
// sign-in failures pass through with their own texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/connectors/google/drive/drive_records.hpp"
#include "corvane/connectors/google/drive/sheets_requests.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

class GoogleApi;
class SourceFile;
struct GoogleCredentials;
struct TableBlock;
template <class ClientError>
class GoogleClient;

// The matches of a find_text: how many, and what they span besides text.
struct DocMatches {
  std::size_t count = 0;
  std::vector<std::string> spanned{};
  // The document's revision as read: the edit or format is written
  // against it.
  std::string revision_id{};
};

// The version of a Doc a write's card was built from, and the title that
// card showed, which a refusal names it by.
struct DocBase {
  std::string revision_id{};
  std::string title{};
};

class DriveClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

namespace drive {

inline constexpr std::string_view GOOGLE_DOC_MIME_TYPE = "application/vnd.google-apps.document";
inline constexpr std::string_view GOOGLE_SHEET_MIME_TYPE = "application/vnd.google-apps.spreadsheet";
inline constexpr std::string_view GOOGLE_SLIDES_MIME_TYPE = "application/vnd.google-apps.presentation";
inline constexpr std::string_view FILE_FIELDS =
    "id, name, mimeType, size, createdTime, modifiedTime, owners(emailAddress), shared, webViewLink, parents, "
    "driveId, thumbnailLink, trashed";
inline constexpr std::size_t THUMBNAIL_MAX_BYTES = 1'048'576;
inline constexpr std::size_t DEFAULT_CONTENT_MAX_BYTES = 102'400;
inline constexpr std::size_t FULL_DOWNLOAD_CHUNK_BYTES = 8'388'608;
inline constexpr std::size_t MIN_CONTENT_CHUNK_BYTES = 8'192;
inline constexpr std::size_t MAX_CONTENT_CHUNK_BYTES = 1'048'576;

// The export type of the three Google-native types (Doc and Slides as plain
// text, Sheet as CSV); "" for every other type.
std::string_view export_mime_type(std::string_view mime_type);

// The file's name (its id when empty), with ".txt" or ".csv" added to an
// exported native file whose name lacks it.
std::string resolve_download_name(const DriveFile& metadata);

// Where download_file writes: the trimmed directory ("~" is `home`) joined
// with the last component of the download name (then the id, then "file").
// A blank directory throws DriveClientError. Never touches the disk.
std::filesystem::path resolve_download_destination(const DriveFile& metadata, std::string_view destination_dir,
                                                   const std::filesystem::path& home);

// The name for an in-memory download: the last component of the download
// name, then the id, then "file".
std::string download_leaf_name(const DriveFile& metadata);

}  // namespace drive

class DriveClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://www.googleapis.com";
  // A multiple of 256 KiB, as resumable uploads require of every chunk but
  // the last.
  inline static constexpr std::uint64_t UPLOAD_CHUNK_BYTES = 8 * 1024 * 1024;

  // `client_config` is {"installed": <bundle's google section>} or empty; a
  // non-empty `api_root` overrides the section's. Touches neither network
  // nor disk.
  DriveClient(const nlohmann::json& client_config, std::filesystem::path token_path, std::string api_root = {});
  virtual ~DriveClient();
  DriveClient(const DriveClient&) = delete;
  DriveClient& operator=(const DriveClient&) = delete;

  virtual void authorize_interactive();
  // The account's address from the about resource, "unknown" when none.
  virtual std::string check_connection();

  // `max_results` is clamped (drive::clamp_max_results); one page only.
  virtual std::vector<DriveFile> list_files(const std::string& query, const nlohmann::json& max_results);
  virtual DriveFile get_file_metadata(const std::string& file_id);
  // Capped for review: a Google Doc as Markdown, native types exported,
  // anything else its stored bytes. A cap of 0 means the default.
  virtual DriveFileContent get_file_content(const std::string& file_id,
                                            std::int64_t max_bytes = drive::DEFAULT_CONTENT_MAX_BYTES);
  // The complete file written under `destination_dir` (replacing a file of
  // that name), or held in memory.
  virtual DownloadedFile download_file(const std::string& file_id, std::string_view destination_dir);
  virtual DriveFileBytes download_file_bytes(const std::string& file_id);
  // The complete file (a native type exported), handed to `sink` piece by
  // piece as it arrives, never held whole; `sink` returns false to stop,
  // and the read stops at `until` (or where the call's budget ends), at any
  // byte. Returns the MIME type of what was delivered; `read_whole`, when
  // given, says whether the file was read to its end.
  virtual std::string stream_file(const DriveFile& metadata, const std::function<bool(std::string_view)>& sink,
                                  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
                                  bool* read_whole = nullptr);
  // The preview image behind a thumbnail link, refused past `max_bytes`.
  virtual DriveThumbnail fetch_thumbnail(const std::string& thumbnail_link,
                                         std::size_t max_bytes = drive::THUMBNAIL_MAX_BYTES);
  // The folder's direct children that are not in the trash.
  virtual std::vector<DriveFile> list_folder(const std::string& folder_id, const nlohmann::json& max_results);
  virtual CreatedFile create_blank_file(const std::string& name, const std::string& mime_type,
                                        const std::string& parent_folder_id = {});
  // Exactly one of `local_path` and `content_base64` (strict standard base64).
  virtual UploadedFile upload_file(const std::string& local_path, const std::string& name,
                                   const std::string& parent_folder_id, const std::string& content_base64);
  // A new file holding `bytes`, the ones a card was shown; the declared
  // type is guessed from `name`.
  virtual UploadedFile upload_bytes(const std::string& name, const std::string& parent_folder_id,
                                    const std::string& bytes);
  // A new file of `size` bytes streamed from `file` in chunks of
  // UPLOAD_CHUNK_BYTES, each held, as it is read and before it is sent, to
  // its digest in `chunk_sha256` (taken when its card was shown): content
  // that changed since fails with RefusalError "the file changed after its
  // card was shown; nothing was uploaded", no changed byte reaches the
  // service, and the upload session is ended there.
  virtual UploadedFile upload_checked_file(SourceFile& file, const std::string& name,
                                           const std::string& parent_folder_id, std::uint64_t size,
                                           const std::vector<std::string>& chunk_sha256);
  // Replaces the file's content with `content` as text/plain.
  virtual WrittenFile write_file_content(const std::string& file_id, const std::string& content);
  // The destination becomes the file's only parent.
  // leaving: the folders the move takes the file out of, as its card named
  // them; absent, the file's parents are read first and all removed.
  virtual MovedFile move_file(const std::string& file_id, const std::string& destination_folder_id,
                              const std::optional<std::vector<std::string>>& leaving = std::nullopt);
  virtual AddedComment add_comment(const std::string& file_id, const std::string& comment);
  virtual std::vector<SharedDrive> list_shared_drives(const nlohmann::json& max_results);
  // Everyone the file is shared with, every page of Drive's list.
  virtual std::vector<DrivePermission> list_permissions(const std::string& file_id);

  // Google Docs from Markdown (drive_client_docs.cpp). The whole body
  // replaced, tables inserted at their placeholders one by one.
  // `base.revision_id`, when given, is the revision the card was built
  // from: a document at any other revision is refused
  // (WriteNotCompletedError, naming it by `base.title`) and the first
  // update carries it as the service's precondition.
  virtual DocWrite write_doc_rich_content(const std::string& file_id, const std::string& markdown,
                                          const DocBase& base = {});
  // The document's current revision id, for a card the write builds on.
  virtual std::string document_revision(const std::string& file_id);
  // Exact text replaced by converted Markdown, or formatted. A single match
  // is required unless `replace_all`. The one update carries the revision
  // it was computed from (`base` when given, which a document at
  // another revision fails at once), so a document changed since the card
  // is refused rather than edited at stale positions. Empty style
  // arguments leave that aspect alone; with none set the format returns 0
  // without a fetch.
  // What a match of `find_text` would span besides text (join_element_names
  // words it): edits and formats across it are refused, since the plain
  // text a card shows leaves such elements out. Empty when nothing lies
  // between or nothing matches; `operation` names the fetch in its error.
  std::vector<std::string> doc_spanned_elements(const std::string& file_id, const std::string& find_text,
                                                const std::string& operation);
  // The same fetch, with the number of matches too, for the card's count.
  virtual DocMatches doc_matches(const std::string& file_id, const std::string& find_text,
                                 const std::string& operation);
  // `expected_matches`, when given, is the count a card showed: a document
  // whose count differs now changed since, and the write is refused
  // (WriteNotCompletedError) with nothing changed.
  virtual DocEdit edit_doc_content(const std::string& file_id, const std::string& find_text,
                                   const std::string& replace_markdown, bool replace_all = false,
                                   std::optional<std::size_t> expected_matches = std::nullopt,
                                   const DocBase& base = {});
  virtual DocFormat format_doc_content(const std::string& file_id, const std::string& find_text,
                                       const std::string& bold = {}, const std::string& italic = {},
                                       const std::string& highlight_color = {}, const std::string& text_color = {},
                                       bool replace_all = false,
                                       std::optional<std::size_t> expected_matches = std::nullopt,
                                       const DocBase& base = {});

  // Sheets v4 (drive_client_sheets.cpp). Results are the plain mappings the
  // assistant gets; ranges other than the format's pass to the service as
  // given ("Sheet1!A1:C10").
  virtual CreatedSpreadsheet create_spreadsheet(const std::string& name,
                                                const std::vector<std::string>& sheet_titles = {},
                                                const std::string& parent_folder_id = {});
  virtual std::vector<SheetTab> list_sheets(const std::string& spreadsheet_id);
  // The rows as the service gives them (trailing empties omitted).
  virtual nlohmann::json get_sheet_values(const std::string& spreadsheet_id, const std::string& range_a1,
                                          const std::string& value_render_option = "FORMATTED_VALUE");
  // Rows of cell format summaries aligned with the values of the range.
  virtual nlohmann::ordered_json get_sheet_formatting(const std::string& spreadsheet_id, const std::string& range_a1);
  virtual nlohmann::ordered_json write_sheet_values(const std::string& spreadsheet_id, const std::string& range_a1,
                                                    const nlohmann::json& values,
                                                    const std::string& value_input_option = "USER_ENTERED");
  virtual nlohmann::ordered_json add_sheet(const std::string& spreadsheet_id, const std::string& title,
                                           std::int64_t rows = 1000, std::int64_t cols = 26);
  virtual nlohmann::ordered_json rename_sheet(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                              const std::string& new_title);
  virtual nlohmann::ordered_json insert_dimensions(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                                   const std::string& dimension, std::int64_t start_index,
                                                   std::int64_t count, bool inherit_from_before = true);
  virtual nlohmann::ordered_json delete_dimensions(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                                   const std::string& dimension, std::int64_t start_index,
                                                   std::int64_t count);
  // One batch of the set aspects; nothing sent (requests_applied 0) when
  // none is set.
  virtual nlohmann::ordered_json format_sheet_range(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                                    const std::string& range_a1, const sheets::SheetFormat& format);

  // The file a local path names, as upload_file reads it: trimmed, with a
  // leading "~" as the served person's home.
  std::filesystem::path local_path(std::string_view path) const;
  // Where download_file would write, with this client's home for "~".
  std::filesystem::path resolve_download_destination(const DriveFile& metadata,
                                                     std::string_view destination_dir) const;
  // The Drive grant for sibling clients.
  GoogleCredentials get_credentials();

  // The home "~" stands for: the person the daemon serves.
  void set_home_directory(std::filesystem::path home);
  const std::filesystem::path& token_path() const;

 protected:
  // The calling thread's handles (Drive, Docs, Sheets); the Docs and Sheets
  // operations reach their APIs through these.
  GoogleApi& drive_api();
  GoogleApi& docs_api();
  GoogleApi& sheets_api();

 private:
  DriveFileContent doc_content_as_markdown(const DriveFile& metadata, std::size_t cap);
  // `chunk` (offset, length) gives the bytes to send next.
  std::string upload_resumable(const nlohmann::json& metadata, const std::string& mime_type, std::uint64_t size,
                               const std::function<std::string(std::uint64_t, std::size_t)>& chunk);
  UploadedFile upload_chunks(const std::string& name, const std::string& parent_folder_id, std::uint64_t size,
                             const std::function<std::string(std::uint64_t, std::size_t)>& chunk);

  nlohmann::json fetch_document(const std::string& file_id, const std::string& failure_prefix);
  // With `required_revision`, a document no longer at that revision is
  // refused by Docs, and the refusal is the WriteNotCompletedError naming
  // it (`not_done`: "written", "edited", ...) by the card's `title`.
  void batch_update(const std::string& file_id, const nlohmann::json& requests, const std::string& failure_prefix,
                    const std::string& required_revision = {}, std::string_view not_done = {},
                    std::string_view title = {});
  nlohmann::json sheets_batch_update(const std::string& spreadsheet_id, const nlohmann::json& requests,
                                     const std::string& failure_prefix);
  // Each table in at its placeholder, after the text (`written` words what
  // that changed) is in. A failure throws WriteNotCompletedError naming
  // the tables put in and the placeholder lines left standing.
  void insert_tables(const std::string& file_id, const std::vector<TableBlock>& tables, const std::string& caller,
                     const std::string& written);
  // `inserted` turns true once the empty table replaced the placeholder.
  void insert_table_at_placeholder(const std::string& file_id, const TableBlock& table, const std::string& caller,
                                   bool& inserted);

  std::unique_ptr<GoogleClient<DriveClientError>> auth_;
  std::filesystem::path home_;
};

}  // namespace corvane::connectors
