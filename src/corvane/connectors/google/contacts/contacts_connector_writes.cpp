// Contacts' four writes. Each reads what the person must see, hands the call
// to the gate with a card of change rows, and reaches the client only once
// released; a pending result is returned as it is and nothing is written.
// An empty argument never clears a field, except an `emails` or `phones`
// list of "[]", which removes every address or number: the card shows that
// removal as "<current> → (none)", so it is never approved unseen. An
// update sends only the fields that differ from the stored contact, and the
// card's "old → new" rows come from that same set of changes.
#include "corvane/connectors/google/contacts/contacts_connector.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/errors.hpp"
#include "corvane/connectors/argument_json.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/shown_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* ARROW = " \u2192 ";
constexpr const char* NONE = "(none)";

std::string lowered_ascii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// An `emails` or `phones` argument: a JSON array, else not given (empty,
// blank, not JSON, or JSON of another kind). JSON nested past the bound is
// refused: read as not given, the change the assistant asked for would be
// dropped unseen.
std::optional<json> json_list(const std::string& text, const char* argument) {
  json parsed = parse_argument_json(argument, text);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

// A missing or null key reads as empty.
std::string text_field(const json& element, const char* key, const char* argument) {
  const auto found = element.find(key);
  if (found == element.end() || found->is_null()) return {};
  if (!found->is_string()) throw InvalidValueError(std::string(argument) + ": '" + key + "' must be text.");
  return found->get<std::string>();
}

// The {value, type} items of a given list; an item that is not an object,
// or a value or type that is not text, fails before any approval.
template <class Item>
std::optional<std::vector<Item>> items_of(const std::optional<json>& list, const char* argument) {
  if (!list) return std::nullopt;
  std::vector<Item> items;
  for (const json& element : *list) {
    if (!element.is_object()) {
      throw InvalidValueError(std::string(argument) + " must be a JSON array of objects with 'value' and 'type'.");
    }
    items.push_back({text_field(element, "value", argument), text_field(element, "type", argument)});
  }
  return items;
}

template <class Item>
std::string joined_values(const std::vector<Item>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].value;
  return out;
}

// Addresses or numbers as a changed row shows them: each with its type, so
// a change of type alone is seen too.
template <class Item>
std::string typed_values(const std::vector<Item>& items) {
  if (items.empty()) return NONE;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + items[i].value + (items[i].type.empty() ? "" : " (" + items[i].type + ")");
  }
  return out;
}

// The row of a contact's addresses or numbers: "(none)" for none, and
// "<current> → <new>" with types when the update replaces them.
template <class Item>
std::string list_row(const std::vector<Item>& current, const std::optional<std::vector<Item>>& change) {
  if (change) return typed_values(current) + ARROW + typed_values(*change);
  return current.empty() ? std::string(NONE) : joined_values(current);
}

template <class T>
std::optional<T> if_changed(std::optional<T> given, const T& current) {
  if (given && *given == current) return std::nullopt;
  return given;
}

std::optional<std::string> given(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

policy::GateRequest write_request(const ToolCall& call, std::string tool_name, std::string summary,
                                  std::string sender, json record, PreviewFields preview, std::string details) {
  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.sender = std::move(sender);
  request.args = record;
  request.raw_data = std::move(record);
  request.filtered_data = nullptr;
  request.gate = "popup";
  request.preview = std::move(preview);
  request.details_text = std::move(details);
  return request;
}

}  // namespace

ordered_json ContactsConnector::update_contact(const ToolCall& call) {
  const std::string resource_name = call.str("resource_name");
  const std::string display_name = call.str("display_name");
  const std::string organization = call.str("organization");
  const std::string job_title = call.str("job_title");
  const std::string notes = call.str("notes");
  const auto emails = items_of<ContactEmail>(json_list(call.str("emails"), "emails"), "emails");
  const auto phones = items_of<ContactPhone>(json_list(call.str("phones"), "phones"), "phones");

  const Contact current = fetch_contacts([&] { return client_->get_contact(resource_name, "both"); });
  const std::string name = current.display_name.empty() ? resource_name : current.display_name;
  // Only what differs is sent: an unchanged name is not split again, an
  // unchanged list is not rewritten.
  const ContactFields changes = {.display_name = if_changed(given(display_name), current.display_name),
                                 .emails = if_changed(emails, current.emails),
                                 .phones = if_changed(phones, current.phones),
                                 .organization = if_changed(given(organization), current.organization),
                                 .job_title = if_changed(given(job_title), current.job_title),
                                 .notes = if_changed(given(notes), current.notes),
                                 .base_etag = current.etag};
  const auto or_none = [](const std::string& text) { return text.empty() ? std::string(NONE) : text; };

  // The service keeps the name in parts; a name change shows the parts written.
  std::string name_parts_row;
  if (changes.display_name) {
    const auto [given_name, family_name] =
        contacts::name_parts(*changes.display_name, current.given_name, current.family_name);
    const auto parts = [&](const std::string& given_part, const std::string& family_part) {
      return "given " + or_none(given_part) + ", family " + or_none(family_part);
    };
    name_parts_row = parts(current.given_name, current.family_name) + ARROW + parts(given_name, family_name);
  }
  PreviewFields preview = {{"Name", changes.display_name ? name + ARROW + *changes.display_name : name}};
  if (!name_parts_row.empty()) preview.emplace_back("Name parts", std::move(name_parts_row));
  preview.emplace_back("Emails", list_row(current.emails, changes.emails));
  preview.emplace_back("Phones", list_row(current.phones, changes.phones));
  if (changes.organization) preview.emplace_back("Organization", or_none(current.organization) + ARROW + *changes.organization);
  if (changes.job_title) preview.emplace_back("Job title", or_none(current.job_title) + ARROW + *changes.job_title);
  // The new notes are the details below; the row shows what they replace.
  if (changes.notes) preview.emplace_back("Notes", or_none(current.notes) + ARROW + "the notes below");
  std::vector<std::string> changed;
  for (const auto& [label, row] : preview) {
    if (row.find(ARROW) != std::string::npos && label != "Notes" && label != "Name parts") changed.push_back(label);
  }
  std::string details = notes;
  if (!changes.notes) {
    std::string fields;
    for (std::size_t i = 0; i < changed.size(); ++i) fields += (i ? ", " : "") + changed[i];
    details = (fields.empty() ? std::string("no fields") : fields) + " will be updated; notes unchanged.";
  }

  ordered_json record = {{"resource_name", resource_name}, {"display_name", display_name},
                         {"emails", call.str("emails")},   {"phones", call.str("phones")},
                         {"organization", organization},   {"job_title", job_title},
                         {"notes", notes}};
  policy::GateRequest request = write_request(call, "Update Contact", "Update contact: " + name, name, json(record),
                                              std::move(preview), std::move(details));
  request.card_version = {{"etag", current.etag}, {"name", current.display_name}};
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;

  // Held to the person as the card that released it read them.
  ContactFields released = changes;
  released.base_etag = outcome.card_version.value("etag", "");
  released.base_name = outcome.card_version.value("name", "");
  const Contact updated = fetch_contacts([&] { return client_->update_contact(resource_name, released); });
  return contacts::filtered_contact(updated);
}

ordered_json ContactsConnector::create_contact(const ToolCall& call) {
  const std::string display_name = call.str("display_name");
  const std::string organization = call.str("organization");
  const std::string job_title = call.str("job_title");
  const std::string notes = call.str("notes");
  const auto emails = items_of<ContactEmail>(json_list(call.str("emails"), "emails"), "emails");
  const auto phones = items_of<ContactPhone>(json_list(call.str("phones"), "phones"), "phones");

  PreviewFields preview = {{"Name", display_name}};
  // The service keeps the name in parts, and the split is a guess.
  if (const auto [given_name, family_name] = contacts::name_parts(display_name, "", ""); !given_name.empty()) {
    preview.emplace_back("Name parts",
                         "given " + given_name + ", family " + (family_name.empty() ? std::string(NONE) : family_name));
  }
  if (emails && !emails->empty()) preview.emplace_back("Emails", joined_values(*emails));
  if (phones && !phones->empty()) preview.emplace_back("Phones", joined_values(*phones));
  if (!organization.empty()) preview.emplace_back("Organization", organization);
  if (!job_title.empty()) preview.emplace_back("Job title", job_title);

  ordered_json record = {{"display_name", display_name}, {"emails", call.str("emails")},
                         {"phones", call.str("phones")},  {"organization", organization},
                         {"job_title", job_title},        {"notes", notes}};
  const ordered_json outcome = gate(write_request(
      call, "Create Contact", "Create contact: " + display_name, display_name, json(record), std::move(preview),
      notes.empty() ? std::string("No notes provided; see preview for contact details.") : notes));
  if (is_pending_result(outcome)) return outcome;

  const Contact created = fetch_contacts([&] {
    return client_->create_contact({.display_name = display_name,
                                    .emails = emails,
                                    .phones = phones,
                                    .organization = given(organization),
                                    .job_title = given(job_title),
                                    .notes = given(notes)});
  });
  return contacts::filtered_contact(created);
}

ordered_json ContactsConnector::change_label(const ToolCall& call, bool add) {
  const std::string resource_name = call.str("resource_name");
  const std::string label_name = call.str("label_name");
  // Google's own groups are not labels: adding a contact to Starred stars
  // it. The person's own labels are matched as the client matches them.
  const auto groups = fetch_contacts([&] { return client_->list_groups(); });
  const auto same_name = [&](const ContactGroup& group) { return lowered_ascii(group.name) == lowered_ascii(label_name); };
  if (const auto system = std::find_if(groups.begin(), groups.end(),
                                       [&](const ContactGroup& group) { return group.system && same_name(group); });
      system != groups.end()) {
    throw InvalidValueError(call.tool + ": " + quote_text(label_name) + " is Google Contacts' own group " +
                            quote_text(system->name) +
                            ", not a label; the label tools add and remove only your own labels.");
  }
  std::vector<ContactGroup> labels;
  try {
    labels = contacts::labels_named(groups, label_name);
  } catch (const InvalidValueError& error) {
    throw InvalidValueError(call.tool + ": " + error.what());
  }
  const bool exists = !labels.empty();
  // A label the write would make may not hold a character that hides or
  // reorders text; one the person already has is used as it is (the card
  // shows it marked).
  if (!exists) refuse_hidden_characters_in_name(label_name, "label_name");
  // The write uses this label, or makes one only when the card said so.
  const std::string shown_group = exists ? labels.front().resource_name : std::string();
  // The label goes on the person the card names, as it was then: one
  // changed since fails the write. A contact that cannot be read still gets
  // its card, by resource name; with nothing read there is nothing to hold
  // the write to, and the service refuses a person it does not know.
  Contact contact;
  try {
    contact = fetch_contacts([&] { return client_->get_contact(resource_name, "both"); });
  } catch (const std::exception&) {
    // The failure is in the log.
  }
  const std::string name = contact.display_name.empty() ? resource_name : contact.display_name;
  PreviewFields preview = {{"Name", name}, {"Label", label_name}};
  std::string details;
  if (add) {
    details = "Label will be added to this contact; no other fields change.";
    if (!exists) {
      preview.emplace_back("Creates label", label_name);
      details += "\nThe label " + quote_text(label_name) + " does not exist yet and will be created.";
    }
  } else {
    details = exists ? "Label will be removed from this contact; no other fields change."
                     : "There is no label " + quote_text(label_name) + ": nothing will change.";
  }
  policy::GateRequest request = write_request(
      call, add ? "Add Contact Label" : "Remove Contact Label",
      add ? "Add label '" + label_name + "' to: " + name : "Remove label '" + label_name + "' from: " + name, name,
      json{{"resource_name", resource_name}, {"label_name", label_name}}, std::move(preview), std::move(details));
  request.card_version = {{"etag", contact.etag}, {"group", shown_group}, {"name", contact.display_name}};
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const std::string etag = outcome.card_version.value("etag", "");
  const std::string group = outcome.card_version.value("group", "");
  const std::string shown_name = outcome.card_version.value("name", "");
  return fetch_contacts([&] {
    return add ? client_->add_label(resource_name, label_name, etag, group, shown_name)
               : client_->remove_label(resource_name, label_name, etag, group, shown_name);
  });
}

}  // namespace corvane::connectors
