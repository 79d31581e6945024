// Proposals from the assistant: validation before any dialog, the refusals,
// what each confirmed proposal writes and records, grant narrowing, and the
// preflight prediction.
#include "corvane/policy/gate_proposals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "corvane/policy/admission.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/conditions.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/files/secure_files.hpp"
#include "gate_fixture.hpp"

namespace corvane::policy {
namespace {

using namespace gate_testing;
using nlohmann::json;
using testing::LogCapture;

// The tests here watch a proposal from four sides: the fake surface's recorded dialogs, the audit
// entries, the rules now held, and the number of settings writes. The constructor swaps in its own
// AutoAcceptState so that the last of these can be counted. The three static helpers build
// requests with fixed reasons, which some tests look for again in the audit's claude_reason.
class ProposalTest : public GateTest {
 protected:
  ProposalTest() {
    // A state whose writes are counted, so a test can see how many settings
    // writes one proposal made.
    auto_accept_registry().set(std::make_shared<AutoAcceptState>(
        clock_, [this](const std::filesystem::path& path, std::string_view text) {
          // Counted before the write is tried, so a write that throws is counted too. Tests that
          // expect no write therefore also catch a failed attempt.
          ++writes_;
          atomic_write_text(path, text);
        }));
    // Points settings at a file under dir_, the same file that the test of abandoned steps empties
    // by hand between its cases.
    init_config_path(dir_.path() / "settings.yaml");
    install(false);
  }

  // Leaves rule_id unset, which suits an add. A test that wants an update changes operation and
  // fills in rule_id on the result, as UpdateReplacesInOneWriteAndRemoveDeletes does.
  static PolicyChangeRequest policy_add(std::string group, json value, json verbs) {
    PolicyChangeRequest request;
    request.operation = "add";
    request.reason = "tidy up";
    request.group = std::move(group);
    request.value = std::move(value);
    request.verbs = std::move(verbs);
    return request;
  }

  // With capabilities left out the request carries a JSON null. For an add this switches nothing
  // on and so changes nothing; a remove needs no capabilities, since it drops the rules of the
  // whole resource.
  static RuleChangeRequest grant(std::string operation, std::string connector, std::string config_key,
                                 std::string resource_id, json capabilities = nullptr) {
    RuleChangeRequest request;
    request.target = "grant";
    request.operation = std::move(operation);
    request.reason = "grant it";
    request.connector = std::move(connector);
    request.config_key = std::move(config_key);
    request.resource_id = std::move(resource_id);
    request.capabilities = std::move(capabilities);
    return request;
  }

  // Leaves connector and old_value unset. An update without old_value behaves as a plain add, and
  // a missing connector is audited as "rule"; tests that need either one set it afterwards.
  static RuleChangeRequest v1_rule(std::string operation, std::string operation_key, std::string rule_name,
                                   json value) {
    RuleChangeRequest request;
    request.target = "rule";
    request.operation = std::move(operation);
    request.reason = "old shape";
    request.operation_key = std::move(operation_key);
    request.rule_name = std::move(rule_name);
    request.value = std::move(value);
    return request;
  }

  // Atomic because a proposal need not run on the test's thread: the cancellation test makes its
  // proposals inside std::async, while the test body reads the counter.
  std::atomic<int> writes_{0};
};

// --- Bad requests ------------------------------------------------------------

TEST_F(ProposalTest, BadRequestsFailBeforeAnyDialogAndUnaudited) {
  add_policy_v2_rules({make_rule("approved_folder", json({"F"}), {"drive.read_file_contents"})});
  // Read after the rule is seeded, so that whatever the seeding wrote stays out of the comparison
  // at the end.
  const int writes_before = writes_;
  const std::string group_tail =
      " -- see corvane_list_policy's scope_groups for which verbs each group governs, or which ones need a value.";
  struct Case {
    std::string name;
    std::function<void()> call;
    // Compared in full, not by substring, so the wording each refusal gives the assistant is
    // pinned down here.
    std::string error;
  };
  // Builds a deferred call. The inner lambda captures by copy because it outlives the parameters,
  // and the braces fill PolicyChangeRequest by position: operation, reason, rule id, group, value,
  // verbs. Reordering that struct's fields would change what these cases send. A nullopt for verbs
  // means the field is absent, which the error text prints as None.
  auto policy = [](std::string operation, std::string rule_id, std::string group, json value,
                   std::optional<json> verbs) {
    return [=] {
      PolicyChangeRequest request{operation, "r", rule_id, group, value, verbs};
      propose_policy_change(request);
    };
  };
  auto rule_change = [](RuleChangeRequest request) { return [request] { propose_rule_change(request); }; };
  // The suggested name is built from the suffix itself: "org" gives example.org and "co.uk" gives
  // example.co.uk.
  auto suffix_refusal = [](const std::string& suffix) {
    return "'" + suffix + "' is a public suffix, under which anyone can register a domain, so a rule on it would "
           "cover every domain under it; name a domain of its own, such as example." + suffix + ", instead.";
  };
  // Both the target and the operation are wrong in this request, so the expected "Unknown target"
  // text can appear only if the target is checked first.
  auto unknown_target = v1_rule("rename", "drive.read_file_contents", "approved_folder", json({"F"}));
  unknown_target.target = "policy";
  // Three cases show finer rules. "READ" is not taken for a real verb, so verb names are
  // case-sensitive. ["send", "nope"] gets past that check on "send", and the group error then
  // lists 'send' alone, so an unknown name beside a real one is dropped. ["example.com", "co.uk"]
  // is refused for its second entry, so a good first domain does not shield the rest of the list.
  const std::vector<Case> cases = {
      {"unknown operation", policy("rename", "", "slack.channel", json({"C1"}), json({"read"})),
       "Unknown operation: 'rename'"},
      {"remove of an id that is not stored", policy("remove", "r-0000000000", "", nullptr, std::nullopt),
       "Unknown rule id: 'r-0000000000'. Call corvane_list_policy first."},
      {"update of an id that is not stored", policy("update", "r-0000000000", "slack.channel", json({"C1"}),
                                                    json({"read"})),
       "Unknown rule id: 'r-0000000000'. Call corvane_list_policy first."},
      {"no real verb", policy("add", "", "slack.channel", json({"C1"}), json({"frobnicate", "READ"})),
       "verbs must include at least one real verb name, got ['frobnicate', 'READ']"},
      {"verbs absent", policy("add", "", "slack.channel", json({"C1"}), std::nullopt),
       "verbs must include at least one real verb name, got None"},
      {"group cannot govern the verbs", policy("add", "", "drive.folder", json({"F"}), json({"send", "nope"})),
       "group 'drive.folder' cannot govern verb(s) ['send']" + group_tail},
      {"group needs a value", policy("add", "", "drive.folder", nullptr, json({"read"})),
       "group 'drive.folder' cannot govern verb(s) ['read']" + group_tail},
      {"unknown v1 rule name", rule_change(v1_rule("add", "drive.read_file_contents", "no_such_rule", nullptr)),
       "Unknown auto-accept rule: 'no_such_rule'. See corvane_list_policy for valid rule names."},
      {"unknown grant type", rule_change(grant("add", "drive", "nope", "F1")),
       "Unknown grant resource type: drive.nope"},
      {"unknown target is named before the operation", rule_change(unknown_target), "Unknown target: 'policy'"},
      {"rule with an unknown operation",
       rule_change(v1_rule("rename", "drive.read_file_contents", "approved_folder", json({"F"}))),
       "Unknown operation: 'rename'"},
      {"grant with an unknown operation", rule_change(grant("rename", "drive", "folders", "F1")),
       "Unknown operation: 'rename'"},
      // Shown as "Gmail - sender domain org: allow read", it would read every
      // .org sender's mail once confirmed.
      {"a public suffix as a sender domain", policy("add", "", "gmail.sender_domain", json({"org"}), json({"read"})),
       suffix_refusal("org")},
      {"a public suffix among recipient domains",
       rule_change(v1_rule("add", "gmail.create_draft", "approved_recipient_domain", json({"example.com", "co.uk"}))),
       suffix_refusal("co.uk")},
      {"a public suffix in an old-shape rule",
       rule_change(v1_rule("add", "gmail.read_message", "trusted_sender_domain", json({"github.io"}))),
       suffix_refusal("github.io")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only InvalidValueError is caught. The fake surface declines by default, so a request that
    // slipped past validation would raise GateDeniedError, escape this block and fail the test.
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // Validation has to come before everything with a lasting effect: no dialog was shown, no audit
  // entry exists and the write counter has not moved across all the cases.
  EXPECT_TRUE(ui_->rule_calls.empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(writes_, writes_before);
}

// An unconditional rule on a verb that no unconditional scope governs reads
// "allow nothing": once it admitted every call of the key. Such a proposal
// is refused before any dialog, so the stored "Gmail - anything: allow
// draft" rule it would merge into stays as it was, and nothing is admitted.
TEST_F(ProposalTest, ARuleThatWouldAllowNothingIsRefusedBeforeAnyDialog) {
  // Shares its predicate, value and conditions with the rules proposed below, so those would land
  // on this rule's id if they were let through.
  const auto draft = make_rule("always_allow", nullptr, {"gmail.create_draft"});
  add_policy_v2_rules({draft});
  const int writes_before = writes_;
  const std::string tail =
      ". Name a scope that governs the verb; corvane_list_policy's scope_groups lists the verbs each governs.";
  // The sentence names the connector, not the key's prefix: sheets.delete_dimensions reads as
  // "Drive", because Sheets operations belong to the drive connector. The verb at the end of each
  // message is the one the key is filed under, and none of the six is read or draft, the two verbs
  // that always_allow governs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"telegram.send_message", "The rule 'Telegram - anything: allow nothing' would allow no tool: the scope "
                                "'always_allow' governs read, draft, and 'telegram.send_message' is send"},
      {"apps_script.write_content", "The rule 'Apps Script - anything: allow nothing' would allow no tool: the scope "
                                    "'always_allow' governs read, draft, and 'apps_script.write_content' is update"},
      {"sheets.delete_dimensions", "The rule 'Drive - anything: allow nothing' would allow no tool: the scope "
                                   "'always_allow' governs read, draft, and 'sheets.delete_dimensions' is delete"},
      {"contacts.edit", "The rule 'Contacts - anything: allow nothing' would allow no tool: the scope "
                        "'always_allow' governs read, draft, and 'contacts.edit' is update"},
      {"gmail.archive_message", "The rule 'Gmail - anything: allow nothing' would allow no tool: the scope "
                                "'always_allow' governs read, draft, and 'gmail.archive_message' is archive"},
      {"gmail.create_filter", "The rule 'Gmail - anything: allow nothing' would allow no tool: the scope "
                              "'always_allow' governs read, draft, and 'gmail.create_filter' is configure"},
  };
  for (const auto& [key, error] : cases) {
    SCOPED_TRACE(key);
    // An update takes another path than an add, even with no old value given, so both must meet
    // the same refusal.
    for (const char* operation : {"add", "update"}) {
      try {
        propose_rule_change(v1_rule(operation, key, "always_allow", nullptr));
        ADD_FAILURE() << "no error";
      } catch (const InvalidValueError& refused) {
        EXPECT_EQ(std::string(refused.what()), error + tail);
      }
    }
  }
  EXPECT_TRUE(ui_->rule_calls.empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(writes_, writes_before);
  // Compares whole rules, so the check also fails if a refused key had been merged into the draft
  // rule's operations while its id stayed the same.
  EXPECT_EQ(get_policy_v2_rules(), std::vector<PolicyRule>{draft});
}

// An old condition name scopes a rule alone, so on a key whose calls carry
// nothing it reads it holds for every call and narrows nothing: "Slack -
// anything: allow send - when no contact info change" once let a message
// with a mention out unasked; one that holds for no call of the key
// ("Calendar - anything: allow delete - when in existing thread") names a
// key it never admits. A scope that leaves a key out (no calendar id on an
// out-of-office entry) reaches nothing there either. Both are refused
// before any dialog and named at start; where the condition or scope reads
// the call, the rule still admits it.
TEST_F(ProposalTest, AnOldNameThatCannotNarrowTheKeyIsRefusedBeforeAnyDialog) {
  struct Case {
    // The old name of a condition or of a scope; compile_rule_entry turns either into a rule of
    // the current shape.
    std::string name;
    std::string key;
    std::string reason;  // empty: the rule admits a tool of the key
  };
  // The first kind of refusal: the condition is true of every call of the key, so the rule would
  // be as wide as one without it.
  const auto never = [](std::string condition, std::string key) {
    return "the condition '" + condition + "' never fails on '" + key + "'";
  };
  // The second kind: the condition is false for every call of the key, so the rule would look like
  // a permission and give none.
  const auto held = [](std::string condition, std::string key) {
    return "the condition '" + condition + "' never holds on '" + key +
           "', whose calls carry nothing it reads, so the rule would allow no such call";
  };
  // The first column holds old names while the messages use current ones, so the two can differ:
  // non_private_event is reported as not_private, and no_media_attachments and no_file_attachments
  // are both reported as no_attachments. A refused pair expects the text after "would allow no
  // tool: "; a pair with an empty reason is a control that must still cover a tool.
  const std::vector<Case> cases = {
      {"no_contact_info_change", "slack.send_message", never("no_contact_info_change", "slack.send_message")},
      {"no_contact_info_change", "calendar.delete_event", never("no_contact_info_change", "calendar.delete_event")},
      {"non_private_event", "telegram.send_message", never("not_private", "telegram.send_message")},
      // A created event's card mapping carries no visibility.
      {"non_private_event", "calendar.create_modify_event", never("not_private", "calendar.create_modify_event")},
      {"no_media_attachments", "telegram.send_message", never("no_attachments", "telegram.send_message")},
      {"no_file_attachments", "slack.send_message", never("no_attachments", "slack.send_message")},
      {"no_conferencing_link", "jira.create_issue", never("no_conferencing_link", "jira.create_issue")},
      {"shared_drive_exclusion", "gmail.archive_message", never("not_shared_drive", "gmail.archive_message")},
      {"no_external_attendees", "calendar.out_of_office", never("no_external_attendees", "calendar.out_of_office")},
      // A thread record carries its messages' attachments one level down.
      {"no_file_attachments", "gmail.read_thread", never("no_attachments", "gmail.read_thread")},
      // Conditions that pass no call of the key: the rule would name a key
      // it never admits.
      {"reply_in_existing_thread", "calendar.delete_event", held("in_existing_thread", "calendar.delete_event")},
      {"age_threshold_days", "slack.send_message", held("older_than_days", "slack.send_message")},
      {"past_event", "calendar.create_modify_event", held("past_only", "calendar.create_modify_event")},
      {"no_attachments", "drive.write_file", held("no_attachments", "drive.write_file")},
      {"personal_calendar", "calendar.out_of_office", "the scope 'personal_calendar' leaves out 'calendar.out_of_office'"},
      {"personal_calendar", "calendar.working_location",
       "the scope 'personal_calendar' leaves out 'calendar.working_location'"},
      {"approved_report_ids", "salesforce.read_record", "the scope 'approved_report_ids' leaves out 'salesforce.read_record'"},
      // Controls: the condition or scope reads what these calls carry.
      {"no_contact_info_change", "contacts.edit", ""},
      {"non_private_event", "calendar.read_event_details", ""},
      {"non_private_event", "calendar.set_visibility", ""},
      {"no_attachments", "gmail.read_message", ""},
      {"no_media_attachments", "telegram.read_chat_messages", ""},
      {"shared_drive_exclusion", "drive.write_file", ""},
      {"no_external_attendees", "calendar.delete_event", ""},
      {"reply_in_existing_thread", "slack.send_message", ""},
      {"age_threshold_days", "gmail.archive_message", ""},
      {"personal_calendar", "calendar.create_modify_event", ""},
  };
  const int writes_before = writes_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.key);
    const auto compiled = compile_rule_entry(c.key, c.name, json({"primary"}));
    ASSERT_TRUE(compiled.has_value());
    // Checked in both directions: a pair with a reason must cover no tool, and a control must
    // cover at least one. A change that made the check too strict would fail on the controls.
    EXPECT_EQ(covered_tools(*compiled).empty(), !c.reason.empty());
    // Controls end here. Their proposal is not made, because it would open a dialog and break the
    // check after the loop that none was shown.
    if (c.reason.empty()) continue;
    const std::string sentence = rule_sentence(*compiled);
    try {
      propose_rule_change(v1_rule("add", c.key, c.name, json({"primary"})));
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& refused) {
      const std::string text = refused.what();
      // rfind with position 0 tests for a prefix: it yields 0 when the text starts that way and
      // npos otherwise. Only the start is compared, so advice may follow the reason.
      EXPECT_EQ(text.rfind("The rule '" + sentence + "' would allow no tool: " + c.reason, 0), 0u) << text;
    }
    // A settings-file rule of the same shape is named at start.
    const auto notice = admission_notice(*compiled);
    // Must stay an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find(c.reason), std::string::npos) << *notice;
  }
  EXPECT_TRUE(ui_->rule_calls.empty());
  EXPECT_EQ(writes_, writes_before);
  EXPECT_TRUE(get_policy_v2_rules().empty());
}

// What the calls of each key hand the gate, as their connectors build them:
// the fields the conditions read, once in a form that makes each hold and
// once in one that makes it fail, where the key's calls carry them. A key
// not named here carries none of them.
namespace condition_walk {

// Noon UTC on 15 June 2026, the fixed present for every date in this namespace. The dates below
// were picked by their distance from it, so moving it means checking them all again.
const auto NOW = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours{12};

// One sample call as the gate would see it: raw is the data under review, form says which shape
// raw has, and args are the call's own arguments. Some conditions can look at either raw or args,
// which is why several samples carry a value in both.
struct Call {
  RawDataForm form;
  json raw;
  json args = json::object();
};

// Without an attachment the field is still there as an empty list, so a condition meets "known to
// have none" and not "says nothing about attachments".
json message(const char* date, bool attached) {
  return {{"id", "m1"}, {"subject", "s"}, {"sender", "x@corp.example"}, {"date", date},
          {"attachments", attached ? json::array({{{"filename", "a.pdf"}}}) : json::array()}};
}
// Fourteen days before NOW, and the next constant is one day before it. The threshold of 7 from
// value_of lies between them, so an age condition gives a different answer for each.
constexpr const char* OLD_MAIL = "Mon, 01 Jun 2026 12:00:00 +0000";
constexpr const char* NEW_MAIL = "Sun, 14 Jun 2026 12:00:00 +0000";
const json INSIDE = json::array({"a@corp.example"});
const json OUTSIDE = json::array({"a@corp.example", "x@other.example"});

// Returns two contrasting calls for a key, or a single empty one if the key is not named. The
// branches are tried in order, so a specific Drive key must stand above the general Drive branch.
// A key whose calls start to carry a new field needs it added here, or the walk will go on
// expecting a refusal for conditions that read it.
std::vector<Call> calls_of(const std::string& key) {
  using F = RawDataForm;
  // Takes both raw values first and then both argument objects. Where a branch passes no
  // arguments, both calls get an empty object.
  const auto two = [](F form, json a, json b, json args_a = json::object(), json args_b = json::object()) {
    return std::vector<Call>{{form, std::move(a), std::move(args_a)}, {form, std::move(b), std::move(args_b)}};
  };
  if (key == "gmail.read_message" || key == "gmail.add_label" || key == "gmail.remove_label" ||
      key == "gmail.archive_message") {
    // The two messages differ in age and in attachments at once: old with none against new with
    // one. One pair thus serves both the age and the attachment conditions, as each is judged on
    // its own.
    return two(F::Records, message(OLD_MAIL, false), message(NEW_MAIL, true));
  }
  // The message of a download always has an attachment.
  if (key == "gmail.download_attachment") return two(F::Records, message(OLD_MAIL, true), message(NEW_MAIL, true));
  if (key == "gmail.read_thread") {
    // The thread record itself has neither a date nor attachments; both sit inside its messages.
    // The earlier table expects no_attachments never to fail on this key, and because one sample
    // has an attached file and the other has none, a condition that began to look inside messages
    // would show up as a mismatch.
    return two(F::Records, {{"id", "t"}, {"messages", {message(OLD_MAIL, true)}}},
               {{"id", "t"}, {"messages", {message(NEW_MAIL, false)}}});
  }
  if (key == "gmail.create_draft") {
    // A draft with no files has no attachments field, unlike a fetched message, whose list is
    // there but empty.
    return two(F::Mapping, {{"to", "a@corp.example"}, {"subject", "s"}, {"body", "b"}},
               {{"to", "a@corp.example"}, {"subject", "s"}, {"body", "b"}, {"attachments", {"/home/me/a.pdf"}}});
  }
  if (key == "slack.read_messages") {
    // Varies two things at once: the files on the message in raw, and whether the arguments name a
    // thread. The first call leaves thread_ts out altogether.
    return two(F::Records, json::array({{{"text", "hi"}, {"files", json::array()}}}),
               json::array({{{"text", "hi"}, {"files", {{{"name", "f"}}}}}}), {{"channel_id", "C1"}},
               {{"channel_id", "C1"}, {"thread_ts", "1.2"}});
  }
  if (key == "slack.send_message") {
    // A message outside a thread has an empty thread_ts, not a missing one. The value is repeated
    // in the arguments so that the answer does not depend on which side a condition reads.
    return two(F::Mapping, {{"channel_id", "C1"}, {"text", "hi"}, {"thread_ts", ""}},
               {{"channel_id", "C1"}, {"text", "hi"}, {"thread_ts", "1.2"}}, {{"channel_id", "C1"}, {"thread_ts", ""}},
               {{"channel_id", "C1"}, {"thread_ts", "1.2"}});
  }
  if (key == "telegram.read_chat_messages") {
    // An empty media_type stands for a message without media. The arguments are the same in both
    // calls, so any difference in the answer comes from the record.
    return two(F::Records, json::array({{{"media_type", ""}}}), json::array({{{"media_type", "photo"}}}),
               {{"chat_id", "1"}}, {{"chat_id", "1"}});
  }
  if (key == "calendar.read_event_details") {
    // The first event starts 46 hours after NOW, well inside seven days, and has inside attendees,
    // no meeting link and default visibility. The second ended on 1 May and is the opposite on
    // each point.
    return two(F::Records,
               {{"start_time", "2026-06-17T10:00:00Z"}, {"end_time", "2026-06-17T11:00:00Z"},
                {"attendees", INSIDE}, {"hangout_link", ""}, {"conference_link", ""}, {"visibility", "default"}},
               {{"start_time", "2026-05-01T10:00:00Z"}, {"end_time", "2026-05-01T11:00:00Z"},
                {"attendees", OUTSIDE}, {"hangout_link", "https://meet.google.com/x"}, {"visibility", "private"}});
  }
  if (key == "calendar.create_modify_event") {
    // Carries no visibility and no end_time. The earlier table expects past_only never to hold on
    // this key even though the second call starts on 1 May, so a start time alone does not make an
    // event past. Attendees appear as a list in raw and as comma-separated text in the arguments,
    // the two forms a condition on them has to cope with.
    return two(F::Mapping,
               {{"calendar_id", "primary"}, {"start_time", "2026-06-17T10:00:00Z"}, {"attendees", INSIDE},
                {"add_google_meet", false}},
               {{"calendar_id", "primary"}, {"start_time", "2026-05-01T10:00:00Z"}, {"attendees", OUTSIDE},
                {"add_google_meet", true}},
               {{"calendar_id", "primary"}, {"attendees", "a@corp.example"}},
               {{"calendar_id", "primary"}, {"attendees", "a@corp.example, x@other.example"}});
  }
  if (key == "calendar.delete_event" || key == "calendar.set_color") {
    // Attendees are the only difference between the two calls. With no times, links or visibility
    // given, conditions on those cannot tell the calls apart.
    return two(F::Mapping, {{"calendar_id", "primary"}, {"attendees", INSIDE}},
               {{"calendar_id", "primary"}, {"attendees", OUTSIDE}}, {{"calendar_id", "primary"}},
               {{"calendar_id", "primary"}});
  }
  if (key == "calendar.set_visibility") {
    // The new visibility stands in both raw and arguments, while attendees stand in raw alone.
    return two(F::Mapping, {{"calendar_id", "primary"}, {"visibility", "default"}, {"attendees", INSIDE}},
               {{"calendar_id", "primary"}, {"visibility", "private"}, {"attendees", OUTSIDE}},
               {{"visibility", "default"}}, {{"visibility", "private"}});
  }
  // Written from the call's own arguments: no fetched event's times.
  if (key == "calendar.out_of_office") {
    return two(F::Mapping, {{"start_time", "2026-06-17T10:00:00Z"}, {"end_time", "2026-06-17T11:00:00Z"}},
               {{"start_time", "2026-05-01T10:00:00Z"}, {"end_time", "2026-05-01T11:00:00Z"}});
  }
  if (key == "drive.download_file") {
    // Here the file's fields are at the top of the record, whereas the general Drive branch below
    // nests them under "file". This branch must come first, because the general one would match
    // the key too.
    return two(F::Records, {{"id", "f"}, {"shared", false}}, {{"id", "f"}, {"shared", true}});
  }
  // Every other Drive, Sheets and Docs call but an upload carries the file.
  if (connector_of_operation(key) == "drive" && key != "drive.upload_file") {
    // drive.read_file_contents hands over records and the remaining keys of this branch a mapping,
    // with the same nested file in either case.
    return two(key == "drive.read_file_contents" ? F::Records : F::Mapping, {{"file", {{"id", "f"}, {"shared", false}}}},
               {{"file", {{"id", "f"}, {"shared", true}}}});
  }
  if (key == "contacts.edit" || key == "contacts.create") {
    // The emails field is text holding JSON, not an array, so an empty string means no address.
    // Just that field changes between the two samples, which is enough to make a contact-details
    // condition answer both ways.
    const json plain = {{"display_name", "A"}, {"emails", ""}, {"phones", ""}};
    const json changed = {{"display_name", "A"}, {"emails", "[{\"value\": \"a@corp.example\"}]"}, {"phones", ""}};
    return two(F::Mapping, plain, changed, plain, changed);
  }
  // A single call cannot make a condition both hold and fail, so says_something is false for every
  // condition on a key that ends up here.
  return {{F::Mapping, json::object()}};
}

// Whether the condition holds on some call of the key and fails on another.
bool says_something(const ConditionSelector& condition, const json& value, const std::string& key) {
  // A clock that stands still at NOW keeps the ages of the samples, and with them the answers, the
  // same on whatever day the test runs.
  const ManualClock clock(1000.0, NOW);
  bool holds = false;
  bool fails = false;
  for (const auto& call : calls_of(key)) {
    const ReviewContext ctx(connector_of_operation(key), "", call.args, call.raw, "me@corp.example", {}, call.form);
    (condition.check(value, ctx, clock).holds() ? holds : fails) = true;
  }
  // Both answers are needed. Holding alone would mean the condition narrows nothing, and failing
  // alone would mean the rule admits nothing.
  return holds && fails;
}

// The two conditions that count days get 7, which parts the 14-day-old mail from the 1-day-old one
// and takes in the event 46 hours ahead. The others are given null.
json value_of(const ConditionSelector& condition) {
  return condition.name == "older_than_days" || condition.name == "within_days" ? json(7) : json(nullptr);
}

}  // namespace condition_walk

// Every old condition name on every key of the registry, through the older
// proposal tool, the settings file in both of its shapes and the newer
// tool's condition groups: a condition is taken on a key only where the
// key's calls can make it both hold and fail. Each pair taken that says
// nothing, and each refused that does, is reported.
TEST_F(ProposalTest, AConditionIsTakenOnlyOnKeysItSaysSomethingAbout) {
  using condition_walk::says_something;
  using condition_walk::value_of;
  // Mismatches are gathered and reported together at the end, so one run shows the full list of
  // wrong pairs instead of stopping at the first.
  std::vector<std::string> wrong;
  std::set<std::string> taken_somewhere;
  for (const auto& condition : CONDITION_SELECTORS()) {
    const json value = value_of(condition);
    // One current condition can replace several old names, and each old name is tried separately,
    // since each is translated on its own.
    for (const auto name : condition.replaces) {
      for (const auto& key : ALL_OPERATIONS()) {
        const bool says = says_something(condition, value, key);
        const std::string pair = std::string(name) + " on " + key;
        // Silent when a route agrees with the yardstick. Otherwise it records which way the route
        // was wrong: taken where the condition is empty talk, or refused where it would have
        // narrowed the rule.
        const auto report = [&](bool taken, const char* through) {
          if (taken == says) return;
          wrong.push_back(pair + (taken ? " is taken through " : " is refused through ") + through +
                          (taken ? " though it says nothing there" : " though it says something there"));
        };
        // Also stays false if the proposal returns normally, which would mean it was confirmed.
        // With no answer scripted the surface declines, so an accepted pair shows itself through
        // GateDeniedError and stores nothing that could affect the next pair.
        bool taken = false;
        try {
          propose_rule_change(v1_rule("add", key, std::string(name), value));
        } catch (const InvalidValueError&) {
          taken = false;
        } catch (const GateDeniedError&) {
          taken = true;  // it reached the dialog, which declined
        }
        report(taken, "the older proposal tool");

        using Settings = nlohmann::ordered_json;
        // The same pair written as a current settings file. It uses condition.name, while the old
        // file built below uses the old name from replaces.
        Settings stored = Settings::object();
        stored["id"] = "r-0123456789";
        stored["predicate"] = "always_allow";
        stored["operations"] = Settings::array({key});
        // The inner array is spelled out with Settings::array because a braced list of
        // string-and-value pairs would be turned into a JSON object by nlohmann, and the
        // conditions would no longer be [name, value] lists.
        stored["conditions"] = Settings::array({Settings::array({std::string(condition.name), value})});
        Settings v2;
        v2["auto_accept"]["version"] = 2;
        v2["auto_accept"]["rules"] = Settings::array({stored});
        Settings old_entry = Settings::object();
        old_entry["rule"] = std::string(name);
        old_entry["value"] = value;
        Settings v1;
        // The old layout groups entries under the operation key, each with a rule name and a
        // value. It goes through migrate_to_policy_v2 before it is compiled, so the translation is
        // tested along with the check.
        v1["auto_accept_rules"][key] = Settings::array({old_entry});
        for (const auto& [settings, through] :
             {std::pair{v2, "the settings file"}, std::pair{migrate_to_policy_v2(v1).settings, "an old settings file"}}) {
          const auto rules = compile_rules_from_config(settings);
          // A rule that admits nothing must still be loaded as one rule, because otherwise there
          // would be nothing to name at start. The check also protects the rules[0] reads below.
          if (rules.size() != 1) {
            wrong.push_back(pair + " gives " + std::to_string(rules.size()) + " rules in " + through);
            continue;
          }
          // Named at start exactly where it admits nothing.
          const bool admits = !covered_tools(rules[0]).empty();
          // Exactly one of the two should be true: the rule admits something, or it has a notice.
          // Equal values mean either a silent dead rule or a notice on a working one.
          if (admits == admission_notice(rules[0]).has_value()) wrong.push_back(pair + " is named wrongly in " + through);
          report(admits, through);
        }
        // Filled from the yardstick, not from what the routes did, despite the set's name. It
        // serves the later check that the sample calls exercise every condition.
        if (says) taken_somewhere.insert(std::string(condition.name));
      }
    }
  }
  // The newer tool reaches conditions through the groups that carry one.
  std::set<std::string> groups;
  for (const auto& entry : PROPOSABLE_SCOPES()) {
    if (entry.condition) groups.insert(entry.widening_group);
  }
  // Without this the loop below could run zero times and pass without having tested anything.
  EXPECT_FALSE(groups.empty());
  for (const auto& group : groups) {
    for (const Verb verb : ALL_VERBS) {
      // Compiled directly, without a proposal, to learn what the group yields for this one verb.
      // The list is empty when the group does not govern the verb or cannot do so without a value.
      const auto rules = rules_for_catalogue_entry(group, nullptr, {verb});
      bool taken = false;
      try {
        propose_policy_change(policy_add(group, nullptr, json::array({to_string(verb)})));
      } catch (const InvalidValueError&) {
        taken = false;
      } catch (const GateDeniedError&) {
        taken = true;
      }
      // The proposal must reach the dialog exactly when the group yields at least one rule for the
      // verb, so the tool and the catalogue cannot drift apart.
      EXPECT_EQ(taken, !rules.empty()) << group << " " << to_string(verb);
      for (const auto& rule : rules) {
        for (const auto& [name, value] : rule.conditions) {
          for (const auto& key : rule.operations) {
            const auto* condition = find_condition(name);
            // A condition name that find_condition does not know counts as wrong as well, which
            // also keeps the dereference from running on a null pointer.
            if (condition == nullptr || !says_something(*condition, value, key)) {
              wrong.push_back(name + " on " + key + " is taken through the group " + group +
                              " though it says nothing there");
            }
          }
        }
      }
    }
  }
  std::string listed;
  for (const auto& line : wrong) listed += "\n  " + line;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " pairs:" << listed;
  // Every condition says something somewhere, so the walk saw both answers.
  EXPECT_EQ(taken_somewhere.size(), CONDITION_SELECTORS().size());
  EXPECT_TRUE(get_policy_v2_rules().empty());

  // A settings-file rule with two conditions, one of which says nothing
  // about the key, is named at start too.
  const PolicyRule two{"r-two", "always_allow", nullptr, {"gmail.read_message"},
                       {{"no_attachments", nullptr}, {"past_only", nullptr}}};
  // Conditions on a rule must hold together. no_attachments can hold for a mail message, but
  // past_only never does, so the pair admits nothing.
  EXPECT_TRUE(covered_tools(two).empty());
  const auto notice = admission_notice(two);
  ASSERT_TRUE(notice.has_value());
  // The notice has to blame the condition at fault, not just the first one in the list.
  EXPECT_NE(notice->find("the condition 'past_only' never holds on 'gmail.read_message'"), std::string::npos)
      << *notice;
}

// --- Refusals ----------------------------------------------------------------

TEST_F(ProposalTest, UnattendedOrDeclinedProposalsAreRecordedAndRaised) {
  const std::string unattended_text =
      "Request denied: this connection is in an unattended session, so a config change can't be confirmed "
      "without a human present.";
  struct Case {
    std::string name;
    std::function<void()> call;
    // The expected audit connector is "policy" for a policy change, "rule" for an old-shape rule
    // that names no connector, and the request's own connector for a grant.
    std::string connector;
    std::string summary_prefix;
  };
  const std::vector<Case> kinds = {
      {"policy", [] { propose_policy_change(policy_add("slack.channel", json({"C1"}), json({"read"}))); }, "policy",
       "Proposed add (policy): Add auto-accept rule: "},
      {"rule",
       [] { propose_rule_change(v1_rule("add", "drive.read_file_contents", "approved_folder", json({"F"}))); },
       "rule", "Proposed add (rule): Add auto-accept rule: "},
      {"grant", [] { propose_rule_change(grant("add", "drive", "folders", "F1", {{"read", true}})); }, "drive",
       "Proposed add (grant): Add drive.folders 'F1': "},
  };
  // Six runs in all, three kinds of proposal under two circumstances. The audit is cleared before
  // each one so that its size can be checked as exactly one.
  for (const bool unattended : {true, false}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name + (unattended ? ", unattended" : ", declined"));
      clear_audit();
      const auto dialogs_before = ui_->rule_calls.size();
      try {
        // Opened inside the try block, so the scope has ended by the time the assertions below
        // run.
        unattended_scope scope(unattended);
        kind.call();
        ADD_FAILURE() << "no denial";
      } catch (const GateDeniedError& error) {
        EXPECT_EQ(std::string(error.what()), unattended ? unattended_text : std::string(GATE_DENIED_BY_USER));
      }
      // The fake surface declines unless told otherwise.
      EXPECT_EQ(ui_->rule_calls.size(), dialogs_before + (unattended ? 0 : 1));
      const auto all = entries();
      ASSERT_EQ(all.size(), 1u);
      // The two refusals must stay distinct in the audit: one says that nobody could be asked, the
      // other that a person said no.
      EXPECT_EQ(all[0].decision, unattended ? "denied_unattended" : "rejected");
      EXPECT_EQ(all[0].connector, kind.connector);
      EXPECT_EQ(all[0].summary.rfind(kind.summary_prefix, 0), 0u) << all[0].summary;
      // No rule is named on a refused proposal, since none came into force.
      EXPECT_EQ(all[0].auto_accept_rule, "");
      EXPECT_EQ(all[0].request_id.size(), 12u);
      EXPECT_TRUE(get_policy_v2_rules().empty());
    }
  }
  EXPECT_EQ(writes_, 0);
}

// A confirmation dialog that stays open until its call's request is
// cancelled (as the web surface then withdraws it) or the test releases it
// (as a closing registry releases every prompt); either reads as declined.
class WithdrawingSurface final : public ApprovalUI {
 public:
  explicit WithdrawingSurface(std::shared_ptr<PendingApprovalRegistry> registry) : registry_(std::move(registry)) {}

  CardAnswer show_popup(const WriteCardPrompt&) override { return {"deny", std::nullopt}; }
  CardAnswer show_read_popup(const ReadCardPrompt&) override { return {"deny", std::nullopt}; }
  bool show_pii_confirmation_popup(const std::vector<std::string>&) override { return false; }
  bool show_rule_confirmation_popup(const std::string&, bool) override {
    // Registered before mutex_ is taken. release() locks the same non-recursive mutex, so a
    // callback that ran on this thread while it was held would block forever.
    if (const auto cancel = current_cancel_token()) cancel->on_cancel([this] { release(); });
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    // The predicate makes the order of events irrelevant: if release() ran before this point, the
    // wait returns at once. released_ is never reset, so one surface serves one dialog and the
    // test builds a new one for each case.
    changed_.wait(lock, [this] { return released_; });
    return false;
  }
  std::shared_ptr<PendingApprovalRegistry> deferred_registry() const override { return registry_; }

  // Returns false after ten seconds instead of waiting forever, so a proposal that never reaches
  // its dialog gives a failed assertion.
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return asked_; });
  }
  // Can be called more than once and from any thread. The second case and the cleanup at the end
  // of each pass both call it directly, and a cancelled request calls it through on_cancel.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<PendingApprovalRegistry> registry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
};

// A proposal whose request is cancelled, or that the daemon's stop finds
// waiting for its confirmation, ends "cancelled", not "rejected": nobody
// declined it. Nothing is written.
TEST_F(ProposalTest, CancelledWhileAskedIsRecordedCancelled) {
  struct Case {
    std::string name;
    bool by_request;  // else the daemon stopping
  };
  for (const Case& c : {Case{"request cancelled", true}, Case{"daemon stopping", false}}) {
    SCOPED_TRACE(c.name);
    clear_audit();
    auto registry = std::make_shared<PendingApprovalRegistry>(ApprovalSettings{}, clock_);
    auto surface = std::make_shared<WithdrawingSurface>(registry);
    init_approval_ui(surface);
    struct Release {
      WithdrawingSurface& surface;
      ~Release() { surface.release(); }
    } release{*surface};
    auto cancel = std::make_shared<CancelToken>();
    auto proposal = std::async(std::launch::async, [cancel] {
      // Opened within the task, so the token is current on the thread that makes the proposal.
      // That is where the dialog's current_cancel_token has to lead back to.
      cancel_token_scope scope(cancel);
      propose_policy_change(policy_add("slack.channel", json({"C1"}), json({"read"})));
    });
    // Cancelling earlier would test a proposal that was never shown. This wait makes sure the
    // dialog is open first.
    ASSERT_TRUE(surface->wait_until_asked());
    if (c.by_request) {
      // Nothing else is needed here: the token runs the surface's callback, which closes the
      // dialog.
      cancel->cancel();
    } else {
      // The stop must be announced before the dialog is closed. The dialog returns false either
      // way, so closing it first could look like a person declining and be recorded as "rejected".
      cancel_every_wait();
      surface->release();
    }
    ASSERT_EQ(proposal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() rethrows on this thread what the proposal threw in the task.
    EXPECT_THROW(proposal.get(), GateCancelledError);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].decision, "cancelled");
    EXPECT_EQ(all[0].connector, "policy");
    EXPECT_TRUE(get_policy_v2_rules().empty());
  }
  EXPECT_EQ(writes_, 0);
}

// A caller that goes away (abandon) and the steps it ran race to record the
// outcome; exactly one entry is written, and an abandoned proposal writes
// no rule even when the person confirmed it.
TEST_F(ProposalTest, StepsRecordExactlyOneOutcomeWhenTheCallerGoesAway) {
  struct Case {
    std::string name;
    // Drives the steps by hand in a fixed order, so each race is replayed the same way on every
    // run without threads.
    std::function<void(ProposalSteps&)> run;
    std::string decision;
    bool applied;
  };
  // An abandoned proposal reports itself by throwing from the next step, whichever step that is.
  const auto expect_cancelled = [](const std::function<void()>& step) {
    EXPECT_THROW(step(), GateCancelledError);
  };
  const std::vector<Case> cases = {
      {"abandoned before it was prepared",
       [&](ProposalSteps& steps) {
         steps.abandon();
         expect_cancelled([&] { steps.prepare(); });
       },
       "cancelled", false},
      {"abandoned while the person was asked",
       [&](ProposalSteps& steps) {
         steps.prepare();
         steps.abandon();
         // The true stands for a person's yes that arrives after the caller has gone. It must lose
         // to the earlier abandon().
         expect_cancelled([&] { steps.finish(true); });
       },
       "cancelled", false},
      {"abandoned after it was applied",
       [](ProposalSteps& steps) {
         steps.prepare();
         EXPECT_TRUE(steps.finish(true).changed);
         // Comes too late to matter: the outcome is already recorded, so this must neither add a
         // second entry nor undo the rule.
         steps.abandon();
       },
       "policy_rule_changed_via_bridge_proposal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    // Both the store and the file are emptied before each case. A rule left by an earlier case
    // would turn finish(true) into a no-op or upset the check that nothing was stored.
    set_policy_v2_store_rules({});
    write_settings_file(dir_.path() / "settings.yaml", nlohmann::ordered_json::object());
    const auto steps = ProposalSteps::policy_change(policy_add("slack.channel", json({"C1"}), json({"read"})));
    c.run(*steps);
    // Compares the whole list, so a second entry fails the test just as a wrong one does.
    EXPECT_EQ(decisions(), std::vector<std::string>{c.decision});
    EXPECT_EQ(get_policy_v2_rules().empty(), !c.applied);
  }
  // Nobody was asked: these steps never ran ask().
  EXPECT_TRUE(ui_->rule_calls.empty());
}

// --- Policy proposals --------------------------------------------------------

TEST_F(ProposalTest, ConfirmedAddAppliesOnceThenIsANoOp) {
  LogCapture logs;
  const auto expected = rules_for_catalogue_entry("slack.channel", json({"C1"}), parse_verbs(json({"send", "read"})));
  ASSERT_EQ(expected.size(), 2u);
  // The result and the audit give ids in sorted order, while the description and the stored rules
  // keep the order in which the catalogue compiled them. The two orders need not agree.
  std::vector<std::string> ids = {expected[0].id, expected[1].id};
  std::sort(ids.begin(), ids.end());
  const std::string description =
      "Add auto-accept rule: " + rule_sentence(expected[0]) + "; " + rule_sentence(expected[1]);
  // The dialog also names the tools the rules admit and what they let go
  // elsewhere.
  const std::string shown = description +
                            "\nCovers 3 tools: slack_get_channel_history, slack_get_thread_replies, "
                            "slack_send_message" +
                            sending_lines(expected);
  // Makes sure sending_lines has something to say here. If it came back empty, the comparison with
  // shown would pass without proving that the warning reaches the dialog.
  ASSERT_NE(sending_lines(expected).find("slack_send_message: the message goes to everyone"), std::string::npos);

  // Two answers are queued because the repeated proposal opens a dialog of its own.
  ui_->script_rule(true);
  ui_->script_rule(true);
  const auto request = policy_add("slack.channel", json({"C1"}), json({"send", "read"}));
  const auto first = propose_policy_change(request);
  const auto again = propose_policy_change(request);

  EXPECT_TRUE(first.confirmed);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.description, description);
  EXPECT_EQ(first.rule_ids, ids);
  EXPECT_TRUE(again.confirmed);
  EXPECT_FALSE(again.changed);
  // The ids are given even when nothing changed, so the caller still learns which rules cover its
  // request.
  EXPECT_EQ(again.rule_ids, ids);
  // Even a proposal that changes nothing is shown, always as sensitive.
  EXPECT_EQ(ui_->rule_calls, (std::vector<std::string>{shown, shown}));
  EXPECT_EQ(ui_->rule_sensitive, (std::vector<bool>{true, true}));
  // The rules in force and the stored ones are compared separately, and two equal lists also show
  // that the second proposal added no duplicate.
  EXPECT_EQ(get_policy_v2_rules(), expected);
  EXPECT_EQ(*get_policy_v2_store_rules(), expected);

  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].decision, "policy_rule_changed_via_bridge_proposal");
  EXPECT_EQ(all[1].decision, "policy_bridge_proposal_no_op");
  for (const auto& entry : all) {
    // A policy entry lists the affected rule ids, sorted and joined by a comma. Old-shape rules
    // put the rule name in this field and grants the resource id.
    EXPECT_EQ(entry.auto_accept_rule, ids[0] + "," + ids[1]);
    EXPECT_EQ(entry.connector, "policy");
    EXPECT_EQ(entry.summary, "Proposed add (policy): " + description);
    EXPECT_EQ(entry.claude_reason, "tidy up");
    EXPECT_EQ(entry.tool, "");
    EXPECT_EQ(entry.tool_name, "");
    EXPECT_EQ(entry.sender, "");
    EXPECT_FALSE(entry.pii_detected);
  }
  EXPECT_TRUE(logs.contains("Bridge-proposed policy add confirmed and applied: " + description));
  EXPECT_TRUE(logs.contains("Bridge-proposed policy add confirmed but was a no-op: " + description));
}

TEST_F(ProposalTest, UpdateReplacesInOneWriteAndRemoveDeletes) {
  const auto old_rule = make_rule("approved_channel", json({"C1"}), {"slack.read_messages"});
  add_policy_v2_rules({old_rule, make_rule("always_allow", nullptr, {"gmail.create_draft"})});
  const int writes_before = writes_;

  ui_->script_rule(true);
  auto update = policy_add("slack.channel", json({"C2"}), json({"read"}));
  // Together with rule_id this turns the add into a replacement: the named rule goes, and what the
  // group, value and verbs compile to takes its place.
  update.operation = "update";
  update.rule_id = old_rule.id;
  const auto updated = propose_policy_change(update);
  const auto new_rules = rules_for_catalogue_entry("slack.channel", json({"C2"}), parse_verbs(json({"read"})));
  ASSERT_EQ(new_rules.size(), 1u);
  EXPECT_TRUE(updated.changed);
  EXPECT_EQ(updated.description, "Update auto-accept rule: " + rule_sentence(new_rules[0]));
  EXPECT_EQ(updated.rule_ids, std::vector<std::string>{new_rules[0].id});
  // Dropping the old rule and adding the new one share a single write, so the settings file never
  // holds just half of the change.
  EXPECT_EQ(writes_, writes_before + 1);
  auto stored = get_policy_v2_rules();
  ASSERT_EQ(stored.size(), 2u);
  // The replacement goes to the end of the list instead of taking the old rule's position, so the
  // untouched rule is now first.
  EXPECT_EQ(stored[0].predicate, "always_allow");
  EXPECT_EQ(stored[1], new_rules[0]);

  ui_->script_rule(true);
  // A removal needs only the id. Group, value and verbs stay at their defaults and are not
  // validated.
  PolicyChangeRequest remove;
  remove.operation = "remove";
  remove.reason = "no longer";
  remove.rule_id = new_rules[0].id;
  const auto removed = propose_policy_change(remove);
  EXPECT_TRUE(removed.changed);
  EXPECT_EQ(removed.description, "Remove auto-accept rule: " + rule_sentence(new_rules[0]));
  // On a removal the id returned is that of the rule that has just gone.
  EXPECT_EQ(removed.rule_ids, std::vector<std::string>{new_rules[0].id});
  stored = get_policy_v2_rules();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].predicate, "always_allow");

  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].decision, "policy_rule_changed_via_bridge_proposal");
  EXPECT_EQ(all[0].summary, "Proposed update (policy): " + updated.description);
  // Removals have a decision name of their own, whereas adds and updates share one.
  EXPECT_EQ(all[1].decision, "policy_rule_removed_via_bridge_proposal");
  EXPECT_EQ(all[1].auto_accept_rule, new_rules[0].id);
  EXPECT_EQ(all[1].claude_reason, "no longer");
}

TEST_F(ProposalTest, ConfirmationRunsOnThePopupPoolAsTheCaller) {
  // The dialog must belong to the proposing principal, not to whoever owns
  // the pool thread.
  class RecordingUI final : public ApprovalUI {
   public:
    CardAnswer show_popup(const WriteCardPrompt&) override { return {"deny", std::nullopt}; }
    CardAnswer show_read_popup(const ReadCardPrompt&) override { return {"deny", std::nullopt}; }
    bool show_pii_confirmation_popup(const std::vector<std::string>&) override { return false; }
    // Notes whose context the dialog runs in and on which thread. The test reads these fields only
    // after the proposal has returned, by which time the dialog is finished.
    bool show_rule_confirmation_popup(const std::string&, bool) override {
      principal = current_principal().id;
      reason = current_reason();
      thread = std::this_thread::get_id();
      return true;
    }
    std::string principal, reason;
    std::thread::id thread;
  };
  auto ui = std::make_shared<RecordingUI>();
  init_approval_ui(ui);
  TempDir alice_dir;
  // Everything set up below belongs to alice, because it runs inside her scope. Her state has no
  // counting writer, so writes_ says nothing in this test.
  principal_scope alice(Principal{"alice", "alice@corp.com", "Alice", false});
  reason_scope said("from the session");
  init_audit_logger(alice_dir.path() / "audit");
  auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock_));
  init_config_path(alice_dir.path() / "settings.yaml");

  EXPECT_TRUE(propose_policy_change(policy_add("slack.channel", json({"C1"}), json({"read"}))).changed);
  EXPECT_EQ(ui->principal, "alice");
  EXPECT_EQ(ui->reason, "from the session");
  // Shows that the dialog really ran on another thread. Otherwise the principal and reason checked
  // above would be right without anything having been carried across.
  EXPECT_NE(ui->thread, std::this_thread::get_id());
  EXPECT_EQ(get_policy_v2_rules().size(), 1u);
}

// --- Old-shape proposals -------------------------------------------------------

TEST_F(ProposalTest, GrantProposalsWriteOneRulePerRuleName) {
  ui_->script_rule(true);
  // "unknown" is no capability of this resource. It is passed over without an error, while the two
  // real ones beside it still count.
  const auto added = propose_rule_change(
      grant("add", "slack", "channels", "C9", {{"read", true}, {"send", true}, {"unknown", true}}));
  EXPECT_TRUE(added.changed);
  auto stored = get_policy_v2_rules();
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::string> predicates;
  for (const auto& rule : stored) {
    predicates.push_back(rule.predicate);
    EXPECT_EQ(rule.value, json({"C9"}));
    EXPECT_TRUE(rule.conditions.empty());
    // The id comes from the predicate, value and conditions and leaves the operations out. A rule
    // can therefore gain or lose operations and keep its id, which merging and narrowing depend
    // on.
    EXPECT_EQ(rule.id, rule_id_for(rule.predicate, json({"C9"}), {}));
  }
  EXPECT_EQ(predicates,
            (std::vector<std::string>{"approved_channel", "approved_channel_all_results", "approved_recipient"}));
  // Sending is kept in a rule of its own, so the two rules for reading the channel never admit a
  // message to it.
  EXPECT_EQ(stored[2].operations, std::set<std::string>{"slack.send_message"});
  EXPECT_EQ(added.description, "Add slack.channels 'C9': " + rule_sentence(stored[0]) + "; " +
                                   rule_sentence(stored[1]) + "; " + rule_sentence(stored[2]));

  // A capability switched off (or not a boolean true) contributes nothing.
  ui_->script_rule(true);
  // The number 1 is not taken as true. Neither capability counts, so the description ends after
  // the colon and the confirmed proposal is a no-op.
  const auto none = propose_rule_change(grant("add", "slack", "channels", "C9", {{"read", false}, {"send", 1}}));
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(none.description, "Add slack.channels 'C9': ");

  ui_->script_rule(true);
  // No capabilities are given, and all three rules written for C9 go at once.
  const auto removed = propose_rule_change(grant("remove", "slack", "channels", "C9"));
  EXPECT_TRUE(removed.changed);
  EXPECT_EQ(removed.description, "Remove slack.channels 'C9'");
  EXPECT_TRUE(get_policy_v2_rules().empty());

  const auto all = entries();
  ASSERT_EQ(all.size(), 3u);
  const std::vector<std::string> expected = {"grant_changed_via_bridge_proposal", "bridge_proposal_no_op",
                                             "grant_removed_via_bridge_proposal"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].decision, expected[i]);
    // A grant is recorded by its resource id, here even for the no-op and the removal.
    EXPECT_EQ(all[i].auto_accept_rule, "C9");
    EXPECT_EQ(all[i].connector, "slack");
    EXPECT_EQ(all[i].claude_reason, "grant it");
  }
  EXPECT_EQ(all[2].summary, "Proposed remove (grant): Remove slack.channels 'C9'");
}

TEST_F(ProposalTest, GrantWithoutEnabledCapabilityChangesNothing) {
  // A rule for the same folder is already in place. Adding a grant with nothing switched on must
  // not be read as an order to switch that rule off.
  add_policy_v2_rules({make_rule("approved_folder", json({"F1"}), {"drive.download_file"})});
  const auto before = get_policy_v2_rules();
  const int writes_before = writes_;
  ui_->script_rule(true);
  const auto result = propose_rule_change(grant("add", "drive", "folders", "F1"));
  EXPECT_TRUE(result.confirmed);
  EXPECT_FALSE(result.changed);
  // The person is still asked although there is nothing to apply; the no-op is found only after
  // the answer.
  EXPECT_EQ(ui_->rule_calls.size(), 1u);
  EXPECT_EQ(get_policy_v2_rules(), before);
  EXPECT_EQ(writes_, writes_before);
  EXPECT_EQ(decisions(), std::vector<std::string>{"bridge_proposal_no_op"});
}

TEST_F(ProposalTest, RemovingOneOperationNarrowsTheV1Rule) {
  LogCapture logs;
  const std::set<std::string> three = {"drive.read_file_contents", "drive.download_file", "sheets.read_values"};
  const auto stored_rule = make_rule("approved_folder", json({"F"}), three);
  // Same predicate and operations but another folder. It shows that a removal is matched on the
  // value as well as the rule name.
  const auto other = make_rule("approved_folder", json({"G"}), three);
  add_policy_v2_rules({stored_rule, other});
  const int writes_before = writes_;

  ui_->script_rule(true);
  const auto result =
      propose_rule_change(v1_rule("remove", "drive.download_file", "approved_folder", json({"F"})));
  // Of the three operations on F, drive.download_file goes and the other two stay. The rule would
  // disappear only if its last operation were taken away.
  EXPECT_TRUE(result.changed);
  const auto compiled = compile_rule_entry("drive.download_file", "approved_folder", json({"F"}));
  ASSERT_TRUE(compiled);
  EXPECT_EQ(result.description, "Remove auto-accept rule: " + rule_sentence(*compiled));
  EXPECT_EQ(writes_, writes_before + 1);
  const auto stored = get_policy_v2_rules();
  ASSERT_EQ(stored.size(), 2u);
  // The narrowed rule is put back at the end of the list, so the rule for G moves to the front.
  EXPECT_EQ(stored[0], other);
  // Fewer operations, same id, since operations are not part of what the id is derived from.
  EXPECT_EQ(stored[1].id, stored_rule.id);
  EXPECT_EQ(stored[1].predicate, "approved_folder");
  EXPECT_EQ(stored[1].value, json({"F"}));
  EXPECT_EQ(stored[1].operations, (std::set<std::string>{"drive.read_file_contents", "sheets.read_values"}));

  // The key is gone now, so asking again changes nothing.
  ui_->script_rule(true);
  EXPECT_FALSE(
      propose_rule_change(v1_rule("remove", "drive.download_file", "approved_folder", json({"F"}))).changed);
  EXPECT_EQ(get_policy_v2_rules(), stored);

  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].decision, "rule_removed_via_bridge_proposal");
  EXPECT_EQ(all[1].decision, "bridge_proposal_no_op");
  EXPECT_EQ(all[0].auto_accept_rule, "approved_folder");
  // No connector was set on the request, so the audit falls back to the target's name.
  EXPECT_EQ(all[0].connector, "rule");
  EXPECT_TRUE(logs.contains("Bridge-proposed remove rule confirmed and applied: " + result.description));
  EXPECT_TRUE(logs.contains("Bridge-proposed remove rule confirmed but was a no-op: " + result.description));
}

TEST_F(ProposalTest, RuleUpdateMovesOneOperationInOneWrite) {
  add_policy_v2_rules(
      {make_rule("approved_folder", json({"F"}), {"drive.read_file_contents", "drive.download_file"})});
  const int writes_before = writes_;

  ui_->script_rule(true);
  auto update = v1_rule("update", "drive.read_file_contents", "approved_folder", json({"G"}));
  // Names the rule that loses the operation. F started with read and download; moving read leaves
  // F with download and gives G a new rule with read.
  update.old_value = json({"F"});
  update.connector = "drive";
  const auto result = propose_rule_change(update);
  EXPECT_TRUE(result.changed);
  const auto compiled = compile_rule_entry("drive.read_file_contents", "approved_folder", json({"G"}));
  ASSERT_TRUE(compiled);
  EXPECT_EQ(result.description, "Replace auto-accept rule: " + rule_sentence(*compiled));
  EXPECT_EQ(writes_, writes_before + 1);
  EXPECT_EQ(get_policy_v2_rules(),
            (RuleList{make_rule("approved_folder", json({"F"}), {"drive.download_file"}),
                      make_rule("approved_folder", json({"G"}), {"drive.read_file_contents"})}));

  // Without an old value the rule is only added.
  ui_->script_rule(true);
  // Without old_value nothing is taken from F, which keeps drive.download_file. The operation
  // joins the existing rule for G, so there are still two rules and G now holds both operations.
  auto add = v1_rule("update", "drive.download_file", "approved_folder", json({"G"}));
  EXPECT_TRUE(propose_rule_change(add).changed);
  EXPECT_EQ(get_policy_v2_rules().size(), 2u);
  EXPECT_EQ(get_policy_v2_rules()[1].operations,
            (std::set<std::string>{"drive.read_file_contents", "drive.download_file"}));

  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].decision, "rule_changed_via_bridge_proposal");
  EXPECT_EQ(all[0].auto_accept_rule, "approved_folder");
  // Here the request named its connector, and that is recorded in place of the "rule" fallback.
  EXPECT_EQ(all[0].connector, "drive");
  EXPECT_EQ(all[0].summary, "Proposed update (rule): " + result.description);
}

// --- Preflight ---------------------------------------------------------------

TEST_F(ProposalTest, PreflightReportsTheEngineVerdict) {
  const auto draft = make_rule("always_allow", nullptr, {"gmail.create_draft"});
  set_policy_v2_store_rules({draft});
  // Both operations get a grace window on the same spreadsheet, so the different verdicts below
  // come from the operations and not from a missing window.
  register_temp_accept("sheets.format_range", "S1");
  register_temp_accept("sheets.write_range", "S1");
  struct Case {
    std::string name, operation;
    json args;
    PreflightVerdict expected;
  };
  // Expected values are given in the order verdict, matched rule, matched rule id, reason. Three
  // answers are possible: auto_accept when the arguments settle it, unknown when it depends on
  // content the preflight is not given, and requires_review when nothing matches.
  const std::vector<Case> cases = {
      {"matching rule", "gmail.create_draft", json::object(),
       {"auto_accept", draft.id, draft.id, "Matched args-only rule '" + draft.id + "'."}},
      {"grace window", "sheets.format_range", {{"spreadsheet_id", "S1"}},
       {"auto_accept", "session_temp_accept", "session_temp_accept",
        "Matched an active same-file temp-accept grace window."}},
      {"grace window, content it cannot see", "sheets.write_range", {{"spreadsheet_id", "S1"}},
       {"unknown", "", "",
        "Depends on the call's content: one that makes the service fetch an address (a formula, an image), or "
        "holds a link the service unfurls or whose text is not its target, or writes where others can read it "
        "asks, and an open grace window admits none of these."}},
      {"no rule", "slack.send_message", json::object(),
       {"requires_review", "", "", "No auto-accept rule is configured for this operation."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = preflight_auto_accept(c.operation, c.args);
    EXPECT_EQ(verdict.verdict, c.expected.verdict);
    EXPECT_EQ(verdict.matched_rule, c.expected.matched_rule);
    EXPECT_EQ(verdict.matched_rule_id, c.expected.matched_rule_id);
    EXPECT_EQ(verdict.reason, c.expected.reason);
  }
}

TEST_F(ProposalTest, PreflightFailureReadsAsRequiresReview) {
  LogCapture logs;
  // With this rule stored a working engine would answer auto_accept, as the first case of the test
  // above shows. A requires_review here can therefore come only from the failure.
  set_policy_v2_store_rules({make_rule("always_allow", nullptr, {"gmail.create_draft"})});
  // Stands in for the engine and must keep the same parameter list, since
  // detail::preflight_auto_accept takes the engine as an argument.
  const auto failing = [](const std::vector<PolicyRule>&, std::string_view, const json&, const std::string&,
                          const GraceWindowCheck&) -> PreflightResult {
    throw std::runtime_error("engine broke");
  };
  const auto verdict = detail::preflight_auto_accept(failing, "gmail.create_draft", json::object(), "");
  EXPECT_EQ(verdict.verdict, "requires_review");
  EXPECT_EQ(verdict.matched_rule, "");
  EXPECT_EQ(verdict.matched_rule_id, "");
  // The caller is told nothing about the failure. It goes to the log instead, with the operation's
  // name.
  EXPECT_EQ(verdict.reason, "");
  EXPECT_TRUE(logs.contains("Policy preflight raised for op='gmail.create_draft'"));
}

}  // namespace
}  // namespace corvane::policy
