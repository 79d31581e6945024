// The six draft tools: arguments checked before anything is fetched, a write
// card showing recipients, subject and every body part that will be sent,
// and only after approval the client builds and stores the draft.
//
// Recipients are read once: the card shows them, the recipient rules read
// every one of them (To, Cc and Bcc) and the headers are written from them.
// Refused before the card: an address argument that does not read as an
// address list, a header value with a line break (it could carry a hidden
// Bcc), local files on a server install, a missing, unreadable or
// non-regular attachment, and any file inside the daemon's data directory,
// whose settings, credentials and audit log must never leave in a draft
// whose card shows an innocent name. The card names each file by its full
// path for the same reason, with the size of the bytes read for it, which
// are the bytes attached, and what the scan read of each file, as an
// upload's card says it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_draft_attachments.hpp"
#include "corvane/connectors/google/gmail/gmail_mime.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

DraftContent content_of(const ToolCall& call) {
  return DraftContent{.body = call.str("body"), .body_markdown = call.str("body_markdown")};
}

constexpr const char* PLAIN_PART_LABEL = "Plain-text part";
constexpr const char* HTML_PART_LABEL = "HTML part, written as Markdown";
constexpr const char* MARKDOWN_SOURCE_LABEL = "Markdown source";

// An address argument as the draft will carry it; refused, naming the
// field, when any part of it is not an address.
gmail::MailAddresses recipients_of(const ToolCall& call, const char* field) {
  return gmail::address_argument(call.tool, field, call.str(field));
}

std::string shown(const gmail::MailAddresses& addresses, const char* none) {
  return addresses.empty() ? std::string(none) : gmail::card_list(addresses);
}

// What the recipient rules read: every address the draft carries.
json rule_addresses(std::initializer_list<const gmail::MailAddresses*> groups) {
  json out = json::array();
  for (const auto* group : groups) {
    for (const auto& recipient : *group) out.push_back(recipient.address);
  }
  return out;
}

// What every draft tool checks before anything is fetched: a body, header
// values on one line, the recipients, and the files, read once.
class DraftArguments {
 public:
  DraftArguments(const ToolCall& call, bool with_attachments, bool org, const GmailClient& client,
                 const fs::path& protected_dir)
      : call_(call) {
    if (!gmail::body_given(call.str("body")) && !gmail::body_given(call.str("body_markdown"))) {
      throw InvalidValueError(call.tool + ": provide body and/or body_markdown -- at least one is required");
    }
    for (const char* field : {"to", "cc", "bcc", "subject"}) {
      if (call.str(field).find_first_of("\r\n") != std::string::npos) {
        throw InvalidValueError(call.tool + ": " + field + " must not contain line breaks");
      }
    }
    recipients_ = DraftRecipients{.to = recipients_of(call, "to"),
                                  .cc = recipients_of(call, "cc"),
                                  .bcc = recipients_of(call, "bcc")};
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
  const DraftRecipients& recipients() const { return recipients_; }

  // A decision holds for these bytes only: a repeated call that reads other
  // content neither joins this card nor takes its decision.
  void bind(json& call_args) const {
    if (attachments_) call_args["attachments_sha256"] = attachments_->digest();
  }

  // Every body part that will be sent, as its source: a lone Markdown body
  // (whose plain part is derived from it) or a lone plain body as the
  // details; both, when both are given, as labelled blocks and in the
  // details, so the personal-data scan reads both too. The plain part is
  // what some mail programs show instead of the HTML.
  void describe_body(policy::GateRequest& request) const {
    const std::string body = call_.str("body");
    const std::string markdown = call_.str("body_markdown");
    if (!gmail::body_given(markdown) || !gmail::body_given(body)) {
      request.details_text = gmail::body_given(markdown) ? markdown : body;
      // The Markdown rendered with the reading both parts are written from,
      // and as its source, which names every link target.
      if (gmail::body_given(markdown)) {
        request.preview_blocks = json::array({{{"type", "markdown"}, {"text", markdown}},
                                              {{"type", "heading"}, {"label", MARKDOWN_SOURCE_LABEL}},
                                              {{"type", "text"}, {"text", markdown}}});
      }
      return;
    }
    request.details_text =
        std::string(PLAIN_PART_LABEL) + ":\n" + body + "\n\n" + HTML_PART_LABEL + ":\n" + markdown;
    request.preview_blocks = json::array({{{"type", "heading"}, {"label", PLAIN_PART_LABEL}},
                                          {{"type", "text"}, {"text", body}},
                                          {{"type", "heading"}, {"label", HTML_PART_LABEL}},
                                          {{"type", "markdown"}, {"text", markdown}},
                                          {{"type", "heading"}, {"label", MARKDOWN_SOURCE_LABEL}},
                                          {{"type", "text"}, {"text", markdown}}});
  }

  // The Cc row (those of `copied` the draft carries) and the Bcc row, each
  // only when it names someone.
  void add_copies(PreviewFields& preview, const gmail::MailAddresses& copied) const {
    if (!copied.empty()) preview.push_back({policy::counted_label("Cc", copied.size()), gmail::card_list(copied)});
    if (!recipients_.bcc.empty()) {
      preview.push_back({policy::counted_label("Bcc", recipients_.bcc.size()), gmail::card_list(recipients_.bcc)});
    }
  }

  // The files' row and what the scan read of them; a file not scanned
  // whole leaves the draft to a person. Call once request.gate is set.
  void finish_preview(policy::GateRequest& request) {
    if (!with_attachments()) return;
    request.preview.push_back({"Attachments", attachments_->preview_line()});
    apply_card_scan(request, attachments_->take_scan());
  }

 private:
  const ToolCall& call_;
  DraftRecipients recipients_;
  std::optional<gmail::DraftAttachments> attachments_;
  std::vector<std::string> no_paths_;
};

// The Cc argument's recipients that the reply's final Cc kept.
gmail::MailAddresses kept_copies(const gmail::MailAddresses& given, const ReplyTarget& target) {
  std::set<std::string> kept;
  for (const auto& copy : target.final_cc) kept.insert(gmail::address_key(copy.address));
  gmail::MailAddresses out;
  for (const auto& copy : given) {
    if (kept.contains(gmail::address_key(copy.address))) out.push_back(copy);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json GmailConnector::create_draft(const ToolCall& call, bool with_attachments) {
  DraftArguments arguments(call, with_attachments, org_delivery(), *client_, protected_directory());
  const DraftRecipients& recipients = arguments.recipients();
  const std::string to = gmail::display_list(recipients.to);
  const std::string subject = call.str("subject");
  const std::size_t count = arguments.paths().size();

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = with_attachments ? "Create Gmail Draft with Attachments" : "Create Gmail Draft";
  request.summary = with_attachments ? "Create draft with " + std::to_string(count) + " attachment(s): " + subject
                                     : "Create draft: " + subject;
  request.sender = to;
  // Whom the draft is for, never cut; the rest after.
  request.destinations = {{policy::counted_label("To", recipients.to.size()), shown(recipients.to, "(none)")}};
  arguments.add_copies(request.destinations, recipients.cc);
  request.preview = {{"Subject", subject}};
  arguments.finish_preview(request);
  arguments.describe_body(request);
  request.raw_data = json{{"to", call.str("to")},
                          {"subject", subject},
                          {"body", call.str("body")},
                          {"body_markdown", call.str("body_markdown")},
                          {"cc", call.str("cc")},
                          {"bcc", call.str("bcc")}};
  if (with_attachments) request.raw_data["attachments"] = arguments.paths();
  request.args = json{{"to", rule_addresses({&recipients.to, &recipients.cc, &recipients.bcc})}, {"subject", subject}};
  request.call_args = call.call_args;
  arguments.bind(request.call_args);

  nlohmann::ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  const DraftContent content = content_of(call);
  const NewDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_draft_with_files(recipients, subject, content, arguments.files());
  })
                                          : fetch_gmail([&] { return client_->create_draft(recipients, subject, content); });
  return draft.to_json();
}

nlohmann::ordered_json GmailConnector::reply_draft(const ToolCall& call, bool reply_all, bool with_attachments) {
  DraftArguments arguments(call, with_attachments, org_delivery(), *client_, protected_directory());
  const DraftRecipients& recipients = arguments.recipients();
  const std::string message_id = call.str("message_id");
  const std::string my_email = attributes().my_email;
  const ReplyTarget target =
      fetch_gmail([&] { return client_->resolve_reply_target(message_id, reply_all, my_email, recipients.cc); });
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
  request.sender = gmail::display_list(target.to);
  request.destinations = {{policy::counted_label("To", target.to.size()), shown(target.to, "(unknown)")}};
  request.preview = {{"In reply to", replied_subject}};
  // Every recipient the draft carries reaches the rules, the replied-to
  // message's Cc and the Bcc included, so a rule admitting only some of
  // them cannot pass a draft that also goes to others.
  json addresses = rule_addresses({&target.to, &target.final_cc, &recipients.bcc});
  if (reply_all) {
    // Everyone the draft's Cc will carry, the replied-to message's Cc
    // included: the person sees every recipient.
    request.destinations.push_back(
        {policy::counted_label("Also to", target.final_cc.size()), shown(target.final_cc, "(none)")});
    // The person's own address leaves the list only as a whole address:
    // a name or a longer address that merely contains it stays.
    const std::string me = gmail::address_key(my_email);
    json others = json::array();
    for (const auto& address : addresses) {
      if (me.empty() || gmail::address_key(address.get<std::string>()) != me) others.push_back(address);
    }
    addresses = others.empty() ? rule_addresses({&target.to}) : std::move(others);
  }
  arguments.add_copies(request.destinations, kept_copies(recipients.cc, target));
  arguments.finish_preview(request);
  arguments.describe_body(request);
  request.raw_data = json{{"message_id", message_id},
                          {"body", call.str("body")},
                          {"body_markdown", call.str("body_markdown")},
                          {"cc", call.str("cc")},
                          {"bcc", call.str("bcc")}};
  if (with_attachments) request.raw_data["attachments"] = arguments.paths();
  request.args = json{{"message_id", message_id}, {"to", std::move(addresses)}};
  request.call_args = call.call_args;
  arguments.bind(request.call_args);

  nlohmann::ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  const DraftContent content = content_of(call);
  // Built from the very target the card showed.
  const ReplyDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_reply_draft_with_files(target, content, recipients.bcc, arguments.files(), reply_all);
  })
                                            : fetch_gmail([&] {
                                                return client_->create_reply_draft(target, content, recipients.bcc,
                                                                                   reply_all);
                                              });
  return draft.to_json();
}

}  // namespace corvane::connectors
