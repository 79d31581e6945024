// Rule sentences and the texts of proposals. A rule is described by what it
// admits (admission.hpp): its keys narrowed by the verbs its predicate's
// proposable entries govern, so a channel-read rule on a key shared with
// search is not shown as allowing search, and the evaluator agrees.
#include "corvane/policy/describe.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "corvane/policy/write_effects.hpp"
#include "corvane/policy/rule_literal.hpp"
#include "corvane/policy/scopes.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string underscores_to_spaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string_view prefix_of(std::string_view scope_type) {
  return scope_type.substr(0, scope_type.find('.'));
}

// A value element as the person reads it: texts as they are, anything else in
// the literal notation rules are written in.
std::string element_text(const json& element) {
  if (element.is_string()) return element.get<std::string>();
  return literal_of(element);
}

std::string value_phrase(const json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return element_text(value);
  std::vector<std::string> parts;
  for (const auto& element : value) parts.push_back(element_text(element));
  return join(parts, ", ");
}

// What a value-less scope standing for the person reads as: without it
// "Gmail - recipient: allow draft" reads as any recipient.
std::string_view self_phrase(std::string_view predicate) {
  static const std::map<std::string_view, std::string_view, std::less<>> phrases{
      {"to_is_myself", "myself"},
      {"i_am_sole_recipient", "myself alone"},
      {"i_am_sender", "myself"},
      {"send_to_myself", "my own DM"},
      {"dm_with_myself", "my own DM"},
      {"group_dm", "group DM"},
      {"public_channels_only", "public channels only"},
      {"i_am_reporter", "as reporter"},
      {"i_am_assignee", "as assignee"},
  };
  const auto it = phrases.find(predicate);
  return it == phrases.end() ? std::string_view{} : it->second;
}

std::string tool_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " tool" : " tools");
}

}  // namespace

std::string connector_label(std::string_view connector) {
  std::string out = underscores_to_spaces(connector);
  bool word_start = true;
  for (char& c : out) {
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = (c == ' ');
  }
  return out;
}

std::string scope_type_label(std::string_view scope_type) {
  auto dot = scope_type.find('.');
  if (dot == std::string_view::npos) return {};
  return underscores_to_spaces(scope_type.substr(dot + 1));
}

std::string scope_type_of(const PolicyRule& rule) {
  const ScopeSelector* selector = find_scope_selector(rule.predicate);
  if (selector == nullptr) return {};
  if (selector->second_scope_type.empty()) return std::string(selector->scope_type);
  // A predicate shared by two connectors: name the one the rule's keys act on.
  for (std::string_view type : {selector->scope_type, selector->second_scope_type}) {
    for (const auto& key : rule.operations) {
      if (connector_of_operation(key) == prefix_of(type)) return std::string(type);
    }
  }
  return std::string(selector->scope_type);
}

namespace {

// The sentence of a rule whose keys all belong to one connector (or none).
std::string one_connector_sentence(const PolicyRule& rule, const std::string& connector) {
  std::string subject;
  const std::string scope_type = scope_type_of(rule);
  if (!scope_type.empty()) {
    subject = scope_type_label(scope_type);
    std::string phrase = value_phrase(rule.value);
    if (phrase.empty()) phrase = std::string(self_phrase(rule.predicate));
    if (!phrase.empty()) subject += " " + phrase;
  } else {
    subject = rule.predicate;
  }

  std::vector<std::string> verbs;
  for (Verb verb : rule_verbs(rule)) verbs.emplace_back(to_string(verb));
  std::string sentence = connector.empty() ? subject : connector_label(connector) + " - " + subject;
  sentence += ": allow " + (verbs.empty() ? std::string("nothing") : join(verbs, ", "));

  if (!rule.conditions.empty()) {
    std::vector<std::string> names;
    for (const auto& condition : rule.conditions) names.push_back(underscores_to_spaces(condition.first));
    sentence += " - when " + join(names, ", ");
  }
  return sentence;
}

}  // namespace

std::string rule_sentence(const PolicyRule& rule) {
  std::map<std::string, std::set<std::string>> keys_by_connector;
  for (const auto& key : rule.operations) keys_by_connector[connector_of_operation(key)].insert(key);
  if (keys_by_connector.size() <= 1) {
    return one_connector_sentence(rule, keys_by_connector.empty() ? std::string() : keys_by_connector.begin()->first);
  }
  // Rules of one scope and value merge whatever their keys; naming only the
  // first connector would credit it with the others' tools.
  std::vector<std::string> sentences;
  for (const auto& [connector, keys] : keys_by_connector) {
    PolicyRule part = rule;
    part.operations = keys;
    sentences.push_back(one_connector_sentence(part, connector));
  }
  return join(sentences, "; ");
}

std::string button_label(const RuleProposal& proposal) {
  return proposal.scope == nullptr ? std::string() : proposal.scope->hint;
}

std::string widening_label(const Widening& widening) {
  const std::set<std::string> keys = widening.operations();
  std::size_t count = 0;
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.operation && row.verb == widening.verb && keys.count(*row.operation) > 0) ++count;
  }
  return "also allow " + std::string(to_string(widening.verb)) + " (" + tool_count(count) + ")";
}

std::string sending_lines(const std::vector<PolicyRule>& rules) {
  std::set<std::string> tools;
  for (const auto& rule : rules) {
    for (auto& tool : covered_tools(rule)) tools.insert(std::move(tool));
  }
  std::string out;
  for (const auto& tool : tools) {
    const std::string_view sends = sends_for(tool);
    // What the tool's content can do that its sentence does not name: the
    // rule leaves each such call to a card, and says so.
    std::string still_asks;
    for (const CallEffect effect : content_effects_of(tool)) {
      if (sentence_names(tool, effect)) continue;
      still_asks += (still_asks.empty() ? "" : ", or ") + std::string(effect_phrase(effect));
    }
    if (sends.empty() && still_asks.empty()) continue;
    if (out.empty()) out += "\nSends data elsewhere:";
    out += "\n" + tool + ": " + (sends.empty() ? std::string("nothing") : std::string(sends)) + ".";
    if (!still_asks.empty()) out += " Still asks you when it " + still_asks + ".";
  }
  return out;
}

std::string covers_lines(const std::vector<PolicyRule>& rules) {
  std::set<std::string> tools;
  for (const auto& rule : rules) {
    for (auto& tool : covered_tools(rule)) tools.insert(std::move(tool));
  }
  return "\nCovers " + tool_count(tools.size()) + ": " +
         join(std::vector<std::string>(tools.begin(), tools.end()), ", ") + sending_lines(rules);
}

std::string confirmation_text(const RuleProposal& proposal, const std::vector<Widening>& widenings) {
  // The very rules the gate writes on confirmation, so the text cannot
  // promise less than what is stored.
  const std::vector<PolicyRule> rules = rules_for_proposal(proposal, widenings);
  std::vector<std::string> sentences;
  for (const auto& rule : rules) sentences.push_back(rule_sentence(rule));
  return "Always allow: " + join(sentences, "; ") + covers_lines(rules);
}

}  // namespace corvane::policy
