// The 39 scope selectors and their lookup. Each test reads the rule value and
// the ReviewContext only, type-checked, and answers false whenever an input
// it needs is missing, empty or of the wrong type: a scope that cannot tell
// never reaches an item.
#include "corvane/policy/scopes.hpp"

#include <algorithm>
#include <array>

#include "corvane/policy/addresses.hpp"
#include "corvane/policy/public_suffix.hpp"

namespace corvane::policy {
namespace {

using json = nlohmann::json;

// ---- shared readers --------------------------------------------------------

// A non-empty identifier (text or whole number) from an argument or field.
bool is_identifier(const json& item) {
  // Booleans, floats, nulls, lists and objects are no identifiers, so in_values rejects them
  // before it looks at the rule.
  return (item.is_string() && !item.get_ref<const std::string&>().empty()) ||
         item.is_number_integer() || item.is_number_unsigned();
}

// Exact membership. An empty or absent item is never "one of the values",
// even when a stored rule holds an empty text: a missing argument must not
// select anything.
bool in_values(const json& item, const json& value) {
  if (!is_identifier(item)) return false;
  for (const auto& candidate : rule_values(value)) {
    // JSON equality keeps text and numbers apart: an item "42" does not equal a stored 42, while
    // case and surrounding spaces count as written. Rows that need a looser comparison use one of
    // the variants below.
    if (candidate == item) return true;
  }
  return false;
}

// Membership compared as text ("as text" rows: chat ids may be numbers).
bool in_values_as_text(const json& item, const json& value) {
  std::string text = text_of(item);
  // Without this exit, an item with no text would equal a stored candidate that also has none.
  if (text.empty()) return false;
  for (const auto& candidate : rule_values(value)) {
    if (text_of(candidate) == text) return true;
  }
  return false;
}

// Membership ignoring case, for labels, MIME types and object names.
bool in_values_lower(const json& item, const json& value) {
  // The type test must come first, since get_ref throws when the value is not a string.
  if (!item.is_string() || item.get_ref<const std::string&>().empty()) return false;
  std::string lowered = lower_text(item.get_ref<const std::string&>());
  for (const auto& candidate : rule_values(value)) {
    if (candidate.is_string() && lower_text(candidate.get_ref<const std::string&>()) == lowered) {
      return true;
    }
  }
  return false;
}

// Membership ignoring case for space and project keys: both sides go through upper_text, so a key
// "eng" matches a stored "ENG". It takes plain text rather than JSON because its callers have
// already derived the key, and an empty key means that none was found. Stored values that are not
// texts are passed over.
bool in_values_upper(std::string_view key, const json& value) {
  if (key.empty()) return false;
  std::string upper = upper_text(key);
  for (const auto& candidate : rule_values(value)) {
    if (candidate.is_string() && upper_text(candidate.get_ref<const std::string&>()) == upper) {
      return true;
    }
  }
  return false;
}

// The rule's domains, lower-cased and trimmed, empty ones dropped.
std::vector<std::string> value_domains(const json& value) {
  std::vector<std::string> domains;
  for (const auto& candidate : rule_values(value)) {
    if (!candidate.is_string()) continue;
    std::string domain = lower_text(trim_text(candidate.get_ref<const std::string&>()));
    // An empty domain is dropped here so that the callers compare against real names only; a value
    // such as ["  "] ends as an empty list, on which both domain tests answer false.
    if (!domain.empty()) domains.push_back(std::move(domain));
  }
  return domains;
}

const json& arg(const ReviewContext& ctx, std::string_view name) { return ctx.arg(name); }

// Reads an argument of the wrong type as if it were empty, so callers need to test for emptiness
// only. This differs from arg_text_checked, which throws on a wrong type and so turns the check
// into an Error.
std::string string_arg(const ReviewContext& ctx, std::string_view name) {
  const json& v = ctx.arg(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// my_email as the identity rows compare it; empty means "no identity".
std::string my_address(const ReviewContext& ctx) { return lower_text(trim_text(ctx.my_email())); }

// A field read as an address equals my address.
bool is_my_address(const json& field, const ReviewContext& ctx) {
  std::string mine = my_address(ctx);
  // Both sides must be non-empty before they are compared; otherwise a context without my_email
  // would match a field that holds no address.
  if (mine.empty()) return false;
  std::string address = address_of(field);
  return !address.empty() && address == mine;
}

// The recipients of a draft's `to`: each list element, or the one text, read
// as an address list. None when any part is not a text or does not parse,
// so that an unreadable recipient can never be skipped over.
std::optional<std::vector<std::string>> to_addresses(const json& to) {
  std::vector<std::string> out;
  auto add = [&out](const json& element) {
    if (!element.is_string()) return false;
    auto parsed = parse_address_list(element.get_ref<const std::string&>());
    if (!parsed) return false;
    // One text can hold several addresses, so a single element may add more than one entry.
    // Lower-casing and trimming here mirrors my_address, which lets to_is_myself compare with
    // plain equality.
    for (auto& address : *parsed) out.push_back(lower_text(trim_text(address)));
    return true;
  };
  // A null `to` gives an empty list, not nullopt. Callers therefore have to reject both, as all_of
  // over an empty list is true.
  if (to.is_null()) return out;
  if (to.is_array()) {
    for (const auto& element : to) {
      if (!add(element)) return std::nullopt;
    }
  } else if (!add(to)) {
    return std::nullopt;
  }
  return out;
}

// ---- Slack ----------------------------------------------------------------

// The person's own one-to-one conversation. A "D" prefix only says "some
// DM", so the fetched record must name the conversation's other member
// (`dm_user_id`) and the person's own user id (`my_user_id`), and they must
// be the same person. Every item must say so; a record that cannot tell,
// or an empty read, does not match.
bool own_dm(const json&, const ReviewContext& ctx) {
  std::string channel = string_arg(ctx, "channel_id");
  // The empty test guards front(), which is undefined on an empty string.
  if (channel.empty() || channel.front() != 'D') return false;
  if (!ctx.raw_data().is_object() && !ctx.raw_data().is_array()) return false;
  auto items = items_of(ctx.raw_data());
  // With no items the loop below would run zero times and fall through to true.
  if (items.empty()) return false;
  for (const json* item : items) {
    const json& other = field_of(*item, "dm_user_id");
    const json& me = field_of(*item, "my_user_id");
    // The two ids are compared exactly, and only after both are known to be texts. Two missing ids
    // would otherwise be equal and count as the person's own conversation.
    if (!other.is_string() || !me.is_string() || other.get_ref<const std::string&>().empty() ||
        other != me) {
      return false;
    }
    const json& item_channel = field_of(*item, "channel_id");
    // An item may leave out its channel, but one that names a channel must name the requested one.
    // With the argument "D1", an item for "D2" fails the whole check even when its two user ids
    // agree.
    if (!item_channel.is_null() && item_channel != channel) return false;
  }
  return true;
}

// Only a JSON true counts; the text "true" and the number 1 do not. The rule value is not read, so
// the table lists this test without `valued`.
bool group_dm(const json&, const ReviewContext& ctx) {
  const json& flag = arg(ctx, "is_group_dm");
  return flag.is_boolean() && flag.get<bool>();
}

bool approved_channel(const json& value, const ReviewContext& ctx) {
  // The parentheses matter: json{...} could build a one-element array, which in_values would
  // reject. An empty key is rejected there too, and a WrongTypeError from slack_channel_key passes
  // through to the guard in ScopeSelector::check.
  return in_values(json(slack_channel_key(ctx)), value);
}

bool approved_channel_all_results(const json& value, const ReviewContext& ctx) {
  const json& raw = ctx.raw_data();
  // An empty array must be turned away here, because the loop has nothing to reject in it and
  // would end in true.
  if (raw.is_array() && raw.empty()) return false;
  for (const json* item : items_of(raw)) {
    // One item outside the list fails the whole read: results from C1 and C2 under the value
    // ["C1"] do not match.
    if (!in_values(field_of(*item, "channel_id"), value)) return false;
  }
  return true;
}

bool public_channels_only(const json&, const ReviewContext& ctx) {
  for (const json* item : items_of(ctx.raw_data())) {
    const json& is_private = field_of(*item, "is_private");
    // Only an explicit false is public; missing or odd values count as private.
    if (!is_private.is_boolean() || is_private.get<bool>()) return false;
  }
  return true;
}

// ---- Calendar, Confluence, Jira ------------------------------------------

bool personal_calendar(const json& value, const ReviewContext& ctx) {
  // The accepted ids come from the rule value alone; my_email plays no part in this test.
  return in_values(arg(ctx, "calendar_id"), value);
}

// Compares the organizer field as a whole text after trimming and lower-casing. It does not go
// through address_of as is_my_address does, so a display name around the address would prevent a
// match.
bool i_am_organizer(const json&, const ReviewContext& ctx) {
  std::string mine = my_address(ctx);
  const json& organizer = field_of(ctx.raw_data(), "organizer_email");
  if (mine.empty() || !organizer.is_string()) return false;
  std::string theirs = lower_text(trim_text(organizer.get_ref<const std::string&>()));
  return !theirs.empty() && theirs == mine;
}

// A missing my_email or an author without a readable address makes is_my_address answer false.
bool i_am_author(const json&, const ReviewContext& ctx) {
  return is_my_address(field_of(ctx.raw_data(), "author"), ctx);
}

bool approved_space_keys(const json& value, const ReviewContext& ctx) {
  return in_values_upper(confluence_space_key(ctx), value);
}

bool approved_project_keys(const json& value, const ReviewContext& ctx) {
  return in_values_upper(jira_project_key(ctx), value);
}

// Shares its scope type with i_am_assignee, but each looks at one field only: being the assignee
// does not satisfy this test.
bool i_am_reporter(const json&, const ReviewContext& ctx) {
  return is_my_address(field_of(ctx.raw_data(), "reporter"), ctx);
}

bool i_am_assignee(const json&, const ReviewContext& ctx) {
  return is_my_address(field_of(ctx.raw_data(), "assignee"), ctx);
}

// ---- Drive ----------------------------------------------------------------

const json& the_file(const ReviewContext& ctx) { return file_from(ctx.raw_data()); }

// Looks up the id of the fetched file, not an id from the arguments, among the ids recorded for
// the session. A record whose id is not a non-empty text cannot match.
bool created_this_session(const json&, const ReviewContext& ctx) {
  const json& id = field_of(the_file(ctx), "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return false;
  return ctx.session_created_ids().count(id.get<std::string>()) > 0;
}

bool file_type_allowlist(const json& value, const ReviewContext& ctx) {
  return in_values_lower(field_of(the_file(ctx), "mime_type"), value);
}

// One listed parent is enough: parents ["F1", "F2"] match the value ["F2"]. An empty parent list
// gives false, since any_of finds nothing. Two predicates in the table use this test directly, and
// move_within_approved_folders builds on it.
bool parent_in_values(const json& value, const ReviewContext& ctx) {
  const json& parents = field_of(the_file(ctx), "parent_ids");
  if (!parents.is_array()) return false;
  return std::any_of(parents.begin(), parents.end(),
                     [&value](const json& parent) { return in_values(parent, value); });
}

bool move_within_approved_folders(const json& value, const ReviewContext& ctx) {
  // Both ends of the move are held against the same list. With the value ["F1", "F2"], moving a
  // file from F1 to F2 matches, while F1 to F3 fails on the destination. The starting folder comes
  // from the record, which is why the table marks this row FETCHED.
  return parent_in_values(value, ctx) && in_values(arg(ctx, "destination_folder_id"), value);
}

// Reads the target folder from the arguments alone, unlike parent_in_values, which reads the
// parents of the fetched file.
bool parent_folder_allowlist(const json& value, const ReviewContext& ctx) {
  return in_values(arg(ctx, "parent_folder_id"), value);
}

// One owner with my address is enough, whoever else owns the file. The table uses this test for
// `created_by_me` as well, so a change here affects both predicates.
bool i_am_owner(const json&, const ReviewContext& ctx) {
  const json& owners = field_of(the_file(ctx), "owners");
  if (!owners.is_array()) return false;
  return std::any_of(owners.begin(), owners.end(),
                     [&ctx](const json& owner) { return is_my_address(owner, ctx); });
}

bool drive_file(const json& value, const ReviewContext& ctx) {
  return in_values(field_of(the_file(ctx), "id"), value);
}

// ---- Gmail ----------------------------------------------------------------

bool i_am_sender(const json&, const ReviewContext& ctx) {
  return is_my_address(field_of(ctx.raw_data(), "sender"), ctx);
}

bool trusted_sender_domain(const json& value, const ReviewContext& ctx) {
  std::string domain = domain_of(field_of(ctx.raw_data(), "sender"));
  if (domain.empty()) return false;
  for (const auto& trusted : value_domains(value)) {
    // domain_within decides whether the sender's domain belongs to a listed one, whereas
    // approved_recipient_domain asks for equality. One listed domain that covers the sender is
    // enough.
    if (domain_within(domain, trusted)) return true;
  }
  return false;
}

bool label_match(const json& value, const ReviewContext& ctx) {
  const json& labels = field_of(ctx.raw_data(), "labels");
  if (!labels.is_array()) return false;
  // One matching label is enough, and in_values_lower skips labels that are not texts.
  return std::any_of(labels.begin(), labels.end(),
                     [&value](const json& label) { return in_values_lower(label, value); });
}

bool label_name_allowlist(const json& value, const ReviewContext& ctx) {
  return in_values_lower(arg(ctx, "label_name"), value);
}

bool i_am_sole_recipient(const json&, const ReviewContext& ctx) {
  const json& recipients = field_of(ctx.raw_data(), "recipients");
  // The order of the conditions matters: the size must be known to be one before recipients[0] is
  // read, because indexing a const array out of range is undefined. A list that repeats my address
  // has size two and does not match.
  return recipients.is_array() && recipients.size() == 1 && is_my_address(recipients[0], ctx);
}

bool to_is_myself(const json&, const ReviewContext& ctx) {
  std::string mine = my_address(ctx);
  auto addresses = to_addresses(arg(ctx, "to"));
  // The empty-list test is needed because all_of over no addresses is true, so a draft without
  // recipients would otherwise count as sent to myself.
  if (mine.empty() || !addresses || addresses->empty()) return false;
  return std::all_of(addresses->begin(), addresses->end(),
                     [&mine](const std::string& address) { return address == mine; });
}

bool approved_recipient_domain(const json& value, const ReviewContext& ctx) {
  auto domains = value_domains(value);
  auto addresses = to_addresses(arg(ctx, "to"));
  if (domains.empty() || !addresses || addresses->empty()) return false;
  return std::all_of(addresses->begin(), addresses->end(), [&domains](const std::string& address) {
    std::string domain = domain_of(address);
    return !domain.empty() && std::find(domains.begin(), domains.end(), domain) != domains.end();
  });
}

// ---- Salesforce, Tasks, Telegram, Apps Script ------------------------------

bool approved_object_types(const json& value, const ReviewContext& ctx) {
  // The presence of the key decides which argument is read, not its content. An `object_types`
  // that is null or not a text gives false below and does not fall back to `object_type`.
  if (!ctx.args().contains("object_types")) {
    return in_values_lower(arg(ctx, "object_type"), value);
  }
  const json& types = arg(ctx, "object_types");
  if (!types.is_string()) return false;
  auto parts = split_comma_list(types.get_ref<const std::string&>());
  // Each named type must be listed: "Account,Contact" under the value ["account"] fails on
  // Contact. The empty test keeps a text without any parts from passing through all_of.
  return !parts.empty() && std::all_of(parts.begin(), parts.end(), [&value](const std::string& part) {
    return in_values_lower(json(part), value);
  });
}

bool approved_report_ids(const json& value, const ReviewContext& ctx) {
  return in_values(arg(ctx, "report_id"), value);
}

bool approved_task_list(const json& value, const ReviewContext& ctx) {
  // A call that carries `task_list_id`, even as null, is judged by it alone. Otherwise the source
  // and the destination must both be listed, so a move out of a listed task list into an unlisted
  // one does not match.
  if (ctx.args().contains("task_list_id")) return in_values(arg(ctx, "task_list_id"), value);
  return in_values(arg(ctx, "source_list_id"), value) &&
         in_values(arg(ctx, "destination_list_id"), value);
}

bool approved_chats(const json& value, const ReviewContext& ctx) {
  return in_values_as_text(arg(ctx, "chat_id"), value);
}

// Works like approved_channel_all_results, with the same early exit for an empty array, but
// compares chat ids as text so that a numeric id can match a stored text.
bool approved_chats_all_results(const json& value, const ReviewContext& ctx) {
  const json& raw = ctx.raw_data();
  if (raw.is_array() && raw.empty()) return false;
  for (const json* item : items_of(raw)) {
    if (!in_values_as_text(field_of(*item, "chat_id"), value)) return false;
  }
  return true;
}

bool apps_script_project(const json& value, const ReviewContext& ctx) {
  return in_values(arg(ctx, "script_id"), value);
}

// Ignores both inputs. It stands in the tables without `valued`, so it holds even when the rule
// value is null.
bool always(const json&, const ReviewContext&) { return true; }

// ---- tables -----------------------------------------------------------------

// Valued selectors never match an absent or empty rule value; checked here
// once instead of in every test.
template <ScopeTest Test>
bool valued(const json& value, const ReviewContext& ctx) {
  // Null, "" and [] all stop here. So does a domain rule whose values ScopeSelector::check has all
  // removed, because it passes on an empty array. A list such as [""] gets through, and the
  // readers above then reject its empty element. The test is a template parameter, so each
  // instantiation is a plain function that fits ScopeTest.
  if (rule_values(value).empty()) return false;
  return Test(value, ctx);
}

constexpr auto I = ScopeKind::Identity;
constexpr auto A = ScopeKind::Attribute;
constexpr auto ARGS = ResolvesFrom::Args;
constexpr auto FETCHED = ResolvesFrom::Fetched;
constexpr auto DOMAIN = ValueKind::domain;

// Rows are filled by position, so they depend on the order of the fields in ScopeSelector;
// value_kind comes last and stays `other` when left out. Keep the array size in step with the
// rows: too many do not compile, but too few leave a default entry with an empty predicate and a
// null test. Wrap a test in `valued` when it reads the rule value. Several predicates share one
// test, such as approved_channel and approved_recipient.
constexpr std::array<ScopeSelector, 35> SCOPES{{
    // The own-DM pair needs the fetched record to tell whose DM it is.
    {"dm_with_myself", "slack.channel_kind", "", A, FETCHED, own_dm},
    {"send_to_myself", "slack.channel", "", I, FETCHED, own_dm},
    {"group_dm", "slack.channel_kind", "", A, ARGS, group_dm},
    {"approved_channel", "slack.channel", "", I, ARGS, valued<approved_channel>},
    {"approved_recipient", "slack.channel", "", I, ARGS, valued<approved_channel>},
    {"approved_channel_all_results", "slack.channel", "", I, FETCHED,
     valued<approved_channel_all_results>},
    {"public_channels_only", "slack.channel_kind", "", A, FETCHED, public_channels_only},
    {"personal_calendar", "calendar.calendar", "", I, ARGS, valued<personal_calendar>},
    {"i_am_organizer", "calendar.organized_by_me", "", A, FETCHED, i_am_organizer},
    {"i_am_author", "confluence.authored_by_me", "", A, FETCHED, i_am_author},
    {"approved_space_keys", "confluence.space", "", I, ARGS, valued<approved_space_keys>},
    {"created_this_session", "drive.created_this_session", "", A, FETCHED, created_this_session},
    {"file_type_allowlist", "drive.file_type", "", A, FETCHED, valued<file_type_allowlist>},
    {"approved_folder", "drive.folder", "", I, FETCHED, valued<parent_in_values>},
    {"approved_sandbox_folder", "drive.folder", "", I, FETCHED, valued<parent_in_values>},
    {"move_within_approved_folders", "drive.folder", "", I, FETCHED,
     valued<move_within_approved_folders>},
    {"parent_folder_allowlist", "drive.folder", "", I, ARGS, valued<parent_folder_allowlist>},
    {"i_am_owner", "drive.owned_by_me", "", A, FETCHED, i_am_owner},
    {"created_by_me", "drive.owned_by_me", "", A, FETCHED, i_am_owner},
    {"i_am_sender", "gmail.sender", "", I, FETCHED, i_am_sender},
    {"trusted_sender_domain", "gmail.sender_domain", "", A, FETCHED, valued<trusted_sender_domain>, DOMAIN},
    {"label_match", "gmail.label", "", I, FETCHED, valued<label_match>},
    {"label_name_allowlist", "gmail.label", "contacts.label", I, ARGS,
     valued<label_name_allowlist>},
    {"i_am_sole_recipient", "gmail.recipient", "", I, FETCHED, i_am_sole_recipient},
    {"to_is_myself", "gmail.recipient", "", I, ARGS, to_is_myself},
    {"approved_recipient_domain", "gmail.recipient_domain", "", A, ARGS,
     valued<approved_recipient_domain>, DOMAIN},
    {"approved_project_keys", "jira.project", "", I, ARGS, valued<approved_project_keys>},
    {"i_am_reporter", "jira.my_issues", "", A, FETCHED, i_am_reporter},
    {"i_am_assignee", "jira.my_issues", "", A, FETCHED, i_am_assignee},
    {"approved_object_types", "salesforce.object_type", "", A, ARGS, valued<approved_object_types>},
    {"approved_report_ids", "salesforce.report", "", I, ARGS, valued<approved_report_ids>},
    {"approved_task_list", "tasks.list", "", I, ARGS, valued<approved_task_list>},
    {"approved_chats", "telegram.chat", "", I, ARGS, valued<approved_chats>},
    {"approved_chats_all_results", "telegram.chat", "", I, FETCHED,
     valued<approved_chats_all_results>},
    {"always_allow", "<connector>.anything", "", A, ARGS, always},
}};

// Searched after SCOPES, so a predicate repeated here would never be reached by lookup.
constexpr std::array<ScopeSelector, 4> NEW_SCOPES{{
    {"drive.file", "drive.file", "", I, FETCHED, valued<drive_file>},
    {"apps_script.project", "apps_script.project", "", I, ARGS, valued<apps_script_project>},
    {"gmail.anything", "gmail.anything", "", A, ARGS, always},
    {"slack.anything", "slack.anything", "", A, ARGS, always},
}};

// Linear search for an exact, case-sensitive name; the first row wins. The returned pointer refers
// to the array behind the span, so it is valid beyond the call only because both tables have
// static storage.
const ScopeSelector* find_in(std::span<const ScopeSelector> table, std::string_view predicate) {
  for (const auto& selector : table) {
    if (selector.predicate == predicate) return &selector;
  }
  return nullptr;
}

}  // namespace

std::string_view to_string(ScopeKind kind) {
  // Everything but Identity reads as "attribute", so a new enumerator needs its own case here.
  return kind == ScopeKind::Identity ? "identity" : "attribute";
}

std::string_view to_string(ResolvesFrom from) {
  return from == ResolvesFrom::Args ? "args" : "fetched";
}

std::string slack_channel_key(const ReviewContext& ctx) {
  std::string channel = ctx.arg_text_checked("channel_id");
  // A `channel_id` of the wrong type throws in the line above, so `channel` is not consulted in
  // its place.
  return channel.empty() ? ctx.arg_text_checked("channel") : channel;
}

std::string confluence_space_key(const ReviewContext& ctx) {
  std::string key = ctx.arg_text_checked("space_key");
  if (key.empty()) {
    const json& field = field_of(ctx.raw_data(), "space_key");
    // A record field of another type is ignored and leaves the key empty, whereas an argument of
    // the wrong type throws.
    if (field.is_string()) key = field.get<std::string>();
  }
  return key;
}

std::string jira_project_key(const ReviewContext& ctx) {
  std::string key = ctx.arg_text_checked("project_key");
  if (key.empty()) {
    std::string issue = string_arg(ctx, "issue_key");
    auto dash = issue.find('-');
    // For "ENG-42" the dash is at position 3, so the key is "ENG". An issue key without a dash
    // leaves the key empty, which in_values_upper never matches.
    if (dash != std::string::npos) key = issue.substr(0, dash);
  }
  return key;
}

std::vector<json> rule_values(const json& value) {
  if (value.is_null()) return {};
  if (value.is_array()) return std::vector<json>(value.begin(), value.end());
  // Only a bare empty text counts as no value. A list keeps its elements as they are, empty texts
  // included, so the code that reads them has to handle those itself.
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return {};
  return {value};
}

CheckResult ScopeSelector::check(const json& value, const ReviewContext& ctx) const noexcept {
  // Covers a selector that was default-built, whose null test would otherwise be called.
  if (matches == nullptr) return {CheckStatus::Fails, {}};
  // This function is noexcept, so an exception that got past guarded_check would end the process.
  // Keep whatever may throw, the filtering below included, inside the lambda.
  return guarded_check([&] {
    if (value_kind != ValueKind::domain) return matches(value, ctx);
    // Whatever wrote the rule (a hand edit, an old file), a public suffix
    // never widens it to everyone registered under that suffix.
    json kept = json::array();
    for (const auto& candidate : rule_values(value)) {
      // Values that are not texts are kept, and value_domains drops them later. For example,
      // ["com", "example.org"] becomes ["example.org"], while "com" alone becomes [], which
      // `valued` turns into a plain failure.
      if (!candidate.is_string() || !is_public_suffix(trim_text(candidate.get_ref<const std::string&>()))) {
        kept.push_back(candidate);
      }
    }
    return matches(kept, ctx);
  });
}

std::optional<std::string> rule_value_refusal(std::string_view predicate, const json& value) {
  const ScopeSelector* selector = find_scope_selector(predicate);
  // An unknown predicate gets no refusal here, so a caller that must reject it has to ask
  // is_known_scope.
  if (selector == nullptr || selector->value_kind != ValueKind::domain) return std::nullopt;
  for (const auto& candidate : rule_values(value)) {
    // A value that is not a text names no domain, and value_domains ignores it when the rule is
    // checked.
    if (!candidate.is_string()) continue;
    std::string domain = lower_text(trim_text(candidate.get_ref<const std::string&>()));
    if (!is_public_suffix(domain)) continue;
    while (!domain.empty() && domain.front() == '.') domain.erase(domain.begin());
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    // Returns at the first offending value, so a list with several is refused for one at a time.
    // The dots at both ends are stripped after the test and only for this message; a leading one
    // would otherwise give "example..com" in the suggestion.
    return "'" + domain + "' is a public suffix, under which anyone can register a domain, so a rule on it would "
           "cover every domain under it; name a domain of its own, such as example." + domain + ", instead.";
  }
  return std::nullopt;
}

std::span<const ScopeSelector> SCOPE_SELECTORS() { return SCOPES; }
std::span<const ScopeSelector> NEW_SCOPE_SELECTORS() { return NEW_SCOPES; }

// The single lookup behind is_known_scope, check_scope and rule_value_refusal, so all three agree
// on which predicates exist.
const ScopeSelector* find_scope_selector(std::string_view predicate) {
  if (const auto* selector = find_in(SCOPES, predicate)) return selector;
  return find_in(NEW_SCOPES, predicate);
}

bool is_known_scope(std::string_view predicate) {
  return find_scope_selector(predicate) != nullptr;
}

CheckResult check_scope(std::string_view predicate, const json& value,
                        const ReviewContext& ctx) noexcept {
  const auto* selector = find_scope_selector(predicate);
  // Unknown is kept apart from Fails so that a caller can tell a rule with an unrecognised
  // predicate from one that does not cover the item. The lookup only compares string views, so it
  // can run outside the guard.
  if (selector == nullptr) return {CheckStatus::Unknown, {}};
  return selector->check(value, ctx);
}

bool scope_matches(std::string_view predicate, const json& value,
                   const ReviewContext& ctx) noexcept {
  // Folds Fails, Unknown and Error into false and loses the exception text; use check_scope where
  // the difference matters.
  return check_scope(predicate, value, ctx).holds();
}

}  // namespace corvane::policy
