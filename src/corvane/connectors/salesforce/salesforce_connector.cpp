// The Salesforce tool table and its four handlers. The card shows only the
// populated fields (neither null nor empty, by field name); the released
// record keeps every field. Report previews are capped at 50 rows per group
// by the report text; the released answer is whole.
#include "corvane/connectors/salesforce/salesforce_connector.hpp"

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/connectors/salesforce/salesforce_report_text.hpp"
#include "corvane/connectors/summary_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Registers the tools and routes each ToolCall through fetch_salesforce to the shared client. The
// report list is audited and returned directly. The other three handlers first fetch, then fill a
// GateRequest and return what gate() gives. Such a request carries the result in two forms:
// complete in raw_data and filtered_data, and rendered in details_text and preview_tables for the
// person deciding. The small helpers above the class methods make missing or oddly typed members
// harmless to that rendering.
constexpr std::size_t SUMMARY_CHARACTERS = 80;

// A string comes back without quotes and null as "", so callers can test for empty. Anything else
// becomes compact JSON: 12 gives "12" and false gives "false". Invalid UTF-8 is replaced, where
// the default would throw.
std::string text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The fields worth showing, in ascending order of name.
std::vector<std::string> populated_field_names(const json& fields) {
  std::vector<std::string> names;
  // The order by name comes from nlohmann::json, which keeps its object keys sorted; an
  // ordered_json here would give insertion order.
  for (const auto& [name, value] : fields.items()) {
    // Only null and "" count as unpopulated. Zero, false and empty arrays or objects are still
    // shown.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    names.push_back(name);
  }
  return names;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  // The separator goes before every part but the first: "a" and "b" with ", " give "a, b", and an
  // empty list gives "".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// Returns a shared null for a missing member, so lookups can be nested without checks in between.
// The reference is valid only as long as `object` is.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

SalesforceConnector::SalesforceConnector(std::shared_ptr<salesforce::SalesforceClient> client)
    // No log line of its own: the MCP endpoint logs the failure once.
    : ConnectorFrame("salesforce", "Salesforce", std::nullopt), client_(std::move(client)) {
  // Runs after client_ is set. The handlers registered here capture `this`, so the connector has
  // to stay at its address while they can be called.
  declare_tools();
}

void SalesforceConnector::declare_tools() {
  // Held in a local so that its spec can be adjusted before add_tool takes it over.
  DeclaredTool list = read_tool("salesforce_list_reports",
                            "List Salesforce reports accessible to the user. Auto-approved.", {});
  list.spec.ignores_undeclared_args = true;
  add_tool(std::move(list), [this](const ToolCall& call) { return list_reports(call); });
  add_tool(read_tool("salesforce_get_record",
                     "Fetch a Salesforce record by object type and id. Requires user approval.",
                     {str_param("object_type", "e.g. Account, Contact, Opportunity"), str_param("record_id")}),
           [this](const ToolCall& call) { return get_record(call); });
  add_tool(read_tool("salesforce_run_report",
                     "Run a Salesforce report by id and return the results. Requires user approval.",
                     {str_param("report_id")}),
           [this](const ToolCall& call) { return run_report(call); });
  add_tool(read_tool("salesforce_search",
                     "Search Salesforce by name or id across one or more object types \u2014 the same mechanism as the "
                     "search bar at the top of the Salesforce UI. Returns lightweight Id/Name matches per object type; "
                     "call salesforce_get_record for full field details on a match. Requires user approval.",
                     {str_param("search_term", "Name, partial name, or id to search for"),
                      opt_str_param("object_types", "",
                                    "Comma-separated Salesforce object API names to restrict the search to, e.g. "
                                    "'Opportunity,Contact'. Leave empty to search Salesforce's default "
                                    "globally-searchable objects."),
                      opt_str_param("account_id", "",
                                    "Scope results to this Account's related records (e.g. its Opportunities). "
                                    "Requires object_types to be set, since not every object has an AccountId "
                                    "field."),
                      opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return search(call); });
}

ordered_json SalesforceConnector::list_reports(const ToolCall& call) {
  // Taken before the fetch, so the time handed to the audit covers the request to Salesforce.
  const auto started = start_time();
  const auto reports = fetch_salesforce([&] { return client_->list_reports(); });
  // Reached only when the fetch has returned; an exception from it leaves the handler before this
  // entry is written.
  auto_audit(call.tool, "List Salesforce Reports", "List all reports", std::to_string(reports.size()) + " report(s)",
             started);
  return record_list(reports);
}

ordered_json SalesforceConnector::get_record(const ToolCall& call) {
  const std::string object_type = call.str("object_type");
  const std::string record_id = call.str("record_id");
  const salesforce::SalesforceRecord record =
      fetch_salesforce([&] { return client_->get_record(object_type, record_id); });

  // Falls back from "Name" to "name" to the requested id, so the summary has something to show for
  // a record without a name.
  std::string name = text(member(record.fields, "Name"));
  if (name.empty()) name = text(member(record.fields, "name"));
  if (name.empty()) name = record_id;
  const std::vector<std::string> populated = populated_field_names(record.fields);
  std::string details = "Fields:\n";
  json rows = json::array();
  for (const auto& field : populated) {
    // Indexing the const object is valid only for keys that exist, which holds because the names
    // were taken from the same fields.
    details += field + ": " + text(record.fields[field]) + "\n";
    // The table row keeps the value's JSON type, while the text line above holds it flattened to a
    // string.
    rows.push_back(json::array({field, record.fields[field]}));
  }
  if (populated.empty()) {
    details += "(no populated fields)";
  } else {
    // Removes the newline after the last field. The other branch ends without one, so doing this
    // there would cut off its closing bracket.
    details.pop_back();
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Salesforce Record";
  request.summary = "Read " + object_type + ": " + name;
  request.sender = object_type;
  // The conversion to plain json sorts the keys, while filtered_data below keeps the order of
  // to_json(). Both hold the null and empty fields that the rendering skips.
  request.raw_data = json(record.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = record.to_json();
  request.preview = {{"Object type", object_type}, {"Record ID", record_id}};
  // Lists the populated fields by name alone; their values are in details_text and the table.
  request.new_info = PreviewFields{
      {"Name", name}, {"Field values", populated.empty() ? std::string("(no populated fields)") : join(populated, ", ")}};
  request.details_text = std::move(details);
  // The table is set even when it has no rows, unlike the one for search hits.
  request.preview_tables = json::array({{{"headers", {"Field", "Value"}}, {"rows", std::move(rows)}}});
  request.table_only = true;
  request.args = json{{"object_type", object_type}, {"record_id", record_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

ordered_json SalesforceConnector::run_report(const ToolCall& call) {
  const std::string report_id = call.str("report_id");
  const json answer = fetch_salesforce([&] { return client_->run_report(report_id); });

  // Tries the report's metadata, then two top-level members, and last the id. If "reportMetadata"
  // is missing, the inner lookup gives null and the outer one gives null again, so text() returns
  // "".
  std::string name = text(member(member(answer, "reportMetadata"), "name"));
  if (name.empty()) name = text(member(answer, "name"));
  if (name.empty()) name = text(member(answer, "reportName"));
  if (name.empty()) name = report_id;

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Run Salesforce Report";
  request.summary = "Run report: " + name;
  request.sender = "Salesforce";
  request.raw_data = answer;
  request.raw_form = policy::RawDataForm::Records;
  // The same complete answer as raw_data: nothing is taken out, and the formatting below affects
  // only what is displayed.
  request.filtered_data = answer;
  request.preview = {{"Report", name}, {"Report ID", report_id}};
  request.new_info = PreviewFields{{"Report data", "All report rows/aggregates"}};
  request.details_text = salesforce::format_report_details(answer);
  request.preview_tables = salesforce::report_tables(answer);
  request.table_only = true;
  request.args = json{{"report_id", report_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

ordered_json SalesforceConnector::search(const ToolCall& call) {
  const std::string search_term = call.str("search_term");
  const std::string object_types = call.str("object_types");
  const std::string account_id = call.str("account_id");
  // Checked before any request goes out. Object types made only of spaces count as missing, so an
  // account id together with "  " is refused.
  if (!account_id.empty() && trim_unicode_space(object_types).empty()) {
    throw InvalidValueError("salesforce_search: account_id requires object_types to be specified");
  }
  const auto hits = fetch_salesforce(
      [&] { return client_->search(search_term, object_types, account_id, call.integer("max_results")); });

  const ordered_json released = record_list(hits);
  json rows = json::array();
  std::vector<std::string> lines;
  for (const auto& hit : hits) {
    std::string name = text(member(hit.fields, "Name"));
    // An unnamed hit leaves its name cell empty here, while the text line below writes "(no
    // name)".
    rows.push_back(json::array({hit.object_type, name, hit.id}));
    lines.push_back(hit.object_type + " \u2014 " + (name.empty() ? std::string("(no name)") : name) + " (id=" + hit.id +
                    ")");
  }
  PreviewFields preview = {{"Search term", search_term},
                           {"Object types", object_types.empty() ? std::string("(default)") : object_types}};
  // Added only when given, so a search without an account shows no blank row.
  if (!account_id.empty()) preview.emplace_back("Account ID", account_id);

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Search Salesforce";
  // Only the summary is shortened, to the first 80 characters; the preview and the arguments carry
  // the whole search term.
  request.summary = "Search: " + first_characters(search_term, SUMMARY_CHARACTERS);
  request.sender = "Salesforce";
  // Both data members come from the one released list, so they hold the same hits in the same
  // order.
  request.raw_data = json(released);
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = released;
  request.preview = std::move(preview);
  request.new_info = PreviewFields{{"Results", std::to_string(hits.size())},
                                   {"Search results", "Object type, Name, and id per match"}};
  request.details_text = lines.empty() ? std::string("(no matches)") : join(lines, "\n");
  // With no hits, preview_tables keeps its default and "(no matches)" in the text is what tells
  // the result.
  if (!hits.empty()) {
    request.preview_tables = json::array({{{"headers", {"Object type", "Name", "ID"}}, {"rows", std::move(rows)}}});
  }
  request.table_only = true;
  // Holds the three text arguments; max_results is not among them.
  request.args = json{{"search_term", search_term}, {"object_types", object_types}, {"account_id", account_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

}  // namespace corvane::connectors
