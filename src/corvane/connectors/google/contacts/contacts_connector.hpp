// google/contacts/: the Contacts connector (People API), its client and its
// records.
//
// ContactsConnector: the seven Contacts tools on the shared connector frame.
// Listing, searching and reading one contact run at once and are audited by
// the frame; updating, creating and the two label changes wait for an
// approval card showing what changes ("current → new"). The free-text notes
// of every contact handed out pass the `contacts_privacy` filter; the other
// fields have no category of their own. There is no delete.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/contacts/contacts_client.hpp"

namespace corvane::connectors {

class ContactsConnector final : public ConnectorFrame {
 public:
  explicit ContactsConnector(std::shared_ptr<ContactsClient> client);

 private:
  void declare_tools();

  // Reads (contacts_connector.cpp).
  nlohmann::ordered_json list_contacts(const ToolCall& call);
  nlohmann::ordered_json search_contacts(const ToolCall& call);
  nlohmann::ordered_json get_contact(const ToolCall& call);

  // Writes (contacts_connector_writes.cpp).
  nlohmann::ordered_json update_contact(const ToolCall& call);
  nlohmann::ordered_json create_contact(const ToolCall& call);
  nlohmann::ordered_json change_label(const ToolCall& call, bool add);


  template <class Op>
  auto fetch_contacts(Op op) {
    return fetch<ContactsClientError>(std::move(op));
  }

  std::shared_ptr<ContactsClient> client_;
};

namespace contacts {

// A contact's mapping with its notes passed through the privacy filter.
nlohmann::ordered_json filtered_contact(const Contact& contact);

}  // namespace contacts

}  // namespace corvane::connectors
