// ContactsClient against the People and OAuth fakes: reading person
// payloads and their sources, the requests each operation sends (the
// uncompressed transport, clamped counts, the update mask and etag), the
// search with its fallbacks, labels as contact groups, and the error texts.
#include "corvane/connectors/google/contacts/contacts_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"
#include "corvane/call/service_client_error.hpp"

#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/people_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// The expected texts below take the code and the message from this body, as in "HTTP 500: Backend
// Error"; its status does not appear in them.
const std::string BACKEND_ERROR = R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})";
const std::string CONNECTIONS = "/v1/people/me/connections";

// Gives the text of a ContactsClientError, or "" when the operation succeeds, so comparing with a
// text also proves that something was thrown. An exception of an unrelated type passes through and
// fails the test.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const ContactsClientError& e) {
    return e.what();
  }
  return "";
}

// Builds a payload in the shape the service sends. The source types decide how the contact is
// classified later; without an email the address key is left out altogether, not written as an
// empty list.
json person(const std::string& id, const std::string& name, const std::vector<std::string>& sources,
            const std::string& email = "") {
  // Starts as an array so that a person without sources gets [] and not null.
  json source_list = json::array();
  for (const auto& type : sources) source_list.push_back({{"type", type}});
  json out{{"resourceName", "people/" + id},
           {"names", json::array({{{"displayName", name}}})},
           {"metadata", {{"sources", source_list}}}};
  if (!email.empty()) out["emailAddresses"] = json::array({{{"value", email}, {"type", "work"}}});
  return out;
}

// Collects resource names such as "people/c1", not display names, so that lists can be compared by
// identity and order.
std::vector<std::string> names_of(const std::vector<Contact>& contacts) {
  std::vector<std::string> out;
  for (const auto& contact : contacts) out.push_back(contact.resource_name);
  return out;
}

// The people fake starts with four contacts, one for each class of source: c1 is personal, c2 is
// both, d3 is directory and p4 is other. Many expected lists below follow from this set and its
// order.
class ContactsClientTest : public testing::GoogleClientTest<fakes::PeopleFake> {
 protected:
  ContactsClientTest() : GoogleClientTest(CONTACTS_SCOPES, "credentials/contacts_token.json") {
    people_.add_person(person("c1", "Ada Lovelace", {"CONTACT"}, "ada@example.com"));
    people_.add_person(person("c2", "Grace Hopper", {"CONTACT", "DOMAIN_PROFILE"}, "grace@corp.example"));
    people_.add_person(person("d3", "Alan Turing", {"DOMAIN_PROFILE"}, "alan@corp.example"));
    people_.add_person(person("p4", "Just Profile", {"PROFILE"}));
  }

  // Built on the first call and then kept, so a test can prepare the fakes beforehand and all its
  // calls go through one client.
  ContactsClient& client() {
    if (!client_) client_ = std::make_unique<ContactsClient>(client_config(), token_path_);
    return *client_;
  }

  // Gives method and path without the query, in the order sent, which is enough to compare a whole
  // exchange in one expectation.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& request : service_requests()) out.push_back(request.method + " " + request.path);
    return out;
  }

  // Another name for the fixture's own service, not a second fake. It is bound before the
  // constructor body runs, which already uses it to add people.
  fakes::PeopleFake& people_ = service_;
  std::unique_ptr<ContactsClient> client_;
};

TEST(ContactsRecords, ReadsPersonPayloads) {
  // The payload has more than one entry in several lists to show which are kept: all addresses and
  // phones, but just the first name and biography. The second address has no type, and one source
  // has none either.
  const Contact full = contacts::parse_person(
      {{"resourceName", "people/c9"},
       {"names", json::array({{{"displayName", "Ada Lovelace"}, {"givenName", "Ada"}, {"familyName", "Lovelace"}},
                              {{"displayName", "Second"}}})},
       {"emailAddresses", json::array({{{"value", "a@x.example"}, {"type", "home"}}, {{"value", "b@x.example"}},
                                       {{"value", "c@x.example"}}})},
       {"phoneNumbers", json::array({{{"value", "+1 555"}, {"type", "mobile"}}})},
       {"organizations", json::array({{{"name", "Engines"}, {"title", "Analyst"}}})},
       {"biographies", json::array({{{"value", "Met at the salon"}}, {{"value", "ignored"}}})},
       {"photos", json::array({{{"url", "https://photo.example/1"}}})},
       {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}, {{"id", "no type"}}, {{"type", "DOMAIN_CONTACT"}}})}}}});
  EXPECT_EQ(full.display_name, "Ada Lovelace");
  EXPECT_EQ(full.given_name, "Ada");
  EXPECT_EQ(full.family_name, "Lovelace");
  EXPECT_EQ(full.emails.size(), 3u);
  // An address without a type is kept with an empty one.
  EXPECT_EQ(full.emails[1], (ContactEmail{"b@x.example", ""}));
  EXPECT_EQ(full.phones, (std::vector<ContactPhone>{{"+1 555", "mobile"}}));
  EXPECT_EQ(full.organization, "Engines");
  EXPECT_EQ(full.job_title, "Analyst");
  EXPECT_EQ(full.notes, "Met at the salon");
  EXPECT_EQ(full.photo_url, "https://photo.example/1");
  // The source entry that has an id but no type is skipped; the other two keep their order.
  EXPECT_EQ(full.source_types, (std::vector<std::string>{"CONTACT", "DOMAIN_CONTACT"}));
  // CONTACT counts as personal and DOMAIN_CONTACT as directory, which together make "both".
  EXPECT_EQ(full.source, "both");
  // The summary stops after two addresses, although the contact has three.
  EXPECT_EQ(full.short_summary(), "Ada Lovelace (a@x.example, b@x.example)");

  // The order of the keys is part of what is checked, so the mapping has to keep insertion order;
  // sorted by name, "display_name" would come before "resource_name".
  std::vector<std::string> keys;
  const auto mapping = full.to_json();
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resource_name", "display_name", "given_name", "family_name", "emails",
                                            "phones", "organization", "job_title", "notes", "photo_url", "source",
                                            "source_types"}));

  // Null lists read as empty, not as a failure.
  const Contact sparse = contacts::parse_person(
      {{"resourceName", "people/c1"}, {"emailAddresses", nullptr}, {"names", nullptr}, {"metadata", nullptr}});
  EXPECT_TRUE(sparse.emails.empty());
  EXPECT_EQ(sparse.display_name, "");
  // Without any source type the contact is classed as "other".
  EXPECT_EQ(sparse.source, "other");
}

TEST(ContactsRecords, ClassifiesAndMatchesSources) {
  struct Case {
    std::vector<std::string> types;
    std::string source;
    std::vector<std::string> matched_by;  // of personal, directory, both
  };
  // A contact of both kinds matches a personal and a directory request alike. A request for "both"
  // takes everything, including "other", so p4 of the fixture shows up there and nowhere else.
  const std::vector<Case> cases = {
      {{"CONTACT"}, "personal", {"personal", "both"}},
      {{"DOMAIN_PROFILE"}, "directory", {"directory", "both"}},
      {{"DOMAIN_CONTACT"}, "directory", {"directory", "both"}},
      {{"CONTACT", "DOMAIN_PROFILE"}, "both", {"personal", "directory", "both"}},
      {{"PROFILE"}, "other", {"both"}},
      {{}, "other", {"both"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.types.size()));
    EXPECT_EQ(contacts::classify_source(c.types), c.source);
    std::vector<std::string> matched;
    // The matches are gathered in the order of VALID_SOURCES, which the lists in the table follow.
    for (const auto requested : contacts::VALID_SOURCES) {
      if (contacts::matches_source(c.source, std::string(requested))) matched.emplace_back(requested);
    }
    EXPECT_EQ(matched, c.matched_by);
  }
}

// Surrounding blanks and case are ignored, and an empty source means "both". A refused value is
// quoted as it was given, so ' All ' keeps its blanks and capital in the message.
TEST(ContactsRecords, NormalizesRequestedSources) {
  EXPECT_EQ(contacts::normalize_source(" Personal "), "personal");
  EXPECT_EQ(contacts::normalize_source("DIRECTORY"), "directory");
  EXPECT_EQ(contacts::normalize_source(""), "both");
  EXPECT_EQ(error_of([] { contacts::normalize_source("all"); }),
            "Invalid source 'all': must be one of ('personal', 'directory', 'both')");
  EXPECT_EQ(error_of([] { contacts::normalize_source(" All "); }),
            "Invalid source ' All ': must be one of ('personal', 'directory', 'both')");
}

TEST_F(ContactsClientTest, EveryRequestAsksForAnUncompressedAnswer) {
  EXPECT_EQ(client().check_connection(), "contacts-api (found 4 contact(s))");
  client().list_contacts();
  // No label of this name was added to the fake, so the call also sends writes: one to create the
  // group and one to change its members. The header is thereby checked on GET and POST.
  client().add_label("people/c1", "Friends");
  const auto requests = service_requests();
  // An assertion, because the first request is read by index below.
  ASSERT_GE(requests.size(), 4u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " " + request.target);
    EXPECT_EQ(request.header("accept-encoding"), "identity");
  }
  // The check fetches one person with names alone and still reports four, so the number comes from
  // the total in the answer and not from the length of the page.
  EXPECT_EQ(requests[0].query.at("pageSize"), "1");
  EXPECT_EQ(requests[0].query.at("personFields"), "names");
}

TEST_F(ContactsClientTest, ConnectionCheckReportsTheTotal) {
  // Far more than the four people the fake holds, which again separates the reported total from
  // the people returned.
  people_.set_total_people(1234);
  EXPECT_EQ(client().check_connection(), "contacts-api (found 1234 contact(s))");
  rest_.fail_next("GET", CONNECTIONS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().check_connection(); }),
            "Contacts connection check failed: HTTP 500: Backend Error");
  // fail_next also serves to script a successful answer. This one has no total, and the text then
  // shows "?" instead of claiming zero.
  rest_.fail_next("GET", CONNECTIONS, 200, R"({"connections": []})");
  EXPECT_EQ(client().check_connection(), "contacts-api (found ? contact(s))");
}

TEST_F(ContactsClientTest, ListsOnePageClampedAndFilteredBySource) {
  struct Case {
    json max_results;
    std::string source;
    std::string page_size;
    std::vector<std::string> expected;
  };
  // The count is held between 1 and 1000: 0 is sent as 1 and 5000 as 1000. The source filter works
  // on the page received. With a count of 2 the page is c1 and c2; c1 is not in the directory, so
  // one contact is left, and d3 lies beyond the page.
  const std::vector<Case> cases = {
      {50, "both", "50", {"people/c1", "people/c2", "people/d3", "people/p4"}},
      {0, " Personal ", "1", {"people/c1"}},
      {5000, "personal", "1000", {"people/c1", "people/c2"}},
      {10, "directory", "10", {"people/c2", "people/d3"}},
      // Filtered after the fetch: a narrow source may return fewer.
      {2, "directory", "2", {"people/c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_results.dump() + " " + c.source);
    rest_.clear_requests();
    EXPECT_EQ(names_of(client().list_contacts(c.max_results, c.source)), c.expected);
    const auto requests = service_requests();
    // One request even when the filter leaves fewer than asked for: the client does not fetch
    // another page to fill the gap.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.at("pageSize"), c.page_size);
    EXPECT_EQ(requests[0].query.at("personFields"),
              "names,emailAddresses,phoneNumbers,organizations,biographies,photos,metadata");
    std::vector<std::string> sources;
    // The parameter occurs three times, so it is read from the full list of pairs, which keeps
    // repeats and their order.
    for (const auto& [key, value] : requests[0].query_all) {
      if (key == "sources") sources.push_back(value);
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"READ_SOURCE_TYPE_CONTACT", "READ_SOURCE_TYPE_PROFILE",
                                                 "READ_SOURCE_TYPE_DOMAIN_CONTACT"}));
  }
  // The source is checked before anything is sent, so a wrong one leaves the request log empty.
  rest_.clear_requests();
  EXPECT_EQ(error_of([&] { client().list_contacts(50, "all"); }),
            "Invalid source 'all': must be one of ('personal', 'directory', 'both')");
  EXPECT_TRUE(service_requests().empty());
  rest_.fail_next("GET", CONNECTIONS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().list_contacts(); }), "list_contacts failed: HTTP 500: Backend Error");
}

TEST_F(ContactsClientTest, SearchesPersonalContactsWithFallbacks) {
  // Each case states both the contacts found and the requests sent, because the same result could
  // come from the search or from the scan.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string query;
    std::string source;
    std::vector<std::string> expected;
    std::vector<std::string> calls;
  };
  const std::string SEARCH = "GET /v1/people:searchContacts";
  const std::string LIST = "GET " + CONNECTIONS;
  // The scan ignores case, so "ALAN" finds Alan Turing, and it looks at addresses too: "ada@"
  // finds c1 and "corp.example" finds c2 and d3. A directory request goes straight to the listing.
  // An empty search result and a failed search both lead on to the scan.
  const std::vector<Case> cases = {
      {"service hit", [] {}, "ada", "both", {"people/c1"}, {SEARCH}},
      {"listed twice, returned once at its first place",
       [&] {
         people_.script_search("gr", json::array({{{"person", person("c2", "Grace Hopper", {"CONTACT"})}},
                                                  {{"person", person("c1", "Ada Lovelace", {"CONTACT"})}},
                                                  {{"person", person("c2", "Grace Hopper", {"CONTACT"})}}}));
       },
       "gr", "both", {"people/c2", "people/c1"}, {SEARCH}},
      {"a result without a person wrapper is the person",
       [&] { people_.script_search("x", json::array({person("c1", "Ada Lovelace", {"CONTACT"})})); }, "x", "both",
       {"people/c1"}, {SEARCH}},
      // The service's search misses directory-only colleagues; the scan of
      // the connections finds them, also for a personal request.
      {"no hit scans every source", [] {}, "ALAN", "personal", {"people/d3"}, {SEARCH, LIST}},
      {"a failed search scans", [&] { rest_.fail_next("GET", "/v1/people:searchContacts", 500, BACKEND_ERROR); },
       "ada@", "both", {"people/c1"}, {SEARCH, LIST}},
      {"directory never searches", [] {}, "corp.example", "directory", {"people/c2", "people/d3"}, {LIST}},
      {"nothing anywhere", [] {}, "nobody", "both", {}, {SEARCH, LIST}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer or failure is set up first and has to outlast the clearing of the log,
    // which removes recorded requests.
    c.arrange();
    rest_.clear_requests();
    EXPECT_EQ(names_of(client().search_contacts(c.query, 20, c.source)), c.expected);
    EXPECT_EQ(calls(), c.calls);
  }
  rest_.clear_requests();
  // The limit applies to the matches, not to the fetch. c1 comes first in the listing and does not
  // match "corp", so a page of one would find nothing; the scan asks for 1000 and cuts c2 and d3
  // down to c2.
  EXPECT_EQ(names_of(client().search_contacts("corp", 1, "directory")), (std::vector<std::string>{"people/c2"}));
  EXPECT_EQ(service_requests()[0].query.at("pageSize"), "1000");
  rest_.clear_requests();
  // A limit of 0 is raised to 1 for the search request as well.
  client().search_contacts("ada", 0);
  EXPECT_EQ(service_requests()[0].query.at("pageSize"), "1");

  // The scan fails with the listing's text; a search without an answer at
  // all is not a refusal to fall back from.
  rest_.fail_next("GET", CONNECTIONS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().search_contacts("q", 20, "directory"); }),
            "list_contacts failed: HTTP 500: Backend Error");
  // The source is refused by the same rule and in the same words as in a listing.
  EXPECT_EQ(error_of([&] { client().search_contacts("q", 20, "everyone"); }),
            "Invalid source 'everyone': must be one of ('personal', 'directory', 'both')");
}

TEST_F(ContactsClientTest, GetsOneContactOfTheRequestedSource) {
  // c2 has both kinds of source and so satisfies either request. p4 has neither, and is returned
  // only because the default source accepts everything.
  EXPECT_EQ(client().get_contact("people/c2", "personal").display_name, "Grace Hopper");
  EXPECT_EQ(client().get_contact("people/c2", "directory").display_name, "Grace Hopper");
  EXPECT_EQ(client().get_contact("people/p4").display_name, "Just Profile");
  // The contact was read successfully here, so the text names the mismatch of sources and has no
  // HTTP status.
  EXPECT_EQ(error_of([&] { client().get_contact("people/p4", "personal"); }),
            "get_contact(people/p4): contact source is 'other', but source='personal' was requested");
  EXPECT_EQ(error_of([&] { client().get_contact("people/nobody"); }),
            "get_contact(people/nobody) failed: HTTP 404: Requested entity was not found.");
  // A resource name cannot step out of its path segment.
  rest_.clear_requests();
  // The slash after the leading "people" stays, and all that follows is encoded as one segment,
  // turning "../contactGroups" into "..%2FcontactGroups". A name without that prefix is encoded
  // whole.
  EXPECT_NE(error_of([&] { client().get_contact("people/../contactGroups"); }), "");
  EXPECT_NE(error_of([&] { client().get_contact("contactGroups/g1"); }), "");
  const auto requests = service_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The raw target is compared because it still shows the encoding; it is cut at the question mark
  // to leave out the query.
  EXPECT_EQ(requests[0].target.substr(0, requests[0].target.find('?')), "/v1/people/..%2FcontactGroups");
  EXPECT_EQ(requests[1].target.substr(0, requests[1].target.find('?')), "/v1/contactGroups%2Fg1");
}

TEST_F(ContactsClientTest, UpdatesOnlyTheGivenFieldsWithTheEtag) {
  // Organizations, biographies and names get a second entry each, so that the cases can tell a
  // replaced list from an edit of its first entry.
  json ada = person("c7", "Ada Lovelace", {"CONTACT"}, "ada@example.com");
  ada["phoneNumbers"] = json::array({{{"value", "+1 555"}}});
  ada["organizations"] = json::array({{{"name", "Engines"}, {"title", "Analyst"}}, {{"name", "Second"}}});
  ada["biographies"] = json::array({{{"value", "old"}}, {{"value", "older"}}});
  ada["names"].push_back({{"displayName", "Alias"}});
  people_.add_person(ada);
  struct Case {
    std::string name;
    // A field left out is not touched, while a field that is given but empty is a change: an empty
    // phone list removes the numbers.
    ContactFields changes;
    std::string mask;
    std::function<void(const json& stored)> check;
  };
  // Notes, addresses and phones replace their whole list, while a name or job title edits the
  // first entry and leaves the second alone. A new display name is split at its first run of
  // blanks: "Augusta  Ada King" gives "Augusta" and "Ada King", and the display name keeps both
  // blanks. The last case sets four fields and pins the order of the mask.
  const std::vector<Case> cases = {
      {"notes replace every biography", {.notes = "new"}, "biographies",
       [](const json& stored) {
         EXPECT_EQ(stored["biographies"], json::parse(R"([{"value":"new","contentType":"TEXT_PLAIN"}])"));
       }},
      {"three words: given name, then a two-word family name", {.display_name = "Augusta  Ada King"}, "names",
       [](const json& stored) {
         EXPECT_EQ(stored["names"][0]["givenName"], "Augusta");
         EXPECT_EQ(stored["names"][0]["familyName"], "Ada King");
         EXPECT_EQ(stored["names"][0]["displayName"], "Augusta  Ada King");
         EXPECT_EQ(stored["names"][1]["displayName"], "Alias");
       }},
      {"blanks only empty both", {.display_name = "   "}, "names",
       [](const json& stored) {
         EXPECT_EQ(stored["names"][0]["givenName"], "");
         EXPECT_EQ(stored["names"][0]["familyName"], "");
       }},
      {"one address replaces all", {.emails = std::vector<ContactEmail>{{"new@example.com", "home"}}},
       "emailAddresses",
       [](const json& stored) {
         EXPECT_EQ(stored["emailAddresses"], json::parse(R"([{"value":"new@example.com","type":"home"}])"));
       }},
      {"an empty list removes every number", {.phones = std::vector<ContactPhone>{}}, "phoneNumbers",
       [](const json& stored) { EXPECT_FALSE(stored.contains("phoneNumbers") && !stored["phoneNumbers"].empty()); }},
      {"job title keeps the organisation", {.job_title = "Countess"}, "organizations",
       [](const json& stored) {
         EXPECT_EQ(stored["organizations"][0], json::parse(R"({"name":"Engines","title":"Countess"})"));
         EXPECT_EQ(stored["organizations"][1]["name"], "Second");
       }},
      {"masks in a fixed order",
       {.display_name = "Ada", .emails = std::vector<ContactEmail>{}, .organization = "X", .notes = "n"},
       "names,emailAddresses,organizations,biographies", [](const json&) {}},
  };
  // The cases run one after another on the same contact, so each starts from what the previous one
  // stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case and before the update, since the client must send the etag of the
    // contact as it is now.
    const std::string etag = people_.person("people/c7")["etag"];
    rest_.clear_requests();
    const Contact updated = client().update_contact("people/c7", c.changes);
    // The contact is read before it is written: the write needs the etag and the list entries that
    // are to be kept.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/people/c7", "PATCH /v1/people/c7:updateContact"}));
    const auto requests = service_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query.at("updatePersonFields"), c.mask);
    // The etag travels in the body, where the service can compare it with the stored one.
    EXPECT_EQ(requests[1].json()["etag"], etag);
    const json stored = people_.person("people/c7");
    c.check(stored);
    // The result returned has to equal the contact as stored after the write, not the one read
    // before it.
    EXPECT_EQ(updated, contacts::parse_person(stored));
  }

  // Nothing given: no write, the current contact.
  rest_.clear_requests();
  // Empty changes still need the read, which supplies the contact that is returned.
  EXPECT_EQ(client().update_contact("people/c7", {}).resource_name, "people/c7");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/people/c7"}));
}

// An update is written on what its card was built from: the stored name
// parts stay apart, a replaced list keeps what it does not change, and a
// contact edited since the card is not written over.
TEST_F(ContactsClientTest, AnUpdateKeepsWhatItDoesNotChangeAndRefusesAContactChangedSince) {
  // The given name has two words on purpose: splitting the display name at its first blank would
  // move "Second" into the family name.
  json given = person("c8", "Given Second Family", {"CONTACT"});
  given["names"][0].update({{"givenName", "Given Second"}, {"familyName", "Family"}});
  given["emailAddresses"] = json::parse(R"([
      {"value": "gs@example.com", "type": "work", "displayName": "G. S.", "metadata": {"primary": true}},
      {"value": "old@example.com", "type": "home"}])");
  people_.add_person(given);
  struct NameCase {
    std::string display_name;
    std::string given_name;
    std::string family_name;
  };
  // Each case starts from the names the previous one stored. "Given Second Other" begins with the
  // stored given name, so the rest is the family name. "New Given Other" then ends with the stored
  // family name "Other", so what precedes it is the given name. The third shares neither part and
  // is split after its first word.
  const std::vector<NameCase> names = {
      {"Given Second Other", "Given Second", "Other"},  // only the family name changed
      {"New Given Other", "New Given", "Other"},         // only the given name changed
      {"Someone Else Entirely", "Someone", "Else Entirely"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.display_name);
    // Passing the current etag as the base stands for a card built from the latest state, so the
    // update goes through.
    const std::string etag = people_.person("people/c8")["etag"];
    client().update_contact("people/c8", {.display_name = c.display_name, .base_etag = etag});
    const json stored = people_.person("people/c8")["names"][0];
    EXPECT_EQ(stored["givenName"], c.given_name);
    EXPECT_EQ(stored["familyName"], c.family_name);
  }

  const std::string etag = people_.person("people/c8")["etag"];
  client().update_contact("people/c8", {.emails = std::vector<ContactEmail>{{"GS@example.com", "home"}}, .base_etag = etag});
  EXPECT_EQ(people_.person("people/c8")["emailAddresses"],
            json::parse(R"([{"value": "GS@example.com", "type": "home", "displayName": "G. S.",
                             "metadata": {"primary": true}}])"));

  // Someone edits the contact while its card waits.
  const std::string seen = people_.person("people/c8")["etag"];
  people_.touch("people/c8");
  rest_.clear_requests();
  try {
    client().update_contact("people/c8", {.notes = "x", .base_etag = seen});
    FAIL() << "no error";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Contact people/c8 was not updated: it was changed after the approval card was built. Nothing was "
              "written; read the contact again and make the change on top of what it holds now.");
  }
  // The mismatch shows up in the client's own read, so the update ends after the GET and no PATCH
  // is sent.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/people/c8"}));
}

// The text tells a failed read ("fetch failed for ...") from a failed write and from an answer
// that cannot be used, so each of the three is provoked in turn.
TEST_F(ContactsClientTest, UpdateFailuresNameTheirStep) {
  EXPECT_EQ(error_of([&] { client().update_contact("people/none", {.notes = "x"}); }),
            "update_contact: fetch failed for people/none: HTTP 404: Requested entity was not found.");
  // Someone changes the person between the read and the write: the
  // service refuses the etag sent, and the refusal says what happened.
  for (const std::string base : {"", "card"}) {
    SCOPED_TRACE(base.empty() ? "the client's own read" : "the card's etag");
    const std::string etag = base.empty() ? std::string() : people_.person("people/c1").value("etag", "");
    // The counter lives in the lambda and is 0 again for each round. The first request is the read
    // and the second the write, so the contact changes after the read has already agreed with the
    // base etag. The client cannot notice this itself; the refusal has to come from the service.
    before_service_request_ = [&, step = 0]() mutable {
      if (++step == 2) people_.touch("people/c1");
    };
    try {
      client().update_contact("people/c1", {.notes = "x", .base_etag = etag});
      ADD_FAILURE() << "written over another client's change";
    } catch (const WriteNotCompletedError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Contact people/c1 was not updated: it was changed after the approval card was built. Nothing was "
                "written; read the contact again and make the change on top of what it holds now.");
    }
    // Removed before the next round and the later updates, which would otherwise have their
    // contact changed too.
    before_service_request_ = nullptr;
    // c1 had no notes to begin with, so the lack of biographies shows that nothing was written.
    EXPECT_FALSE(people_.person("people/c1").contains("biographies"));
  }
  // A 400 for any other reason stays the service's error.
  rest_.fail_next("PATCH", "/v1/people/c1", 400, R"({"error":{"code":400,"message":"Bad field","status":"INVALID_ARGUMENT"}})");
  EXPECT_EQ(error_of([&] { client().update_contact("people/c1", {.notes = "x"}); }),
            "update_contact failed: HTTP 400: Bad field");
  // A successful status with a list where a person belongs. Just the start of the text is
  // compared; rfind with position 0 yields 0 exactly when the text begins with it.
  rest_.fail_next("GET", "/v1/people/c1", 200, R"([1, 2])");
  EXPECT_EQ(error_of([&] { client().update_contact("people/c1", {.notes = "x"}); }).rfind(
                "update_contact failed unexpectedly: ", 0),
            0u);
}

TEST_F(ContactsClientTest, CreatesWithOnlyWhatIsGiven) {
  rest_.clear_requests();
  // The phone list is given but empty. On an update that removes the numbers; on a new contact
  // there is nothing to remove, so the key is left out of the request.
  const Contact created = client().create_contact({.display_name = "Charles Babbage",
                                                   .emails = std::vector<ContactEmail>{{"cb@example.com", "work"}},
                                                   .phones = std::vector<ContactPhone>{},
                                                   .job_title = "Inventor",
                                                   .notes = "Engine"});
  const auto requests = service_requests();
  // A new contact takes a single request, with no read before it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/people:createContact");
  // The display name is sent whole and also split into its parts. A job title without an
  // organisation gives an entry with a title alone, not one with an empty name.
  EXPECT_EQ(requests[0].json(), json::parse(R"({
    "names": [{"displayName": "Charles Babbage", "givenName": "Charles", "familyName": "Babbage"}],
    "emailAddresses": [{"value": "cb@example.com", "type": "work"}],
    "organizations": [{"title": "Inventor"}],
    "biographies": [{"value": "Engine", "contentType": "TEXT_PLAIN"}]})"));
  EXPECT_EQ(created.display_name, "Charles Babbage");
  EXPECT_EQ(created.source, "personal");
  // Looked up by the name the service assigned, which shows that the returned contact is the
  // stored one.
  EXPECT_EQ(people_.person(created.resource_name)["emailAddresses"][0]["value"], "cb@example.com");

  rest_.clear_requests();
  // An empty display name counts as not given, so the body is an empty object and holds no "names"
  // entry.
  client().create_contact({.display_name = ""});
  EXPECT_EQ(service_requests()[0].json(), json::object());
  rest_.fail_next("POST", "/v1/people:createContact", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().create_contact({}); }), "create_contact failed: HTTP 500: Backend Error");
}

TEST_F(ContactsClientTest, LabelsAreContactGroupsMatchedIgnoringCase) {
  // One group with a capitalised name and one whose formatted name differs from its name, to cover
  // both ways a label can match.
  people_.add_group("contactGroups/vip", "VIP");
  people_.add_group("contactGroups/myContacts", "myContacts", "My Contacts");

  rest_.clear_requests();
  // The answer repeats the label as the caller wrote it, "vip", and not the group's own spelling
  // "VIP".
  EXPECT_EQ(client().add_label("people/c1", "vip"), nlohmann::ordered_json::parse(R"({"resource_name":"people/c1","label_added":"vip"})"));
  // An existing label takes two requests: the listing that finds its resource name and the change
  // of members.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/contactGroups", "POST /v1/contactGroups/vip/members:modify"}));
  EXPECT_EQ(service_requests()[0].query.at("pageSize"), "1000");
  EXPECT_EQ(people_.members("contactGroups/vip"), (std::vector<std::string>{"people/c1"}));
  // System groups match by their formatted name.
  client().add_label("people/c2", "my contacts");
  EXPECT_EQ(people_.members("contactGroups/myContacts"), (std::vector<std::string>{"people/c2"}));

  // A new label is created first.
  rest_.clear_requests();
  // Three requests are needed now: listing, creation and change of members. The last has to use
  // the resource name that the creation returns.
  client().add_label("people/c2", "Chess Club");
  const auto made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1], "POST /v1/contactGroups");
  EXPECT_EQ(service_requests()[1].json(), json::parse(R"({"contactGroup":{"name":"Chess Club"}})"));
  const json groups = people_.state()["groups"];
  // The new group is the last one in the fake's state, so back() is the group just made.
  EXPECT_EQ(groups.back()["name"], "Chess Club");
  EXPECT_EQ(groups.back()["memberResourceNames"], json::array({"people/c2"}));

  EXPECT_EQ(client().remove_label("people/c1", "VIP"),
            nlohmann::ordered_json::parse(R"({"resource_name":"people/c1","label_removed":"VIP"})"));
  EXPECT_TRUE(people_.members("contactGroups/vip").empty());

  // Removing a label that does not exist is not an error: the answer carries a note. The listing
  // is the sole request, and unlike add_label no group is made.
  rest_.clear_requests();
  EXPECT_EQ(client().remove_label("people/c1", "Unknown"),
            nlohmann::ordered_json::parse(R"({"resource_name":"people/c1","label_removed":"Unknown","note":"label not found"})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/contactGroups"}));
}

// Labels are read from every page: a label past the first thousand is
// found, not made again, and a name two labels share is refused naming
// both. A write holds to the label its card showed.
TEST_F(ContactsClientTest, LabelsAreFoundOnEveryPageAndHeldToWhatTheCardShowed) {
  // With 1000 groups to a page, these 1200 put "Team" on the second page. A lookup that stopped at
  // the first page would miss it and create another.
  for (int i = 0; i < 1200; ++i) {
    people_.add_group("contactGroups/g" + std::to_string(i), "Label " + std::to_string(i));
  }
  people_.add_group("contactGroups/team", "Team");
  const std::size_t groups = people_.state()["groups"].size();
  rest_.clear_requests();
  client().add_label("people/c1", "team");
  EXPECT_EQ(people_.members("contactGroups/team"), (std::vector<std::string>{"people/c1"}));
  // An unchanged number of groups shows that the label was found and not made a second time.
  EXPECT_EQ(people_.state()["groups"].size(), groups);
  // Counted before the removal, which reads the listing again; the two requests are the two pages
  // read by add_label.
  EXPECT_EQ(rest_.requests_to("GET", "/v1/contactGroups").size(), 2u);
  EXPECT_EQ(client().remove_label("people/c1", "Team"),
            nlohmann::ordered_json::parse(R"({"resource_name":"people/c1","label_removed":"Team"})"));
  EXPECT_TRUE(people_.members("contactGroups/team").empty());

  // What the card showed: the label it named, or that it makes one.
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string refusal;
  };
  // The last argument is what the card showed: a group's resource name, or "" for no such label.
  // "Team" exists, so another name means it was replaced, and "" means it was made since. "Gone"
  // does not exist, so a name held for it means it was deleted or renamed. Calls without this
  // argument are not held to anything.
  const std::vector<Case> held = {
      {"named label gone", [&] { client().add_label("people/c1", "Team", "", "contactGroups/gone"); },
       "Label 'Team' was not added: it was replaced after the approval card was built."},
      {"label made since", [&] { client().add_label("people/c1", "Team", "", ""); },
       "Label 'Team' was not added: a label of that name was made after the approval card was built."},
      {"removal of a label made since", [&] { client().remove_label("people/c1", "Team", "", ""); },
       "Label 'Team' was not removed: a label of that name was made after the approval card was built."},
      {"named label deleted", [&] { client().add_label("people/c1", "Gone", "", "contactGroups/gone"); },
       "Label 'Gone' was not added: it was deleted or renamed after the approval card was built."},
  };
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const WriteNotCompletedError& error) {
      // The start is compared, cut to the length of the expected text, because the message may go
      // on after it.
      EXPECT_EQ(std::string(error.what()).substr(0, c.refusal.size()), c.refusal);
    }
  }
  // Covers the four refusals together: no member was added, and "Gone" was not created as a new
  // label.
  EXPECT_TRUE(people_.members("contactGroups/team").empty());
  EXPECT_EQ(people_.state()["groups"].size(), groups);

  // Differs from "Team" in case alone, and since labels match regardless of case the name now fits
  // two groups.
  people_.add_group("contactGroups/team2", "team");
  // Adding and removing must both refuse to choose, with the same text. It lists each group by its
  // own spelling and resource name, so that the user can tell them apart.
  for (const auto& write : std::vector<std::function<void()>>{[&] { client().add_label("people/c1", "Team"); },
                                                              [&] { client().remove_label("people/c1", "Team"); }}) {
    try {
      write();
      ADD_FAILURE() << "one of two labels taken";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "label_name 'Team' names 2 of your contact labels: 'Team' (contactGroups/team) and 'team' "
                "(contactGroups/team2). Rename or merge them in Google Contacts so that the name picks one label.");
    }
  }
}

// The service answers a label change for a contact it does not know with
// success, naming the contact only in its answer: that is a failure, and a
// label made for the contact alone is removed again.
TEST_F(ContactsClientTest, ALabelForAContactTheServiceDoesNotFindFailsAndLeavesNoLabel) {
  people_.add_group("contactGroups/vip", "VIP");
  const std::size_t groups = people_.state()["groups"].size();
  // "Fresh" does not exist, so it is created before the service reports the unknown contact. The
  // count below is back at its old value only if the client deletes the group again.
  EXPECT_EQ(error_of([&] { client().add_label("people/nobody", "Fresh"); }),
            "add_label(people/nobody, 'Fresh') failed: no contact people/nobody was found");
  EXPECT_EQ(people_.state()["groups"].size(), groups);
  // This label existed before the call and must outlive the failure. The count after the removal
  // shows that the cleanup did not take it along.
  EXPECT_EQ(error_of([&] { client().add_label("people/nobody", "VIP"); }),
            "add_label(people/nobody, 'VIP') failed: no contact people/nobody was found");
  EXPECT_EQ(error_of([&] { client().remove_label("people/nobody", "VIP"); }),
            "remove_label(people/nobody, 'VIP') failed: no contact people/nobody was found");
  EXPECT_EQ(people_.state()["groups"].size(), groups);
  EXPECT_TRUE(people_.members("contactGroups/vip").empty());
}

TEST_F(ContactsClientTest, LabelFailuresNameTheirStep) {
  people_.add_group("contactGroups/vip", "VIP");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::function<void()> operation;
    std::string expected;
  };
  // The membership change goes to /v1/contactGroups/vip/members:modify, so the path given here is
  // just its beginning. The expected texts name the step that failed, and quote the label as the
  // caller wrote it: 'VIP' when adding, 'vip' when removing.
  const std::vector<Case> cases = {
      {"list", "GET", "/v1/contactGroups", [&] { client().remove_label("people/c1", "VIP"); },
       "contactGroups.list failed: HTTP 500: Backend Error"},
      {"create", "POST", "/v1/contactGroups", [&] { client().add_label("people/c1", "New"); },
       "create_contact_group('New') failed: HTTP 500: Backend Error"},
      {"add", "POST", "/v1/contactGroups/vip", [&] { client().add_label("people/c1", "VIP"); },
       "add_label(people/c1, 'VIP') failed: HTTP 500: Backend Error"},
      {"remove", "POST", "/v1/contactGroups/vip", [&] { client().remove_label("people/c1", "vip"); },
       "remove_label(people/c1, 'vip') failed: HTTP 500: Backend Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is tied to a method and path, so the listing before a creation or a membership
    // change still succeeds and the failure hits the intended step.
    rest_.fail_next(c.method, c.path, 500, BACKEND_ERROR);
    EXPECT_EQ(error_of(c.operation), c.expected);
  }
  // A created group without a resource name is not written to.
  rest_.fail_next("POST", "/v1/contactGroups", 200, R"({"name":"Odd"})");
  rest_.clear_requests();
  EXPECT_EQ(error_of([&] { client().add_label("people/c1", "Odd"); }),
            "add_label(people/c1, 'Odd') failed: the new label has no resource name");
  // The listing and the creation; a third request would be the change of members.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(ContactsClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingContacts) {
  // Each body is valid JSON with one thing out of shape: a person without a resource name, null in
  // place of a person, a text where a list belongs, a number as display name, a list as address,
  // or a text as the person of a search result. A null list reads as empty in parse_person, but a
  // null entry within a list is refused.
  testing::expect_wrong_shapes_refused(
      rest_, "Contacts",
      {{"list_contacts", "GET", CONNECTIONS, [&] { return client().list_contacts(10, "both").size(); }, true,
        {R"({"connections": [{"names": [{"displayName": "No Name"}]}]})", R"({"connections": [null]})"}},
       {"get_contact", "GET", "/v1/people/c2", [&] { return client().get_contact("people/c2", "both").resource_name.size(); },
        false,
        {R"({"resourceName": null})", R"({"resourceName": "people/c2", "names": "Ann"})",
         R"({"resourceName": "people/c2", "names": [{"displayName": 7}]})",
         R"({"resourceName": "people/c2", "emailAddresses": [{"value": ["a@b"]}]})"}},
       {"search_contacts", "GET", "/v1/people:searchContacts",
        [&] { return client().search_contacts("nobody", 10, "personal").size(); }, true,
        {R"({"results": [{"person": "people/c1"}]})"}}});
}

// Every read of the client is held to the one retry policy.
TEST_F(ContactsClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  // The call gives back the length of the resource name, which turns the contact into a plain
  // number for the shared check.
  testing::expect_retry_policy(
      rest_, "Contacts",
      {{"get_contact", "GET", "/v1/people/c2",
        [&] { return client().get_contact("people/c2", "both").resource_name.size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(ContactsClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  // Hides the file's person function within this test. The generated people all have the name
  // "Ann" and a personal source, so neither the source filter nor the query drops one, and the
  // requested count alone decides how many remain.
  const auto person = [](std::size_t i) {
    return nlohmann::json{{"resourceName", "people/c" + std::to_string(i)},
                          {"names", nlohmann::json::array({{{"displayName", "Ann"}}})},
                          {"metadata", {{"sources", nlohmann::json::array({{{"type", "CONTACT"}}})}}}};
  };
  // The two answers differ in shape: a listing holds people directly under "connections", while a
  // search wraps each one in a "person" object under "results".
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"contacts_list", "GET", CONNECTIONS,
               [&](std::int64_t asked) { return client().list_contacts(asked, "personal").size(); }, "connections",
               person},
              {"contacts_search", "GET", "/v1/people:searchContacts",
               [&](std::int64_t asked) { return client().search_contacts("ann", asked, "personal").size(); },
               "results", [&](std::size_t i) { return nlohmann::json{{"person", person(i)}}; }}});
}

}  // namespace
}  // namespace corvane::connectors
