// ContactsConnector on a canned client and the real gate: the tool table,
// the audited reads with the notes filter, the write cards and what a
// released write hands the client, and the label cards.
#include "corvane/connectors/google/contacts/contacts_connector.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/people_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::FieldOrder;
using connector_testing::OrderCase;
using nlohmann::json;
using nlohmann::ordered_json;

// Each override logs its call as one line of text and answers from fields the test fills in, so
// tests compare plain strings such as "get_contact people/c1 both". Of the overrides, only
// get_contact can fail, when the name isn't in the contacts map; update, create and the label
// calls accept whatever they are handed.
class FakeContactsClient final : public ContactsClient {
 public:
  FakeContactsClient() : ContactsClient(json::object(), "/nonexistent/credentials/contacts_token.json", "") {}

  // max_results is logged as dumped JSON and source exactly as received. An untrimmed source
  // therefore stays visible: 5 with " Personal " logs "list_contacts 5  Personal ", with two
  // spaces in the middle.
  std::vector<Contact> list_contacts(const json& max_results, const std::string& source) override {
    record("list_contacts " + max_results.dump() + " " + source);
    return listed;
  }
  std::vector<Contact> search_contacts(const std::string& query, const json& max_results,
                                       const std::string& source) override {
    record("search_contacts " + query + " " + max_results.dump() + " " + source);
    return listed;
  }
  Contact get_contact(const std::string& resource_name, const std::string& source) override {
    // Logged before the lookup, so a read that ends in the exception still appears in calls().
    record("get_contact " + resource_name + " " + source);
    const auto found = contacts.find(resource_name);
    if (found == contacts.end()) throw ContactsClientError("get_contact(" + resource_name + ") failed: HTTP 404");
    return found->second;
  }
  // Update and create both store their fields in updated, so it holds whatever the latest write
  // carried. The answer is the fixed contact in written, not a merge of the changes, which lets a
  // test tell the client's answer from the caller's arguments.
  Contact update_contact(const std::string& resource_name, const ContactFields& changes) override {
    record("update_contact " + resource_name);
    updated = changes;
    return written;
  }
  Contact create_contact(const ContactFields& fields) override {
    record("create_contact");
    updated = fields;
    return written;
  }
  std::vector<ContactGroup> list_groups() override {
    record("list_groups");
    return groups;
  }
  // shown is the group the card resolved the label name to: a resource name such as
  // "contactGroups/vip" when the label exists, or an empty string when the card said it would be
  // created. It is kept in shown_group so a test can compare the write with its card.
  ordered_json add_label(const std::string& resource_name, const std::string& label_name,
                         const std::string&, const std::optional<std::string>& shown,
                         const std::string&) override {
    record("add_label " + resource_name + " " + label_name);
    shown_group = shown;
    return {{"resource_name", resource_name}, {"label_added", label_name}};
  }
  ordered_json remove_label(const std::string& resource_name, const std::string& label_name,
                            const std::string&, const std::optional<std::string>& shown,
                            const std::string&) override {
    record("remove_label " + resource_name + " " + label_name);
    shown_group = shown;
    return {{"resource_name", resource_name}, {"label_removed", label_name}, {"note", "label not found"}};
  }

  // Returns a copy made under the lock, so a test can walk the list while a call running on
  // another thread still appends to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts every logged call as a write except get_contact and list_groups, the two reads that can
  // precede a decision on a card. list_contacts and search_contacts would count as writes too, so
  // this only has meaning in a test that neither lists nor searches.
  bool wrote() const {
    for (const auto& made : calls()) {
      if (!made.starts_with("get_contact") && made != "list_groups") return true;
    }
    return false;
  }

  std::vector<Contact> listed;
  std::map<std::string, Contact> contacts;
  Contact written;
  std::optional<ContactFields> updated;
  // The person's own label VIP, and two of Google's groups.
  // The label's group a write was handed as its card showed it.
  std::optional<std::string> shown_group;
  std::vector<ContactGroup> groups = {{"contactGroups/vip", "VIP", false},
                                      {"contactGroups/starred", "Starred", true},
                                      {"contactGroups/myContacts", "My Contacts", true}};

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable because calls() is const and still has to take the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The fully filled contact that most expectations derive from. Its values are tied to literals
// further down: the notes are 16 characters long, which the redaction text counts, and the etag is
// the one a released update must carry.
Contact ada() {
  Contact contact;
  contact.resource_name = "people/c1";
  contact.display_name = "Ada Lovelace";
  contact.etag = "etag-card";
  contact.given_name = "Ada";
  contact.family_name = "Lovelace";
  contact.emails = {{"ada@example.com", "work"}, {"ada@home.example", "home"}};
  contact.phones = {{"+1 555 0100", "mobile"}};
  contact.organization = "Engines";
  contact.job_title = "Analyst";
  contact.notes = "Met at the salon";
  contact.source = "personal";
  contact.source_types = {"CONTACT"};
  return contact;
}

// The opposite extreme: only a resource name and a source. With no display name, cards and audit
// entries fall back to "people/c2", and rows without data read "(none)".
Contact bare() {
  Contact contact;
  contact.resource_name = "people/c2";
  contact.source = "directory";
  return contact;
}

class ContactsConnectorTest : public connector_testing::ConnectorCallTest {
 protected:
  ContactsConnectorTest() {
    client_->contacts = {{"people/c1", ada()}, {"people/c2", bare()}};
    client_->written = ada();
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
    ConnectorAttributes attributes;
    attributes.my_email = "contacts-api (found 2 contact(s))";
    connector_.set_attributes(std::move(attributes));
    // The filter is set through a free function and not through the connector, so its policy
    // outlives a test object. It is reset here and again in the destructor, so that a notes policy
    // set by one test can't change the results of the next.
    init_privacy_filter(ordered_json::object());
  }
  ~ContactsConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  // Sets a policy for the notes category alone, with everything else on "allow". That is why
  // display_name must come through untouched in the same results whose notes are blocked or
  // redacted.
  void set_notes_policy(const std::string& policy) {
    init_privacy_filter(ordered_json{{"contacts_privacy", {{"default_policy", "allow"}, {"categories", {{"notes", policy}}}}}});
  }

  Connector& connector_under_test() override { return connector_; }

  // Must stay declared before connector_, which is built from it: members are initialised in
  // declaration order. The fixture keeps its own pointer so tests can plant data and read the log
  // after the connector has used the client.
  std::shared_ptr<FakeContactsClient> client_ = std::make_shared<FakeContactsClient>();
  ContactsConnector connector_{client_};
};

TEST_F(ContactsConnectorTest, DeclaresSevenToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  const std::vector<Row> table = {
      {"contacts_list", true, "max_results,source"},
      {"contacts_search", true, "query,max_results,source"},
      {"contacts_get", true, "resource_name,source"},
      {"contacts_update", false, "resource_name,display_name,emails,phones,organization,job_title,notes"},
      {"contacts_create", false, "display_name,emails,phones,organization,job_title,notes"},
      {"contacts_add_label", false, "resource_name,label_name"},
      {"contacts_remove_label", false, "resource_name,label_name"},
  };
  const auto specs = connector_.tool_specs();
  // An assertion and not an expectation, because the loop below indexes specs with positions taken
  // from table.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // Joins all parameter names but the last, since the last is the reason parameter, compared on
    // its own below. For contacts_get the spec holds resource_name, source and the reason, and the
    // joined text is "resource_name,source". Writing the bound as p + 1 < size avoids the unsigned
    // wrap that size - 1 would give on an empty list.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  EXPECT_EQ(specs[0].params[0].default_value, 50);
  EXPECT_EQ(specs[0].params[1].default_value, "both");
  EXPECT_EQ(specs[1].params[1].default_value, 20);
  EXPECT_EQ(connector_.name(), "contacts");
  EXPECT_EQ(refusal("contacts_delete", json::object()), "Unknown Contacts tool: 'contacts_delete'");
}

TEST_F(ContactsConnectorTest, ReadsAreAuditedWithTheirSummaries) {
  client_->listed = {ada(), bare()};
  struct Case {
    std::string tool;
    json args;
    std::string client_call;
    std::string summary;
    std::string sender;
  };
  // The sender column of the audit entry is a count for list and search, and the contact's display
  // name for get, or its resource name when there is none, as with people/c2. The " Personal " row
  // pins that source reaches both the client and the summary without being trimmed or lowercased.
  const std::vector<Case> cases = {
      {"contacts_list", json::object(), "list_contacts 50 both", "List contacts (max 50, source=both)",
       "2 contact(s)"},
      {"contacts_list", json{{"max_results", 5}, {"source", " Personal "}}, "list_contacts 5  Personal ",
       "List contacts (max 5, source= Personal )", "2 contact(s)"},
      {"contacts_search", json{{"query", "ada"}}, "search_contacts ada 20 both", "Search: 'ada' (source=both)",
       "2 result(s)"},
      {"contacts_get", json{{"resource_name", "people/c1"}}, "get_contact people/c1 both", "Get: people/c1",
       "Ada Lovelace"},
      {"contacts_get", json{{"resource_name", "people/c2"}, {"source", "directory"}},
       "get_contact people/c2 directory", "Get: people/c2", "people/c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    clear_audit();
    // The log grows through the whole loop, so the number of earlier calls is the index of the
    // first call this case makes. at() throws if the tool made no client call, which fails the
    // test instead of reading past the end.
    const auto before = client_->calls().size();
    call(c.tool, c.args);
    EXPECT_EQ(client_->calls().at(before), c.client_call);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, c.summary);
    EXPECT_EQ(all[0].sender, c.sender);
    EXPECT_EQ(all[0].decision, "auto_accepted");
  }
  // A client failure ends a read with the generic text and no entry.
  clear_audit();
  // The fake's exception text names the operation, the resource and the HTTP status. The caller
  // must see none of that, only the generic message.
  EXPECT_EQ(refusal("contacts_get", json{{"resource_name", "people/none"}}), std::string(GENERIC_PUBLIC_MESSAGE));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ContactsConnectorTest, ResultsKeepTheContactsFieldOrder) {
  client_->listed = {ada()};
  // The first member is a JSON pointer to the object whose keys are checked: empty for the result
  // itself, "/0" for the first element of a list. The same key list serves both, so single
  // contacts and listed ones can't drift apart.
  const FieldOrder contact{"", {"resource_name", "display_name", "given_name", "family_name", "emails", "phones",
                               "organization", "job_title", "notes", "photo_url", "source", "source_types"}};
  const FieldOrder listed{"/0", contact.keys};
  // The flag is true for the tools that write and false for the reads. The remove_label case
  // expects a note because the fake's answer holds one, and its keys must keep the order in which
  // the client gave them.
  const std::vector<OrderCase> cases = {
      {"contacts_list", json::object(), false, {listed, {"/0/emails/0", {"value", "type"}}}},
      {"contacts_search", {{"query", "ada"}}, false, {listed}},
      {"contacts_get", {{"resource_name", "people/c1"}}, false, {contact}},
      {"contacts_update", {{"resource_name", "people/c1"}, {"job_title", "Countess"}}, true, {contact}},
      {"contacts_create", {{"display_name", "Ada Lovelace"}}, true, {contact}},
      {"contacts_remove_label", {{"resource_name", "people/c2"}, {"label_name", "VIP"}}, true,
       {{"", {"resource_name", "label_removed", "note"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(connector_, *ui_, cases);
}

TEST_F(ContactsConnectorTest, NotesPassThePrivacyFilterEverywhere) {
  client_->listed = {ada(), bare()};
  struct Case {
    std::string policy;
    std::string notes;
  };
  // The redacted text states how much was withheld: "Met at the salon" has 16 characters. Changing
  // the notes in ada() means changing this number too.
  const std::vector<Case> cases = {
      {"allow", "Met at the salon"},
      {"block", "[BLOCKED BY PRIVACY FILTER]"},
      {"redact", "[REDACTED BY PRIVACY FILTER \u2014 16 characters withheld]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    set_notes_policy(c.policy);
    const json listed = call("contacts_list", json::object());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["notes"], c.notes);
    EXPECT_EQ(listed[1]["notes"], "");  // no notes stay empty
    EXPECT_EQ(listed[0]["display_name"], "Ada Lovelace");
    EXPECT_EQ(call("contacts_search", json{{"query", "a"}})[0]["notes"], c.notes);
    EXPECT_EQ(call("contacts_get", json{{"resource_name", "people/c1"}})["notes"], c.notes);
    // The result is built from the client's answer, which is ada() here, and not from the argument
    // "new". Under "allow" the expected notes are therefore still "Met at the salon", and the
    // other policies show that the filter also covers what a write returns.
    EXPECT_EQ(allowed_write("contacts_update", json{{"resource_name", "people/c1"}, {"notes", "new"}}).second["notes"],
              c.notes);
    EXPECT_EQ(allowed_write("contacts_create", json{{"display_name", "Ada"}}).second["notes"], c.notes);
  }
}

TEST_F(ContactsConnectorTest, UpdateCardShowsWhatChanges) {
  struct Case {
    std::string name;
    json args;
    PreviewFields preview;
    std::string details;
  };
  // An address row takes one of two forms. Unchanged, it lists the bare values; once the list
  // differs, both sides carry their types, because a change of type alone would otherwise print
  // the same text twice, as in "+1 555 0100 (mobile)" becoming "+1 555 0100 (work)".
  const std::string ROWS_EMAILS = "ada@example.com, ada@home.example";
  const std::string TYPED_EMAILS = "ada@example.com (work), ada@home.example (home)";
  // Name, Emails and Phones appear on each card, while Notes, Organization and Job title get a row
  // only when they change. The details hold the new notes in full when the notes change, and
  // otherwise a sentence listing the changed fields. A value equal to the stored one is no change.
  // Emails that don't parse count as not given, but an empty list is a request to remove all, so
  // "[]" and " [ ] " both show "(none)" on the new side.
  const std::vector<Case> cases = {
      {"notes alone", json{{"notes", "Prefers letters"}},
       {{"Name", "Ada Lovelace"},
        {"Emails", ROWS_EMAILS},
        {"Phones", "+1 555 0100"},
        {"Notes", "Met at the salon \u2192 the notes below"}},
       "Prefers letters"},
      {"the same notes, name and addresses are no change",
       json{{"notes", "Met at the salon"},
            {"display_name", "Ada Lovelace"},
            {"emails", R"([{"value": "ada@example.com", "type": "work"}, {"value": "ada@home.example", "type": "home"}])"}},
       {{"Name", "Ada Lovelace"}, {"Emails", ROWS_EMAILS}, {"Phones", "+1 555 0100"}},
       "no fields will be updated; notes unchanged."},
      {"a new type alone shows old and new types",
       json{{"phones", R"([{"value": "+1 555 0100", "type": "work"}])"}},
       {{"Name", "Ada Lovelace"}, {"Emails", ROWS_EMAILS}, {"Phones", "+1 555 0100 (mobile) \u2192 +1 555 0100 (work)"}},
       "Phones will be updated; notes unchanged."},
      {"malformed emails are not given", json{{"emails", "not json"}},
       {{"Name", "Ada Lovelace"}, {"Emails", ROWS_EMAILS}, {"Phones", "+1 555 0100"}},
       "no fields will be updated; notes unchanged."},
      {"an empty list shows the removal", json{{"emails", "[]"}, {"phones", " [ ] "}},
       {{"Name", "Ada Lovelace"},
        {"Emails", TYPED_EMAILS + " \u2192 (none)"},
        {"Phones", "+1 555 0100 (mobile) \u2192 (none)"}},
       "Emails, Phones will be updated; notes unchanged."},
      {"new name and address",
       json{{"display_name", "Augusta Ada King"}, {"emails", R"([{"value": "countess@example.com", "type": "work"}])"}},
       {{"Name", "Ada Lovelace \u2192 Augusta Ada King"},
        {"Name parts", "given Ada, family Lovelace \u2192 given Augusta, family Ada King"},
        {"Emails", TYPED_EMAILS + " \u2192 countess@example.com (work)"},
        {"Phones", "+1 555 0100"}},
       "Name, Emails will be updated; notes unchanged."},
      {"the same organisation is no change", json{{"organization", "Engines"}, {"job_title", "Analyst"}},
       {{"Name", "Ada Lovelace"}, {"Emails", ROWS_EMAILS}, {"Phones", "+1 555 0100"}},
       "no fields will be updated; notes unchanged."},
      {"a new organisation", json{{"organization", "Royal Society"}},
       {{"Name", "Ada Lovelace"},
        {"Emails", ROWS_EMAILS},
        {"Phones", "+1 555 0100"},
        {"Organization", "Engines \u2192 Royal Society"}},
       "Organization will be updated; notes unchanged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    // Added here so each case lists only the fields it changes; all of them run against Ada.
    args["resource_name"] = "people/c1";
    const auto [card, result] = allowed_write("contacts_update", args);
    EXPECT_EQ(card.title, "Update Contact");
    EXPECT_EQ(card.preview, c.preview);
    EXPECT_EQ(card.details_text, c.details);
    EXPECT_EQ(result["resource_name"], "people/c1");
  }

  // A contact without addresses, numbers or an organisation.
  const auto [card, result] = allowed_write(
      "contacts_update", json{{"resource_name", "people/c2"}, {"emails", "[]"}, {"job_title", "Engineer"}});
  // An empty email list for a contact that has no emails is no change, so the row has no arrow and
  // the details name only the job title. With no display name the card uses the resource name.
  EXPECT_EQ(card.preview, (PreviewFields{{"Name", "people/c2"},
                                         {"Emails", "(none)"},
                                         {"Phones", "(none)"},
                                         {"Job title", "(none) \u2192 Engineer"}}));
  EXPECT_EQ(card.details_text, "Job title will be updated; notes unchanged.");
}

TEST_F(ContactsConnectorTest, ReleasedUpdatePassesOnlyWhatIsGiven) {
  // Covers the three states a field can be in when it reaches the client: absent (name,
  // organization, notes), given but empty (emails, meaning remove all) and given with values. The
  // second phone has a type but no value; it is kept as an entry with empty text and not dropped.
  allowed_write("contacts_update", json{{"resource_name", "people/c1"},
                                        {"emails", "[]"},
                                        {"phones", R"([{"value": "+44 20", "type": "work"}, {"type": "home"}])"},
                                        {"job_title", "Countess"}});
  ASSERT_TRUE(client_->updated);
  // Refers to the object inside client_->updated, so it must not be used after the reset below.
  const ContactFields& fields = *client_->updated;
  EXPECT_FALSE(fields.display_name);
  ASSERT_TRUE(fields.emails);
  EXPECT_TRUE(fields.emails->empty());
  EXPECT_EQ(fields.phones, (std::vector<ContactPhone>{{"+44 20", "work"}, {"", "home"}}));
  EXPECT_FALSE(fields.organization);
  EXPECT_EQ(fields.job_title, "Countess");
  EXPECT_FALSE(fields.notes);
  // The write is made against the version its card was built from.
  EXPECT_EQ(fields.base_etag, "etag-card");

  // Cleared so that the next assertion shows the second write reached the client, and its checks
  // can't be met by fields left from the first.
  client_->updated.reset();
  // Neither text is a JSON array: one doesn't parse and the other parses to an object. Both count
  // as not given, so the write goes ahead and leaves emails and phones alone.
  allowed_write("contacts_update", json{{"resource_name", "people/c1"}, {"emails", "not json"}, {"phones", "{}"}});
  ASSERT_TRUE(client_->updated);
  EXPECT_FALSE(client_->updated->emails);
  EXPECT_FALSE(client_->updated->phones);
}

TEST_F(ContactsConnectorTest, BadListsAndUnreadableContactsStopBeforeTheCard) {
  install(false);
  struct Case {
    std::string name;
    json args;
    std::string expected;
  };
  // Once the text is a JSON array, a bad item in it is refused with a message naming the field,
  // unlike text that is no array at all, which is ignored. The unreadable contact is refused
  // because the update card is built from the stored contact, and the client's error is replaced
  // by the generic message.
  const std::vector<Case> cases = {
      {"an item that is not an object", json{{"resource_name", "people/c1"}, {"emails", R"(["ada@example.com"])"}},
       "emails must be a JSON array of objects with 'value' and 'type'."},
      {"a value that is not text", json{{"resource_name", "people/c1"}, {"phones", R"([{"value": 5}])"}},
       "phones: 'value' must be text."},
      {"an unreadable contact", json{{"resource_name", "people/none"}, {"notes", "x"}},
       std::string(GENERIC_PUBLIC_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal("contacts_update", c.args), c.expected);
  }
  EXPECT_EQ(refusal("contacts_create", json{{"display_name", "X"}, {"emails", "[1]"}}),
            "emails must be a JSON array of objects with 'value' and 'type'.");
  // Checked once after all the refusals, so a card or a write from any of them would show up.
  // Reads of the contact are allowed here, since wrote() doesn't count them.
  EXPECT_TRUE(ui_->write_cards.empty());
  EXPECT_FALSE(client_->wrote());
}

TEST_F(ContactsConnectorTest, ContactInfoRuleHoldsOnlyWithoutAddressesOrNumbers) {
  // The rule allows contact edits without asking, on the condition that no contact info changes.
  // An update of the notes alone meets it and goes straight to the client with no card.
  policy::set_policy_v2_store_rules(
      {testing::make_rule("always_allow", nullptr, {"contacts.edit"}, {{"no_contact_info_change", true}})});
  install(false);
  call("contacts_update", json{{"resource_name", "people/c1"}, {"notes", "ok"}});
  EXPECT_TRUE(ui_->write_cards.empty());
  EXPECT_EQ(client_->calls().back(), "update_contact people/c1");

  // Text that does not parse is still a change for the rule.
  ui_->script_card({"deny", std::nullopt});
  // The update itself would treat this text as not given, but the rule goes by the argument being
  // there at all, so it no longer applies and the user is asked. The single card counted below is
  // from this call, as the first one showed none.
  EXPECT_EQ(refusal("contacts_update", json{{"resource_name", "people/c1"}, {"emails", "not json"}}),
            "Request denied by user");
  EXPECT_EQ(ui_->write_cards.size(), 1u);
}

TEST_F(ContactsConnectorTest, CreateCardAndRelease) {
  // A create card has no old side, so its rows carry no arrows and emails appear without their
  // types. Fields without content get no row: the empty phones list and the missing organization
  // are simply left out.
  const auto [card, result] =
      allowed_write("contacts_create", json{{"display_name", "Charles Babbage"},
                                            {"emails", R"([{"value": "cb@example.com", "type": "work"}])"},
                                            {"phones", "[]"},
                                            {"job_title", "Inventor"}});
  EXPECT_EQ(card.title, "Create Contact");
  EXPECT_EQ(card.preview, (PreviewFields{{"Name", "Charles Babbage"},
                                         {"Name parts", "given Charles, family Babbage"},
                                         {"Emails", "cb@example.com"},
                                         {"Job title", "Inventor"}}));
  EXPECT_EQ(card.details_text, "No notes provided; see preview for contact details.");
  ASSERT_TRUE(client_->updated);
  EXPECT_EQ(client_->updated->display_name, "Charles Babbage");
  EXPECT_EQ(client_->updated->emails, (std::vector<ContactEmail>{{"cb@example.com", "work"}}));
  EXPECT_FALSE(client_->updated->organization);
  EXPECT_FALSE(client_->updated->notes);
  EXPECT_EQ(result["display_name"], "Ada Lovelace");  // the client's answer

  // The service keeps a name in two parts, and the split is a guess the
  // card shows.
  EXPECT_EQ(allowed_write("contacts_create", json{{"display_name", "Mary Ann Smith"}}).first.preview,
            (PreviewFields{{"Name", "Mary Ann Smith"}, {"Name parts", "given Mary, family Ann Smith"}}));
  // When notes are given they become the details text, as on the update card. The one-word name
  // also marks this write, so its audit entry can be told from the two before it.
  EXPECT_EQ(allowed_write("contacts_create", json{{"display_name", "X"}, {"notes", "Hi"}}).first.details_text, "Hi");
  const auto audit = entries();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().summary, "Create contact: X");
}

TEST_F(ContactsConnectorTest, LabelCardsNameTheContact) {
  struct Case {
    std::string tool;
    std::string resource_name;
    PreviewFields preview;
    std::string summary;
    std::string details;
    json result;
  };
  // The label tools only need the contact for its name on the card. For people/gone the fake's
  // get_contact throws, and the card falls back to the resource name, whereas contacts_update
  // refuses in the same situation because it has to show old values.
  const std::vector<Case> cases = {
      {"contacts_add_label", "people/c1", {{"Name", "Ada Lovelace"}, {"Label", "VIP"}},
       "Add label 'VIP' to: Ada Lovelace", "Label will be added to this contact; no other fields change.",
       json{{"resource_name", "people/c1"}, {"label_added", "VIP"}}},
      // A contact that cannot be read still gets its card.
      {"contacts_add_label", "people/gone", {{"Name", "people/gone"}, {"Label", "VIP"}},
       "Add label 'VIP' to: people/gone", "Label will be added to this contact; no other fields change.",
       json{{"resource_name", "people/gone"}, {"label_added", "VIP"}}},
      {"contacts_remove_label", "people/c2", {{"Name", "people/c2"}, {"Label", "VIP"}},
       "Remove label 'VIP' from: people/c2", "Label will be removed from this contact; no other fields change.",
       json{{"resource_name", "people/c2"}, {"label_removed", "VIP"}, {"note", "label not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.resource_name);
    clear_audit();
    const auto [card, result] =
        allowed_write(c.tool, json{{"resource_name", c.resource_name}, {"label_name", "VIP"}});
    EXPECT_EQ(card.preview, c.preview);
    EXPECT_EQ(card.details_text, c.details);
    EXPECT_EQ(result, c.result);
    const auto audit = entries();
    // The audit is cleared at the start of each case, so exactly one entry shows that the write
    // was recorded once and that reading the contact for the card added nothing.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].summary, c.summary);
  }
}

// A label that does not exist is created by the write, and the card says
// so; Google's own groups are not labels, in any case, and are refused
// before any card.
TEST_F(ContactsConnectorTest, LabelCardsSayWhatIsCreatedAndRefuseGooglesOwnGroups) {
  const auto [card, result] =
      allowed_write("contacts_add_label", json{{"resource_name", "people/c1"}, {"label_name", "Board"}});
  // The fake's groups hold no "Board", which is what adds the "Creates label" row and the second
  // sentence in the details.
  EXPECT_EQ(card.preview,
            (PreviewFields{{"Name", "Ada Lovelace"}, {"Label", "Board"}, {"Creates label", "Board"}}));
  EXPECT_EQ(card.details_text, "Label will be added to this contact; no other fields change.\nThe label 'Board' "
                               "does not exist yet and will be created.");
  // The write makes the label only as the card said, and takes the one it named.
  EXPECT_EQ(client_->shown_group, std::optional<std::string>(""));
  // Label names match without regard to case: "vip" finds the group named "VIP", so the write is
  // handed that group and no second label is made.
  allowed_write("contacts_add_label", json{{"resource_name", "people/c1"}, {"label_name", "vip"}});
  EXPECT_EQ(client_->shown_group, std::optional<std::string>("contactGroups/vip"));
  // Removing a label that doesn't exist still gets a card, which says that nothing will change;
  // only adding one can create it.
  EXPECT_EQ(allowed_write("contacts_remove_label", json{{"resource_name", "people/c1"}, {"label_name", "Board"}})
                .first.details_text,
            "There is no label 'Board': nothing will change.");

  install(false);
  // Taken after the released writes above, so that comparing with it at the end covers just the
  // refusals that follow.
  const std::size_t shown = ui_->cards_shown();
  for (const std::string tool : {"contacts_add_label", "contacts_remove_label"}) {
    // Both match the display names of groups flagged as Google's own, "Starred" and "My Contacts",
    // in a different case.
    for (const std::string name : {"starred", "MY CONTACTS"}) {
      SCOPED_TRACE(tool + " " + name);
      EXPECT_NE(refusal(tool, json{{"resource_name", "people/c1"}, {"label_name", name}})
                    .find("is Google Contacts' own group"),
                std::string::npos);
    }
    // U+202E reverses the direction of the text after it, so a label holding it could read
    // differently from what it is. The message spells out the code point, which makes the
    // character visible to the reader.
    EXPECT_NE(refusal(tool, json{{"resource_name", "people/c1"}, {"label_name", "V\u202eIP"}})
                  .find("label_name: contains \u27e8U+202E\u27e9"),
              std::string::npos);
  }
  // Two labels of one name: which is meant would be a guess.
  client_->groups.push_back({"contactGroups/vip2", "vip", false});
  for (const std::string tool : {"contacts_add_label", "contacts_remove_label"}) {
    EXPECT_EQ(refusal(tool, json{{"resource_name", "people/c1"}, {"label_name", "VIP"}}),
              tool + ": label_name 'VIP' names 2 of your contact labels: 'VIP' (contactGroups/vip) and 'vip' "
                     "(contactGroups/vip2). Rename or merge them in Google Contacts so that the name picks one "
                     "label.");
  }
  EXPECT_EQ(ui_->cards_shown(), shown);
}

// A name holding a hidden character is refused where the write would make
// the label, but a label the person already has by that name is used: its
// card names it as it is (the card marks the character) and the write
// takes that label.
TEST_F(ContactsConnectorTest, AnExistingLabelWithAHiddenCharacterIsUsed) {
  // U+200B is a zero-width space, so this looks the same as "VIP" on screen. The existing "VIP"
  // group must not match it: the write is expected to receive contactGroups/hidden.
  const std::string hidden = "V\u200bIP";
  client_->groups.push_back({"contactGroups/hidden", hidden, false});
  for (const std::string tool : {"contacts_add_label", "contacts_remove_label"}) {
    SCOPED_TRACE(tool);
    const auto [card, result] = allowed_write(tool, json{{"resource_name", "people/c1"}, {"label_name", hidden}});
    EXPECT_EQ(card.preview, (PreviewFields{{"Name", "Ada Lovelace"}, {"Label", hidden}}));
    EXPECT_EQ(client_->shown_group, std::optional<std::string>("contactGroups/hidden"));
  }
  install(false);
  const std::size_t shown = ui_->cards_shown();
  // One letter more than the stored label, so no group matches and the write would have to create
  // it; that is the case in which the character is refused. rfind with position 0 returns 0 only
  // if the message starts with the given text.
  EXPECT_EQ(refusal("contacts_add_label", json{{"resource_name", "people/c1"}, {"label_name", "V\u200bIPs"}})
                .rfind("label_name: contains \u27e8U+200B\u27e9, a control", 0),
            0u);
  EXPECT_EQ(ui_->cards_shown(), shown);
}

TEST_F(ContactsConnectorTest, PendingOrDeniedWritesLeaveTheContactAlone) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  EXPECT_EQ(refusal("contacts_remove_label", json{{"resource_name", "people/c1"}, {"label_name", "VIP"}}),
            "Request denied by user");
  install(true);
  // The call waits for a decision that never comes, so it runs on its own thread while this one
  // moves the test clock forward until the call gives up and returns a pending result.
  auto pending = std::async(std::launch::async, [this] {
    return call("contacts_update", json{{"resource_name", "people/c1"}, {"notes", "x"}});
  });
  advance_until_ready(pending, 31);
  EXPECT_TRUE(is_pending_result(pending.get()));
  // Covers both halves of the test: neither the denied label removal nor the update left pending
  // may have reached the client.
  EXPECT_FALSE(client_->wrote());
}

// The real client on the People fake: what the card says against the
// PATCH the fake recorded.
class ContactsRoundTripTest : public connector_testing::ConnectorCallTest {
 protected:
  // The members, the connector included, are already built when this body runs, so the client was
  // given the token path before the file existed. The token has to be written here, ahead of the
  // first call that needs it.
  ContactsRoundTripTest() {
    oauth_.add_refresh_token(testing::SEEDED_REFRESH_TOKEN);
    testing::write_google_token(oauth_, token_path_, CONTACTS_SCOPES);
    attach(connector_, "me@example.com");
    init_privacy_filter(ordered_json::object());
    // The given name has two words on purpose. Splitting the display name at its first space would
    // give "Given" and "Second Family", so a needless rewrite of the name would show up in the
    // stored person.
    people_.add_person({{"resourceName", "people/c7"},
                        {"names", json::array({{{"displayName", "Given Second Family"},
                                                {"givenName", "Given Second"},
                                                {"familyName", "Family"}}})},
                        {"emailAddresses", json::array({{{"value", "gs@example.com"}, {"type", "work"}}})},
                        {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
  }
  ~ContactsRoundTripTest() override { init_privacy_filter(ordered_json::object()); }

  Connector& connector_under_test() override { return connector_; }

  std::vector<fakes::RestRequest> patches() const { return rest_.requests_to("PATCH", "/v1/people/c7"); }

  testing::ScopedNoProxy no_proxy_;
  // Declaration order matters from here on: both Google fakes are built on rest_, the token path
  // comes from credentials_, and the connector's client takes its settings from oauth_ and the
  // path from token_path_.
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  // Token checks are passed on to the OAuth fake for each token, so the People fake accepts just
  // those that fake considers valid.
  fakes::PeopleFake people_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  testing::TempDir credentials_;
  std::filesystem::path token_path_ = credentials_.path() / "contacts_token.json";
  ContactsConnector connector_{
      std::make_shared<ContactsClient>(json{{"installed", oauth_.google_section()}}, token_path_, "")};
};

TEST_F(ContactsRoundTripTest, TheRequestChangesExactlyWhatTheCardShows) {
  // The same name, the same address with a new type, and notes.
  const auto [card, result] = allowed_write(
      "contacts_update", json{{"resource_name", "people/c7"},
                              {"display_name", "Given Second Family"},
                              {"emails", R"([{"value": "gs@example.com", "type": "home"}])"},
                              {"notes", "Call after noon"}});
  EXPECT_EQ(card.preview, (PreviewFields{{"Name", "Given Second Family"},
                                         {"Emails", "gs@example.com (work) \u2192 gs@example.com (home)"},
                                         {"Phones", "(none)"},
                                         {"Notes", "(none) \u2192 the notes below"}}));
  EXPECT_EQ(card.details_text, "Call after noon");
  ASSERT_EQ(patches().size(), 1u);
  const auto patch = patches()[0];
  // The field mask names only what differs. display_name was given too, but it equals the stored
  // name, so "names" is left out of the request just as the card shows no name change.
  EXPECT_EQ(patch.query.at("updatePersonFields"), "emailAddresses,biographies");
  const json sent = patch.json();
  // The whole list is sent, not only the changed type, with the address repeated beside its new
  // type.
  EXPECT_EQ(sent["emailAddresses"], (json::array({{{"value", "gs@example.com"}, {"type", "home"}}})));
  EXPECT_EQ(sent["biographies"][0]["value"], "Call after noon");
  // The stored name is not split again.
  const json stored = people_.person("people/c7");
  // The two parts are as they were seeded, which shows that a display name equal to the stored one
  // leads to no new split.
  EXPECT_EQ(stored["names"][0]["givenName"], "Given Second");
  EXPECT_EQ(stored["names"][0]["familyName"], "Family");
  EXPECT_EQ(result["emails"][0]["type"], "home");

  // Nothing differs: the card says so and nothing is sent.
  ui_->write_cards.clear();
  // Sends the same values again, now against the person as the first write left it: the type is
  // already "home" and the notes are stored. The write is still released, but the count of PATCH
  // requests must stay at one.
  const auto [same, unchanged] = allowed_write(
      "contacts_update", json{{"resource_name", "people/c7"},
                              {"emails", R"([{"value": "gs@example.com", "type": "home"}])"},
                              {"notes", "Call after noon"}});
  EXPECT_EQ(same.details_text, "no fields will be updated; notes unchanged.");
  EXPECT_EQ(patches().size(), 1u);
}

}  // namespace
}  // namespace corvane::connectors
