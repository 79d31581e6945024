// google/drive/: the Drive connector with Docs and Sheets: the client with
// its transfers, the Docs requests, positions and Markdown form, the Sheets
// requests, formulas and fetch readers, and the MIME types Drive converts.
// It uses google/common/ and no other service folder.
//
// DriveConnector: the twenty-three Drive, Docs and Sheets tools on the
// shared connector frame. Listings are audited by the frame and return
// privacy-filtered records; reading a file's content and downloading a file
// go through the review card. The connector remembers the files it created
// and the revisions it wrote itself, so the gate can let it reach its own
// files and skip asking twice about content a person already approved.
// Writes wait for approval and record what they wrote or created.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/download_pin.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"

namespace corvane {
class DownloadStagingStore;
}

namespace corvane::connectors {

class DriveConnector final : public ConnectorFrame {
 public:
  // A download up to this size is kept (on disk) from its card to its save
  // or delivery; a larger one is streamed again and checked.
  static constexpr std::uint64_t KEEP_LIMIT_BYTES = 8'388'608;
  // What is fetched before a card, at most: past either bound the card says
  // the file is too large to scan, with the size the service gives, and the
  // bytes saved after approval must begin with those read and match that size.
  static constexpr std::uint64_t PIN_LIMIT_BYTES = 67'108'864;
  static constexpr std::chrono::seconds PIN_TIME_LIMIT{60};

  explicit DriveConnector(std::shared_ptr<DriveClient> client);

  // The resource-name resolver names files in rules through it.
  const std::shared_ptr<DriveClient>& client() const { return client_; }

  // A copy of the files this instance created, for the gate's
  // created_this_session scope. Tool calls run on several worker threads at
  // once, so the set and the revisions map are guarded and handed out as
  // copies.
  std::set<std::string> session_created_ids() const;
  // An empty id is never recorded.
  void note_created(const std::string& file_id);

  // File id -> modification time right after this connector's own last write.
  std::map<std::string, std::string> own_write_revisions() const;
  // Records the file's modification time after an own write: the given one,
  // else the one its metadata reports now. A failed metadata fetch is logged
  // and records nothing; an empty time is never stored.
  void note_own_write(const std::string& file_id, const std::string& modified_time = {});
  // Whether a read's freshly fetched time still matches the own write's.
  bool pii_already_reviewed(const std::string& file_id, const std::string& modified_time) const;

  // Tests: the staging store of org-mode links (default: the process's), and
  // the directory no download may be saved into (default: the data
  // directory, named without a file call there: it may not answer).
  void set_staging_store(DownloadStagingStore* store) { staging_store_ = store; }
  void set_protected_directory(std::filesystem::path directory) { protected_dir_ = std::move(directory); }

 private:
  void declare_tools();

  // Reads (drive_connector_reads.cpp).
  nlohmann::ordered_json list_files(const ToolCall& call);
  nlohmann::ordered_json get_file_metadata(const ToolCall& call);
  nlohmann::ordered_json list_folder(const ToolCall& call);
  nlohmann::ordered_json list_shared_drives(const ToolCall& call);
  nlohmann::ordered_json get_file_content(const ToolCall& call);

  // The download (drive_connector_download.cpp).
  nlohmann::ordered_json download_file(const ToolCall& call);
  // A download's content as streamed before its card: the size, the
  // digest, and the bytes read (scanned when whole and small enough).
  struct PinnedContent {
    std::uint64_t size = 0;  // of the whole content, as the card shows it
    std::string sha256;      // of the first `pinned` bytes
    std::uint64_t pinned = 0;
    std::string mime_type;
    std::shared_ptr<DownloadPin> pin;  // the bytes read, kept up to KEEP_LIMIT_BYTES
    bool cut = false;                  // the read stopped at a bound, not at the end
    // Read to its end before the card: `sha256` is of the whole.
    bool complete() const { return !cut && pinned == size; }
    // The whole content is on disk.
    bool kept_whole() const { return complete() && pin && pin->whole(); }
  };
  PinnedContent pin_content(const DriveFile& metadata);
  // The content streamed once more, piece by piece, after approval.
  void stream_again(const DriveFile& metadata, const std::function<void(std::string_view)>& sink);
  // The same, refused (RefusalError: "... nothing was <done>") unless it
  // begins with the pinned bytes and has the card's size.
  void stream_checked(const DriveFile& metadata, const PinnedContent& content, std::string_view done,
                      const std::function<void(std::string_view)>& sink);
  // The bytes to hand over in org mode: the kept ones, or the content
  // streamed again and refused unless it is exactly what was pinned.
  std::string released_bytes(const DriveFile& metadata, const PinnedContent& content);
  std::filesystem::path local_destination(const DriveFile& metadata, const std::string& destination_dir);

  // Writes to existing files, comments and blank files
  // (drive_connector_writes.cpp).
  nlohmann::ordered_json create_blank_file(const ToolCall& call);
  nlohmann::ordered_json write_file_content(const ToolCall& call);
  nlohmann::ordered_json write_doc_content(const ToolCall& call);
  nlohmann::ordered_json docs_edit_content(const ToolCall& call);
  nlohmann::ordered_json docs_format_content(const ToolCall& call);
  nlohmann::ordered_json move_file(const ToolCall& call);
  nlohmann::ordered_json add_comment(const ToolCall& call);
  // What a write does with the file's readers: puts what it writes before
  // them (an effect on its own unless the person alone reads the file),
  // shows them who reads the file it changes, or leaves them to the card
  // (a move names the folder's readers instead).
  enum class Readers { Written, Shown, Unnamed };
  // Who can see a file or folder, as a card names them, and whether anyone
  // but the person is among them; a list that cannot be read counts as
  // anyone.
  struct Audience {
    std::string who;
    bool beyond_me = true;
  };
  Audience audience_of(const std::string& file_id);
  // The card of a write to an existing file: title, summary, the File and
  // Owner lines, the owners as sender, {file_id} as the policy input, and
  // its readers as `readers` says.
  policy::GateRequest file_write_request(const ToolCall& call, const DriveFile& file, std::string tool_name,
                                         std::string summary, Readers readers);
  // The readers row or effect of a write to `file`.
  void name_readers(policy::GateRequest& request, const DriveFile& file, Readers readers);
  // Before an edit's or format's card: throws InvalidValueError naming what
  // lies between the words of a match (a table, an image).
  // The matches (their number and the revision they were read at), once
  // none spans anything but text.
  DocMatches refuse_spanning_match(const ToolCall& call, const std::string& operation, std::string_view effect);
  // What a file write or move is compared against: the file's name, trash
  // state, folders and modification time as its card read them.
  static nlohmann::json file_version(const DriveFile& file);
  // After a write's card, before its write: throws the refusal when the
  // file moved or changed since `shown` (a file_version) was read for the
  // card that released the write.
  void refuse_changed_file(const std::string& file_id, const nlohmann::json& shown, std::string_view not_done);
  // A folder's name for the move card: its id when unreadable or unnamed.
  std::string folder_label(const std::string& folder_id) const;
  // The folder a write puts a file in, as its card names it: the name, then
  // everyone who can see what is in it. Empty `folder_id` is My Drive's
  // root. Throws InvalidValueError naming `argument` when the id names
  // nothing the person can reach, or a file that is not a folder: such a
  // write can only fail, so no person is asked.
  Audience folder_destination(const ToolCall& call, std::string_view argument, const std::string& folder_id);

  // The upload (drive_connector_upload.cpp).
  nlohmann::ordered_json upload_file(const ToolCall& call);

  // The Sheets tools (drive_connector_sheets.cpp).
  nlohmann::ordered_json sheets_create(const ToolCall& call);
  nlohmann::ordered_json sheets_get_metadata(const ToolCall& call);
  nlohmann::ordered_json sheets_get_values(const ToolCall& call);
  nlohmann::ordered_json sheets_write_range(const ToolCall& call);
  nlohmann::ordered_json sheets_add_sheet(const ToolCall& call);
  nlohmann::ordered_json sheets_rename_sheet(const ToolCall& call);
  nlohmann::ordered_json sheets_format_range(const ToolCall& call);
  nlohmann::ordered_json sheets_change_dimensions(const ToolCall& call, bool insert);
  // The fetches of formulas already in the spreadsheet that read the cells
  // of `filled` (drive_connector_sheet_reach.cpp): every tab is read before
  // the card, within bounds; one too large to read counts as unread.
  std::vector<policy::OutwardEffect> existing_formula_fetches(const std::string& spreadsheet_id,
                                                              const std::string& filled);
  // The card of a spreadsheet write: the Spreadsheet and Owner lines, the
  // owners as sender, and nothing written unless the gate allows it.
  policy::GateRequest sheet_write_request(const ToolCall& call, const DriveFile& file, std::string tool_name,
                                          std::string summary, Readers readers);
  // Runs an allowed spreadsheet write, then records it as an own write.
  template <class Write>
  // `write` takes the card_version of the card that released it.
  nlohmann::ordered_json finish_sheet_write(policy::GateRequest request, const std::string& spreadsheet_id,
                                            Write write);
  // What a write to a tab was built on: the tab's title and size, and the
  // cells at `cells_a1` (no sheet part; none when empty) as stored. Sheets
  // offers no version to write against, so the write reads this again
  // just before it runs and stops when anything differs.
  struct SheetState {
    std::string title;
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> columns;
    nlohmann::json cells;

    // The form an approval keeps (card_version), and back.
    nlohmann::json to_version() const;
    static SheetState from_version(const nlohmann::json& version);
  };
  SheetState sheet_state(const std::string& spreadsheet_id, std::int64_t sheet_id, const std::string& cells_a1);
  // Every tab's [sheet id, title], in order.
  nlohmann::json tab_ids(const std::string& spreadsheet_id);
  // A tab refusal's target: the tab by the title its card showed and its
  // id, in the spreadsheet.
  static std::string tab_target(const SheetState& shown, std::int64_t sheet_id, const std::string& file_name);
  // Throws the refusal naming what differs between the card's state and
  // the tab now.
  void refuse_changed_sheet(const SheetState& shown, const std::string& spreadsheet_id, std::int64_t sheet_id,
                            const std::string& cells_a1, const std::string& target, std::string_view not_done);

  // The gate request fields every gated Drive tool shares.
  policy::GateRequest gated_request(const ToolCall& call) const;
  // The directory no local file may be read from or saved into.
  std::filesystem::path protected_directory() const;

  template <class Op>
  auto fetch_drive(Op op) {
    return fetch<DriveClientError>(std::move(op));
  }

  std::shared_ptr<DriveClient> client_;
  mutable std::mutex state_mutex_;
  std::set<std::string> session_created_ids_;
  std::map<std::string, std::string> own_write_revisions_;
  DownloadStagingStore* staging_store_ = nullptr;
  std::optional<std::filesystem::path> protected_dir_;
};

}  // namespace corvane::connectors
