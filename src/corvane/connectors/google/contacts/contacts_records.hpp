// The plain records the Contacts client hands out, and reading the People
// service's person payload into them. A contact's `source` tells a saved
// contact from a Workspace directory profile; the connector and the
// assistant read these JSON forms by their field names.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace corvane::connectors {

struct ContactEmail {
  std::string value{};
  std::string type{};
  bool operator==(const ContactEmail&) const = default;
};

struct ContactPhone {
  std::string value{};
  std::string type{};
  bool operator==(const ContactPhone&) const = default;
};

struct Contact {
  std::string resource_name{};  // "people/c12345"
  std::string display_name{};
  std::string given_name{};
  std::string family_name{};
  std::vector<ContactEmail> emails{};
  std::vector<ContactPhone> phones{};
  std::string organization{};
  std::string job_title{};
  std::string notes{};
  std::string photo_url{};
  // "personal", "directory", "both" or "other".
  std::string source = "other";
  std::vector<std::string> source_types{};
  // The version of the person this record was read from; not in to_json.
  std::string etag{};

  // "<display name> (<first two addresses>)", for log lines.
  std::string short_summary() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Contact&) const = default;
};

namespace contacts {

// Sent with every read and write.
inline constexpr std::string_view PERSON_FIELDS =
    "names,emailAddresses,phoneNumbers,organizations,biographies,photos,metadata";
inline constexpr std::array<std::string_view, 3> VALID_SOURCES = {"personal", "directory", "both"};

// The source of a person from its metadata.sources types.
std::string classify_source(const std::vector<std::string>& source_types);
// Whether a contact of `source` answers a request for `requested`.
bool matches_source(const std::string& source, const std::string& requested);
// The requested source trimmed and lower-cased, "both" when empty; throws
// ContactsClientError naming the value as given otherwise.
std::string normalize_source(const std::string& source);

// A person payload as a record; absent or null lists read as empty.
Contact parse_person(const nlohmann::json& person);

// The given and family names a new display name is stored as. The stored
// parts are kept apart where the new name still begins with the given name
// or ends with the family name ("Given Second Family" -> "Given Second
// Other" keeps "Given Second"); otherwise the first word is the given name.
std::pair<std::string, std::string> name_parts(const std::string& display_name, const std::string& stored_given,
                                               const std::string& stored_family);

}  // namespace contacts

}  // namespace corvane::connectors
