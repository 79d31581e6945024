// The Confluence page reads behind the review card and the two page writes
// behind the approval card. A read releases the page record whole and shows
// its body as Markdown; a write fetches what the card shows first, so a
// wrong id fails before any approval, and changes nothing until the gate
// releases the call. A pending result goes back unchanged.
#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/confluence_storage_reach.hpp"
#include "corvane/content/html_convert.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string or_text(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

std::string space_row(const confluence::ConfluenceSpace& space) {
  return space.name.empty() ? space.key : space.key + " (" + space.name + ")";
}

}  // namespace

ordered_json ConfluenceConnector::get_page(const ToolCall& call, bool by_title) {
  const std::string page_id = by_title ? std::string() : call.str("page_id");
  const std::string space_key = by_title ? call.str("space_key") : std::string();
  const std::string title = by_title ? call.str("title") : std::string();
  const confluence::ConfluencePage page = fetch_confluence(
      [&] { return by_title ? client_->get_page_by_title(space_key, title) : client_->get_page(page_id); });
  const ordered_json released = page.to_json();
  const std::string markdown = html_to_markdown(page.body);

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Confluence Page";
  request.summary = "Read \"" + page.title + "\" (" + page.space_key + ")";
  request.sender = or_text(page.author, by_title ? space_key : page_id);
  request.raw_data = json(released);
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = released;
  request.preview = {{"Title", or_text(page.title, by_title ? title : page_id)},
                     {"Space", or_text(page.space_key, by_title ? space_key : std::string("(unknown)"))}};
  request.new_info = PreviewFields{{"Author", or_text(page.author, "(unknown)")},
                                   {"Last modified", or_text(page.updated, "(unknown)")},
                                   {"Page body", "Full page content"}};
  request.details_text = markdown;
  // The title is released with the body; the Markdown carries every text
  // and attribute value of the body.
  request.pii_scan_text = page.title.empty() ? markdown : page.title + "\n" + markdown;
  if (!markdown.empty()) request.preview_blocks = json::array({{{"type", "markdown"}, {"text", markdown}}});
  request.args = by_title ? json{{"space_key", space_key}, {"title", title}} : json{{"page_id", page_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

ordered_json ConfluenceConnector::create_page(const ToolCall& call) {
  const std::string space_key = call.str("space_key");
  const std::string title = call.str("title");
  const std::string body = call.str("body");
  const std::string parent_id = call.str("parent_id");
  // A key the service does not know, in any case but its own, can only
  // fail: no person is asked.
  const auto space = fetch_confluence([&] { return client_->find_space(space_key); });
  if (!space) {
    throw InvalidValueError("confluence_create_page: there is no space with the key " + quote_text(space_key) +
                            "; space keys are case-sensitive, and confluence_list_spaces lists them.");
  }

  PreviewFields fields = {{"Title", title}};
  if (!parent_id.empty()) fields.emplace_back("Parent page ID", parent_id);
  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Create Confluence Page";
  request.summary = "Create \"" + title + "\" in " + space_key;
  request.sender = "space=" + space_key;
  request.raw_data = json{{"space_key", space_key}, {"title", title}, {"parent_id", parent_id}, {"body", body}};
  request.filtered_data = nullptr;
  request.destinations = {{"Space", space_row(*space)}};
  request.outward = confluence::storage_effects(body);
  request.preview = std::move(fields);
  request.details_text = body.empty() ? std::string("The page is created with an empty body.") : body;
  request.args = json{{"space_key", space_key}, {"title", title}, {"parent_id", parent_id}};
  request.call_args = call.call_args;
  const ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  return fetch_confluence([&] { return client_->create_page(space_key, title, body, parent_id); }).to_json();
}

ordered_json ConfluenceConnector::update_page(const ToolCall& call) {
  const std::string page_id = call.str("page_id");
  const std::string title = call.str("title");
  const std::string body = call.str("body");
  const confluence::ConfluencePage current = fetch_confluence([&] { return client_->get_page(page_id); });

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Update Confluence Page";
  request.summary = "Update \"" + title + "\"";
  request.sender = "page=" + page_id;
  request.raw_data = json{{"page_id", page_id},
                          {"space_key", current.space_key},
                          {"title", title},
                          {"body", body},
                          {"version", current.version}};
  request.filtered_data = nullptr;
  request.destinations = {{"Space", or_text(current.space_key, "(unknown)")}};
  // Whom the markup mentions and what it loads, read as Confluence will.
  request.outward = confluence::storage_effects(body);
  request.preview = {{"Page ID", page_id},
                     {"Title", current.title == title ? title : current.title + " \u2192 " + title}};
  // An empty body is a write too: it leaves the page empty.
  request.details_text =
      body.empty() ? std::string("The body is replaced by nothing: everything now on the page is removed, and the "
                                 "page is left empty.")
                   : body;
  if (body.empty()) request.preview.emplace_back("Body", "(empty: the page's whole content is removed)");
  request.args = json{{"page_id", page_id}, {"space_key", current.space_key}, {"title", title}};
  request.call_args = call.call_args;
  request.card_version = {{"version", current.version}, {"space_key", current.space_key}, {"title", current.title}};
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  // The write goes on top of the version, and within the space, the card
  // that released it was built from, never over an edit made while it
  // waited.
  const json& card = decided.card_version;
  return fetch_confluence([&] {
           return client_->update_page(page_id, title, body, card.value("version", std::int64_t{0}),
                                       card.value("space_key", ""), card.value("title", ""));
         }).to_json();
}

}  // namespace corvane::connectors
