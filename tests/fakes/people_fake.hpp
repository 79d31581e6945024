// People v1 on a RestFake over persons and contact groups seeded from C++:
// connections and contactGroups paged as the service pages them (pageSize,
// pageToken), searchContacts (saved contacts only, like the
// service, or a scripted answer), get, updateContact with an etag check,
// createContact, and contactGroups list, create, delete and members:modify
// (persons it does not know are named in notFoundResourceNames; a member's
// etag moves on). Every
// route checks the bearer token like the other Google fakes; failures are
// injected and requests inspected through the RestFake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class PeopleFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`, which must outlive this fake.
  explicit PeopleFake(RestFake& rest, TokenCheck check = {});
  ~PeopleFake();
  PeopleFake(const PeopleFake&) = delete;
  PeopleFake& operator=(const PeopleFake&) = delete;

  // Stores a person payload as is (it must hold a "resourceName"); an etag
  // is added when it has none.
  void add_person(nlohmann::json person);
  // A contact group; `formatted_name` defaults to the name.
  // `group_type` as Google sets it: "USER_CONTACT_GROUP" for the person's
  // own labels, "SYSTEM_CONTACT_GROUP" for My Contacts, Starred, ...
  void add_group(const std::string& resource_name, const std::string& name, const std::string& formatted_name = "",
                 const std::string& group_type = "USER_CONTACT_GROUP");
  // The next searchContacts for `query` answers these results as they are.
  void script_search(const std::string& query, nlohmann::json results);
  // A new etag, as after an edit elsewhere.
  void touch(const std::string& resource_name);
  // What connections reports as totalPeople; the stored count when unset.
  void set_total_people(long long total);

  // Seeds from {"people": [person], "groups": [{resourceName, name,
  // formattedName}]}; every key optional.
  void load_fixture(const nlohmann::json& fixture);

  // The stored payload (throws std::out_of_range when unknown).
  nlohmann::json person(const std::string& resource_name) const;
  // The members of the group with this resource name (empty when unknown).
  std::vector<std::string> members(const std::string& group_resource_name) const;
  // {"people": [person], "groups": [{resourceName, name, formattedName,
  // memberResourceNames}]}.
  nlohmann::json state() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
