// ContactsClient: the blocking client of the People API v1 the Contacts
// connector calls on worker threads. It reads person payloads into Contact
// records, tells saved contacts from directory profiles, searches (with a
// local scan where the service cannot), creates and updates contacts by
// read-modify-write with the person's etag, and treats contact groups as
// labels, creating one on first use. It never deletes a contact. Sign-in,
// the token file and per-thread API handles come from the shared Google
// base; the People handle asks for uncompressed answers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/contacts/contacts_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

class GoogleApi;
template <class ClientError>
class GoogleClient;

class ContactsClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// The fields of a create or an update; an absent one is left out (create)
// or unchanged (update). An empty e-mail or phone list removes them all.
struct ContactFields {
  std::optional<std::string> display_name{};
  std::optional<std::vector<ContactEmail>> emails{};
  std::optional<std::vector<ContactPhone>> phones{};
  std::optional<std::string> organization{};
  std::optional<std::string> job_title{};
  std::optional<std::string> notes{};
  // The person's etag when the card was built: a person changed since is
  // not written over. Empty: the etag of the client's own read.
  std::string base_etag{};
  // The person's name as that card showed it, which a refusal names them by.
  std::string base_name{};
};

// A contact group as the label tools see it.
struct ContactGroup {
  std::string resource_name;
  std::string name;       // formattedName, else name
  bool system = false;    // Google's own group (groupType SYSTEM_CONTACT_GROUP)
};

namespace contacts {

// Contact groups are listed this many to a page, and at most this many
// pages are read.
inline constexpr int GROUP_PAGE_SIZE = 1000;
inline constexpr int MAX_GROUP_PAGES = 20;

// The person's own labels among `groups` whose name is `label_name`,
// ignoring case. Two or more are refused naming them (InvalidValueError):
// which one is meant would be a guess.
std::vector<ContactGroup> labels_named(const std::vector<ContactGroup>& groups, const std::string& label_name);

}  // namespace contacts

class ContactsClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://people.googleapis.com";

  // `client_config` is {"installed": <bundle's google section>} or empty; a
  // non-empty `api_root` overrides the section's. Touches neither network
  // nor disk.
  ContactsClient(const nlohmann::json& client_config, std::filesystem::path token_path, std::string api_root = {});
  virtual ~ContactsClient();
  ContactsClient(const ContactsClient&) = delete;
  ContactsClient& operator=(const ContactsClient&) = delete;

  virtual void authorize_interactive();
  // "contacts-api (found <total> contact(s))".
  virtual std::string check_connection();

  // The first page of connections (1..1000 of them), narrowed to `source`
  // after the fetch, so fewer than `max_results` may come back.
  virtual std::vector<Contact> list_contacts(const nlohmann::json& max_results = 50,
                                             const std::string& source = "both");
  // The service's search for saved contacts, a local scan of the
  // connections for directory profiles (and when the search finds
  // nothing); each person once, in order of first finding.
  virtual std::vector<Contact> search_contacts(const std::string& query, const nlohmann::json& max_results = 20,
                                               const std::string& source = "both");
  // Fails when the contact is not of the requested source.
  virtual Contact get_contact(const std::string& resource_name, const std::string& source = "both");
  // Without any field given, nothing is written and the current contact
  // comes back.
  virtual Contact update_contact(const std::string& resource_name, const ContactFields& changes);
  virtual Contact create_contact(const ContactFields& fields);
  // Every contact group, from every page: the person's own labels and
  // Google's system groups (My Contacts, Starred, ...).
  virtual std::vector<ContactGroup> list_groups();
  // {resource_name, label_added}; creates the label when none of the
  // person's own labels has that name (compared ignoring case; two or more
  // are refused as labels_named does). System groups are never matched by
  // name.
  // `base_etag`, when given, is the person's etag when the card was built:
  // a person changed since is not labelled (WriteNotCompletedError, naming
  // them by `shown_name`, the name the card showed).
  // `shown_group`, when given, is the label's group the card showed (empty:
  // the card said it is created): a label deleted, replaced or made since
  // is not written to or made (WriteNotCompletedError). A person the
  // service does not find fails the call, and a label made for it is
  // removed again.
  virtual nlohmann::ordered_json add_label(const std::string& resource_name, const std::string& label_name,
                                           const std::string& base_etag = {},
                                           const std::optional<std::string>& shown_group = std::nullopt,
                                           const std::string& shown_name = {});
  // {resource_name, label_removed}, with note "label not found" and no
  // change when there is no such label. `base_etag`, `shown_group` (empty:
  // the card said there is no such label) and `shown_name` as for add_label.
  virtual nlohmann::ordered_json remove_label(const std::string& resource_name, const std::string& label_name,
                                              const std::string& base_etag = {},
                                              const std::optional<std::string>& shown_group = std::nullopt,
                                              const std::string& shown_name = {});

  const std::filesystem::path& token_path() const;

 private:
  GoogleApi& api();
  std::vector<Contact> search_personal(const std::string& query, int max_results);
  // The resource name of the person's own label of that name (ignoring
  // case), empty when there is none; held to `shown_group` when given.
  std::string label_group(const std::string& label_name, const std::optional<std::string>& shown_group,
                          std::string_view not_done);
  // The refusal of a write to a person changed since its card, which
  // showed them as `shown_name`.
  static WriteNotCompletedError person_changed(const std::string& resource_name, std::string_view not_done,
                                               std::string_view shown_name);
  // Reads the person again and throws the refusal when its etag is no
  // longer `base_etag` (nothing when empty).
  void refuse_changed_person(const std::string& resource_name, const std::string& base_etag,
                             std::string_view not_done, std::string_view shown_name);
  // Changes a group's members; a person the service reports not found
  // fails the call.
  void modify_members(const std::string& group, const std::string& resource_name, bool add,
                      const std::string& failure_prefix);

  std::unique_ptr<GoogleClient<ContactsClientError>> auth_;
};

}  // namespace corvane::connectors
