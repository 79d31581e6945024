// The proposable scopes, the value each reads from a call, and the building
// of proposals, widenings and rules. The keys an entry reaches are computed
// from the tool registry, never listed here, so a new tool of an existing
// verb is covered without touching this table.
#include "corvane/policy/propose.hpp"

#include <algorithm>
#include <map>

#include "corvane/policy/conditions.hpp"
#include "corvane/policy/scopes.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;

// ---- value builders -------------------------------------------------------
// Each returns the value a rule would need to allow this call, or NO_VALUE.
// Values are lists of texts, the form every rule writer stores.

CandidateValue no_value_needed(const ReviewContext&) { return json(nullptr); }

// An empty text becomes NO_VALUE, so no rule is proposed around a blank. Otherwise "C1" becomes
// the one-element list ["C1"].
CandidateValue one_text(std::string text) {
  if (text.empty()) return NO_VALUE;
  return json::array({std::move(text)});
}

// The non-empty text parents of the call's Drive file.
std::vector<std::string> parent_ids(const ReviewContext& ctx) {
  std::vector<std::string> out;
  const json& parents = field_of(file_from(ctx.raw_data()), "parent_ids");
  // A missing or malformed parent list yields no folders, which the builders below turn into
  // NO_VALUE.
  if (!parents.is_array()) return out;
  for (const auto& parent : parents) {
    if (parent.is_string() && !parent.get_ref<const std::string&>().empty()) {
      out.push_back(parent.get<std::string>());
    }
  }
  return out;
}

// All parents go into the value, so a file in folders A and B proposes [A, B], not one of them.
CandidateValue folder_ids(const ReviewContext& ctx) {
  auto parents = parent_ids(ctx);
  if (parents.empty()) return NO_VALUE;
  return json(parents);
}

// A move needs both ends inside the rule: the source folders, then the
// destination when it is not one of them.
CandidateValue move_folder_ids(const ReviewContext& ctx) {
  auto folders = parent_ids(ctx);
  std::string destination = ctx.arg_text("destination_folder_id");
  if (folders.empty() || destination.empty()) return NO_VALUE;
  // With parents [A, B], destination B leaves [A, B] and destination C gives [A, B, C]. Either end
  // missing has already ended in NO_VALUE.
  if (std::find(folders.begin(), folders.end(), destination) == folders.end()) {
    folders.push_back(std::move(destination));
  }
  return json(folders);
}

// The argument name is a template parameter so that each instance is a plain function with the
// signature the table's value_of takes.
template <const char* Name>
CandidateValue args_value(const ReviewContext& ctx) {
  return one_text(ctx.arg_text(Name));
}

// These are named arrays because a string literal cannot itself be a template argument for
// args_value.
constexpr char PARENT_FOLDER_ID[] = "parent_folder_id";
constexpr char LABEL_NAME[] = "label_name";
constexpr char CALENDAR_ID[] = "calendar_id";
constexpr char REPORT_ID[] = "report_id";

CandidateValue sender_domain(const ReviewContext& ctx) {
  return one_text(domain_of(field_of(ctx.raw_data(), "sender")));
}

CandidateValue slack_channel(const ReviewContext& ctx) { return one_text(slack_channel_key(ctx)); }

// The distinct non-empty texts of one field over every result, ascending.
CandidateValue result_field_texts(const ReviewContext& ctx, std::string_view field) {
  // The set removes repeats and fixes the order, so the same channels found in a different order
  // give the same value.
  std::set<std::string> texts;
  for (const json* item : items_of(ctx.raw_data())) {
    std::string text = text_of(field_of(*item, field));
    if (!text.empty()) texts.insert(std::move(text));
  }
  if (texts.empty()) return NO_VALUE;
  return json(std::vector<std::string>(texts.begin(), texts.end()));
}

CandidateValue slack_result_channels(const ReviewContext& ctx) {
  return result_field_texts(ctx, "channel_id");
}

CandidateValue telegram_chat(const ReviewContext& ctx) { return one_text(ctx.arg_text("chat_id")); }

CandidateValue telegram_result_chats(const ReviewContext& ctx) {
  return result_field_texts(ctx, "chat_id");
}

CandidateValue jira_project_keys(const ReviewContext& ctx) { return one_text(jira_project_key(ctx)); }

CandidateValue confluence_space_keys(const ReviewContext& ctx) {
  return one_text(confluence_space_key(ctx));
}

// An unscoped search (object_types present but empty) proposes nothing.
CandidateValue salesforce_object_types(const ReviewContext& ctx) {
  // The presence of the key decides, not its content: object_type is read only when object_types
  // is absent. A present object_types that is not a string proposes nothing.
  if (!ctx.args().contains("object_types")) return one_text(ctx.arg_text("object_type"));
  const json& types = ctx.arg("object_types");
  if (!types.is_string()) return NO_VALUE;
  auto parts = split_comma_list(types.get_ref<const std::string&>());
  if (parts.empty()) return NO_VALUE;
  return json(parts);
}

CandidateValue task_list_ids(const ReviewContext& ctx) {
  // A call with task_list_id is settled by it alone, even when it is empty. Only without that key
  // are the two ends of a move read.
  if (ctx.args().contains("task_list_id")) return one_text(ctx.arg_text("task_list_id"));
  std::string source = ctx.arg_text("source_list_id");
  std::string destination = ctx.arg_text("destination_list_id");
  if (source.empty() || destination.empty()) return NO_VALUE;
  // A move inside one list gives that list once; a move from L2 to L1 gives [L1, L2].
  std::set<std::string> lists{source, destination};
  return json(std::vector<std::string>(lists.begin(), lists.end()));
}

// ---- the table ------------------------------------------------------------

using V = Verb;

// The id defaults to the predicate and the widening group to the scope type. An entry that reuses
// a predicate must be given its own id afterwards, because find_proposable_scope returns the first
// match.
ProposableScope entry(std::string predicate, std::string scope_type, std::string connector,
                      std::set<Verb> verbs, ValueBuilder value_of, std::string hint,
                      std::string group = {}, std::set<std::string> excludes = {}) {
  ProposableScope scope;
  scope.id = predicate;
  scope.predicate = std::move(predicate);
  // Copies scope_type, so this must run before the next line moves it away.
  scope.widening_group = group.empty() ? scope_type : std::move(group);
  scope.scope_type = std::move(scope_type);
  scope.connector = std::move(connector);
  scope.verbs = std::move(verbs);
  scope.value_of = value_of;
  scope.hint = std::move(hint);
  scope.excludes = std::move(excludes);
  return scope;
}

// A calendar entry that stands for a condition: an always_allow rule that
// only the condition narrows, offered on its own with no widenings.
ProposableScope condition_entry(std::string condition, std::string hint) {
  ProposableScope scope = entry("always_allow", "calendar.anything", "calendar", {V::Read},
                                no_value_needed, std::move(hint));
  // Gives ids such as "calendar.anything/not_private". It must come before the condition text is
  // moved into the RuleCondition below.
  scope.id = "calendar.anything/" + condition;
  // Each condition gets a group of its own. group_conditions collects conditions by predicate over
  // a whole group, so in a shared group both would land on the same always_allow rule.
  scope.widening_group = scope.id;
  scope.condition = RuleCondition{std::move(condition), json(nullptr)};
  scope.widenable = false;
  return scope;
}

// The order of entries here is the order in which proposals_for returns its proposals, and groups
// are listed by first appearance.
std::vector<ProposableScope> build_scopes() {
  std::vector<ProposableScope> s;
  // The four drive.folder entries share one widening group though each has its own predicate and
  // verbs. One value goes into every rule of a widening, so members of a group must accept the
  // same kind of value, here a list of folder ids.
  s.push_back(entry("approved_folder", "drive.folder", "drive", {V::Read, V::Download}, folder_ids,
                    "this folder"));
  s.push_back(entry("approved_sandbox_folder", "drive.folder", "drive",
                    {V::Update, V::Format, V::Restructure, V::Comment, V::Delete}, folder_ids,
                    "this folder"));
  s.push_back(entry("parent_folder_allowlist", "drive.folder", "drive", {V::Create},
                    args_value<PARENT_FOLDER_ID>, "this folder"));
  s.push_back(entry("move_within_approved_folders", "drive.folder", "drive", {V::Move},
                    move_folder_ids, "this folder"));
  s.push_back(entry("i_am_owner", "drive.owned_by_me", "drive", {V::Read, V::Download},
                    no_value_needed, "if I own it"));
  s.push_back(entry("i_am_sender", "gmail.sender", "gmail", {V::Read, V::Download, V::Archive},
                    no_value_needed, "if I'm sender"));
  s.push_back(entry("trusted_sender_domain", "gmail.sender_domain", "gmail",
                    {V::Read, V::Download, V::Archive}, sender_domain, "this sender domain"));
  s.push_back(entry("label_name_allowlist", "gmail.label", "gmail", {V::Label},
                    args_value<LABEL_NAME>, "this label"));
  // Carries no value, no hint and no condition, and is offered without widenings.
  ProposableScope draft =
      entry("always_allow", "gmail.anything", "gmail", {V::Draft}, no_value_needed, "");
  draft.widenable = false;
  s.push_back(std::move(draft));
  // The excluded keys would otherwise come in through this entry's verbs. Both operations_for and
  // proposals_for honour the exclusion, so these operations are neither proposed nor reached by
  // widening.
  s.push_back(entry("personal_calendar", "calendar.calendar", "calendar",
                    {V::Read, V::Create, V::Update, V::Share, V::Delete}, args_value<CALENDAR_ID>,
                    "this calendar", {}, {"calendar.out_of_office", "calendar.working_location"}));
  s.push_back(entry("i_am_organizer", "calendar.organized_by_me", "calendar", {V::Read},
                    no_value_needed, "if I organize it"));
  s.push_back(entry("approved_channel", "slack.channel", "slack", {V::Read}, slack_channel,
                    "this channel"));
  s.push_back(entry("approved_channel_all_results", "slack.channel", "slack", {V::Search},
                    slack_result_channels, "this channel"));
  s.push_back(entry("approved_recipient", "slack.channel", "slack", {V::Send}, slack_channel,
                    "this channel"));
  // The explicit group keeps this apart from the group DM entry, which has the same scope type.
  // Without it, a rule for one kind of DM could widen to the other.
  s.push_back(entry("dm_with_myself", "slack.channel_kind", "slack", {V::Read}, no_value_needed,
                    "my own DM", "slack.channel_kind/self_dm"));
  s.push_back(entry("group_dm", "slack.channel_kind", "slack", {V::Read}, no_value_needed,
                    "this group DM", "slack.channel_kind/group_dm"));
  s.push_back(entry("approved_chats", "telegram.chat", "telegram", {V::Read, V::Send},
                    telegram_chat, "this chat"));
  s.push_back(entry("approved_chats_all_results", "telegram.chat", "telegram", {V::Search},
                    telegram_result_chats, "this chat"));
  s.push_back(entry("approved_project_keys", "jira.project", "jira",
                    {V::Read, V::Create, V::Comment, V::Update, V::Transition}, jira_project_keys,
                    "this project"));
  // Reporter and assignee are split into separate groups for the same reason as the two DM kinds.
  s.push_back(entry("i_am_reporter", "jira.my_issues", "jira", {V::Read}, no_value_needed,
                    "if I'm reporter", "jira.my_issues/reporter"));
  s.push_back(entry("i_am_assignee", "jira.my_issues", "jira", {V::Read}, no_value_needed,
                    "if I'm assignee", "jira.my_issues/assignee"));
  s.push_back(entry("approved_space_keys", "confluence.space", "confluence",
                    {V::Read, V::Download, V::Create, V::Update}, confluence_space_keys, "this space"));
  s.push_back(entry("i_am_author", "confluence.authored_by_me", "confluence",
                    {V::Read, V::Download}, no_value_needed, "if I'm author"));
  // Reading a record and running a report share a connector and the Read verb. This entry and the
  // next each exclude the other's operation, so an object type is never applied to a report, nor a
  // report id to a record.
  s.push_back(entry("approved_object_types", "salesforce.object_type", "salesforce",
                    {V::Read, V::Search}, salesforce_object_types, "this object type", {},
                    {"salesforce.run_report"}));
  s.push_back(entry("approved_report_ids", "salesforce.report", "salesforce", {V::Read},
                    args_value<REPORT_ID>, "this report", {}, {"salesforce.read_record"}));
  s.push_back(entry("approved_task_list", "tasks.list", "tasks",
                    {V::Create, V::Update, V::Complete, V::Move}, task_list_ids, "this list"));
  ProposableScope contacts_label = entry("label_name_allowlist", "contacts.label", "contacts",
                                         {V::Label}, args_value<LABEL_NAME>, "this label");
  // The Gmail label entry already has the predicate as its id, so without this override a lookup
  // by id would find only that one.
  contacts_label.id = "contacts.label";
  s.push_back(std::move(contacts_label));
  s.push_back(condition_entry("no_external_attendees", "no external attendees"));
  s.push_back(condition_entry("not_private", "non-private events"));
  return s;
}

std::vector<ScopeGroup> build_groups() {
  std::vector<ScopeGroup> groups;
  for (const auto& scope : PROPOSABLE_SCOPES()) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&scope](const ScopeGroup& g) { return g.id == scope.widening_group; });
    // push_back may move the vector's storage, so the iterator is taken again instead of being
    // reused. The entries point into the PROPOSABLE_SCOPES table, which does not change once
    // built.
    if (it == groups.end()) {
      groups.push_back({scope.widening_group, {}});
      it = std::prev(groups.end());
    }
    it->entries.push_back(&scope);
  }
  return groups;
}

// ---- rules from pairs -----------------------------------------------------

// Each entry of a group that stands for a condition lends its predicate that
// condition; every other predicate gets none.
std::map<std::string, RuleConditions> group_conditions(const ScopeGroup* group) {
  std::map<std::string, RuleConditions> conditions;
  if (group == nullptr) return conditions;
  for (const auto* member : group->entries) {
    if (member->condition) conditions[member->predicate].push_back(*member->condition);
  }
  return conditions;
}

// Predicates and keys are visited in ascending order, so equal pairs, value
// and conditions always give equal rule lists whoever asks.
std::vector<PolicyRule> rules_from_pairs(const std::set<ScopePair>& pairs, const json& value,
                                         const std::map<std::string, RuleConditions>& conditions) {
  std::map<std::string, std::set<std::string>> keys_by_predicate;
  // Pairs (p1, k1), (p1, k2) and (p2, k3) become two rules before merging: p1 with keys k1 and k2,
  // and p2 with k3. Every rule carries the same value.
  for (const auto& [predicate, key] : pairs) keys_by_predicate[predicate].insert(key);
  std::vector<PolicyRule> rules;
  for (auto& [predicate, keys] : keys_by_predicate) {
    auto found = conditions.find(predicate);
    rules.push_back(PolicyRule{predicate, predicate, value, std::move(keys),
                               found == conditions.end() ? RuleConditions{} : found->second});
  }
  return merge_rules(rules);
}

const ScopeSelector* original_selector(std::string_view predicate) {
  for (const auto& selector : SCOPE_SELECTORS()) {
    if (selector.predicate == predicate) return &selector;
  }
  return nullptr;
}

}  // namespace

// Built once on the first call and constant from then on, so pointers to its entries, as held by
// groups and proposals, stay valid.
const std::vector<ProposableScope>& PROPOSABLE_SCOPES() {
  static const std::vector<ProposableScope> scopes = build_scopes();
  return scopes;
}

const std::vector<ScopeGroup>& SCOPES_BY_GROUP() {
  static const std::vector<ScopeGroup> groups = build_groups();
  return groups;
}

const ScopeGroup* find_scope_group(std::string_view group_id) {
  for (const auto& group : SCOPES_BY_GROUP()) {
    if (group.id == group_id) return &group;
  }
  return nullptr;
}

const ProposableScope* find_proposable_scope(std::string_view id) {
  for (const auto& scope : PROPOSABLE_SCOPES()) {
    if (scope.id == id) return &scope;
  }
  return nullptr;
}

// Compares function addresses, so an entry that takes no value must use no_value_needed itself.
// Another builder that returned JSON null would still count as needing one.
bool scope_needs_value(const ProposableScope& entry) { return entry.value_of != &no_value_needed; }

std::set<std::string> operations_for(const ProposableScope& entry, Verb verb) {
  std::set<std::string> keys;
  // A verb the entry does not claim gives an empty set, so callers can pass any verb without
  // checking first.
  if (entry.verbs.count(verb) == 0) return keys;
  for (const auto& key : ALL_OPERATIONS()) {
    if (connector_of_operation(key) != entry.connector) continue;
    if (entry.excludes.count(key) > 0) continue;
    // An operation can have several verbs, so the same key may come back for more than one of
    // them.
    if (operation_verbs(key).count(verb) > 0) keys.insert(key);
  }
  return keys;
}

std::set<std::string> Widening::operations() const {
  std::set<std::string> keys;
  for (const auto& pair : pairs) keys.insert(pair.second);
  return keys;
}

// Dereferences scope, so it must not be null; rules_for_proposal checks that before calling.
std::set<ScopePair> RuleProposal::pairs() const { return {{scope->predicate, operation}}; }

std::set<std::string> RuleProposal::operations() const { return {operation}; }

CandidateValue candidate_value(const ProposableScope& entry, const ReviewContext& ctx) noexcept {
  try {
    if (entry.value_of == nullptr) return NO_VALUE;
    CandidateValue value = entry.value_of(ctx);
    // Tests whether there is a value, not what it holds. JSON null from no_value_needed is present
    // and passes, meaning the rule needs no value; NO_VALUE means the call cannot support this
    // scope.
    if (!value) return NO_VALUE;
    // Entries that stand for a condition are tested by that condition instead of by a selector. An
    // unknown condition name proposes nothing.
    if (entry.condition) {
      const auto* condition = find_condition(entry.condition->first);
      if (condition == nullptr || !condition->check(entry.condition->second, ctx).holds()) {
        return NO_VALUE;
      }
      return value;
    }
    // Only the original selectors: the further ones stand for scopes that no
    // card offers.
    const auto* selector = original_selector(entry.predicate);
    // Runs the selector on the value just built, so a rule is offered only if it would match this
    // very call. For entries such as i_am_owner, whose value is null for every call, this test
    // alone decides.
    if (selector == nullptr || !selector->check(*value, ctx).holds()) return NO_VALUE;
    return value;
  } catch (...) {
    return NO_VALUE;
  }
}

// Every verb of the group widens, the proposal's own included: on a Drive
// folder an update of one file widens to the folder's other update keys.
std::vector<Widening> widenings_for(const ProposableScope& entry, std::string_view operation) {
  std::vector<Widening> widenings;
  if (!entry.widenable) return widenings;
  const ScopeGroup* group = find_scope_group(entry.widening_group);
  if (group == nullptr) return widenings;
  // A set, so a verb claimed by several members of the group gives one widening, not one per
  // member.
  std::set<Verb> group_verbs;
  for (const auto* member : group->entries) group_verbs.insert(member->verbs.begin(), member->verbs.end());
  const ScopePair narrow{entry.predicate, std::string(operation)};
  for (Verb group_verb : group_verbs) {  // Verb order is risk order.
    Widening widening{group_verb, {}};
    for (const auto* member : group->entries) {
      // Each key is paired with the predicate of the member that reaches it, not with the
      // proposal's own. A folder read thus widens to updates under approved_sandbox_folder, not
      // under approved_folder.
      for (auto& key : operations_for(*member, group_verb)) widening.pairs.emplace(member->predicate, key);
    }
    // The proposal already covers its own pair. If that was the verb's only pair, the widening is
    // now empty and is dropped below.
    widening.pairs.erase(narrow);
    if (!widening.pairs.empty()) widenings.push_back(std::move(widening));
  }
  return widenings;
}

std::vector<RuleProposal> proposals_for(std::string_view tool, const ReviewContext& ctx) noexcept {
  try {
    const ToolRegistryEntry* row = find_tool(tool);
    // An unknown tool, or one whose registry row lacks an operation or a verb, has nothing to
    // propose.
    if (row == nullptr || !row->operation || !row->verb) return {};
    const std::string& key = *row->operation;
    const Verb verb = *row->verb;
    const std::string connector = connector_of_operation(key);
    std::vector<RuleProposal> proposals;
    for (const auto& entry : PROPOSABLE_SCOPES()) {
      if (entry.connector != connector || entry.verbs.count(verb) == 0 || entry.excludes.count(key) > 0) {
        continue;
      }
      // Several entries can fit one call, such as a file's folder and its ownership; each that
      // yields a value becomes a separate proposal.
      CandidateValue value = candidate_value(entry, ctx);
      if (!value) continue;
      proposals.push_back(RuleProposal{&entry, std::move(*value), verb, key, widenings_for(entry, key)});
    }
    return proposals;
  } catch (...) {
    // An exception also discards the proposals gathered so far, so the caller gets either the full
    // list or none.
    return {};
  }
}

std::vector<PolicyRule> rules_for_proposal(const RuleProposal& proposal,
                                           const std::vector<Widening>& widenings) noexcept {
  try {
    if (proposal.scope == nullptr) return {};
    std::set<ScopePair> pairs = proposal.pairs();
    // The set absorbs pairs that appear in more than one widening, as happens when an operation
    // has several verbs.
    for (const auto& widening : widenings) pairs.insert(widening.pairs.begin(), widening.pairs.end());
    // The group supplies the conditions. Without them a proposal from a condition entry would turn
    // into a plain always_allow rule that nothing narrows.
    return rules_from_pairs(pairs, proposal.value,
                            group_conditions(find_scope_group(proposal.scope->widening_group)));
  } catch (...) {
    return {};
  }
}

// Builds rules from a group, a value and verbs alone, with no call to test against, so the value
// is used as given. It shares rules_from_pairs with rules_for_proposal, so the same pairs, value
// and conditions give the same rules by either route.
std::vector<PolicyRule> rules_for_scope_group(std::string_view group_id, const json& value,
                                              const std::set<Verb>& verbs) noexcept {
  try {
    const ScopeGroup* group = find_scope_group(group_id);
    if (group == nullptr) return {};
    std::set<ScopePair> pairs;
    for (const auto* member : group->entries) {
      for (Verb verb : verbs) {
        // A member contributes only the verbs it claims. For drive.folder with Read and Move, read
        // keys go under approved_folder and move keys under move_within_approved_folders.
        for (auto& key : operations_for(*member, verb)) pairs.emplace(member->predicate, key);
      }
    }
    // An empty verb set, or verbs no member claims, ends here with no rules.
    if (pairs.empty()) return {};
    return rules_from_pairs(pairs, value, group_conditions(group));
  } catch (...) {
    return {};
  }
}

}  // namespace corvane::policy
