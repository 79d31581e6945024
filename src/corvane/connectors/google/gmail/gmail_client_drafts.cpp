// GmailClient's drafts: reading the local files to attach, resolving the
// replied-to message's headers into the reply's subject, recipients and
// threading headers, and storing the built message as a draft. Nothing here
// sends mail.
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "corvane/connectors/google/gmail/gmail_client_internal.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/google/gmail/gmail_client_parsing.hpp"
#include "corvane/connectors/google/gmail/gmail_draft_attachments.hpp"
#include "corvane/connectors/google/gmail/gmail_mime.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lower_ascii(std::string text) {
  // Changes A to Z only, whatever the locale, so the bytes of UTF-8 letters pass through intact.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// What Gmail needs to store a message: its bytes as URL-safe base64.
json draft_body(const std::string& message, const std::string& thread_id) {
  // The loop below fills the text up with '=' to a multiple of four: a message of 10 bytes needs
  // 14 characters and gets two more.
  std::string raw = base64url_encode(message);
  while (raw.size() % 4 != 0) raw += '=';
  json inner = {{"raw", std::move(raw)}};
  // Left out for a new draft, which belongs to no thread yet; a reply names the thread it is to
  // join.
  if (!thread_id.empty()) inner["threadId"] = thread_id;
  return json{{"message", std::move(inner)}};
}

// The files in list order, each a regular file read once; the cap is
// checked before each file is read, and again on the bytes read, so an
// oversized draft never holds much more than the cap.
std::vector<gmail::MimeFile> read_attachments(const std::vector<std::string>& paths, const fs::path& home) {
  std::vector<gmail::MimeFile> files;
  std::int64_t total = 0;
  // Builds the error without throwing it, so both cap checks below give the same text.
  const auto over_cap = [] { return GmailClientError(std::string(gmail::ATTACHMENT_CAP_TEXT)); };
  for (const auto& given : paths) {
    const std::string_view trimmed = trim_unicode_space(given);
    if (trimmed.empty()) throw GmailClientError("attachments: empty file path");
    const fs::path path = expand_served_home(trimmed, home);
    std::string bytes;
    // Opened and read on a thread of its own under the stall limit: a file
    // on a mount that stopped answering fails the draft, naming it.
    try {
      SourceFile file = open_source_file(path, given, fs::path(), "attachments", "attached");
      // Judged by the listed size, before any bytes are read: with 10,000,000 bytes taken, a file
      // of 9,000,000 would make 19,000,000 and is refused unread.
      if (total + static_cast<std::int64_t>(file.size()) > GmailClient::ATTACHMENT_CAP_BYTES) throw over_cap();
      // Asks for one byte more than still fits. With 10,000,000 bytes taken the limit is
      // 8,000,001, so a file that has grown shows up as over the cap below instead of being cut to
      // fit and attached incomplete. The limit is at least 1, because `total` is within the cap
      // whenever a pass begins.
      bytes = file.read(static_cast<std::size_t>(GmailClient::ATTACHMENT_CAP_BYTES - total + 1));
    } catch (const InvalidValueError& refused) {
      // The refusal keeps its wording and changes only its type, so callers meet it as a
      // GmailClientError like the other attachment failures here.
      throw GmailClientError(refused.what());
    }
    // A file that grew since it was listed counts at its real size.
    total += static_cast<std::int64_t>(bytes.size());
    if (total > GmailClient::ATTACHMENT_CAP_BYTES) throw over_cap();
    // `bytes` is given away here, so its size has to be added to `total` first.
    files.push_back(gmail::attachment_file(path, std::move(bytes)));
  }
  return files;
}

// drafts.create; an API error becomes "<operation> failed: <error>".
std::string store_draft(GoogleApi& api, const std::string& operation, const std::string& message,
                        const std::string& thread_id) {
  json created;
  try {
    // An empty `thread_id` stores a draft outside any thread; draft_body then omits the member.
    created = api.post(gmail_path("/drafts"), draft_body(message, thread_id));
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError(operation + " failed: " + e.what()));
  }
  return gmail::string_member(created, "id");
}

// An address header only when it has someone to name: an empty one is not
// a valid header.
void add_addresses(std::vector<gmail::MimeHeader>& headers, const char* name, const gmail::MailAddresses& addresses) {
  if (!addresses.empty()) headers.push_back(gmail::address_header(name, addresses));
}

NewDraft new_draft(GoogleApi& api, const std::string& operation, const DraftRecipients& recipients,
                   const std::string& subject, const DraftContent& content,
                   const std::vector<gmail::MimeFile>& files) {
  // Headers are collected in the order they are to appear. Subject is added even when empty,
  // whereas address headers depend on having a recipient.
  std::vector<gmail::MimeHeader> headers;
  add_addresses(headers, "To", recipients.to);
  headers.push_back({"Subject", subject, gmail::HeaderKind::Text});
  add_addresses(headers, "Cc", recipients.cc);
  add_addresses(headers, "Bcc", recipients.bcc);
  const std::string message = gmail::build_message(headers, content.body, content.body_markdown, files);
  const std::string to = gmail::display_list(recipients.to);
  // The draft is stored while the record is being built, so a failed request leaves no record and
  // no log line. The empty last argument means no thread.
  NewDraft draft{.draft_id = store_draft(api, operation, message, {}), .to = to, .subject = subject};
  if (files.empty()) {
    gmail_log()->info("{}: draft_id={} to={}", operation, draft.draft_id, to);
  } else {
    gmail_log()->info("{}: draft_id={} to={} attachments={}", operation, draft.draft_id, to, files.size());
  }
  return draft;
}

ReplyDraft reply_draft(GoogleApi& api, const std::string& operation, const ReplyTarget& target,
                       const DraftContent& content, const gmail::MailAddresses& bcc,
                       const std::vector<gmail::MimeFile>& files, bool reply_all) {
  // Works from `target` alone and does not read the original message again, so the draft has the
  // recipients and subject that were resolved earlier. `reply_all` only reaches the log here: its
  // effect is already in target.final_cc.
  std::vector<gmail::MimeHeader> headers;
  add_addresses(headers, "To", target.to);
  headers.push_back({"Subject", target.subject, gmail::HeaderKind::Text});
  add_addresses(headers, "Cc", target.final_cc);
  add_addresses(headers, "Bcc", bcc);
  // Without the original's Message-ID both threading headers are left out, even if it had
  // References, and only the thread id ties the reply to its conversation.
  if (!target.original_message_id.empty()) {
    headers.push_back({"In-Reply-To", target.original_message_id, gmail::HeaderKind::Verbatim});
    headers.push_back({"References", target.references, gmail::HeaderKind::Verbatim});
  }
  const std::string message = gmail::build_message(headers, content.body, content.body_markdown, files);
  ReplyDraft draft{.draft_id = store_draft(api, operation, message, target.thread_id),
                   .thread_id = target.thread_id,
                   .to = gmail::display_list(target.to),
                   .cc = gmail::display_list(target.final_cc),
                   .subject = target.subject};
  if (files.empty()) {
    gmail_log()->info("{}: draft_id={} thread_id={} to={} reply_all={}", operation, draft.draft_id, draft.thread_id,
                      draft.to, reply_all ? "True" : "False");
  } else {
    gmail_log()->info("{}: draft_id={} thread_id={} to={} reply_all={} attachments={}", operation, draft.draft_id,
                      draft.thread_id, draft.to, reply_all ? "True" : "False", files.size());
  }
  return draft;
}

}  // namespace

NewDraft GmailClient::create_draft(const DraftRecipients& recipients, const std::string& subject,
                                   const DraftContent& content) {
  // The operation name goes into the log line and into the text of an API error, so each entry
  // point passes its own.
  return new_draft(impl_->api(), "create_draft", recipients, subject, content, {});
}

NewDraft GmailClient::create_draft_with_attachments(const DraftRecipients& recipients, const std::string& subject,
                                                    const DraftContent& content,
                                                    const std::vector<std::string>& attachments) {
  if (attachments.empty()) throw GmailClientError("create_draft_with_attachments requires at least one attachment");
  // The files are read while the arguments are evaluated, before any request is made, so one
  // unreadable file means that no draft is stored.
  return create_draft_with_files(recipients, subject, content, read_attachments(attachments, impl_->home));
}

NewDraft GmailClient::create_draft_with_files(const DraftRecipients& recipients, const std::string& subject,
                                              const DraftContent& content, const std::vector<gmail::MimeFile>& files) {
  // Checked here as well because this method can be called directly with files already in memory.
  if (files.empty()) throw GmailClientError("create_draft_with_attachments requires at least one attachment");
  return new_draft(impl_->api(), "create_draft_with_attachments", recipients, subject, content, files);
}

ReplyTarget GmailClient::resolve_reply_target(const std::string& message_id, bool reply_all,
                                              const std::string& my_email, const gmail::MailAddresses& cc) {
  if (message_id.empty()) throw GmailClientError("create_reply_draft requires a non-empty message_id");
  json resource;
  try {
    // Asks for just the headers a reply is built from; the metadata format leaves the body out.
    resource = impl_->api().get(message_path(message_id), {{"format", "metadata"},
                                                           {"metadataHeaders", "Subject"},
                                                           {"metadataHeaders", "From"},
                                                           {"metadataHeaders", "To"},
                                                           {"metadataHeaders", "Cc"},
                                                           {"metadataHeaders", "Message-ID"},
                                                           {"metadataHeaders", "References"}});
  } catch (const GoogleApiError& e) {
    std::throw_with_nested(GmailClientError("get_message(" + message_id + ") failed: " + e.what()));
  }
  const auto headers = gmail::map_headers(gmail::payload_of(resource));
  const auto header = [&headers](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };

  ReplyTarget target;
  target.thread_id = gmail::string_member(resource, "threadId");
  target.original_message_id = header("message-id");
  target.original_subject = header("subject");
  // Compares the first three characters without regard to case: "RE: Lunch" stays as it is,
  // "Lunch" becomes "Re: Lunch", and "AW: Lunch" becomes "Re: AW: Lunch". An empty or shorter
  // subject is no problem for substr at position 0 and gets the prefix.
  target.subject = lower_ascii(target.original_subject.substr(0, 3)) == "re:" ? target.original_subject
                                                                              : "Re: " + target.original_subject;
  target.to = gmail::header_recipients(header("from"));
  target.original_to = gmail::header_recipients(header("to"));

  gmail::MailAddresses candidates;
  if (reply_all) {
    // Copied, not moved, since the target keeps the original To list as well.
    candidates = target.original_to;
    for (auto& address : gmail::header_recipients(header("cc"))) candidates.push_back(std::move(address));
  }
  // The extra Cc applies with or without reply_all. It comes last, so when an address occurs twice
  // the entry from the original message is the one kept.
  candidates.insert(candidates.end(), cc.begin(), cc.end());
  // The person never copies themselves, and the sender is already on To.
  // Whole addresses are compared, never parts of a text.
  std::set<std::string> taken = {gmail::address_key(my_email)};
  // The sender's addresses join the person's own in the set before any candidate is looked at,
  // which is what keeps them off Cc.
  for (const auto& sender : target.to) taken.insert(gmail::address_key(sender.address));
  for (const auto& candidate : candidates) {
    const std::string key = gmail::address_key(candidate.address);
    // One insert both tests and records a key. With the person A and the sender B, the candidates
    // B, C, A, C leave only C. A candidate with an empty key is dropped, as it has no address to
    // compare.
    if (key.empty() || !taken.insert(key).second) continue;
    target.final_cc.push_back(candidate);
  }

  const std::string references = header("references");
  // The original's id goes to the end of its own chain: "R1 R2" and M give "R1 R2 M", and without
  // a chain M stands alone. Trimming removes the blank left over when the id is empty. The trimmed
  // view points into a temporary, so it is copied into a string within the same expression.
  target.references = references.empty()
                          ? target.original_message_id
                          : std::string(trim_unicode_space(references + " " + target.original_message_id));
  return target;
}

ReplyDraft GmailClient::create_reply_draft(const ReplyTarget& target, const DraftContent& content,
                                           const gmail::MailAddresses& bcc, bool reply_all) {
  // The empty braces are the file list; reply_draft then logs no attachment count.
  return reply_draft(impl_->api(), "create_reply_draft", target, content, bcc, {}, reply_all);
}

ReplyDraft GmailClient::create_reply_draft_with_attachments(const ReplyTarget& target, const DraftContent& content,
                                                            const gmail::MailAddresses& bcc,
                                                            const std::vector<std::string>& attachments,
                                                            bool reply_all) {
  if (attachments.empty()) {
    throw GmailClientError("create_reply_draft_with_attachments requires at least one attachment");
  }
  // As with new drafts, the files are read before the first request, so a refused file leaves
  // nothing stored in the thread.
  return create_reply_draft_with_files(target, content, bcc, read_attachments(attachments, impl_->home), reply_all);
}

ReplyDraft GmailClient::create_reply_draft_with_files(const ReplyTarget& target, const DraftContent& content,
                                                      const gmail::MailAddresses& bcc,
                                                      const std::vector<gmail::MimeFile>& files, bool reply_all) {
  if (files.empty()) throw GmailClientError("create_reply_draft_with_attachments requires at least one attachment");
  // Shares its operation name with the path-based method, so logs and errors read the same whether
  // the files came from disk or from memory.
  return reply_draft(impl_->api(), "create_reply_draft_with_attachments", target, content, bcc, files, reply_all);
}

}  // namespace corvane::connectors
