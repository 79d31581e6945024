// ContactsClient's operations over People v1: listing and searching with the
// source filter, one contact's read, the read-modify-write update, create,
// and labels as contact groups.
#include "corvane/connectors/google/contacts/contacts_client.hpp"
#include "corvane/connectors/card_guard.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/result_counts.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads and changes contacts and labels over the People REST interface. An operation gets its
// GoogleApi from auth_, usually sends the request inside wrapped so that a service error carries
// the operation's name, and turns the JSON answer into Contact or ContactGroup values. Writes can
// be tied to the card a person saw: base_etag pins the contact and shown_group pins the label, and
// a mismatch ends the call before the write. Label names are resolved by label_group through
// list_groups and labels_named, then modify_members changes the membership.
constexpr ResultCountRule LIST_COUNT{50, 1000};
constexpr ResultCountRule SEARCH_COUNT{20, 1000};
constexpr int SCAN_SIZE = 1000;

const auto& logger() {
  static const auto log = get_logger("corvane.contacts");
  return log;
}

// Runs one service request; an error answer of the service becomes
// "<prefix><error>". A request that got no answer at all passes through.
template <class F>
auto wrapped(const std::string& prefix, F&& call) -> decltype(call()) {
  // Catches GoogleApiError alone, so other exceptions, such as the changed-person refusal thrown
  // inside update_contact's call, leave with their own type and text.
  try {
    return call();
  } catch (const GoogleApiError& e) {
    // Status 0 marks a request without an answer; the bare throw keeps its type, so callers can
    // still tell it from a refusal by the service.
    if (e.status() == 0) throw;
    std::throw_with_nested(ContactsClientError(prefix + e.what()));
  }
}

// "/v1/people/<id>" for "people/<id>", the id kept to one path segment so
// an assistant's resource name cannot reach another resource. Anything else
// is sent as one encoded segment, which the service does not know.
std::string resource_path(std::string_view resource_name, std::string_view collection) {
  const std::string prefix = std::string(collection) + "/";
  // With collection "people", "people/c12" becomes "/v1/people/c12", while "contactGroups/g1"
  // lacks the prefix and goes below as a single segment.
  if (resource_name.starts_with(prefix)) {
    return "/v1/" + std::string(collection) + "/" + GoogleApi::id_segment(resource_name.substr(prefix.size()));
  }
  return "/v1/" + GoogleApi::id_segment(resource_name);
}

// Folds byte by byte, so in the default C locale just ASCII letters change and accented UTF-8
// letters stay as they are. The unsigned char parameter matters: tolower is undefined for negative
// char values.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The needle must be lowered already, since just the contact's side is folded here. Names and
// email values are searched, not phones or notes; an empty needle matches any contact.
bool scan_matches(const Contact& contact, const std::string& needle) {
  if (lowered(contact.display_name).find(needle) != std::string::npos) return true;
  return std::any_of(contact.emails.begin(), contact.emails.end(), [&](const ContactEmail& email) {
    return lowered(email.value).find(needle) != std::string::npos;
  });
}

// The People API leaves a list out when it has nothing in it.
const json& list_of(const json& answer, const char* key) {
  return ServiceAnswer("Contacts").list(answer, key, WhenAbsent::Empty);
}

// A person (or group) must carry the resource name that addresses it.
const json& named(const json& resource) {
  // Called for its check alone; the result is dropped.
  ServiceAnswer("Contacts").text(resource, "resourceName");
  return resource;
}

// The lenient reader: a non-object, a missing key and a value that is not text all give an empty
// string, so callers handle absence by testing for empty.
std::string string_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The new list, each item on the stored entry of the same value where there
// is one: the card shows values and types, so a display name or primary flag
// it does not show changing is kept.
template <class Item>
json value_list(const json& stored, const std::vector<Item>& items) {
  // Compares without regard to ASCII case, so a change of case alone still finds the stored entry.
  // Spacing counts: "555 01" and "55501" are different values.
  const auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // Starts empty and follows items, so a stored entry that no item names is dropped. items must be
  // the complete new list, and an empty one clears the field.
  json out = json::array();
  for (const auto& item : items) {
    json entry = json::object();
    if (stored.is_array()) {
      for (const json& old : stored) {
        if (old.is_object() && old.contains("value") && old["value"].is_string() &&
            same(old["value"].get<std::string>(), item.value)) {
          // The first stored match wins, and the entry is copied whole to carry along the keys the
          // card does not show.
          entry = old;
          break;
        }
      }
    }
    // Value and type come from the item even after a match: stored "ANN" of type "home" with item
    // "Ann" of type "work" ends as "Ann", "work", plus the stored entry's other keys.
    entry["value"] = item.value;
    entry["type"] = item.type;
    out.push_back(std::move(entry));
  }
  return out;
}

json name_entry(json entry, const std::string& display_name) {
  const auto text = [&](const char* key) {
    return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
  };
  // The split is given the stored given and family names, so it has to run before the assignments
  // below overwrite them.
  const auto [given, family] = contacts::name_parts(display_name, text("givenName"), text("familyName"));
  entry["displayName"] = display_name;
  entry["givenName"] = given;
  entry["familyName"] = family;
  return entry;
}

// Builds the whole one-entry list, so assigning it replaces whatever biographies the person had.
json notes_entry(const std::string& notes) {
  return json::array({{{"value", notes}, {"contentType", "TEXT_PLAIN"}}});
}

// The first entry of the list under `key` (made when there is none).
json& first_entry(json& person, const char* key) {
  // operator[] adds a null under a missing key, which the next test turns into an array. The
  // reference returned points into person, so writing through it edits the person that will be
  // sent.
  json& list = person[key];
  if (!list.is_array()) list = json::array();
  if (list.empty()) list.push_back(json::object());
  if (!list.front().is_object()) list.front() = json::object();
  return list.front();
}

}  // namespace

ContactsClient::ContactsClient(const json& client_config, fs::path token_path, std::string api_root)
    : auth_(std::make_unique<GoogleClient<ContactsClientError>>(
          CONTACTS_PROFILE, with_api_root(client_config, api_root == DEFAULT_API_ROOT ? std::string() : api_root),
          std::move(token_path))) {}

ContactsClient::~ContactsClient() = default;

void ContactsClient::authorize_interactive() { auth_->authorize_interactive(); }

const fs::path& ContactsClient::token_path() const { return auth_->token_path(); }

GoogleApi& ContactsClient::api() { return auth_->thread_api(0); }

std::string ContactsClient::check_connection() {
  // Fetched outside wrapped, as in the other operations, so a failure to get the API object is not
  // reported as a failed request.
  auto& api = this->api();
  const json answer = wrapped("Contacts connection check failed: ", [&] {
    return api.get("/v1/people/me/connections", {{"pageSize", "1"}, {"personFields", "names"}});
  });
  std::string total = "?";
  ServiceAnswer("Contacts").object(answer);
  // The first key that holds an integer wins: {"totalItems": 12} gives "found 12 contact(s)". With
  // neither, the total stays "?" and the check still succeeds.
  for (const char* key : {"totalPeople", "totalItems"}) {
    if (answer.contains(key) && answer[key].is_number_integer()) {
      total = std::to_string(answer[key].get<long long>());
      break;
    }
  }
  logger()->info("Connected to Contacts (total contacts: {})", total);
  return "contacts-api (found " + total + " contact(s))";
}

std::vector<Contact> ContactsClient::list_contacts(const json& max_results, const std::string& source) {
  const std::string wanted = contacts::normalize_source(source);
  const int count = clamp_result_count(max_results, LIST_COUNT);
  auto& api = this->api();
  const json answer = wrapped("list_contacts failed: ", [&] {
    // The three "sources" pairs repeat one key on purpose, one source each. All are requested
    // whatever source was wanted, because the choice is made on the parsed contacts below.
    return api.get("/v1/people/me/connections", {{"pageSize", std::to_string(count)},
                                                 {"personFields", std::string(contacts::PERSON_FIELDS)},
                                                 {"sources", "READ_SOURCE_TYPE_CONTACT"},
                                                 {"sources", "READ_SOURCE_TYPE_PROFILE"},
                                                 {"sources", "READ_SOURCE_TYPE_DOMAIN_CONTACT"}});
  });
  std::vector<Contact> out;
  for (const json& person : list_of(answer, "connections")) {
    Contact contact = contacts::parse_person(named(person));
    // The filter runs after the fetch, so count limits the contacts read, not those returned: of
    // 50 read, 3 from the directory give a result of 3.
    if (contacts::matches_source(contact.source, wanted)) out.push_back(std::move(contact));
  }
  logger()->info("list_contacts source={} returned {} contacts", wanted, out.size());
  return out;
}

std::vector<Contact> ContactsClient::search_personal(const std::string& query, int max_results) {
  std::vector<Contact> found;
  auto& api = this->api();
  // Starts as an empty object so that after a refused search "results" is simply absent, the loop
  // below does nothing and the scan takes over.
  json answer = json::object();
  try {
    answer = api.get("/v1/people:searchContacts", {{"query", query},
                                                   {"readMask", std::string(contacts::PERSON_FIELDS)},
                                                   {"pageSize", std::to_string(max_results)}});
  } catch (const GoogleApiError& e) {
    // Only the service's refusal falls back; no answer at all, or a failed
    // sign-in, ends the call.
    if (e.status() == 0) throw;
    logger()->warn("searchContacts failed ({}); falling back to connections.list", e.what());
  }
  for (const json& result : list_of(answer, "results")) {
    // A result is {"person": ...}; one without the wrapper is the person.
    const bool wraps = result.contains("person");
    found.push_back(contacts::parse_person(named(wraps ? ServiceAnswer("Contacts").object(result, "person") : result)));
  }
  // Any hit from the service ends the search here; the scan runs only after an empty or refused
  // search.
  if (!found.empty()) return found;
  // The service's search covers saved contacts only and may miss what the
  // connections hold; the scan covers every source.
  const std::string needle = lowered(query);
  for (auto& contact : list_contacts(SCAN_SIZE, "both")) {
    // Tested before a contact is added, so the result cannot exceed max_results.
    if (static_cast<int>(found.size()) >= max_results) break;
    if (scan_matches(contact, needle)) found.push_back(std::move(contact));
  }
  return found;
}

std::vector<Contact> ContactsClient::search_contacts(const std::string& query, const json& max_results,
                                                     const std::string& source) {
  const std::string wanted = contacts::normalize_source(source);
  const int count = clamp_result_count(max_results, SEARCH_COUNT);
  std::vector<Contact> collected;
  std::set<std::string> seen;
  const auto collect = [&](Contact contact) {
    // insert reports whether the resource name is new, so the first contact of a name is kept and
    // the order of arrival is preserved.
    if (seen.insert(contact.resource_name).second) collected.push_back(std::move(contact));
  };
  if (wanted == "personal" || wanted == "both") {
    for (auto& contact : search_personal(query, count)) collect(std::move(contact));
  }
  if (wanted == "directory") {
    // The service offers no directory search under this permission.
    const std::string needle = lowered(query);
    for (auto& contact : list_contacts(SCAN_SIZE, "directory")) {
      if (scan_matches(contact, needle)) collect(std::move(contact));
    }
  }
  // The directory branch collects without a limit, so this is where count is applied to it, after
  // duplicates are gone.
  if (static_cast<int>(collected.size()) > count) collected.resize(static_cast<std::size_t>(count));
  logger()->info("search_contacts query='{}' source={} returned {}", query, wanted, collected.size());
  return collected;
}

Contact ContactsClient::get_contact(const std::string& resource_name, const std::string& source) {
  const std::string wanted = contacts::normalize_source(source);
  auto& api = this->api();
  const json person = wrapped("get_contact(" + resource_name + ") failed: ", [&] {
    return api.get(resource_path(resource_name, "people"), {{"personFields", std::string(contacts::PERSON_FIELDS)}});
  });
  Contact contact = contacts::parse_person(named(person));
  // The source is known only once the person is parsed, so a contact from the wrong source is
  // refused after the read, not before it.
  if (!contacts::matches_source(contact.source, wanted)) {
    throw ContactsClientError("get_contact(" + resource_name + "): contact source is '" + contact.source +
                              "', but source='" + wanted + "' was requested");
  }
  logger()->info("get_contact {}: {}", resource_name, contact.short_summary());
  return contact;
}

Contact ContactsClient::update_contact(const std::string& resource_name, const ContactFields& changes) {
  auto& api = this->api();
  const std::string path = resource_path(resource_name, "people");
  json person = wrapped("update_contact: fetch failed for " + resource_name + ": ", [&] {
    return api.get(path, {{"personFields", std::string(contacts::PERSON_FIELDS)}});
  });
  // Names the lists that were edited. They become updatePersonFields, which tells the service what
  // to take from the person sent back, so an edit not listed here would not be written.
  std::vector<std::string> fields;
  // Gathers failures of the local edits, JSON type errors included, into one ContactsClientError;
  // nothing has been sent to change the person yet.
  try {
    if (!person.is_object()) throw ContactsClientError("the service answered a person that is not an object");
    if (changes.display_name) {
      json& entry = first_entry(person, "names");
      entry = name_entry(entry, *changes.display_name);
      fields.emplace_back("names");
    }
    // An unset optional leaves the list alone, while one set to an empty list writes an empty
    // list. The default json() stands for a person with no such list.
    if (changes.emails) {
      person["emailAddresses"] = value_list(person.value("emailAddresses", json()), *changes.emails);
      fields.emplace_back("emailAddresses");
    }
    if (changes.phones) {
      person["phoneNumbers"] = value_list(person.value("phoneNumbers", json()), *changes.phones);
      fields.emplace_back("phoneNumbers");
    }
    // Both values live in the same first entry, so changing one keeps the other as stored, and
    // "organizations" is listed once even when both change.
    if (changes.organization || changes.job_title) {
      json& entry = first_entry(person, "organizations");
      if (changes.organization) entry["name"] = *changes.organization;
      if (changes.job_title) entry["title"] = *changes.job_title;
      fields.emplace_back("organizations");
    }
    if (changes.notes) {
      person["biographies"] = notes_entry(*changes.notes);
      fields.emplace_back("biographies");
    }
  } catch (const std::exception& e) {
    logger()->error("update_contact: unexpected failure for {}: {}", resource_name, e.what());
    std::throw_with_nested(ContactsClientError(std::string("update_contact failed unexpectedly: ") + e.what()));
  }
  // With no changes the person just read is returned; no write is sent and base_etag is not
  // compared.
  if (fields.empty()) {
    logger()->info("update_contact: no fields to update for {}", resource_name);
    return contacts::parse_person(person);
  }
  // The etag the card was built from lets the service refuse a person
  // changed since; the read above already shows one, said plainly.
  const std::string read_etag = string_of(person, "etag");
  // With a card at etag A and a read at B, this refuses without sending the write. An empty
  // base_etag means there is no card to compare with, and the etag just read is sent instead.
  if (!changes.base_etag.empty() && read_etag != changes.base_etag) throw person_changed(resource_name, "updated", changes.base_name);
  const std::string sent_etag = changes.base_etag.empty() ? read_etag : changes.base_etag;
  person["etag"] = sent_etag;
  std::string update_fields;
  // Joins with commas and none in front: names and phoneNumbers give "names,phoneNumbers".
  for (std::size_t i = 0; i < fields.size(); ++i) update_fields += (i ? "," : "") + fields[i];
  const json answer = wrapped("update_contact failed: ", [&] {
    try {
      return api.patch(path + ":updateContact", person,
                       {{"updatePersonFields", update_fields},
                        {"personFields", std::string(contacts::PERSON_FIELDS)}});
    } catch (const GoogleApiError& e) {
      // The service refuses a stale etag with a 400 like any other bad
      // request: a person no longer at the etag sent is the refusal.
      if (e.status() == 400 || e.status() == 412) refuse_changed_person(resource_name, sent_etag, "updated", changes.base_name);
      throw;
    }
  });
  Contact contact = contacts::parse_person(answer);
  logger()->info("update_contact {}: {}", resource_name, contact.short_summary());
  return contact;
}

Contact ContactsClient::create_contact(const ContactFields& fields) {
  json person = json::object();
  // Unlike an update, a new person has nothing to clear, so an empty name or empty list is left
  // out.
  if (fields.display_name && !fields.display_name->empty()) {
    person["names"] = json::array({name_entry(json::object(), *fields.display_name)});
  }
  // json() is null, so value_list finds no stored entries and each item becomes a plain value and
  // type.
  if (fields.emails && !fields.emails->empty()) person["emailAddresses"] = value_list(json(), *fields.emails);
  if (fields.phones && !fields.phones->empty()) person["phoneNumbers"] = value_list(json(), *fields.phones);
  // One entry carries both, since company and title belong to the same job; a value that is not
  // set is left out.
  if (fields.organization || fields.job_title) {
    json entry = json::object();
    if (fields.organization) entry["name"] = *fields.organization;
    if (fields.job_title) entry["title"] = *fields.job_title;
    person["organizations"] = json::array({entry});
  }
  if (fields.notes) person["biographies"] = notes_entry(*fields.notes);
  auto& api = this->api();
  const json answer = wrapped("create_contact failed: ", [&] {
    return api.post("/v1/people:createContact", person, {{"personFields", std::string(contacts::PERSON_FIELDS)}});
  });
  Contact contact = contacts::parse_person(answer);
  logger()->info("create_contact: {}", contact.short_summary());
  return contact;
}

std::vector<ContactGroup> ContactsClient::list_groups() {
  auto& api = this->api();
  std::vector<ContactGroup> groups;
  GoogleQuery query{{"pageSize", std::to_string(contacts::GROUP_PAGE_SIZE)}};
  // A label on a later page is a label all the same: every page is read,
  // up to a bound no address book reaches.
  for (int pages = 1;; ++pages) {
    const json answer = wrapped("contactGroups.list failed: ", [&] { return api.get("/v1/contactGroups", query); });
    for (const json& group : list_of(answer, "contactGroups")) {
      named(group);
      // formattedName is preferred and name is used when it is absent or empty; labels_named
      // compares label names against this result.
      std::string name = string_of(group, "formattedName");
      if (name.empty()) name = string_of(group, "name");
      // Only the person's own labels are "USER_CONTACT_GROUP"; anything else
      // is Google's and is never taken for a label.
      groups.push_back(ContactGroup{.resource_name = string_of(group, "resourceName"),
                                    .name = std::move(name),
                                    .system = string_of(group, "groupType") != "USER_CONTACT_GROUP"});
    }
    const std::string next = string_of(answer, "nextPageToken");
    if (next.empty()) return groups;
    // Tested only when a further page exists, so exactly MAX_GROUP_PAGES pages still succeed.
    // Throwing instead of returning a partial list matters: a label on an unread page would look
    // absent, and add_label would make a second one.
    if (pages == contacts::MAX_GROUP_PAGES) {
      throw ContactsClientError("contactGroups.list failed: more than " +
                                std::to_string(contacts::MAX_GROUP_PAGES * contacts::GROUP_PAGE_SIZE) +
                                " contact groups");
    }
    // Keeps pageSize, the first pair, and drops the previous pageToken, so each request carries a
    // single token.
    query.resize(1);
    query.emplace_back("pageToken", next);
  }
}

// Returns no label or exactly one, and throws when the name fits several. Case is ignored, so
// "Friends" and "friends" are two matches, and groups marked system are passed over.
std::vector<ContactGroup> contacts::labels_named(const std::vector<ContactGroup>& groups,
                                                const std::string& label_name) {
  const std::string wanted = lowered(label_name);
  std::vector<ContactGroup> found;
  for (const auto& group : groups) {
    if (!group.system && lowered(group.name) == wanted) found.push_back(group);
  }
  if (found.size() < 2) return found;
  std::vector<std::string> names;
  for (const auto& group : found) names.push_back(quote_text(group.name) + " (" + group.resource_name + ")");
  throw InvalidValueError("label_name " + quote_text(label_name) + " names " + std::to_string(found.size()) +
                          " of your contact labels: " + and_list(names) +
                          ". Rename or merge them in Google Contacts so that the name picks one label.");
}

// Logs and returns the error without throwing it; the caller writes the throw, which shows at that
// spot that control ends.
WriteNotCompletedError ContactsClient::person_changed(const std::string& resource_name, std::string_view not_done,
                                                      std::string_view shown_name) {
  logger()->warn("{}: changed since the card; not {}", resource_name, not_done);
  return changed_after_card(shown_target("Contact", shown_name, resource_name), not_done, "it was changed",
                            "contact");
}

void ContactsClient::refuse_changed_person(const std::string& resource_name, const std::string& base_etag,
                                           std::string_view not_done, std::string_view shown_name) {
  // Without an etag from a card there is nothing to compare, and the extra read is skipped.
  if (base_etag.empty()) return;
  const Contact now = get_contact(resource_name, "both");
  if (now.etag != base_etag) throw person_changed(resource_name, not_done, shown_name);
}

// Finds the label's current resource name, empty when there is none, and holds it against what the
// card showed. An unset shown_group skips the comparison; one set to empty text means the card
// showed no such label.
std::string ContactsClient::label_group(const std::string& label_name, const std::optional<std::string>& shown_group,
                                        std::string_view not_done) {
  const std::vector<ContactGroup> found = contacts::labels_named(list_groups(), label_name);
  const std::string now = found.empty() ? std::string() : found.front().resource_name;
  if (!shown_group || *shown_group == now) return now;
  const std::string target = "Label " + quote_text(label_name);
  logger()->warn("label {}: {} on the card, {} now; not {}", label_name, *shown_group, now, not_done);
  // Shown "" and now "g1" means the label was made since. Below, shown "g1" with now "" reads as
  // deleted or renamed, and "g1" with "g2" as replaced.
  if (shown_group->empty()) {
    throw changed_after_card(target, not_done, "a label of that name was made", "label list");
  }
  throw changed_after_card(target, not_done, now.empty() ? "it was deleted or renamed" : "it was replaced",
                           "label list");
}

void ContactsClient::modify_members(const std::string& group, const std::string& resource_name, bool add,
                                    const std::string& failure_prefix) {
  auto& api = this->api();
  const json answer = wrapped(failure_prefix, [&] {
    // Adding and removing share one endpoint; only the key that holds the contact's name differs.
    return api.post(resource_path(group, "contactGroups") + "/members:modify",
                    {{add ? "resourceNamesToAdd" : "resourceNamesToRemove", json::array({resource_name})}});
  });
  // The service answers 200 for a person it does not know and says so only
  // in the answer: what it did not do is not reported as done.
  const json missing = answer.is_object() ? answer.value("notFoundResourceNames", json::array()) : json::array();
  // The name is wrapped in json so that it compares with the array's elements; a list that is
  // absent counts as nobody missing.
  if (missing.is_array() && std::find(missing.begin(), missing.end(), json(resource_name)) != missing.end()) {
    throw ContactsClientError(failure_prefix + "no contact " + resource_name + " was found");
  }
}

ordered_json ContactsClient::add_label(const std::string& resource_name, const std::string& label_name,
                                       const std::string& base_etag, const std::optional<std::string>& shown_group,
                                       const std::string& shown_name) {
  // The contact is checked first, then the label, and both come before the first write, so a
  // refusal leaves no new label behind.
  refuse_changed_person(resource_name, base_etag, "labelled", shown_name);
  std::string group = label_group(label_name, shown_group, "added");
  auto& api = this->api();
  // Remembered before group is filled in below, because the clean-up may delete only a label that
  // this call made.
  const bool made = group.empty();
  if (made) {
    const json created = wrapped("create_contact_group('" + label_name + "') failed: ", [&] {
      return api.post("/v1/contactGroups", {{"contactGroup", {{"name", label_name}}}});
    });
    group = string_of(created, "resourceName");
  }
  const std::string prefix = "add_label(" + resource_name + ", '" + label_name + "') failed: ";
  if (group.empty()) throw ContactsClientError(prefix + "the new label has no resource name");
  try {
    modify_members(group, resource_name, true, prefix);
  } catch (const ContactsClientError&) {
    // A label made for this contact alone would stay behind empty.
    if (made) {
      // Has its own try so that a failed removal is only logged and the throw below still reports
      // why the label could not be added.
      try {
        api.remove(resource_path(group, "contactGroups"));
      } catch (const std::exception& e) {
        logger()->warn("add_label: the new label {} stays, empty: {}", group, e.what());
      }
    }
    throw;
  }
  logger()->info("add_label: resource_name={} label={}", resource_name, label_name);
  return {{"resource_name", resource_name}, {"label_added", label_name}};
}

ordered_json ContactsClient::remove_label(const std::string& resource_name, const std::string& label_name,
                                          const std::string& base_etag,
                                          const std::optional<std::string>& shown_group,
                                          const std::string& shown_name) {
  refuse_changed_person(resource_name, base_etag, "unlabelled", shown_name);
  const std::string group = label_group(label_name, shown_group, "removed");
  logger()->info("remove_label: resource_name={} label={}", resource_name, label_name);
  // No label of that name is a normal result, not an error: the answer carries a note and no
  // membership request is sent. If the card had shown a label, label_group would have thrown
  // already.
  if (group.empty()) {
    return {{"resource_name", resource_name}, {"label_removed", label_name}, {"note", "label not found"}};
  }
  modify_members(group, resource_name, false, "remove_label(" + resource_name + ", '" + label_name + "') failed: ");
  return {{"resource_name", resource_name}, {"label_removed", label_name}};
}

}  // namespace corvane::connectors
