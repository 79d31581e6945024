// GmailClient: the blocking client the Gmail connector calls on worker
// threads. It reads the signed-in person's own mailbox ("me") and turns the
// API's payloads into the plain records of gmail_records.hpp. Sign-in, the
// token file and the per-thread API object come from the shared Google
// client base; this class adds only Gmail's requests and their texts.
// It keeps no per-request state, so one client serves many threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/gmail/gmail_records.hpp"
#include "corvane/connectors/google/gmail/gmail_write_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

namespace gmail {
struct MimeFile;
}

// Every GmailClient failure: one sentence, possibly quoting Google's own
// error, so it never reaches the assistant (the connector logs it).
class GmailClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// What save_attachment_bytes wrote.
struct SavedAttachment {
  std::filesystem::path path;  // the full destination
  std::string name;            // its last component
  std::int64_t size_bytes = 0;
};

class GmailClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://gmail.googleapis.com";

  // `client_config` is {"installed": <bundle's google section>} or empty;
  // `token_path` is already resolved for the principal. Requests go to the
  // section's `api_root` (google_api_root), else DEFAULT_API_ROOT; a
  // non-empty `api_root` here overrides the section's (with an empty config
  // there is no section, and Google's address stays). Touches neither
  // network nor disk.
  GmailClient(const nlohmann::json& client_config, std::filesystem::path token_path,
              std::string api_root = {});
  virtual ~GmailClient();
  GmailClient(const GmailClient&) = delete;
  GmailClient& operator=(const GmailClient&) = delete;

  // The interactive sign-in; writes the token file.
  virtual void authorize_interactive();

  // The account's address ("unknown" when the profile has none).
  virtual std::string check_connection();

  // `max_results` is an integer or a text holding one (clamped into 1..100;
  // anything else counts as 10). Only the first page is read.
  virtual std::vector<MessageSummary> list_messages(const std::string& query,
                                                    const nlohmann::json& max_results);
  virtual GmailMessage get_message(const std::string& message_id);
  virtual std::vector<ThreadSummary> list_threads(const std::string& query,
                                                  const nlohmann::json& max_results);
  virtual GmailThread get_thread(const std::string& thread_id);

  // Attachments. resolve_attachment_destination never touches the disk: a
  // blank directory fails; "~" is the home directory (set_home_directory,
  // else the process's); the file name is reduced to its last component
  // ("attachment" when that is empty), since it comes from the sender.
  virtual std::filesystem::path resolve_attachment_destination(std::string_view file_name,
                                                               std::string_view destination_dir) const;
  // The attachment's bytes, decoded.
  virtual std::string fetch_attachment_bytes(const std::string& message_id,
                                             const std::string& attachment_id);
  // Creates the directory when missing and replaces a file of that name.
  virtual SavedAttachment save_attachment_bytes(std::string_view bytes, std::string_view file_name,
                                                std::string_view destination_dir);
  // fetch_attachment_bytes, then save_attachment_bytes under `file_name`
  // (the attachment id when the name is empty).
  virtual SavedAttachment download_attachment(const std::string& message_id,
                                              const std::string& attachment_id,
                                              std::string_view file_name,
                                              std::string_view destination_dir);

  // Drafts (gmail_client_drafts.cpp); nothing is ever sent. Attachments are
  // local paths ("~" as below), read whole after approval up to
  // ATTACHMENT_CAP_BYTES in total and named by their last component only.
  static constexpr std::int64_t ATTACHMENT_CAP_BYTES = 18'000'000;
  virtual NewDraft create_draft(const DraftRecipients& recipients, const std::string& subject,
                                const DraftContent& content);
  virtual NewDraft create_draft_with_attachments(const DraftRecipients& recipients, const std::string& subject,
                                                 const DraftContent& content,
                                                 const std::vector<std::string>& attachments);
  // The replied-to message's headers as the reply will use them (one
  // metadata request). The reply goes to its sender; reply_all copies its To
  // and Cc recipients; `cc` is the extra Cc the reply adds. The final Cc
  // never holds `my_email` or the sender, and no address twice.
  virtual ReplyTarget resolve_reply_target(const std::string& message_id, bool reply_all,
                                           const std::string& my_email, const gmail::MailAddresses& cc);
  // A reply draft in the target's thread, built from exactly that target.
  virtual ReplyDraft create_reply_draft(const ReplyTarget& target, const DraftContent& content,
                                        const gmail::MailAddresses& bcc, bool reply_all);
  virtual ReplyDraft create_reply_draft_with_attachments(const ReplyTarget& target, const DraftContent& content,
                                                         const gmail::MailAddresses& bcc,
                                                         const std::vector<std::string>& attachments, bool reply_all);
  // The same with files already read (the bytes a card measured), at least
  // one; nothing is read from disk.
  virtual NewDraft create_draft_with_files(const DraftRecipients& recipients, const std::string& subject,
                                           const DraftContent& content, const std::vector<gmail::MimeFile>& files);
  virtual ReplyDraft create_reply_draft_with_files(const ReplyTarget& target, const DraftContent& content,
                                                   const gmail::MailAddresses& bcc,
                                                   const std::vector<gmail::MimeFile>& files, bool reply_all);

  // Labels, archiving and filters (gmail_client_labels.cpp). Label names
  // compare without regard to case, system labels included.
  virtual std::vector<GmailLabel> list_labels();
  // "Work/Projects" creates "Work" first when missing; an existing name
  // fails.
  virtual GmailLabel create_label(const std::string& label_name);
  // Creates a flat label of exactly that name when missing. `shown_label`,
  // when given, is the label's id as its card showed it (empty: the card
  // said it is created): a label deleted, replaced or made since is not
  // used or made (WriteNotCompletedError).
  virtual nlohmann::ordered_json add_label(const std::string& message_id, const std::string& label_name,
                                           const std::optional<std::string>& shown_label = std::nullopt);
  // An unknown label changes nothing and says "label not found".
  // `shown_label` (empty: the card said there is no such label) as for
  // add_label.
  virtual nlohmann::ordered_json remove_label(const std::string& message_id, const std::string& label_name,
                                              const std::optional<std::string>& shown_label = std::nullopt);
  virtual nlohmann::ordered_json archive_message(const std::string& message_id);
  virtual std::vector<GmailFilter> list_filters();
  // At least one criterion and one action; labels named in the action are
  // created when missing and stay even when the filter is refused.
  virtual GmailFilter create_filter(const FilterSettings& settings);
  // Gmail cannot edit a filter: checks, deletes the old one, creates the
  // new one. {"old_id", "id", "criteria", "action"}. A replacement that
  // fails after the delete throws WriteNotCompletedError.
  virtual nlohmann::ordered_json update_filter(const std::string& filter_id, const FilterSettings& settings);

  // The home "~" stands for: the person the daemon serves, which differs
  // from the daemon's own account on a separated install.
  void set_home_directory(std::filesystem::path home);
  // A local path with a leading "~" expanded to that home, as the client
  // reads attachments.
  std::filesystem::path local_path(std::string_view path) const;

  const std::filesystem::path& token_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::connectors
