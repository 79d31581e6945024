// The Gmail tool table: names, parameters, defaults, descriptions and the
// read-only flag, in the order the tools are offered.
#include <utility>

#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {

namespace {

// Builds the Gmail connector's tool table. Each add_tool call pairs a declaration from read_tool
// or write_tool with a lambda that forwards the ToolCall to a member function. The drafting tools
// draw their common parameters from draft_tail, and both filter tools draw theirs from
// filter_params, so a change to either helper reaches every tool that uses it. Tools that differ
// in one aspect share a handler, with the difference fixed as a bool in the lambda. The lambdas
// capture `this`, so the connector has to stay alive at the same address for as long as they can
// be called.
constexpr const char* BODY_DESCRIPTION =
    "Plain-text body. May be omitted if body_markdown is given -- the plain-text alternative is then "
    "auto-derived from it. At least one of body/body_markdown is required.";
// The HTML part comes from email_markdown::markdown_to_html, so this list of constructs has to
// change together with that renderer.
constexpr const char* BODY_MARKDOWN_DESCRIPTION =
    "Optional Markdown body for a rich-text draft, read as CommonMark exactly as the approval card shows it. "
    "Supports **bold**, *italic*, ~~strikethrough~~, ==highlight==, [links](url), `code` and fenced code, "
    "bullet/numbered lists (a numbered list keeps its start number), GFM pipe tables, quotes, and "
    "`# Heading 1`/`## Heading 2` (rendered as Gmail's Large/Huge font-size presets, not raw heading tags; deeper "
    "levels are bold). Images and HTML are written as text. When given, the draft is sent as plain text + HTML together, so it "
    "renders formatted in HTML-capable clients and as readable plain text everywhere else.";
// parse_attachments accepts nothing but a JSON array of strings: a bare path is refused, and so is
// [].
constexpr const char* ATTACHMENTS_DESCRIPTION =
    "JSON array of local file paths to attach, e.g. [\"/path/to/report.pdf\"]. At least one required.";
constexpr const char* ADDRESSES_DESCRIPTION = "Comma-separated addresses.";
// Used with str_param rather than opt_str_param, so the caller has to name a folder even where an
// organization install then ignores it.
constexpr const char* DESTINATION_DESCRIPTION =
    "Folder to save the attachment in; there is no default. Pass ~/Downloads (or another location the user "
    "asked for) when the user should find the file afterwards, or your own working/scratch directory when you "
    "only download it to read or process it yourself. Ignored on an organization install.";

// The body pair, cc and bcc that every draft tool shares.
std::vector<ToolParam> draft_tail(bool with_attachments) {
  // Both bodies are optional here because either one is enough. The list cannot express that one
  // of them is needed; build_message enforces it and throws when both are blank.
  std::vector<ToolParam> params = {opt_str_param("body", "", BODY_DESCRIPTION),
                                   opt_str_param("body_markdown", "", BODY_MARKDOWN_DESCRIPTION)};
  // Declared only for the tools whose names end in _with_attachments, giving body, body_markdown,
  // attachments, cc, bcc. The plain tools have no such parameter at all, not an optional one.
  if (with_attachments) params.push_back(str_param("attachments", ATTACHMENTS_DESCRIPTION));
  params.push_back(opt_str_param("cc", "", ADDRESSES_DESCRIPTION));
  params.push_back(opt_str_param("bcc", "", ADDRESSES_DESCRIPTION));
  return params;
}

// Joins two lists in order, moving the elements of `rest` behind `front`. {to, subject} with
// draft_tail(false) gives to, subject, body, body_markdown, cc, bcc.
std::vector<ToolParam> with_front(std::vector<ToolParam> front, std::vector<ToolParam> rest) {
  front.insert(front.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return front;
}

// The ten filter parameters; only gmail_create_filter carries descriptions.
std::vector<ToolParam> filter_params(bool described) {
  // Without `described` only the description texts drop out; names, types, defaults and order stay
  // the same, so both filter tools accept the same settings.
  auto text = [described](const char* description) { return described ? std::string(description) : std::string(); };
  // The first five are criteria and the last five are actions, in the order gmail_create_filter's
  // description names them. All are optional, so the need for one of each is stated in that
  // description and not by this list.
  return {opt_str_param("from_address"),
          opt_str_param("to_address"),
          opt_str_param("subject"),
          opt_str_param("query", "", text("Gmail search syntax; matches the filter's 'Has the words' field")),
          opt_bool_param("has_attachment", false),
          opt_str_param("add_label_names", "", text("Comma-separated label names to apply; created if missing")),
          opt_bool_param("archive", false, text("Skip the Inbox")),
          opt_bool_param("mark_as_read", false),
          opt_bool_param("star", false),
          opt_str_param("forward_to")};
}

}  // namespace

// read_tool serves both the auto-approved reads and those needing approval, with no argument to
// tell them apart. Here the difference shows only in the description text, which therefore has to
// be kept in step with how approval really behaves.
void GmailConnector::declare_tools() {
  // The range 1-100 is only wording for the caller; the declaration itself carries just the
  // default of 10.
  add_tool(read_tool("gmail_list_messages",
                     "Search Gmail messages and return message summaries (id, thread_id, subject, sender, date). "
                     "Auto-approved; returns no body content.",
                     {str_param("query", "Gmail search query, e.g. 'from:alice is:unread'"),
                      opt_int_param("max_results", 10, "Maximum number of messages (1-100)")}),
           [this](const ToolCall& call) { return list_messages(call); });
  // Unlike a MessageSummary, a ThreadSummary holds text taken from a body, its snippet, which is
  // why the description ties it to the body privacy category.
  add_tool(read_tool("gmail_list_threads",
                     "Search Gmail threads and return thread summaries (id, snippet). Auto-approved; returns no full "
                     "message bodies. The snippet is an excerpt of the last message's body and is subject to the same "
                     "body privacy category as gmail_get_message.",
                     {str_param("query", "Gmail search query"),
                      opt_int_param("max_results", 10, "Maximum number of threads (1-100)")}),
           [this](const ToolCall& call) { return list_threads(call); });
  // A read tool that still asks for approval: being read-only says that the mailbox is not
  // changed, not that the result may be shown freely.
  add_tool(read_tool("gmail_get_message",
                     "Fetch a single Gmail message by id, including body, metadata, and attachment list. Requires user "
                     "approval.",
                     {str_param("message_id")}),
           [this](const ToolCall& call) { return get_message(call); });
  // The id can come from either listing: `thread_id` in a message summary or `id` in a thread
  // summary.
  add_tool(
      read_tool("gmail_get_thread", "Fetch a full Gmail thread by id, including all messages. Requires user approval.",
                {str_param("thread_id")}),
      [this](const ToolCall& call) { return get_thread(call); });
  // The names returned here are the keys gmail_download_attachment expects, so both tools have to
  // present a name in the same form.
  add_tool(
      read_tool("gmail_list_message_attachments",
                "List the attachments of a Gmail message: names, MIME types and sizes only. Auto-approved; returns "
                "no attachment content -- use gmail_download_attachment for the content.",
                {str_param("message_id")}),
      [this](const ToolCall& call) { return list_message_attachments(call); });
  // Declared as a read although a local install saves a file, since the message in the mailbox
  // stays as it is. The attachment is picked by its listed name, not by an attachment id.
  add_tool(read_tool("gmail_download_attachment",
                     "Download one attachment of a Gmail message, named exactly as gmail_list_message_attachments "
                     "returned it. On a local install it is saved into destination_dir and the saved path is returned. "
                     "On an organization install destination_dir is ignored: a small attachment's bytes come back in "
                     "the result, a larger one as a one-time link the user opens in their own signed-in browser tab. "
                     "Requires user approval.",
                     {str_param("message_id"), str_param("attachment_name", "The attachment's name as listed"),
                      str_param("destination_dir", DESTINATION_DESCRIPTION)}),
           [this](const ToolCall& call) { return download_attachment(call); });

  // The false given to create_draft has to agree with the one given to draft_tail: one tells the
  // handler whether files are attached, the other whether the caller can name them.
  add_tool(write_tool("gmail_create_draft", "Create a Gmail draft. Requires user approval.",
                     with_front({str_param("to"), str_param("subject")}, draft_tail(false)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_draft(call, false); });
  // The two flags of reply_draft are reply-to-all and with-attachments, and the four reply tools
  // cover their four combinations. No `to` or `subject` is offered, because a reply is derived
  // from the message that message_id names.
  add_tool(write_tool("gmail_reply_draft",
                     "Create a reply draft in the same thread as the given message (In-Reply-To and References set), "
                     "addressed only to the sender of that message. Requires user approval.",
                     with_front({str_param("message_id")}, draft_tail(false)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return reply_draft(call, false, false); });
  // Takes the same parameters as gmail_reply_draft; only the first flag differs, and it widens the
  // audience from the sender to the To/Cc recipients as well.
  add_tool(write_tool("gmail_reply_all_draft",
                     "Create a reply-all draft in the same thread as the given message, addressed to its sender plus "
                     "its To/Cc recipients, excluding you. Requires user approval.",
                     with_front({str_param("message_id")}, draft_tail(false)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return reply_draft(call, true, false); });
  // Same handler as gmail_create_draft, with both flags turned to true together.
  add_tool(write_tool("gmail_create_draft_with_attachments",
                     "Create a Gmail draft with local files attached. Use only when there is something to attach; "
                     "otherwise use gmail_create_draft. Requires user approval.",
                     with_front({str_param("to"), str_param("subject")}, draft_tail(true)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_draft(call, true); });
  // This description leans on gmail_reply_draft by name, so renaming that tool means changing the
  // text here too.
  add_tool(write_tool("gmail_reply_draft_with_attachments",
                     "Create a reply draft (as gmail_reply_draft) with local files attached. Use only when there is "
                     "something to attach. Requires user approval.",
                     with_front({str_param("message_id")}, draft_tail(true)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return reply_draft(call, false, true); });
  add_tool(write_tool("gmail_reply_all_draft_with_attachments",
                     "Create a reply-all draft (as gmail_reply_all_draft) with local files attached. Use only when "
                     "there is something to attach. Requires user approval.",
                     with_front({str_param("message_id")}, draft_tail(true)), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return reply_draft(call, true, true); });

  // The label is given by name, whereas GmailMessage::labels holds label ids, so the two cannot be
  // compared directly. The guard is ReadBeforeWrite because an existing message is altered; the
  // tools that only add something new use CreatesOnly.
  add_tool(write_tool("gmail_add_label", "Add a label to a Gmail message. Requires user approval.",
                     {str_param("message_id"), str_param("label_name")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return change_label(call, true); });
  // Shares change_label with gmail_add_label; false selects removal.
  add_tool(write_tool("gmail_remove_label", "Remove a label from a Gmail message. Requires user approval.",
                     {str_param("message_id"), str_param("label_name")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return change_label(call, false); });
  // Needs no label name, since archiving always concerns the Inbox.
  add_tool(write_tool("gmail_archive_message",
                     "Archive a Gmail message: remove it from the Inbox. It is not deleted and stays searchable in All "
                     "Mail. Requires user approval.",
                     {str_param("message_id")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return archive_message(call); });
  // Supplies what a caller needs to know about a filter before gmail_update_filter replaces it.
  add_tool(read_tool("gmail_list_filters",
                     "List all Gmail filters with their criteria and actions. Auto-approved; returns no message "
                     "content.",
                     {}),
           [this](const ToolCall& call) { return list_filters(call); });
  add_tool(read_tool("gmail_list_labels",
                     "List all Gmail labels, system and user; nested labels carry \"/\" in their name. Auto-approved; "
                     "returns no message content.",
                     {}),
           [this](const ToolCall& call) { return list_labels(call); });
  add_tool(write_tool("gmail_create_filter",
                     "Create a Gmail filter. Give at least one criterion (from_address, to_address, subject, query, "
                     "has_attachment) and at least one action (add_label_names, archive, mark_as_read, star, "
                     "forward_to). Requires user approval.",
                     filter_params(true), WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_filter(call); });
  // Since this is a delete followed by a create, the old filter_id is of no use afterwards and a
  // later update needs the new one. An existing filter is lost on the way, hence ReadBeforeWrite
  // where gmail_create_filter has CreatesOnly.
  add_tool(write_tool("gmail_update_filter",
                     "Replace a Gmail filter: Gmail cannot edit a filter, so the old one is deleted and a new one is "
                     "created with the given settings; the replacement gets a new id. Requires user approval.",
                     with_front({str_param("filter_id")}, filter_params(false)), WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return update_filter(call); });
  // An existing name is an error here, while add_label_names of gmail_create_filter creates only
  // the labels that are missing. "Work/Projects" also creates "Work" when there is none.
  add_tool(
      write_tool("gmail_create_label",
                "Create a Gmail label. \"/\" makes nested labels (\"Work/Projects\"); missing parents are created. "
                "Fails if a label of exactly that name exists. Requires user approval.",
                {str_param("label_name")}, WriteGuard::CreatesOnly),
      [this](const ToolCall& call) { return create_label(call); });
}

}  // namespace corvane::connectors
