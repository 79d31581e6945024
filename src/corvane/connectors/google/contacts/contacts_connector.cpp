// The Contacts tool table and its three reads. Each read hands out contact
// mappings with the notes filtered and writes one auto-accepted audit entry.
#include "corvane/connectors/google/contacts/contacts_connector.hpp"

#include <utility>

#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::ordered_json;

namespace {

// Binds seven tool names to handlers and carries out the reads among them. Constructing the
// connector registers every tool with the frame, each with its parameters and a lambda that calls
// back into the same object. A read handler takes its arguments from the call, fetches through the
// shared client inside fetch_contacts, records the audit entry with the start time taken on entry,
// and returns JSON built by filtered_contact. The write tools are only declared here, each with
// the guard that fits how its handler protects the write.
constexpr const char* SOURCE_DESCRIPTION =
    "'personal' (your saved contacts only), 'directory' (Workspace directory profiles only) or 'both' (default)";
constexpr const char* JSON_LIST_DESCRIPTION =
    "JSON array of objects with 'value' and 'type', e.g. [{\"value\": \"ada@example.com\", \"type\": \"work\"}]";

// Falls back when a person has no display name, so an audit line still identifies them, for
// instance by 'people/c12345'.
std::string name_or(const Contact& contact, const std::string& fallback) {
  return contact.display_name.empty() ? fallback : contact.display_name;
}

}  // namespace

namespace contacts {

ordered_json filtered_contact(const Contact& contact) {
  ordered_json mapping = contact.to_json();
  // Overwrites the raw notes that to_json may have put in the mapping. Every handler that returns
  // a contact must build its result here, since a bare to_json would skip the filter.
  mapping["notes"] = apply_text("contacts_privacy", "notes", contact.notes);
  return mapping;
}

}  // namespace contacts

ContactsConnector::ContactsConnector(std::shared_ptr<ContactsClient> client)
    : ConnectorFrame("contacts", "Contacts", std::string("Contacts fetch failed: ")), client_(std::move(client)) {
  // Runs once client_ is set. The handlers capture `this`, so the connector has to outlive the
  // tools it registers.
  declare_tools();
}

void ContactsConnector::declare_tools() {
  // The parameter names declared here are the keys the handler looks up, so a rename must be made
  // in both places.
  add_tool(read_tool("contacts_list",
                     "List your Google Contacts address book. By default the service blends your saved contacts with "
                     "the Workspace directory profiles of colleagues; 'source' splits them. Returns name, e-mails, "
                     "phones, organization, job title and a 'source' field ('personal', 'directory', or 'both' for a "
                     "person who is both). Auto-approved.",
                     {opt_int_param("max_results", 50), opt_str_param("source", "both", SOURCE_DESCRIPTION)}),
           [this](const ToolCall& call) { return list_contacts(call); });
  add_tool(read_tool("contacts_search",
                     "Search contacts by name or e-mail address, with the same 'source' choice as contacts_list. A "
                     "'directory' search only finds directory profiles you already have some contact history with: "
                     "this permission offers no full company-directory search. Auto-approved.",
                     {str_param("query"), opt_int_param("max_results", 20),
                      opt_str_param("source", "both", SOURCE_DESCRIPTION)}),
           [this](const ToolCall& call) { return search_contacts(call); });
  add_tool(read_tool("contacts_get",
                     "Get one contact by resource name (such as 'people/c12345'). 'source' asserts the kind you "
                     "expect; the call fails when the contact is of another kind. Auto-approved.",
                     {str_param("resource_name"), opt_str_param("source", "both", SOURCE_DESCRIPTION)}),
           [this](const ToolCall& call) { return get_contact(call); });
  // The two lists travel as JSON text, not as arrays, which lets the handler tell an empty string
  // (leave the list alone) from "[]" (remove every entry).
  add_tool(write_tool("contacts_update",
                     "Update a contact; only the fields given change. 'emails' and 'phones' are JSON arrays of "
                     "objects with 'value' and 'type' (e.g. a work address) and replace the existing ones. Requires "
                     "user approval.",
                     {str_param("resource_name"), opt_str_param("display_name"),
                      opt_str_param("emails", "", JSON_LIST_DESCRIPTION), opt_str_param("phones", "", JSON_LIST_DESCRIPTION),
                      opt_str_param("organization"), opt_str_param("job_title"), opt_str_param("notes")}, WriteGuard::EtagInBody),
           [this](const ToolCall& call) { return update_contact(call); });
  // Nothing stored is read first, so unlike the other writes this one carries no etag from its
  // card to the client.
  add_tool(write_tool("contacts_create",
                     "Create a new contact, with 'emails' and 'phones' as JSON arrays of objects with 'value' and "
                     "'type'. Requires user approval. Contact deletion is not supported.",
                     {str_param("display_name"), opt_str_param("emails", "", JSON_LIST_DESCRIPTION),
                      opt_str_param("phones", "", JSON_LIST_DESCRIPTION), opt_str_param("organization"),
                      opt_str_param("job_title"), opt_str_param("notes")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_contact(call); });
  // Both label tools share one handler, and the flag picks the direction. It reads the groups and
  // the contact before the gate, then passes the etag and group the card showed on to the client.
  add_tool(write_tool("contacts_add_label",
                     "Add a label to a contact, creating the label if it doesn't already exist. Requires user "
                     "approval.",
                     {str_param("resource_name"), str_param("label_name")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return change_label(call, true); });
  add_tool(write_tool("contacts_remove_label", "Remove a label from a contact. Requires user approval.",
                     {str_param("resource_name"), str_param("label_name")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return change_label(call, false); });
}

ordered_json ContactsConnector::list_contacts(const ToolCall& call) {
  const auto started = start_time();
  const std::string source = call.str("source");
  // max_results goes on as the raw JSON value, with no range check at this point. A failed fetch
  // throws out of the handler, so the audit call below is not reached.
  const auto found = fetch_contacts([&] { return client_->list_contacts(call.value("max_results"), source); });
  ordered_json out = ordered_json::array();
  for (const auto& contact : found) out.push_back(contacts::filtered_contact(contact));
  // Records the number asked for beside the number returned: a limit of 50 that yields 8 contacts
  // gives "List contacts (max 50, source=both)" and "8 contact(s)".
  auto_audit(call.tool, "List Contacts",
             "List contacts (max " + call.value("max_results").dump() + ", source=" + source + ")",
             std::to_string(found.size()) + " contact(s)", started);
  return out;
}

ordered_json ContactsConnector::search_contacts(const ToolCall& call) {
  const auto started = start_time();
  const std::string query = call.str("query");
  const std::string source = call.str("source");
  const auto found =
      fetch_contacts([&] { return client_->search_contacts(query, call.value("max_results"), source); });
  ordered_json out = ordered_json::array();
  for (const auto& contact : found) out.push_back(contacts::filtered_contact(contact));
  // The query text itself goes into the audit entry, while the people found appear only as a
  // count.
  auto_audit(call.tool, "Search Contacts", "Search: '" + query + "' (source=" + source + ")",
             std::to_string(found.size()) + " result(s)", started);
  return out;
}

ordered_json ContactsConnector::get_contact(const ToolCall& call) {
  const auto started = start_time();
  const std::string resource_name = call.str("resource_name");
  // A contact of another source than the one asked for makes the client throw, so neither an audit
  // line nor a partial contact results.
  const Contact contact = fetch_contacts([&] { return client_->get_contact(resource_name, call.str("source")); });
  // The outcome names the person instead of giving a count, falling back to the resource name.
  auto_audit(call.tool, "Get Contact", "Get: " + resource_name, name_or(contact, resource_name), started);
  return contacts::filtered_contact(contact);
}

}  // namespace corvane::connectors
