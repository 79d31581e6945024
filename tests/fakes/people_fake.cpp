// People v1 routes over seeded persons and contact groups. Persons are kept
// as the service's payloads; an update writes only the fields its
// updatePersonFields names and is refused when its etag is not the stored
// one, as the service does for a person changed in between.
#include "fakes/people_fake.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace corvane::fakes {

namespace {

using nlohmann::json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, and a byte
// of UTF-8 text held in a plain char can be negative.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A person without metadata or sources reads as an empty list here, so one seeded that way counts
// as having no source and search() passes it over.
bool has_source(const json& person, const std::string& type) {
  const json sources = person.value("metadata", json::object()).value("sources", json::array());
  return std::any_of(sources.begin(), sources.end(),
                     [&](const json& source) { return source.value("type", "") == type; });
}

// The service's person fields by their updatePersonFields names.
std::vector<std::string> field_names(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string name;
  // Empty pieces are dropped but spaces are kept: "names,,emailAddresses" gives two names, while
  // "," gives none and so leaves an update with nothing to write.
  while (std::getline(in, name, ',')) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace

// Shared by the route handlers, which run on the server's connection threads, and by PeopleFake's
// own methods. The member functions below don't lock; the caller must already hold the mutex.
struct PeopleFake::State {
  std::mutex mutex;
  TokenCheck check;
  std::vector<json> people;  // in connection order
  std::vector<json> groups;  // with memberResourceNames
  std::map<std::string, json> scripted_searches;
  std::optional<long long> total;
  int counter = 0;

  // The pointer goes into the vector, so it holds good until people is next added to, and only
  // while the mutex is held. Of two persons with the same resource name the first added is found.
  json* find(const std::string& resource_name) {
    for (auto& person : people) {
      if (person.value("resourceName", "") == resource_name) return &person;
    }
    return nullptr;
  }
  json* find_group(const std::string& resource_name) {
    for (auto& group : groups) {
      if (group.value("resourceName", "") == resource_name) return &group;
    }
    return nullptr;
  }
  // The counter also numbers created contacts and groups, so etags don't repeat but may skip
  // numbers.
  std::string next_etag() { return "etag-" + std::to_string(++counter); }

  static RestReply not_found() { return RestReply::google_error(404, "Requested entity was not found.", "NOT_FOUND"); }

  // One page of `items` as the service pages: `pageSize` (default
  // `default_size`, at most 1000) from the offset a `pageToken` names, and
  // a nextPageToken while more remain.
  static json page_of(const std::vector<json>& items, const RestRequest& request, std::size_t default_size,
                      const char* key) {
    // With 250 items and pageSize=100 the answers hold 100, 100 and 50 items, with the tokens
    // "100" and "200" and then none.
    std::size_t size = default_size;
    // A pageSize or pageToken that isn't a number makes std::stoul throw, which RestFake's
    // dispatch turns into a 500 answer.
    if (request.query.contains("pageSize")) size = std::stoul(request.query.at("pageSize"));
    // The lower bound of 1 makes the next offset move on even for pageSize=0; with an empty page
    // and the same token a paging client would loop.
    size = std::clamp<std::size_t>(size, 1, 1000);
    const std::size_t offset = request.query.contains("pageToken") ? std::stoul(request.query.at("pageToken")) : 0;
    json page = json::array();
    // An offset at or past the end gives an empty array and no nextPageToken, not an error.
    for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) page.push_back(items[i]);
    json answer{{key, page}};
    if (offset + size < items.size()) answer["nextPageToken"] = std::to_string(offset + size);
    return answer;
  }

  // A search of saved contacts by name or address, as the service's.
  json search(const std::string& query) const {
    json results = json::array();
    const std::string needle = lowered(query);
    for (const auto& person : people) {
      if (!has_source(person, "CONTACT")) continue;
      // Names and addresses are joined into one lowered text with a space after each, so a query
      // may match anywhere inside a name or address, not just at its start.
      std::string text;
      for (const auto& name : person.value("names", json::array())) text += lowered(name.value("displayName", "")) + " ";
      for (const auto& email : person.value("emailAddresses", json::array())) {
        text += lowered(email.value("value", "")) + " ";
      }
      // An empty needle would be found in any text, so it is ruled out first and an empty query
      // gives no results.
      if (!needle.empty() && text.find(needle) != std::string::npos) results.push_back({{"person", person}});
    }
    return results;
  }
};

PeopleFake::PeopleFake(RestFake& rest, TokenCheck check) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  // The handlers stay in the RestFake's route table after this object is gone. A weak pointer lets
  // the state die with the fake, and late requests then get the 503 below; a shared one would keep
  // it alive as long as the routes.
  const std::weak_ptr<State> weak = state_;
  // Wraps a handler with the steps the routes share: get hold of the state, check the bearer
  // token, then lock and call. A request refused on its token doesn't reach the handler.
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      // A request without a bearer token is refused even when no check was given; with no check,
      // any non-empty token passes. The check runs before the mutex is taken, so it may do locking
      // of its own.
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
      }
      // Held for the whole handler, which makes each request one atomic step. A handler must not
      // call PeopleFake's public methods, since they lock this same non-recursive mutex.
      std::lock_guard lock(state->mutex);
      return handler(*state, request);
    };
  };

  rest.route("GET", "/v1/people/me/connections", guarded([](State& state, const RestRequest& request) {
               json answer = State::page_of(state.people, request, 100, "connections");
               // The override changes just the reported totals; the paging still follows the
               // stored people, so a test can make the two disagree.
               const long long total = state.total.value_or(static_cast<long long>(state.people.size()));
               answer["totalPeople"] = total;
               answer["totalItems"] = total;
               return RestReply::json(answer);
             }));
  rest.route("GET", "/v1/people:searchContacts", guarded([](State& state, const RestRequest& request) {
               const std::string query = request.query.contains("query") ? request.query.at("query") : "";
               // A scripted answer is looked up by the exact query text, case included, and
               // removed once used, so the same query sent again falls through to the real search.
               // The results are copied out before the erase destroys them.
               if (const auto it = state.scripted_searches.find(query); it != state.scripted_searches.end()) {
                 json results = it->second;
                 state.scripted_searches.erase(it);
                 return RestReply::json({{"results", results}});
               }
               json results = state.search(query);
               // No hits are answered as an object without a "results" key, whereas a scripted
               // empty array keeps the key.
               if (results.empty()) return RestReply::json(json::object());
               return RestReply::json({{"results", results}});
             }));
  rest.route("POST", "/v1/people:createContact", guarded([](State& state, const RestRequest& request) {
               json person = request.json();
               if (!person.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "INVALID_ARGUMENT");
               // On a fresh fake the first contact becomes people/c901 with etag-2 and the second
               // people/c903 with etag-4, as both values draw on the one counter. Whatever
               // resourceName, etag or metadata the client sent is overwritten.
               person["resourceName"] = "people/c" + std::to_string(900 + ++state.counter);
               person["etag"] = state.next_etag();
               // The CONTACT source is what lets search() find the new person afterwards.
               person["metadata"] = {{"sources", json::array({{{"type", "CONTACT"}}})}};
               state.people.push_back(person);
               return RestReply::json(person);
             }));
  rest.route("PATCH", "/v1/people/{id}:updateContact", guarded([](State& state, const RestRequest& request) {
               json* stored = state.find("people/" + request.params.at("id"));
               if (stored == nullptr) return State::not_found();
               const json body = request.json();
               if (!body.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "INVALID_ARGUMENT");
               // The etag is compared before the mask is looked at, so a stale request without a
               // mask gets the etag error. A body without an etag compares as empty and doesn't
               // match a generated one.
               if (body.value("etag", "") != stored->value("etag", "")) {
                 return RestReply::google_error(400, "Request person.etag is different than the current person.etag.",
                                                "FAILED_PRECONDITION");
               }
               const std::string fields =
                   request.query.contains("updatePersonFields") ? request.query.at("updatePersonFields") : "";
               if (fields.empty()) {
                 return RestReply::google_error(400, "updatePersonFields mask is required.", "INVALID_ARGUMENT");
               }
               // The mask decides, not the body. With updatePersonFields=names,phoneNumbers and a
               // body that holds names and emailAddresses, names is replaced, phoneNumbers is
               // removed because the body lacks it, and the stored emailAddresses stay as they
               // were.
               for (const auto& field : field_names(fields)) {
                 if (body.contains(field)) {
                   (*stored)[field] = body[field];
                 } else {
                   stored->erase(field);
                 }
               }
               (*stored)["etag"] = state.next_etag();
               return RestReply::json(*stored);
             }));
  rest.route("GET", "/v1/people/{id}", guarded([](State& state, const RestRequest& request) {
               const json* stored = state.find("people/" + request.params.at("id"));
               return stored ? RestReply::json(*stored) : State::not_found();
             }));
  rest.route("GET", "/v1/contactGroups", guarded([](State& state, const RestRequest& request) {
               std::vector<json> groups;
               // Taken by value, so that dropping the member list from the answer leaves the
               // stored group intact.
               for (json group : state.groups) {
                 group.erase("memberResourceNames");
                 groups.push_back(std::move(group));
               }
               json answer = State::page_of(groups, request, 30, "contactGroups");
               // Counts the groups on all pages, not those on this one.
               answer["totalItems"] = groups.size();
               return RestReply::json(answer);
             }));
  rest.route("POST", "/v1/contactGroups", guarded([](State& state, const RestRequest& request) {
               const json body = request.json();
               // A missing or malformed body parses to null, on which value() would throw; the
               // is_object test turns that case into the 400 below.
               const std::string name = body.is_object() ? body.value("contactGroup", json::object()).value("name", "")
                                                         : std::string();
               if (name.empty()) return RestReply::google_error(400, "Group name is required.", "INVALID_ARGUMENT");
               json group{{"resourceName", "contactGroups/g" + std::to_string(++state.counter)},
                          {"name", name},
                          {"formattedName", name},
                          {"groupType", "USER_CONTACT_GROUP"},
                          {"memberResourceNames", json::array()}};
               // Stored before the member list is erased from the local copy: members:modify and
               // members() need the list in the stored group, while the answer goes out without
               // it.
               state.groups.push_back(group);
               group.erase("memberResourceNames");
               return RestReply::json(group);
             }));
  rest.route("DELETE", "/v1/contactGroups/{id}", guarded([](State& state, const RestRequest& request) {
               const std::string name = "contactGroups/" + request.params.at("id");
               if (state.find_group(name) == nullptr) return State::not_found();
               // Erasing moves the remaining groups within the vector, so a pointer from
               // find_group must not be used after this.
               std::erase_if(state.groups, [&](const json& group) { return group.value("resourceName", "") == name; });
               return RestReply::json(json::object());
             }));
  rest.route("POST", "/v1/contactGroups/{id}/members:modify", guarded([](State& state, const RestRequest& request) {
               json* group = state.find_group("contactGroups/" + request.params.at("id"));
               if (group == nullptr) return State::not_found();
               const json body = request.json();
               // A reference into the stored group, so the changes below take effect at once.
               json& members = (*group)["memberResourceNames"];
               json missing = json::array();
               for (const auto& name : body.value("resourceNamesToAdd", json::array())) {
                 // Unknown names are gathered and the known ones still applied; the request as a
                 // whole succeeds.
                 if (state.find(name.get<std::string>()) == nullptr) {
                   missing.push_back(name);
                 } else if (std::find(members.begin(), members.end(), name) == members.end()) {
                   // Reached only when the name isn't in the list yet, so adding a member twice
                   // leaves one entry.
                   members.push_back(name);
                 }
               }
               for (const auto& name : body.value("resourceNamesToRemove", json::array())) {
                 if (state.find(name.get<std::string>()) == nullptr) {
                   missing.push_back(name);
                   continue;
                 }
                 // Removing a known person who isn't a member changes nothing and isn't reported
                 // as missing.
                 const auto it = std::find(members.begin(), members.end(), name);
                 if (it != members.end()) members.erase(it);
               }
               // A person's memberships are part of it: its etag moves on.
               for (const char* key : {"resourceNamesToAdd", "resourceNamesToRemove"}) {
                 for (const auto& name : body.value(key, json::array())) {
                   // Known persons named in the request get a new etag even if their membership
                   // didn't change, so a client must read a person again before its next
                   // updateContact or be refused.
                   if (json* person = state.find(name.get<std::string>())) (*person)["etag"] = state.next_etag();
                 }
               }
               json answer = json::object();
               if (!missing.empty()) answer["notFoundResourceNames"] = missing;
               return RestReply::json(answer);
             }));
}

// Drops the lasting reference to the state. A request already inside a handler holds its own and
// can finish; later ones get 503.
PeopleFake::~PeopleFake() = default;

void PeopleFake::add_person(json person) {
  std::lock_guard lock(state_->mutex);
  // The etag is made under the lock because it moves the shared counter. Duplicate resource names
  // aren't checked, and find() would return the earlier person.
  if (!person.contains("etag")) person["etag"] = state_->next_etag();
  state_->people.push_back(std::move(person));
}

void PeopleFake::add_group(const std::string& resource_name, const std::string& name,
                           const std::string& formatted_name, const std::string& group_type) {
  std::lock_guard lock(state_->mutex);
  // The empty member list has to be there from the start, because members() reads the key without
  // testing for it.
  state_->groups.push_back({{"resourceName", resource_name},
                            {"name", name},
                            {"formattedName", formatted_name.empty() ? name : formatted_name},
                            {"groupType", group_type},
                            {"memberResourceNames", json::array()}});
}

void PeopleFake::script_search(const std::string& query, json results) {
  std::lock_guard lock(state_->mutex);
  // Scripting the same query again before it is used replaces the earlier results.
  state_->scripted_searches[query] = std::move(results);
}

void PeopleFake::touch(const std::string& resource_name) {
  std::lock_guard lock(state_->mutex);
  // An unknown name is ignored. For a known one, an updateContact that still carries the old etag
  // is then refused with 400.
  if (json* found = state_->find(resource_name)) (*found)["etag"] = state_->next_etag();
}

void PeopleFake::set_total_people(long long total) {
  std::lock_guard lock(state_->mutex);
  state_->total = total;
}

void PeopleFake::load_fixture(const json& fixture) {
  // No lock is taken here because add_person and add_group each take it, and locking twice would
  // deadlock.
  for (const auto& person : fixture.value("people", json::array())) add_person(person);
  for (const auto& group : fixture.value("groups", json::array())) {
    // A group without a resourceName makes at() throw, while the other keys have defaults. An
    // empty formattedName is passed on and add_group puts the name in its place.
    add_group(group.at("resourceName").get<std::string>(), group.value("name", ""), group.value("formattedName", ""),
              group.value("groupType", "USER_CONTACT_GROUP"));
  }
}

json PeopleFake::person(const std::string& resource_name) const {
  std::lock_guard lock(state_->mutex);
  const json* found = state_->find(resource_name);
  if (found == nullptr) throw std::out_of_range("no person " + resource_name);
  // Returned as a copy made under the lock, so later requests don't change what the caller holds.
  return *found;
}

std::vector<std::string> PeopleFake::members(const std::string& group_resource_name) const {
  std::lock_guard lock(state_->mutex);
  const json* group = state_->find_group(group_resource_name);
  if (group == nullptr) return {};
  // The const operator[] requires the key to exist; both places that store a group set it.
  return (*group)["memberResourceNames"].get<std::vector<std::string>>();
}

json PeopleFake::state() const {
  std::lock_guard lock(state_->mutex);
  return {{"people", state_->people}, {"groups", state_->groups}};
}

}  // namespace corvane::fakes
