// The six draft tools: arguments checked before anything is fetched, a write
// card showing recipients, subject and the body source that will be
// rendered, and only after approval the client builds and stores the draft.
//
// Refused before the card: a header value with a line break (it could carry
// a hidden Bcc), a missing or unreadable attachment, and any file inside the
// daemon's data directory, whose settings, credentials and audit log must
// never leave in a draft whose card shows an innocent name. The card names
// each file by its full path for the same reason.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/google/gmail_connector.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_input.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct LocalFile {
  std::string given{};  // as the assistant wrote it
  fs::path path{};      // "~" expanded
  std::int64_t size = 0;
};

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

// The parser's own words, without the library's bracketed prefix.
std::string parse_error_of(const std::string& text) {
  try {
    const json parsed = json::parse(text);
    (void)parsed;
  } catch (const json::parse_error& error) {
    std::string message = error.what();
    if (const auto close = message.find("] "); message.starts_with("[") && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    return message;
  }
  return "nested too deeply";
}

std::vector<std::string> parse_attachments(const std::string& text) {
  if (blank(text)) {
    throw InvalidValueError("attachments: provide a JSON array of local file paths, e.g. [\"/path/to/file.pdf\"]");
  }
  const json parsed = parse_input_json(text);
  if (parsed.is_discarded()) throw InvalidValueError("attachments: invalid JSON array: " + parse_error_of(text));
  const bool strings = parsed.is_array() && std::all_of(parsed.begin(), parsed.end(),
                                                        [](const json& item) { return item.is_string(); });
  if (!strings) throw InvalidValueError("attachments: must be a JSON array of strings (local file paths)");
  if (parsed.empty()) throw InvalidValueError("attachments: at least one file path is required");
  return parsed.get<std::vector<std::string>>();
}

// The preview pair of the files: each by the path given, with its size.
std::string attachments_line(const std::vector<LocalFile>& files) {
  std::vector<std::string> parts;
  for (const auto& file : files) parts.push_back(file.given + " (" + with_thousands(file.size) + " bytes)");
  return join(parts);
}

DraftContent content_of(const ToolCall& call) {
  return DraftContent{.body = call.str("body"),
                      .body_markdown = call.str("body_markdown"),
                      .cc = call.str("cc"),
                      .bcc = call.str("bcc")};
}

// What every draft tool checks before anything is fetched: a body, header
// values on one line, and the files (sizes only, never content).
class DraftArguments {
 public:
  DraftArguments(const ToolCall& call, bool with_attachments, const GmailClient& client,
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
    paths_ = parse_attachments(call.str("attachments"));
    for (const auto& given : paths_) {
      LocalFile file{.given = given, .path = client.local_path(trim_unicode_space(given))};
      std::error_code error;
      const bool regular = fs::is_regular_file(file.path, error);
      file.size = regular ? static_cast<std::int64_t>(fs::file_size(file.path, error)) : 0;
      if (!regular || error) throw InvalidValueError("attachments: no such file: " + quote_text(given));
      refuse_data_directory_source(file.path, given, protected_dir, "attachments");
      files_.push_back(std::move(file));
    }
  }

  // Again after approval: the path may have been swapped for a link into
  // the data directory while the card waited.
  void recheck(const fs::path& protected_dir) const {
    for (const auto& file : files_) refuse_data_directory_source(file.path, file.given, protected_dir, "attachments");
  }

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<LocalFile>& files() const { return files_; }
  bool with_attachments() const { return !paths_.empty(); }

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
    if (with_attachments()) preview.push_back({"Attachments", attachments_line(files_)});
  }

 private:
  const ToolCall& call_;
  std::vector<std::string> paths_;
  std::vector<LocalFile> files_;
};

}  // namespace

json GmailConnector::create_draft(const ToolCall& call, bool with_attachments) {
  const DraftArguments arguments(call, with_attachments, *client_, protected_directory());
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

  json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  arguments.recheck(protected_directory());
  const DraftContent content = content_of(call);
  const NewDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_draft_with_attachments(to, subject, content, arguments.paths());
  })
                                          : fetch_gmail([&] { return client_->create_draft(to, subject, content); });
  return json(draft.to_json());
}

json GmailConnector::reply_draft(const ToolCall& call, bool reply_all, bool with_attachments) {
  const DraftArguments arguments(call, with_attachments, *client_, protected_directory());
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

  json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  arguments.recheck(protected_directory());
  const DraftContent content = content_of(call);
  const ReplyDraft draft = with_attachments ? fetch_gmail([&] {
    return client_->create_reply_draft_with_attachments(message_id, content, arguments.paths(), reply_all, my_email);
  })
                                            : fetch_gmail([&] {
                                                return client_->create_reply_draft(message_id, content, reply_all,
                                                                                   my_email);
                                              });
  return json(draft.to_json());
}

}  // namespace corvane::connectors
