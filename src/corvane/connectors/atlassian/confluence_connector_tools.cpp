// The Confluence tool table (names, parameters, defaults, descriptions, the
// read-only flag, in the order offered) and the five listings and searches
// that run at once. Search excerpts and attachment lists pass the
// `confluence_privacy` group; titles, keys and ids have no category.
#include <utility>

#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector_text.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/connectors/summary_text.hpp"
#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::ordered_json;

namespace {

// Names the filter group for both filtered results: search() passes each excerpt on its own
// through apply_text, while list_attachments() passes the whole list through apply_list.
constexpr const char* PRIVACY_GROUP = "confluence_privacy";
// Bounds how much of a query or CQL text goes into the audit summary. The search itself still gets
// the full text.
constexpr std::size_t SUMMARY_CHARACTERS = 80;

constexpr const char* DOWNLOAD_DESCRIPTION =
    "Download a Confluence page attachment's content. Identify the attachment by the name returned from "
    "confluence_list_attachments. On a local install: saved to destination_dir, and the saved file path is returned "
    "-- destination_dir is required, there is no default, so choose deliberately: pass ~/Downloads (or another path "
    "the user asked for) when this attachment is a deliverable the user should find afterward, or your own "
    "working/scratch directory when you're only downloading it to read or process it yourself. On an "
    "organization-managed install: destination_dir is ignored (there is no local filesystem you and the human "
    "share) -- a small attachment's bytes come back directly in this tool's result so you can read or hand it to "
    "the human yourself; a larger one comes back as a one-time link the human opens in their own signed-in browser "
    "tab instead. Requires user approval.";
// Shown for a parameter that is required in both delivery modes: download_attachment() resolves
// the destination before it looks at the mode, so a blank folder fails on an organization-managed
// install too, although nothing is saved there.
constexpr const char* DESTINATION_DESCRIPTION =
    "Where to save the attachment -- required, no default. Use ~/Downloads (or a path the user specified) if the "
    "user should find this file afterward; use your own working/scratch directory if it's only for you to read or "
    "process.";


}  // namespace

// The tools are declared in the body, once client_ is set. Their handlers capture `this`, so the
// connector must stay at its address for as long as a tool can be called.
ConfluenceConnector::ConfluenceConnector(std::shared_ptr<confluence::ConfluenceClient> client)
    : ConnectorFrame("confluence", "Confluence", std::string("Confluence fetch failed: ")), client_(std::move(client)) {
  declare_tools();
}

// Binds each tool name to a handler. The handlers fetch arguments by the same literal names
// declared here ("max_results", "space_key"), so a parameter renamed in one place must be renamed
// in the other.
void ConfluenceConnector::declare_tools() {
  // The defaults given here are the ones that count for this tool: the handler passes both values
  // on explicitly, so the client's own default arguments are not used. An omitted space_type
  // arrives as an empty string.
  add_tool(read_tool("confluence_list_spaces",
                     "List Confluence spaces the user has access to (key, name, type, description). Auto-approved.",
                     {opt_int_param("max_results", 50),
                      opt_str_param("space_type", "", "Filter to 'global' or 'personal'; omit/empty to return all types")}),
           [this](const ToolCall& call) { return list_spaces(call); });
  add_tool(read_tool("confluence_search",
                     "Full-text search across Confluence content. Returns matching pages/blog posts with excerpts. "
                     "Auto-approved.",
                     {str_param("query", "Plain-text search terms"), opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return search(call, false); });
  add_tool(read_tool("confluence_cql_search", "Search Confluence using CQL (Confluence Query Language). Auto-approved.",
                     {str_param("cql", "e.g. 'space = MYSPACE AND type = page'"), opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return search(call, true); });
  add_tool(read_tool("confluence_list_pages", "List pages in a Confluence space (title, id, version). Auto-approved.",
                     {str_param("space_key"), opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return list_pages(call); });
  // Takes no max_results, so the assistant cannot ask for a longer list than the one the download
  // searches.
  add_tool(read_tool("confluence_list_attachments",
                     "List attachment names, media types, and sizes for a Confluence page. Auto-approved -- metadata "
                     "only, no attachment content is returned. Use confluence_download_attachment to fetch the actual "
                     "file.",
                     {str_param("page_id")}),
           [this](const ToolCall& call) { return list_attachments(call); });
  // Declared as a read tool although a local install ends in a file on disk; the handler saves or
  // delivers only after its gate has released the request.
  add_tool(read_tool("confluence_download_attachment", DOWNLOAD_DESCRIPTION,
                     {str_param("page_id"), str_param("attachment_name"),
                      str_param("destination_dir", DESTINATION_DESCRIPTION)}),
           [this](const ToolCall& call) { return download_attachment(call); });
  add_tool(read_tool("confluence_get_page",
                     "Fetch the full content of a Confluence page by page ID. Returns the page body as HTML storage "
                     "format. Requires user approval.",
                     {str_param("page_id")}),
           [this](const ToolCall& call) { return get_page(call, false); });
  add_tool(read_tool("confluence_get_page_by_title",
                     "Fetch a Confluence page by space key and exact title. Requires user approval.",
                     {str_param("space_key"), str_param("title")}),
           [this](const ToolCall& call) { return get_page(call, true); });
  add_tool(write_tool("confluence_create_page",
                     "Create a new Confluence page in the given space. Body is HTML storage format. Requires user "
                     "approval.",
                     {str_param("space_key"), str_param("title"), str_param("body", "HTML storage format body"),
                      opt_str_param("parent_id", "", "Optional parent page ID")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_page(call); });
  // Title and body are both required because the client replaces both, so a change of title alone
  // must send the current body again. No version is taken from the assistant; the client writes
  // base_version + 1, for example 8 over 7.
  add_tool(write_tool("confluence_update_page",
                     "Update the title and/or body of an existing Confluence page. Body is HTML storage format. "
                     "Requires user approval.",
                     {str_param("page_id"), str_param("title"), str_param("body", "New HTML storage format body")}, WriteGuard::NextVersionNumber),
           [this](const ToolCall& call) { return update_page(call); });
}

ordered_json ConfluenceConnector::list_spaces(const ToolCall& call) {
  // Taken before the fetch so that the start handed to the audit includes the wait for Confluence.
  const auto started = start_time();
  const std::int64_t max_results = call.integer("max_results");
  const std::string space_type = call.str("space_type");
  const auto spaces = fetch_confluence([&] { return client_->list_spaces(max_results, space_type); });
  // Reached only when the fetch returned; a failed fetch throws past this entry. With the defaults
  // the summary reads "List spaces (max 50, type=)", the empty type meaning no filter.
  auto_audit(call.tool, "List Confluence Spaces",
             "List spaces (max " + std::to_string(max_results) + ", type=" + space_type + ")",
             std::to_string(spaces.size()) + " space(s)", started);
  return record_list(spaces);
}

// Serves both search tools. The flag must agree with the parameter declared for the tool, since it
// selects the argument read, the client call and the audit wording together.
ordered_json ConfluenceConnector::search(const ToolCall& call, bool cql) {
  const auto started = start_time();
  const std::string text = call.str(cql ? "cql" : "query");
  const std::int64_t max_results = call.integer("max_results");
  const auto results = fetch_confluence(
      [&] { return cql ? client_->cql_search(text, max_results) : client_->search(text, max_results); });
  // Starts as an explicit array so that a search without hits returns [] and not null, which a
  // default-constructed JSON value would be.
  ordered_json out = ordered_json::array();
  for (const auto& result : results) {
    ordered_json mapping = result.to_json();
    // Writes the filtered excerpt over the record's own entry. The key has to match the one
    // to_json() uses, otherwise the unfiltered text would stay in the record beside the filtered
    // one.
    mapping["excerpt"] = apply_text(PRIVACY_GROUP, "search_excerpt", result.excerpt);
    out.push_back(std::move(mapping));
  }
  // The text is cut before it is joined to its prefix, so a CQL string of 200 characters is
  // recorded as "CQL: " and its first 80. The count is that of the results fetched.
  auto_audit(call.tool, cql ? "CQL Search Confluence" : "Search Confluence",
             (cql ? "CQL: " : "Search: ") + first_characters(text, SUMMARY_CHARACTERS),
             std::to_string(results.size()) + " result(s)", started);
  return out;
}

ordered_json ConfluenceConnector::list_pages(const ToolCall& call) {
  const auto started = start_time();
  const std::string space_key = call.str("space_key");
  const std::int64_t max_results = call.integer("max_results");
  const auto pages = fetch_confluence([&] { return client_->list_pages_in_space(space_key, max_results); });
  auto_audit(call.tool, "List Confluence Pages",
             "List pages in " + space_key + " (max " + std::to_string(max_results) + ")",
             std::to_string(pages.size()) + " page(s)", started);
  return record_list(pages);
}

ordered_json ConfluenceConnector::list_attachments(const ToolCall& call) {
  const auto started = start_time();
  const std::string page_id = call.str("page_id");
  // Leaves the limit to the client's default of 50, the same number download_attachment() passes.
  // Keep the two equal, so that a name listed here is also within reach of the download's own
  // listing.
  const auto attachments = fetch_confluence([&] { return client_->list_attachments(page_id); });
  // The id stays out: the download goes by name, through a fresh listing.
  ordered_json listed = ordered_json::array();
  for (const auto& attachment : attachments) {
    // Each inner pair begins with a string, so the JSON library builds an object with these three
    // keys, not a nested array.
    listed.push_back({{"name", attachment.name}, {"media_type", attachment.media_type}, {"size", attachment.size}});
  }
  // Records the page id where the other listings record a count, so the entry does not tell how
  // many attachments were returned.
  auto_audit(call.tool, "List Confluence Attachments", "List attachments: page " + page_id, page_id, started);
  // The filter gets the finished list, names included, while page_id stays outside it and returns
  // exactly as the caller gave it, ready for the download call.
  return ordered_json{{"page_id", page_id}, {"attachments", apply_list(PRIVACY_GROUP, "attachments", listed)}};
}

}  // namespace corvane::connectors
