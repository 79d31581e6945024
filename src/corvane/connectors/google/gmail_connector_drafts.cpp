// The six draft tools: arguments checked before anything is fetched, a write
// card showing recipients, subject and the body source that will be
// rendered, and only after approval the client builds and stores the draft.
//
// Refused before the card: a header value with a line break (it could carry
// a hidden Bcc), local files on a server install, a missing, unreadable or
// non-regular attachment, and any file inside the daemon's data directory,
// whose settings, credentials and audit log must never leave in a draft
// whose card shows an innocent name. The card names each file by its full
// path for the same reason, with the size of the bytes read for it, which
// are the bytes attached.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/gmail_connector.hpp"
#include "corvane/connectors/google/gmail_draft_attachments.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/errors.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool blank(const std::string& text) { return trim_unicode_space(text).empty(); }

DraftContent content_of(const ToolCall& call) {
  return DraftContent{.body = call.str("body"),
                      .body_markdown = call.str("body_markdown"),
                      .cc = call.str("cc"),
                      .bcc = call.str("bcc")};
}

// What every draft tool checks before anything is fetched: a body, header
// values on one line, and the files, read once.
class DraftArguments {
 public:
  DraftArguments(const ToolCall& call, bool with_attachments, bool org, const GmailClient& client,
                 const fs::path& protected_dir)
      : call_(call) {
    if (blank(call.str("body")) && blank(call.str("body_markdown"))) {
      throw InvalidValueError(call.tool + ": provide body and/or body_markdown -- at least one is required");
    }
    for (const char* field : {"to", "cc", "bcc", "subject"}) {
      if (call.str(field).find_first_of("\r\n") != std::string::npos) {
        throw InvalidValueError(call.tool + ": " + field + " must not contain line breaks");
      }
    }
    if (!with_attachments) return;
    refuse_local_files_on_server(org, "attachments",
                                 "Create the draft without attachments and attach the files in Gmail.");
    attachments_.emplace(call.str("attachments"), [&client](std::string_view path) { return client.local_path(path); },
                         protected_dir, GmailClient::ATTACHMENT_CAP_BYTES);
  }

  const std::vector<std::string>& paths() const { return attachments_ ? attachments_->paths() : no_paths_; }
  bool with_attachments() const { return attachments_.has_value(); }
  // Exactly the bytes the card measured.
  const std::vector<gmail::MimeFile>& files() const { return attachments_->files(); }

  // A decision holds for these bytes only: a repeated call that reads other
  // content neither joins this card nor takes its decision.
  void bind(json& call_args) const {
    if (attachments_) call_args["attachments_sha256"] = attachments_->digest();
  }

  // The body source the person approves: the Markdown when given.
  std::string details() const {
    return blank(call_.str("body_markdown")) ? call_.str("body") : call_.str("body_markdown");
  }

  // Cc and Bcc rows, only when given.
  void add_copies(PreviewFields& preview) const {
    if (!call_.str("cc").empty()) preview.push_back({"Cc", call_.str("cc")});
    if (!call_.str("bcc").empty()) preview.push_back({"Bcc", call_.str("bcc")});
  }

  void finish_preview(PreviewFields& preview) const {
    if (with_attachments()) preview.push_back({"Attachments", attachments_->preview_line()});
  }

 private:
  const ToolCall& call_;
  std::optional<gmail::DraftAttachments> attachments_;
  std::vector<std::string> no_paths_;
};

}  // namespace

json GmailConnector::create_draft(const ToolCall& call, bool with_attachments) {
  const DraftArguments arguments(call, with_attachments, org_delivery(), *client_, protected_directory());
  const std::string to = call.str("to");
  const std::string subject = call.str("subject");
  const std::size_t count = arguments.paths().size();

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = with_attachments ? "Create Gmail Draft with Attachments" : "Create Gmail Draft";
  request.summary = with_attachments ? "Create draft with " + std::to_string(count) + " attachment(s): " + subject
                                     : "Create draft: " + subject;
  request.sender = to;
  request.preview = {{"To", to}};
  arguments.add_copies(request.preview);
  request.preview.push_back({"Subject", subject});
  arguments.finish_preview(request.preview);
  request.details_text = arguments.details();
  request.raw_data = json{{"to", to},
                          {"subject", subject},
                          {"body", call.str("body")},
                          {"body_markdown", call.str("body_markdown")},
                          {"cc", call.str("cc")},
                          {"bcc", call.str("bcc")}};
  if (with_attachments) request.raw_data["attachments"] = arguments.paths();
  request.args = json{{"to", to}, {"subject", subject}};
  request.call_args = call.call_args;
  arguments.bind(request.call_args);

  json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  const DraftContent content = content_of(call);
  const NewDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_draft_with_files(to, subject, content, arguments.files());
  })
                                          : fetch_gmail([&] { return client_->create_draft(to, subject, content); });
  return json(draft.to_json());
}

json GmailConnector::reply_draft(const ToolCall& call, bool reply_all, bool with_attachments) {
  const DraftArguments arguments(call, with_attachments, org_delivery(), *client_, protected_directory());
  const std::string message_id = call.str("message_id");
  const std::string my_email = attributes().my_email;
  const ReplyTarget target =
      fetch_gmail([&] { return client_->resolve_reply_target(message_id, reply_all, my_email, call.str("cc")); });
  const std::string replied_subject = target.original_subject.empty() ? "(no subject)" : target.original_subject;
  const std::size_t count = arguments.paths().size();
  const std::string counted = " with " + std::to_string(count) + " attachment(s)";

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  if (reply_all) {
    request.tool_name = with_attachments ? "Create Gmail Reply-All Draft with Attachments" : "Create Gmail Reply-All Draft";
    request.summary = "Reply-all draft" + (with_attachments ? counted : "") + ": " + replied_subject;
  } else {
    request.tool_name = with_attachments ? "Create Gmail Reply Draft with Attachments" : "Create Gmail Reply Draft";
    request.summary = "Reply draft" + (with_attachments ? counted : "") + ": " + replied_subject;
  }
  request.sender = target.to_addr;
  request.preview = {{"In reply to", replied_subject},
                     {"To", target.to_addr.empty() ? std::string("(unknown)") : target.to_addr}};
  json recipients = target.to_addr;
  if (reply_all) {
    // Everyone the draft's Cc will carry, the replied-to message's Cc
    // included: the person sees every recipient, and a rule admitting only
    // some recipients cannot pass a draft that copies others.
    request.preview.push_back({"Also to", target.final_cc.empty() ? std::string("(none)") : join(target.final_cc)});
    const std::string me = lower_ascii(my_email);
    recipients = json::array();
    std::vector<std::string> candidates = {target.to_addr};
    candidates.insert(candidates.end(), target.final_cc.begin(), target.final_cc.end());
    for (const auto& candidate : candidates) {
      if (candidate.empty() || (!me.empty() && lower_ascii(candidate).find(me) != std::string::npos)) continue;
      recipients.push_back(candidate);
    }
    if (recipients.empty()) recipients.push_back(target.to_addr);
  }
  arguments.add_copies(request.preview);
  arguments.finish_preview(request.preview);
  request.details_text = arguments.details();
  request.raw_data = json{{"message_id", message_id},
                          {"body", call.str("body")},
                          {"body_markdown", call.str("body_markdown")},
                          {"cc", call.str("cc")},
                          {"bcc", call.str("bcc")}};
  if (with_attachments) request.raw_data["attachments"] = arguments.paths();
  request.args = json{{"message_id", message_id}, {"to", std::move(recipients)}};
  request.call_args = call.call_args;
  arguments.bind(request.call_args);

  json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  const DraftContent content = content_of(call);
  const ReplyDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_reply_draft_with_files(message_id, content, arguments.files(), reply_all, my_email);
  })
                                            : fetch_gmail([&] {
                                                return client_->create_reply_draft(message_id, content, reply_all,
                                                                                   my_email);
                                              });
  return json(draft.to_json());
}

}  // namespace corvane::connectors
