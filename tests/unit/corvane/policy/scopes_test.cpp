// The scope selectors: each predicate on matching and non-matching calls, the
// edge cases of their rows, and fail-closed reading of malformed inputs.
#include "corvane/policy/scopes.hpp"

#include <gtest/gtest.h>

namespace corvane::policy {
namespace {

using json = nlohmann::json;

// Default identity for the contexts built below. Rows also spell it in mixed case or wrap it in a
// display name, which shows that addresses are compared without regard to case and only after
// being taken out of the angle brackets.
const std::string ME = "me@corp.example";

// Builds a call whose raw data is null, so a selector has only the arguments to go by. Rows that
// need fetched data use `fetched` instead.
ReviewContext args_ctx(json args, std::string my_email = ME) {
  return ReviewContext("test", "tool", std::move(args), nullptr, std::move(my_email));
}

// Takes the raw data first, whereas the ReviewContext constructor takes the arguments before it.
// Swapping the two still compiles, because both are json.
ReviewContext fetched(json raw, std::string my_email = ME, json args = json::object(),
                      std::set<std::string> created = {}) {
  return ReviewContext("test", "tool", std::move(args), std::move(raw), std::move(my_email),
                       std::move(created));
}

// Copies everything but the address through the accessors. A row that matched before and fails
// afterwards can therefore only have failed because of the address.
ReviewContext with_email(const ReviewContext& ctx, std::string my_email) {
  return ReviewContext(ctx.connector(), ctx.tool(), ctx.args(), ctx.raw_data(),
                       std::move(my_email), ctx.session_created_ids());
}

// One row of the table. A null `value` marks a selector that takes no rule value, and
// MalformedRuleValuesNeverMatch relies on that to skip it. `expected` false means the status must
// be Fails, not Error or Unknown.
struct Case {
  std::string name;
  std::string predicate;
  json value;
  ReviewContext ctx;
  bool expected;
};

// The result describes the person's own DM only when `other` and `me` are the same non-empty id
// and the channel is a DM. Rows pass U2 and U1 to get somebody else's DM from the same helper.
json own_dm_record(const char* channel, const char* other, const char* me) {
  return {{"channel_id", channel}, {"dm_user_id", other}, {"my_user_id", me}, {"text", "hi"}};
}

// Four tests walk this table, so a new row reaches further than the first one. A matching row is
// also run without an address if its predicate is an identity one, and with ten malformed rule
// values if its value is not null.
std::vector<Case> cases() {
  // A default-constructed json is null, which is what a rule without a value carries.
  const json none;
  std::vector<Case> out;
  // Rows 1 and 2 share one test: the person's own DM, told by the record.
  for (const char* p : {"dm_with_myself", "send_to_myself"}) {
    std::string n = p;
    // The channel the call asked for. The fetched record has to name the same one, as the row with
    // D2 shows.
    json d1 = {{"channel_id", "D1"}};
    out.push_back({n + " own DM (send mapping)", p, none, fetched(own_dm_record("D1", "U1", "U1"), ME, d1), true});
    // A read returns a list of records instead of one mapping. Here each of them is the person's
    // own DM.
    out.push_back({n + " own DM (read)", p, none,
                   fetched(json::array({own_dm_record("D1", "U1", "U1"), own_dm_record("D1", "U1", "U1")}), ME, d1), true});
    out.push_back({n + " someone else's DM", p, none, fetched(own_dm_record("D1", "U2", "U1"), ME, d1), false});
    // Without the two user ids nothing shows who is on the other side, so the row must fail rather
    // than assume.
    out.push_back({n + " record cannot tell", p, none, fetched(json{{"channel_id", "D1"}}, ME, d1), false});
    // Before anything is fetched there is only the channel id. A leading D says that it is a DM
    // but not with whom, so it cannot be enough.
    out.push_back({n + " D prefix alone (preflight)", p, none, args_ctx(d1), false});
    // An empty list proves nothing about the channel, so it fails. Compare public_channels_only,
    // where an empty list holds.
    out.push_back({n + " empty read", p, none, fetched(json::array(), ME, d1), false});
    // The user ids are equal, as in the matching row, and record and argument agree on the
    // channel. Only C1 in place of D1 makes it fail.
    out.push_back({n + " not a DM", p, none,
                   fetched(own_dm_record("C1", "U1", "U1"), ME, json{{"channel_id", "C1"}}), false});
    out.push_back({n + " record of another channel", p, none, fetched(own_dm_record("D2", "U1", "U1"), ME, d1), false});
    // Two empty ids are equal as text, so a plain comparison would take this for the person's own
    // DM.
    out.push_back({n + " empty ids", p, none, fetched(own_dm_record("D1", "", ""), ME, d1), false});
  }
  out.push_back({"group_dm true", "group_dm", none, args_ctx({{"is_group_dm", true}}), true});
  out.push_back({"group_dm false", "group_dm", none, args_ctx({{"is_group_dm", false}}), false});
  // Only the boolean true counts; the text "true" does not.
  out.push_back({"group_dm text", "group_dm", none, args_ctx({{"is_group_dm", "true"}}), false});
  // Braces with nothing in them give JSON null in nlohmann, not an empty object, so this row also
  // covers arguments that are no mapping at all.
  out.push_back({"group_dm missing", "group_dm", none, args_ctx({}), false});
  for (const char* p : {"approved_channel", "approved_recipient"}) {
    std::string n = p;
    // The rule value is plain text here, while `json{"C1"}` in the rows below is a list of one.
    // Both forms have to work alike.
    out.push_back({n + " single text value", p, "C1", args_ctx({{"channel_id", "C1"}}), true});
    // An empty channel_id counts as not given, so `channel` decides: C2 is listed and the row
    // holds. The next two rows show the same for null and for a missing key.
    out.push_back({n + " channel fallback", p, json{"C1", "C2"}, args_ctx({{"channel_id", ""}, {"channel", "C2"}}), true});
    out.push_back({n + " channel fallback, id null", p, json{"C2"}, args_ctx({{"channel_id", nullptr}, {"channel", "C2"}}), true});
    out.push_back({n + " channel fallback, no id", p, json{"C2"}, args_ctx({{"channel", "C2"}}), true});
    // Once channel_id holds text, `channel` is not looked at. C3 is not listed, so the row fails
    // even though C2 is.
    out.push_back({n + " id wins over channel", p, json{"C2"}, args_ctx({{"channel_id", "C3"}, {"channel", "C2"}}), false});
    out.push_back({n + " unlisted", p, json{"C1"}, args_ctx({{"channel_id", "C3"}}), false});
    // Channel ids are compared exactly, unlike space keys, labels, domains and file types, which
    // ignore case.
    out.push_back({n + " case differs", p, json{"C1"}, args_ctx({{"channel_id", "c1"}}), false});
    out.push_back({n + " empty value", p, json::array(), args_ctx({{"channel_id", "C1"}}), false});
    // The missing argument must not be read as empty text and then found in a list that holds
    // empty text.
    out.push_back({n + " empty text listed, no argument", p, json{""}, args_ctx({}), false});
  }
  out.push_back({"all_results every listed", "approved_channel_all_results", json{"C1", "C2"},
                 fetched(json::array({{{"channel_id", "C1"}}, {{"channel_id", "C2"}}})), true});
  // A single mapping is treated like a list of one record.
  out.push_back({"all_results single record", "approved_channel_all_results", json{"C1"},
                 fetched(json{{"channel_id", "C1"}}), true});
  // One record outside the list is enough to fail the whole result: C1 is listed, C9 is not.
  out.push_back({"all_results one unlisted", "approved_channel_all_results", json{"C1"},
                 fetched(json::array({{{"channel_id", "C1"}}, {{"channel_id", "C9"}}})), false});
  // With no records, "every record is listed" would be true by default. The selector has to fail
  // here instead, and likewise when nothing was fetched.
  out.push_back({"all_results empty list", "approved_channel_all_results", json{"C1"}, fetched(json::array()), false});
  out.push_back({"all_results nothing fetched", "approved_channel_all_results", json{"C1"}, fetched(nullptr), false});
  out.push_back({"public every item public", "public_channels_only", none,
                 fetched(json::array({{{"is_private", false}}, {{"is_private", false}}})), true});
  // An empty list holds here because it shows nothing private. Null raw data, a few rows below,
  // still fails, so the two must not be treated alike.
  out.push_back({"public empty list", "public_channels_only", none, fetched(json::array()), true});
  out.push_back({"public one private", "public_channels_only", none,
                 fetched(json::array({{{"is_private", false}}, {{"is_private", true}}})), false});
  // A record without is_private is not assumed to be public.
  out.push_back({"public Slack messages carry no flag", "public_channels_only", none,
                 fetched(json::array({{{"channel_id", "C1"}, {"text", "x"}}})), false});
  out.push_back({"public nothing fetched", "public_channels_only", none, fetched(nullptr), false});
  out.push_back({"personal_calendar listed", "personal_calendar", json{"primary"}, args_ctx({{"calendar_id", "primary"}}), true});
  out.push_back({"personal_calendar unlisted", "personal_calendar", json{"primary"}, args_ctx({{"calendar_id", "team"}}), false});
  out.push_back({"organizer me", "i_am_organizer", none, fetched(json{{"organizer_email", "Me@Corp.Example"}}), true});
  out.push_back({"organizer other", "i_am_organizer", none, fetched(json{{"organizer_email", "boss@corp.example"}}), false});
  // With no organizer in the data there is nothing to compare, so the row fails.
  out.push_back({"organizer absent (create)", "i_am_organizer", none, fetched(json{{"title", "x"}}), false});
  out.push_back({"author me", "i_am_author", none, fetched(json{{"author", "Me <me@corp.example>"}}), true});
  // A display name without an address never identifies the person, since anyone may carry the same
  // name.
  out.push_back({"author display name", "i_am_author", none, fetched(json{{"author", "Me Myself"}}), false});
  // Space keys match whatever their case. This row has the capitals in the rule, the next one has
  // them in the data.
  out.push_back({"space argument", "approved_space_keys", json{"ENG"}, args_ctx({{"space_key", "eng"}}), true});
  out.push_back({"space from mapping", "approved_space_keys", json{"eng"}, fetched(json{{"space_key", "ENG"}}), true});
  out.push_back({"space unlisted", "approved_space_keys", json{"ENG"}, args_ctx({{"space_key", "OPS"}}), false});
  out.push_back({"space missing", "approved_space_keys", json{"ENG"}, args_ctx({}), false});
  // A null space_key argument counts as absent, so the key comes from the fetched mapping. An
  // argument of another type is an error instead, as
  // WrongTypedFirstInputSkipsTheRuleInsteadOfFallingBack checks.
  out.push_back({"space argument null, from mapping", "approved_space_keys", json{"ENG"},
                 fetched(json{{"space_key", "ENG"}}, ME, {{"space_key", nullptr}}), true});
  // The file id may sit under a "file" entry or at the top of the mapping, as in the next row.
  // Either way it is looked up in the session's created ids.
  out.push_back({"session file entry", "created_this_session", none, fetched(json{{"file", {{"id", "F1"}}}}, ME, {}, {"F1"}), true});
  out.push_back({"session bare file", "created_this_session", none, fetched(json{{"id", "F1"}}, ME, {}, {"F1"}), true});
  out.push_back({"session other file", "created_this_session", none, fetched(json{{"file", {{"id", "F2"}}}}, ME, {}, {"F1"}), false});
  // The created ids hold an empty text on purpose: a file without an id must not match by being
  // read as "".
  out.push_back({"session no id", "created_this_session", none, fetched(json{{"file", json::object()}}, ME, {}, {""}), false});
  out.push_back({"type listed", "file_type_allowlist", json{"application/pdf"}, fetched(json{{"mime_type", "Application/PDF"}}), true});
  out.push_back({"type unlisted", "file_type_allowlist", json{"application/pdf"}, fetched(json{{"mime_type", "text/plain"}}), false});
  for (const char* p : {"approved_folder", "approved_sandbox_folder"}) {
    std::string n = p;
    // The file has two parents, and one listed parent is enough: P1 is not in the rule, P2 is, and
    // the first row holds.
    json file = {{"file", {{"id", "F1"}, {"parent_ids", {"P1", "P2"}}}}};
    out.push_back({n + " parent listed", p, json{"P2"}, fetched(file), true});
    out.push_back({n + " parent unlisted", p, json{"P3"}, fetched(file), false});
    out.push_back({n + " no parents", p, json{"P1"}, fetched(json{{"id", "F1"}}), false});
  }
  // The file lies in P1. A move needs both this current parent and the destination in the rule's
  // list.
  json moved = {{"file", {{"id", "F1"}, {"parent_ids", {"P1"}}}}};
  out.push_back({"move between listed", "move_within_approved_folders", json{"P1", "P2"},
                 fetched(moved, ME, {{"destination_folder_id", "P2"}}), true});
  out.push_back({"move into unlisted", "move_within_approved_folders", json{"P1", "P2"},
                 fetched(moved, ME, {{"destination_folder_id", "P3"}}), false});
  // The destination P2 is listed but the current parent P1 is not, so a file cannot be pulled out
  // of an unlisted folder.
  out.push_back({"move from unlisted", "move_within_approved_folders", json{"P2"},
                 fetched(moved, ME, {{"destination_folder_id", "P2"}}), false});
  out.push_back({"move without destination", "move_within_approved_folders", json{"P1"}, fetched(moved), false});
  out.push_back({"upload into listed", "parent_folder_allowlist", json{"P1"}, args_ctx({{"parent_folder_id", "P1"}}), true});
  out.push_back({"upload into unlisted", "parent_folder_allowlist", json{"P1"}, args_ctx({{"parent_folder_id", "P2"}}), false});
  for (const char* p : {"i_am_owner", "created_by_me"}) {
    std::string n = p;
    // Being one of several owners is enough, and letter case is ignored.
    out.push_back({n + " among owners", p, none, fetched(json{{"owners", {"other@x.com", "ME@corp.example"}}}), true});
    out.push_back({n + " not an owner", p, none, fetched(json{{"file", {{"owners", {"other@x.com"}}}}}), false});
  }
  out.push_back({"sender me", "i_am_sender", none, fetched(json{{"sender", "Me <me@corp.example>"}}), true});
  out.push_back({"sender other", "i_am_sender", none, fetched(json{{"sender", "other@corp.example"}}), false});
  // A thread carries its messages in a list and has no sender of its own, so it fails even though
  // the list is empty.
  out.push_back({"sender on a thread", "i_am_sender", none, fetched(json{{"messages", json::array()}}), false});
  // The rule value is trimmed and lowercased before it is compared.
  out.push_back({"domain exact", "trusted_sender_domain", json{" Trusted.com "}, fetched(json{{"sender", "bob@trusted.com"}}), true});
  // For senders a listed domain also covers its subdomains. Recipients are held to the exact
  // domain, see "recipient subdomain is not equal".
  out.push_back({"domain subdomain", "trusted_sender_domain", "trusted.com", fetched(json{{"sender", "Bob <bob@mail.trusted.com>"}}), true});
  // The sender's domain ends in the listed letters, but with no dot in front of them, so a bare
  // suffix comparison would wrongly match.
  out.push_back({"domain same letters", "trusted_sender_domain", json{"trusted.com"}, fetched(json{{"sender", "bob@untrusted.com"}}), false});
  // The listed domain appears only inside the quoted display name, which the sender can write
  // freely. The address that counts is the one after it.
  out.push_back({"domain quoted name", "trusted_sender_domain", json{"trusted.com"},
                 fetched(json{{"sender", "\"<x@trusted.com>\" <a@evil.com>"}}), false});
  // With two bracketed addresses it is unclear which one sent the mail, so neither is used.
  out.push_back({"domain two addresses", "trusted_sender_domain", json{"trusted.com"},
                 fetched(json{{"sender", "<x@trusted.com> <a@evil.com>"}}), false});
  // Text with more than one "@" has no single domain.
  for (const char* sender : {"x@evil.com@trusted.com", "\"x@evil.com\"@trusted.com", "Bob <x@evil.com@trusted.com>"}) {
    out.push_back({std::string("domain two at signs ") + sender, "trusted_sender_domain", json{"trusted.com"},
                   fetched(json{{"sender", sender}}), false});
  }
  // An at sign in the quoted name does no harm as long as the bracketed address has exactly one.
  out.push_back({"domain at sign in display name", "trusted_sender_domain", json{"trusted.com"},
                 fetched(json{{"sender", "\"x@evil.com\" <bob@trusted.com>"}}), true});
  out.push_back({"domain on a thread", "trusted_sender_domain", json{"trusted.com"}, fetched(json{{"subject", "x"}}), false});
  out.push_back({"label listed", "label_match", json{"inbox"}, fetched(json{{"labels", {"INBOX", "UNREAD"}}}), true});
  out.push_back({"label unlisted", "label_match", json{"SENT"}, fetched(json{{"labels", {"INBOX"}}}), false});
  out.push_back({"label name listed", "label_name_allowlist", json{"work"}, args_ctx({{"label_name", "Work"}}), true});
  out.push_back({"label name unlisted", "label_name_allowlist", json{"work"}, args_ctx({{"label_name", "Home"}}), false});
  out.push_back({"sole recipient me", "i_am_sole_recipient", none, fetched(json{{"recipients", {"Me <me@corp.example>"}}}), true});
  // The person is among the recipients but not alone, so the row fails.
  out.push_back({"sole recipient two", "i_am_sole_recipient", none,
                 fetched(json{{"recipients", {"me@corp.example", "other@corp.example"}}}), false});
  out.push_back({"sole recipient other", "i_am_sole_recipient", none, fetched(json{{"recipients", {"other@x.com"}}}), false});
  // Recipients must come as a list. Text is refused even when it is exactly the person's address.
  out.push_back({"sole recipient as text", "i_am_sole_recipient", none, fetched(json{{"recipients", "me@corp.example"}}), false});
  out.push_back({"to me", "to_is_myself", none, args_ctx({{"to", "me@corp.example"}}), true});
  out.push_back({"to me with name", "to_is_myself", none, args_ctx({{"to", "Me Myself <ME@corp.example>"}}), true});
  // The same person named twice is still only that person. The test is that each recipient is the
  // person, not that there is just one.
  out.push_back({"to me twice as list", "to_is_myself", none, args_ctx({{"to", {"me@corp.example", "Me <me@corp.example>"}}}), true});
  out.push_back({"to me and another", "to_is_myself", none, args_ctx({{"to", "me@corp.example, other@x.com"}}), false});
  out.push_back({"to list with another", "to_is_myself", none, args_ctx({{"to", {"me@corp.example", "other@x.com"}}}), false});
  // A semicolon does not separate recipients as a comma does, and the text must not pass on the
  // strength of the address in front of it.
  out.push_back({"to hidden after semicolon", "to_is_myself", none, args_ctx({{"to", "me@corp.example; attacker@evil.com"}}), false});
  // No recipient at all fails, so an empty `to` cannot hold by default.
  out.push_back({"to empty", "to_is_myself", none, args_ctx({{"to", ""}}), false});
  out.push_back({"to missing", "to_is_myself", none, args_ctx({}), false});
  // Each recipient has to be in a listed domain. `to` may be text separated by commas, as here, or
  // a list, as in the next row.
  out.push_back({"recipients in domain", "approved_recipient_domain", json{"Corp.Example"},
                 args_ctx({{"to", "a@corp.example, B <b@corp.example>"}}), true});
  out.push_back({"recipient outside", "approved_recipient_domain", json{"corp.example"},
                 args_ctx({{"to", {"a@corp.example", "c@other.com"}}}), false});
  out.push_back({"recipient subdomain is not equal", "approved_recipient_domain", json{"corp.example"},
                 args_ctx({{"to", "a@sub.corp.example"}}), false});
  out.push_back({"recipient two at signs", "approved_recipient_domain", json{"corp.example"},
                 args_ctx({{"to", "\"x@evil.com\"@corp.example"}}), false});
  out.push_back({"recipient none", "approved_recipient_domain", json{"corp.example"}, args_ctx({{"to", ""}}), false});
  out.push_back({"project key", "approved_project_keys", json{"proj"}, args_ctx({{"project_key", "PROJ"}}), true});
  // The project is the part of the issue key before the dash, compared without case: proj-12 gives
  // proj, which matches PROJ.
  out.push_back({"issue key lower prefix", "approved_project_keys", json{"PROJ"}, args_ctx({{"issue_key", "proj-12"}}), true});
  // Without a dash the key has no project part, so PROJ12 fails although it starts with the listed
  // letters.
  out.push_back({"issue key without dash", "approved_project_keys", json{"PROJ"}, args_ctx({{"issue_key", "PROJ12"}}), false});
  // A given project_key decides alone, so the issue key of another project is not consulted.
  out.push_back({"project key wins", "approved_project_keys", json{"PROJ"},
                 args_ctx({{"project_key", "PROJ"}, {"issue_key", "OTHER-1"}}), true});
  out.push_back({"issue of other project", "approved_project_keys", json{"PROJ"}, args_ctx({{"issue_key", "OTHER-1"}}), false});
  for (const char* p : {"i_am_reporter", "i_am_assignee"}) {
    std::string n = p;
    // Each predicate reads its own field, so the rows below are built from the name that belongs
    // to it.
    std::string field = n == "i_am_reporter" ? "reporter" : "assignee";
    out.push_back({n + " address", p, none, fetched(json{{field, "me@corp.example"}}), true});
    out.push_back({n + " display name", p, none, fetched(json{{field, "Me Myself"}}), false});
    // Only an address can identify the person. An account id fails because nothing in the context
    // ties it to one.
    out.push_back({n + " account id", p, none, fetched(json{{field, "5b10a2844c20165700ede21g"}}), false});
    out.push_back({n + " other person", p, none, fetched(json{{field, "boss@corp.example"}}), false});
  }
  // The text is split at commas, and the empty piece after the last comma is dropped. That leaves
  // Account and contact, both listed when case is ignored.
  out.push_back({"object types all listed", "approved_object_types", json{"account", "Contact"},
                 args_ctx({{"object_types", "Account, contact,"}}), true});
  out.push_back({"object types one unlisted", "approved_object_types", json{"account"},
                 args_ctx({{"object_types", "Account,Lead"}}), false});
  // Once the blanks are dropped no type is left, and no types must not count as all types listed.
  out.push_back({"object types blank", "approved_object_types", json{"account"}, args_ctx({{"object_types", " , "}}), false});
  out.push_back({"object type", "approved_object_types", json{"account"}, args_ctx({{"object_type", "ACCOUNT"}}), true});
  // An object_types key that is present wins even when empty, so object_type is not used. This
  // differs from channel_id, where empty text falls back to `channel`.
  out.push_back({"object types key wins", "approved_object_types", json{"account"},
                 args_ctx({{"object_types", ""}, {"object_type", "Account"}}), false});
  out.push_back({"report listed", "approved_report_ids", json{"00O1"}, args_ctx({{"report_id", "00O1"}}), true});
  out.push_back({"report unlisted", "approved_report_ids", json{"00O1"}, args_ctx({{"report_id", "00O2"}}), false});
  out.push_back({"task list", "approved_task_list", json{"L1"}, args_ctx({{"task_list_id", "L1"}}), true});
  out.push_back({"task list unlisted", "approved_task_list", json{"L1"}, args_ctx({{"task_list_id", "L2"}}), false});
  // A move names two lists, and both must be in the rule. The next rows leave one unlisted and one
  // missing.
  out.push_back({"move both listed", "approved_task_list", json{"L1", "L2"},
                 args_ctx({{"source_list_id", "L1"}, {"destination_list_id", "L2"}}), true});
  out.push_back({"move destination unlisted", "approved_task_list", json{"L1"},
                 args_ctx({{"source_list_id", "L1"}, {"destination_list_id", "L2"}}), false});
  out.push_back({"move without destination", "approved_task_list", json{"L1"}, args_ctx({{"source_list_id", "L1"}}), false});
  // As with object_types, the mere presence of task_list_id decides, so the two listed move
  // arguments do not rescue an empty one.
  out.push_back({"task list key wins", "approved_task_list", json{"L1"},
                 args_ctx({{"task_list_id", ""}, {"source_list_id", "L1"}, {"destination_list_id", "L1"}}), false});
  // Chat ids may be numbers or text on either side and are compared as text: the number -100123
  // matches "-100123", and below a 42 in the rule matches "42" in the call.
  out.push_back({"chat as text", "approved_chats", json{"-100123"}, args_ctx({{"chat_id", -100123}}), true});
  out.push_back({"chat value number", "approved_chats", json{42}, args_ctx({{"chat_id", "42"}}), true});
  out.push_back({"chat unlisted", "approved_chats", json{"42"}, args_ctx({{"chat_id", 43}}), false});
  out.push_back({"chats all listed", "approved_chats_all_results", json{"42"},
                 fetched(json::array({{{"chat_id", 42}}, {{"chat_id", 42}}})), true});
  out.push_back({"chats one unlisted", "approved_chats_all_results", json{"42"},
                 fetched(json::array({{{"chat_id", 42}}, {{"chat_id", 43}}})), false});
  out.push_back({"chats empty list", "approved_chats_all_results", json{"42"}, fetched(json::array()), false});
  // An empty address and null arguments show that this selector depends on nothing in the call.
  out.push_back({"always_allow", "always_allow", none, args_ctx({}, ""), true});
  out.push_back({"drive.file listed", "drive.file", json{"F1"}, fetched(json{{"file", {{"id", "F1"}}}}), true});
  out.push_back({"drive.file unlisted", "drive.file", json{"F2"}, fetched(json{{"file", {{"id", "F1"}}}}), false});
  out.push_back({"script listed", "apps_script.project", json{"S1"}, args_ctx({{"script_id", "S1"}}), true});
  out.push_back({"script unlisted", "apps_script.project", json{"S1"}, args_ctx({{"script_id", "S2"}}), false});
  out.push_back({"gmail.anything", "gmail.anything", none, args_ctx({}, ""), true});
  out.push_back({"slack.anything", "slack.anything", none, args_ctx({}, ""), true});
  return out;
}

// The status is compared as well as the boolean, because scope_matches returns false for Unknown
// too. A misspelt predicate in a non-matching row would otherwise pass unnoticed.
TEST(Scope, EverySelectorOnMatchingAndNonMatchingCalls) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto result = check_scope(c.predicate, c.value, c.ctx);
    EXPECT_EQ(result.status, c.expected ? CheckStatus::Holds : CheckStatus::Fails) << result.error;
    EXPECT_EQ(scope_matches(c.predicate, c.value, c.ctx), c.expected);
  }
}

// Walks the real tables, not the rows, so a selector added without a matching row in `cases` fails
// here. One that never matched would pass all the fail-closed tests.
TEST(Scope, EverySelectorHasAMatchingCase) {
  std::set<std::string> matched;
  for (const auto& c : cases()) {
    if (c.expected) matched.insert(c.predicate);
  }
  for (auto table : {SCOPE_SELECTORS(), NEW_SCOPE_SELECTORS()}) {
    for (const auto& selector : table) {
      EXPECT_TRUE(matched.count(std::string(selector.predicate))) << selector.predicate;
    }
  }
}

TEST(Scope, IdentityScopesNeverMatchWithoutMyEmail) {
  // The selectors that compare something with the person's address. The two own-DM selectors are
  // not among them, as they compare the user ids inside the record.
  const std::set<std::string> identity = {"i_am_organizer", "i_am_author", "i_am_owner",
                                          "created_by_me", "i_am_sender", "i_am_sole_recipient",
                                          "to_is_myself", "i_am_reporter", "i_am_assignee"};
  int checked = 0;
  for (const auto& c : cases()) {
    if (!c.expected || !identity.count(c.predicate)) continue;
    SCOPED_TRACE(c.name);
    ++checked;
    EXPECT_FALSE(scope_matches(c.predicate, c.value, with_email(c.ctx, "")));
  }
  // Keeps the loop from passing without having checked anything. The table gives 11 matching rows
  // for these 9 predicates, as to_is_myself has three of them.
  EXPECT_GE(checked, static_cast<int>(identity.size()));
}

// Pins the contents and the order of both tables. Adding, moving or retyping a selector means
// changing the rows here and, for a new one, the expected sizes.
TEST(Scope, TablesHoldTheirRowsInOrder) {
  struct Row {
    const char* predicate;
    const char* scope_type;
    ScopeKind kind;
    ResolvesFrom from;
  };
  const auto I = ScopeKind::Identity, A = ScopeKind::Attribute;
  const auto ARGS = ResolvesFrom::Args, F = ResolvesFrom::Fetched;
  // The first 35 rows belong to SCOPE_SELECTORS and the last 4 to NEW_SCOPE_SELECTORS, from
  // drive.file on.
  const Row rows[] = {
      {"dm_with_myself", "slack.channel_kind", A, F}, {"send_to_myself", "slack.channel", I, F},
      {"group_dm", "slack.channel_kind", A, ARGS}, {"approved_channel", "slack.channel", I, ARGS},
      {"approved_recipient", "slack.channel", I, ARGS}, {"approved_channel_all_results", "slack.channel", I, F},
      {"public_channels_only", "slack.channel_kind", A, F}, {"personal_calendar", "calendar.calendar", I, ARGS},
      {"i_am_organizer", "calendar.organized_by_me", A, F}, {"i_am_author", "confluence.authored_by_me", A, F},
      {"approved_space_keys", "confluence.space", I, ARGS}, {"created_this_session", "drive.created_this_session", A, F},
      {"file_type_allowlist", "drive.file_type", A, F}, {"approved_folder", "drive.folder", I, F},
      {"approved_sandbox_folder", "drive.folder", I, F}, {"move_within_approved_folders", "drive.folder", I, F},
      {"parent_folder_allowlist", "drive.folder", I, ARGS}, {"i_am_owner", "drive.owned_by_me", A, F},
      {"created_by_me", "drive.owned_by_me", A, F}, {"i_am_sender", "gmail.sender", I, F},
      {"trusted_sender_domain", "gmail.sender_domain", A, F}, {"label_match", "gmail.label", I, F},
      {"label_name_allowlist", "gmail.label", I, ARGS}, {"i_am_sole_recipient", "gmail.recipient", I, F},
      {"to_is_myself", "gmail.recipient", I, ARGS}, {"approved_recipient_domain", "gmail.recipient_domain", A, ARGS},
      {"approved_project_keys", "jira.project", I, ARGS}, {"i_am_reporter", "jira.my_issues", A, F},
      {"i_am_assignee", "jira.my_issues", A, F}, {"approved_object_types", "salesforce.object_type", A, ARGS},
      {"approved_report_ids", "salesforce.report", I, ARGS}, {"approved_task_list", "tasks.list", I, ARGS},
      {"approved_chats", "telegram.chat", I, ARGS}, {"approved_chats_all_results", "telegram.chat", I, F},
      {"always_allow", "<connector>.anything", A, ARGS},
      {"drive.file", "drive.file", I, F}, {"apps_script.project", "apps_script.project", I, ARGS},
      {"gmail.anything", "gmail.anything", A, ARGS}, {"slack.anything", "slack.anything", A, ARGS},
  };
  // These must stop the test, because the loop below indexes the tables by fixed positions and
  // would read past the end of a shorter one.
  ASSERT_EQ(SCOPE_SELECTORS().size(), 35u);
  ASSERT_EQ(NEW_SCOPE_SELECTORS().size(), 4u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].predicate);
    // Row 34 is the last of the first table; row 35 becomes index 0 of the second and row 38 its
    // index 3.
    const auto& selector = i < 35 ? SCOPE_SELECTORS()[i] : NEW_SCOPE_SELECTORS()[i - 35];
    EXPECT_EQ(selector.predicate, rows[i].predicate);
    EXPECT_EQ(selector.scope_type, rows[i].scope_type);
    EXPECT_EQ(selector.kind, rows[i].kind);
    EXPECT_EQ(selector.resolves_from, rows[i].from);
    // Compares addresses, not contents: the lookup has to return the table's own entry, and a
    // duplicate predicate earlier in the tables would show up here.
    EXPECT_EQ(find_scope_selector(rows[i].predicate), &selector);
  }
  EXPECT_EQ(find_scope_selector("label_name_allowlist")->second_scope_type, "contacts.label");
}

// Names must match exactly: a plural, an empty name and another letter case are all unknown.
// drive.folder and gmail.sender are scope types in the table, not predicates, so they are not
// found either.
TEST(Scope, UnknownPredicateNeverMatches) {
  auto ctx = args_ctx({{"channel_id", "C1"}});
  EXPECT_EQ(check_scope("approved_channels", json{"C1"}, ctx).status, CheckStatus::Unknown);
  EXPECT_EQ(check_scope("", nullptr, ctx).status, CheckStatus::Unknown);
  EXPECT_FALSE(scope_matches("ALWAYS_ALLOW", nullptr, ctx));
  EXPECT_EQ(find_scope_selector("drive.folder"), nullptr);
  EXPECT_FALSE(is_known_scope("gmail.sender"));
  EXPECT_TRUE(is_known_scope("slack.anything"));
}

// These three match any call by design, so the malformed-input test has to leave them out.
bool always_matches(std::string_view predicate) {
  return predicate == "always_allow" || predicate == "gmail.anything" || predicate == "slack.anything";
}

// Every argument and field a selector reads, set to one wrong type.
std::vector<ReviewContext> malformed_contexts() {
  // A selector that reads a new argument or field needs its key added here. Otherwise the
  // malformed-input test only sees that key as missing, not as wrongly typed.
  const char* keys[] = {"channel_id", "channel", "is_group_dm", "calendar_id", "space_key",
                        "destination_folder_id", "parent_folder_id", "label_name", "to",
                        "project_key", "issue_key", "object_types", "object_type", "report_id",
                        "task_list_id", "source_list_id", "destination_list_id", "chat_id",
                        "script_id", "organizer_email", "author", "id", "mime_type", "parent_ids",
                        "owners", "sender", "labels", "recipients", "reporter", "assignee",
                        "is_private", "file", "dm_user_id", "my_user_id"};
  std::vector<ReviewContext> out;
  // Four shapes that none of the keys accepts: a fraction, a list holding an object, an object,
  // and a list within a list. Plain text is left out because it is valid for many of them.
  for (const json& wrong : {json(1.5), json::array({json::object()}), json{{"k", "v"}},
                            json::array({json::array({"C1"})})}) {
    json record = json::object();
    for (const char* key : keys) record[key] = wrong;
    // The created id C1 is also the text inside the nested list, so a selector that unwrapped
    // lists to reach an id would match and be caught.
    out.push_back(fetched(record, ME, record, {"C1"}));
    out.push_back(fetched(json::array({record, record}), ME, record));
  }
  // Raw data that is no mapping or list of mappings, or whose "file" is a number. With the two
  // contexts for each of the four shapes above, this makes 14 in all.
  for (const json& raw : {json(5), json("me@corp.example"), json(true), json(1.5),
                          json::array({5, "x", nullptr}), json{{"file", 7}}}) {
    out.push_back(fetched(raw, ME, {{"channel_id", "D1"}}));
  }
  return out;
}

// Selectors whose first input falls back to a second one: a first input of
// another type than text skips the rule (Error) instead.
bool has_fallback(std::string_view predicate) {
  // The object_types and task_list_id selectors also have a second input, but they choose by
  // whether the key is present, so a wrong type there is a plain Fails and they do not belong
  // here.
  return predicate == "approved_channel" || predicate == "approved_recipient" ||
         predicate == "approved_space_keys" || predicate == "approved_project_keys";
}

TEST(Scope, MalformedInputsFailClosedWithoutThrowing) {
  // The list holds an id, the person's address and its domain, so a selector that turned malformed
  // input into one of these would find it listed.
  const json values[] = {json{"C1", "me@corp.example", "corp.example"}, json("C1"), nullptr};
  auto contexts = malformed_contexts();
  for (auto table : {SCOPE_SELECTORS(), NEW_SCOPE_SELECTORS()}) {
    for (const auto& selector : table) {
      if (always_matches(selector.predicate)) continue;
      for (std::size_t i = 0; i < contexts.size(); ++i) {
        for (const auto& value : values) {
          SCOPED_TRACE(std::string(selector.predicate) + " context " + std::to_string(i) + " value " + value.dump());
          // Calls the selector itself instead of going through the lookup by name. An exception
          // inside its test comes back as Error, which the stricter expectation below then
          // reports.
          auto result = selector.check(value, contexts[i]);
          EXPECT_FALSE(result.holds());
          // For most selectors Fails is required, so one that merely threw and was caught does not
          // pass. Those with a fallback may also answer Error.
          if (!has_fallback(selector.predicate)) {
            EXPECT_EQ(result.status, CheckStatus::Fails) << result.error;
          }
        }
      }
    }
  }
}

// In each case the second input would match the rule, so falling back would let the call through.
// The result must be Error, which is distinct from an ordinary non-match.
TEST(Scope, WrongTypedFirstInputSkipsTheRuleInsteadOfFallingBack) {
  struct Case {
    std::string name;
    std::string predicate;
    json value;
    json args;
    json raw;
  };
  std::vector<Case> cases;
  // False and the empty list are included because they look empty. Only null, empty text or a
  // missing key may fall back; these must not.
  for (const json& wrong : {json::array({"Cevil"}), json(true), json(false), json(1.5), json(42),
                            json{{"id", "C1"}}, json::array()}) {
    const std::string w = wrong.dump();
    for (const char* p : {"approved_channel", "approved_recipient"}) {
      cases.push_back({std::string(p) + " " + w, p, json{"C1"}, {{"channel_id", wrong}, {"channel", "C1"}}, nullptr});
    }
    // The fetched mapping holds the listed key ENG, so a fallback to it would be seen as Holds.
    cases.push_back({"space " + w, "approved_space_keys", json{"ENG"}, {{"space_key", wrong}}, {{"space_key", "ENG"}}});
    cases.push_back({"project " + w, "approved_project_keys", json{"OK"}, {{"project_key", wrong}, {"issue_key", "OK-1"}},
                     nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_scope(c.predicate, c.value, fetched(c.raw, ME, c.args));
    EXPECT_EQ(result.status, CheckStatus::Error);
    EXPECT_NE(result.error.find("not a text"), std::string::npos) << result.error;
  }
}

TEST(Scope, MalformedRuleValuesNeverMatch) {
  // Several of these hide the right id where it must not be found: C1 as an object key and C1
  // inside a nested list. Others are empty in different ways, such as a list holding only an empty
  // text or null.
  const json bad_values[] = {nullptr, "", json::array(), json{""}, json{nullptr}, 1.5,
                             json{{"C1", true}}, json::array({json::array({"C1"})}), true,
                             json::array({json::object()})};
  int checked = 0;
  for (const auto& c : cases()) {
    if (!c.expected || c.value.is_null()) continue;  // value-less selectors ignore the value
    for (const auto& bad : bad_values) {
      SCOPED_TRACE(c.name + " with " + bad.dump());
      ++checked;
      // The context comes from a row that matches with its proper value, so the malformed value is
      // the only reason left to fail. It must be Fails and not Error.
      auto result = check_scope(c.predicate, bad, c.ctx);
      EXPECT_EQ(result.status, CheckStatus::Fails) << result.error;
    }
  }
  // Each row adds ten checks, so passing 100 takes at least eleven matching rows with a value.
  EXPECT_GT(checked, 100);
}

// A stray value in such a rule must neither block it nor matter in any other way, whatever its
// type.
TEST(Scope, ValueLessSelectorsIgnoreTheValue) {
  auto ctx = fetched(json{{"sender", "me@corp.example"}});
  for (const json& value : {json(nullptr), json::array(), json("x"), json(5)}) {
    SCOPED_TRACE(value.dump());
    EXPECT_TRUE(scope_matches("i_am_sender", value, ctx));
    EXPECT_TRUE(scope_matches("always_allow", value, ctx));
  }
}

// Brings a rule value into one form: a list stays as it is, a single text or number becomes a list
// of one, and null, empty text and an empty list all give no values.
TEST(Scope, RuleValuesAsAList) {
  EXPECT_EQ(rule_values(json{"a", "b"}), (std::vector<json>{"a", "b"}));
  EXPECT_EQ(rule_values(json("a")), (std::vector<json>{"a"}));
  EXPECT_EQ(rule_values(json(7)), (std::vector<json>{7}));
  EXPECT_TRUE(rule_values(json(nullptr)).empty());
  EXPECT_TRUE(rule_values(json("")).empty());
  EXPECT_TRUE(rule_values(json::array()).empty());
}

// A domain value that is a public suffix covers nobody: a rule on "org"
// would read the mail of every .org sender. Every rule writer refuses it
// with this sentence, and a rule that holds one anyway (written by hand)
// matches nothing by it.
TEST(Scope, APublicSuffixNeverStandsForADomain) {
  // `refused` is the suffix as the message names it, after trimming, lowercasing and removing the
  // final dot, so " ORG. " is reported as org. Null means that the value is accepted, as it is for
  // predicates that take no domain.
  const struct {
    const char* name;
    const char* predicate;
    json value;
    const char* refused;  // the suffix named, or null
  } values[] = {
      {"a top level", "trusted_sender_domain", json{"org"}, "org"},
      {"a country's second level", "trusted_sender_domain", json{"co.uk"}, "co.uk"},
      {"a hosting suffix", "trusted_sender_domain", json{"github.io"}, "github.io"},
      {"letter case, blanks and a dot", "trusted_sender_domain", json{" ORG. "}, "org"},
      {"one of several", "approved_recipient_domain", json{"example.com", "com"}, "com"},
      {"one text", "approved_recipient_domain", "net", "net"},
      {"an unlisted single label", "approved_recipient_domain", json{"corp"}, "corp"},
      {"a registered domain", "trusted_sender_domain", json{"example.org"}, nullptr},
      {"a name under a hosting suffix", "trusted_sender_domain", json{"me.github.io"}, nullptr},
      {"not a domain scope", "label_match", json{"org"}, nullptr},
      {"an unknown predicate", "no_such_scope", json{"org"}, nullptr},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    const auto refusal = rule_value_refusal(c.predicate, c.value);
    // Has to stop the test on a mismatch, since the refusal is dereferenced below.
    ASSERT_EQ(refusal.has_value(), c.refused != nullptr);
    if (!c.refused) continue;
    const std::string suffix = c.refused;
    // The suffix appears twice, once quoted and once in the suggested name: for co.uk the sentence
    // ends by proposing example.co.uk.
    EXPECT_EQ(*refusal, "'" + suffix + "' is a public suffix, under which anyone can register a domain, so a rule "
                        "on it would cover every domain under it; name a domain of its own, such as example." +
                            suffix + ", instead.");
  }

  const ReviewContext from_example_org = fetched(json{{"sender", "bob@example.org"}});
  const ReviewContext from_other_org = fetched(json{{"sender", "eve@other.org"}});
  // Senders match by subdomain, so without the suffix rule "org" would cover example.org.
  EXPECT_FALSE(scope_matches("trusted_sender_domain", json{"org"}, from_example_org));
  EXPECT_FALSE(scope_matches("trusted_sender_domain", json{"github.io"},
                             fetched(json{{"sender", "eve@attacker.github.io"}})));
  // A suffix in the list is passed over without spoiling the rest: example.org still matches by
  // its own entry, while other.org on the next line gains nothing from "org".
  EXPECT_TRUE(scope_matches("trusted_sender_domain", json{"org", "example.org"}, from_example_org));
  EXPECT_FALSE(scope_matches("trusted_sender_domain", json{"org", "example.org"}, from_other_org));
  // Recipient domains must be equal, so an address directly at "com" is the one that such a value
  // could match. It is refused as well.
  EXPECT_FALSE(scope_matches("approved_recipient_domain", json{"com"}, args_ctx({{"to", "anyone@com"}})));
  EXPECT_TRUE(scope_matches("approved_recipient_domain", json{"com", "example.com"},
                            args_ctx({{"to", "ann@example.com"}})));
}

// A selector whose test throws must not let the exception out of `check`. It becomes the status
// Error with the exception's text, and holds() is false, so a broken test cannot grant anything.
TEST(Scope, GuardedCheckReportsAThrowingTest) {
  ScopeSelector throwing{"t", "x.y", "", ScopeKind::Attribute, ResolvesFrom::Args,
                         [](const json&, const ReviewContext&) -> bool {
                           throw std::runtime_error("boom");
                         }};
  auto result = throwing.check(nullptr, args_ctx({}));
  EXPECT_EQ(result.status, CheckStatus::Error);
  EXPECT_EQ(result.error, "boom");
  EXPECT_FALSE(result.holds());
}

}  // namespace
}  // namespace corvane::policy
