// The words every surface uses for rules and proposals: the one-line sentence
// of a rule, the verbs it actually allows and the tools it unblocks, the
// button phrase and confirmation text of an Always-allow proposal, and the
// label of a widening. All functions are pure and never throw for odd
// input: an unknown predicate describes itself by name with the verbs of
// its keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/admission.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// A connector name with underscores as spaces and each word capitalised
// ("apps_script" gives "Apps Script").
std::string connector_label(std::string_view connector);

// A scope type without its connector prefix, underscores as spaces
// ("gmail.sender_domain" gives "sender domain"); empty without a ".".
std::string scope_type_label(std::string_view scope_type);

// The scope type of a rule's predicate; empty for an unknown predicate.
// `label_name_allowlist` takes the type whose connector is one of the rule's
// keys' connectors; `always_allow` gives "<connector>.anything".
std::string scope_type_of(const PolicyRule& rule);

// The verbs the rule actually allows, in risk order: each verb of its keys
// that an entry of its predicate governs (every verb of its keys when no
// entry proposes the predicate).
std::vector<Verb> rule_verbs(const PolicyRule& rule);

// The tool names the rule can allow, ascending.
std::vector<std::string> covered_tools(const PolicyRule& rule);

// "<Connector> - <subject>: allow <verbs>[ - when <conditions>]".
std::string rule_sentence(const PolicyRule& rule);

// The phrase of a proposal's Always allow button ("this folder"); never the
// value, empty for an unconditional scope.
std::string button_label(const RuleProposal& proposal);

// "also allow <verb> (1 tool)" or "(<n> tools)", counting the registry tools
// of the widening's verb on its keys.
std::string widening_label(const Widening& widening);

// What the rules let go elsewhere: one line per covered tool that sends
// data beyond the person's account (sends_for), "<tool>: <what it sends>",
// followed by what its content may do that the rules still leave to a card
// (" Still asks you when it ..."), each line starting with a line feed;
// empty when none does.
std::string sending_lines(const std::vector<PolicyRule>& rules);

// "\nCovers <n> tool(s): " and the tools the rules admit together, then
// sending_lines of the rules: what every confirmation of rules names.
std::string covers_lines(const std::vector<PolicyRule>& rules);

// "Always allow: " and the sentences of the rules the gate would write,
// then covers_lines of those rules.
std::string confirmation_text(const RuleProposal& proposal, const std::vector<Widening>& widenings = {});

}  // namespace corvane::policy
