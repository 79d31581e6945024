// JSON forms of the Contacts records, the source classification, and reading
// person payloads into records.
#include "corvane/connectors/google/contacts/contacts_records.hpp"

#include "corvane/connectors/service_answer.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "corvane/connectors/google/contacts/contacts_client.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Turns contact payloads into Contact records and those records into JSON, and settles which
// source a contact belongs to. parse_person is the way in: it walks the payload, collects the
// source types found in its metadata and passes them to classify_source for the single label the
// record carries. A caller's filter goes through normalize_source first and can then be compared
// with that label by matches_source. name_parts works apart from this, splitting a new display
// name with the help of the parts already stored. The small lookup helpers return blanks or shared
// empty values instead of failing on odd JSON.
std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The list under `key`; an absent, null or non-list value reads as empty.
const json& list_member(const json& object, const char* key) {
  // Static because the function returns a reference: a local empty array would be gone before the
  // caller could read it.
  static const json empty = json::array();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// First entry of the list under `key`, or a shared empty object when there is none. The result can
// therefore go straight into string_member, which finds no key in it and gives a blank string.
// Otherwise the reference points into `object` and lasts only as long as that does.
const json& first_of(const json& object, const char* key) {
  static const json none = json::object();
  const json& list = list_member(object, key);
  return list.empty() ? none : list.front();
}

}  // namespace

std::string Contact::short_summary() const {
  std::string addresses;
  // The index test puts a comma before the second address only. A contact without addresses still
  // gets its brackets, as in "Ann ()".
  for (std::size_t i = 0; i < emails.size() && i < 2; ++i) addresses += (i ? ", " : "") + emails[i].value;
  return display_name + " (" + addresses + ")";
}

ordered_json Contact::to_json() const {
  ordered_json email_list = ordered_json::array();
  for (const auto& email : emails) email_list.push_back({{"value", email.value}, {"type", email.type}});
  ordered_json phone_list = ordered_json::array();
  for (const auto& phone : phones) phone_list.push_back({{"value", phone.value}, {"type", phone.type}});
  // ordered_json keeps the keys in the order written here, so reordering these lines changes the
  // serialized output.
  return {{"resource_name", resource_name},
          {"display_name", display_name},
          {"given_name", given_name},
          {"family_name", family_name},
          {"emails", std::move(email_list)},
          {"phones", std::move(phone_list)},
          {"organization", organization},
          {"job_title", job_title},
          {"notes", notes},
          {"photo_url", photo_url},
          {"source", source},
          {"source_types", source_types}};
}

namespace contacts {

// Collects two flags over the whole list, so neither order nor duplicates matter. {"CONTACT",
// "DOMAIN_PROFILE"} gives "both", while an empty list or one of only unknown types gives "other".
std::string classify_source(const std::vector<std::string>& source_types) {
  bool saved = false;
  bool directory = false;
  for (const auto& type : source_types) {
    saved = saved || type == "CONTACT";
    directory = directory || type == "DOMAIN_PROFILE" || type == "DOMAIN_CONTACT";
  }
  if (saved && directory) return "both";
  if (directory) return "directory";
  if (saved) return "personal";
  return "other";
}

// A "both" contact answers either narrower request, and a "both" request takes everything. An
// "other" contact matches neither "personal" nor "directory", so it shows up only when "both" is
// asked for.
bool matches_source(const std::string& source, const std::string& requested) {
  if (requested == "both") return true;
  return source == requested || source == "both";
}

std::string normalize_source(const std::string& source) {
  std::string value(trim_unicode_space(source));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value.empty()) return "both";
  for (const auto valid : VALID_SOURCES) {
    if (value == valid) return value;
  }
  throw ContactsClientError("Invalid source '" + source + "': must be one of ('personal', 'directory', 'both')");
}

Contact parse_person(const json& person) {
  Contact contact;
  contact.resource_name = string_member(person, "resourceName");
  // The name, addresses and numbers a card shows are read strictly: one of
  // the wrong kind is refused rather than shown blank.
  const ServiceAnswer reader("Contacts");
  const json& names = reader.list(person, "names", WhenAbsent::Empty);
  // front() on an empty array is undefined, so an empty list goes through first_of, whose shared
  // empty object gives the reads below something valid to look at.
  const json& name = names.empty() ? first_of(person, "names") : names.front();
  contact.display_name = reader.optional_text(name, "displayName");
  contact.given_name = reader.optional_text(name, "givenName");
  contact.family_name = reader.optional_text(name, "familyName");
  for (const json& entry : reader.list(person, "emailAddresses", WhenAbsent::Empty)) {
    // Only the address is read strictly; a type of the wrong kind just becomes blank. The phone
    // loop does the same.
    contact.emails.push_back({reader.optional_text(entry, "value"), string_member(entry, "type")});
  }
  for (const json& entry : reader.list(person, "phoneNumbers", WhenAbsent::Empty)) {
    contact.phones.push_back({reader.optional_text(entry, "value"), string_member(entry, "type")});
  }
  const json& organization = first_of(person, "organizations");
  contact.organization = string_member(organization, "name");
  contact.job_title = string_member(organization, "title");
  contact.notes = string_member(first_of(person, "biographies"), "value");
  contact.photo_url = string_member(first_of(person, "photos"), "url");
  // The contains test must come first, since operator[] on a const json requires the key to exist.
  // A metadata value that is not an object is caught by list_member, which then yields no sources.
  const json metadata = person.is_object() && person.contains("metadata") ? person["metadata"] : json::object();
  for (const json& entry : list_member(metadata, "sources")) {
    std::string type = string_member(entry, "type");
    if (!type.empty()) contact.source_types.push_back(std::move(type));
  }
  contact.source = classify_source(contact.source_types);
  contact.etag = string_member(person, "etag");
  return contact;
}

// Works on a copy of the display name with its whitespace runs reduced to single spaces. The
// given-name match is tried before the family-name match, and a blank name returns two empty
// strings.
std::pair<std::string, std::string> name_parts(const std::string& display_name, const std::string& stored_given,
                                               const std::string& stored_family) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : display_name) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {};
  std::string normal;
  for (std::size_t i = 0; i < words.size(); ++i) normal += (i ? " " : "") + words[i];
  const auto rest_after = [&](const std::string& head) -> std::optional<std::string> {
    // The trailing space makes the match end at a word boundary, so a stored "Ann" does not match
    // "Anna Lee". The size test makes sure something is left over for the other part.
    if (head.empty() || normal.size() <= head.size() + 1 || !normal.starts_with(head + " ")) return std::nullopt;
    return normal.substr(head.size() + 1);
  };
  const auto front_before = [&](const std::string& tail) -> std::optional<std::string> {
    if (tail.empty() || normal.size() <= tail.size() + 1 || !normal.ends_with(" " + tail)) return std::nullopt;
    return normal.substr(0, normal.size() - tail.size() - 1);
  };
  if (const auto family = rest_after(stored_given)) return {stored_given, *family};
  if (const auto given = front_before(stored_family)) return {*given, stored_family};
  // Neither stored part fits: "Ann Mary Lee" becomes "Ann" and "Mary Lee", and a single word
  // leaves the family name empty.
  std::string family;
  for (std::size_t i = 1; i < words.size(); ++i) family += (i > 1 ? " " : "") + words[i];
  return {words[0], family};
}

}  // namespace contacts

}  // namespace corvane::connectors
