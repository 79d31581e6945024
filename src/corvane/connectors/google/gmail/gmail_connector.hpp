// google/gmail/: the Gmail connector and its client: messages, threads,
// labels, filters and drafts, the parsing of Gmail's message form, MIME
// drafts and their attachments, and the Markdown form of a mail's HTML.
//
// GmailConnector: the twenty Gmail tools on the shared connector frame.
// Listings are audited by the frame and return privacy-filtered summaries;
// reading a message or thread and downloading an attachment go through the
// review card with only filtered text on it. Drafts, labels, archiving and
// filters wait behind the write card, which shows what will change; nothing
// is ever sent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/gmail/gmail_client.hpp"

namespace corvane {
class DownloadStagingStore;
}

namespace corvane::connectors {

class GmailConnector final : public ConnectorFrame {
 public:
  explicit GmailConnector(std::shared_ptr<GmailClient> client);

  // Tests: the staging store of org-mode links (default: the process's), and
  // the directory no attachment may be saved into (default: the data
  // directory, named without a file call there: it may not answer).
  void set_staging_store(DownloadStagingStore* store) { staging_store_ = store; }
  void set_protected_directory(std::filesystem::path directory) { protected_dir_ = std::move(directory); }

 private:
  void declare_tools();

  // Reads (gmail_connector_reads.cpp).
  nlohmann::ordered_json list_messages(const ToolCall& call);
  nlohmann::ordered_json list_threads(const ToolCall& call);
  nlohmann::ordered_json list_message_attachments(const ToolCall& call);
  nlohmann::ordered_json get_message(const ToolCall& call);
  nlohmann::ordered_json get_thread(const ToolCall& call);

  // Drafts (gmail_connector_drafts.cpp).
  nlohmann::ordered_json create_draft(const ToolCall& call, bool with_attachments);
  nlohmann::ordered_json reply_draft(const ToolCall& call, bool reply_all, bool with_attachments);

  // Labels, archiving and filters (gmail_connector_labels.cpp).
  nlohmann::ordered_json list_labels(const ToolCall& call);
  nlohmann::ordered_json list_filters(const ToolCall& call);
  nlohmann::ordered_json change_label(const ToolCall& call, bool add);
  // Throws the refusal naming the labels that changed when the message no
  // longer carries the labels its card was built from.
  void refuse_changed_labels(const GmailMessage& shown, std::string_view not_done);
  nlohmann::ordered_json archive_message(const ToolCall& call);
  nlohmann::ordered_json create_filter(const ToolCall& call);
  nlohmann::ordered_json update_filter(const ToolCall& call);
  nlohmann::ordered_json create_label(const ToolCall& call);

  // The daemon's own data directory, where no saved attachment may land
  // and from which no file may be attached.
  std::filesystem::path protected_directory() const;

  // The download (gmail_connector_download.cpp).
  nlohmann::ordered_json download_attachment(const ToolCall& call);
  std::filesystem::path local_destination(const std::string& attachment_name,
                                          const std::string& destination_dir) const;

  template <class Op>
  auto fetch_gmail(Op op) {
    return fetch<GmailClientError>(std::move(op));
  }

  std::shared_ptr<GmailClient> client_;
  DownloadStagingStore* staging_store_ = nullptr;
  std::optional<std::filesystem::path> protected_dir_;
};

}  // namespace corvane::connectors
