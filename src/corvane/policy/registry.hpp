// The policy vocabulary and the tool registry: the verbs a gated tool can
// perform, their families and scope subjects, and for every connector tool
// its gate, operation key and verb. Everything here is fixed data built once
// from one table in registry.cpp; nothing changes at run time, and no lookup
// throws: an unknown name gives an empty result.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::policy {

// The verbs in risk order: read family first, destructive family last.
// Comparing two verbs with < compares their risk.
enum class Verb {
  Read, Download, Search,
  Create, Update, Format, Restructure, Comment, Label, Move, Archive,
  Complete, Transition, Configure,
  Send, Draft, Share,
  Delete,
};

enum class VerbFamily { Read, Write, Send, Destructive };

// What a scope is checked against for a verb.
enum class ScopeSubject {
  Item, Container, EveryResult, LabelApplied, SourceAndDestination, List,
  Project, Account, Destination, EveryRecipient, Audience,
};

// How a connector tool is gated: run at once, review of content, or a write.
enum class Gate { Auto, Review, Popup };

inline constexpr std::array<Verb, 18> ALL_VERBS{
    Verb::Read,    Verb::Download,    Verb::Search,     Verb::Create,     Verb::Update,
    Verb::Format,  Verb::Restructure, Verb::Comment,    Verb::Label,      Verb::Move,
    Verb::Archive, Verb::Complete,    Verb::Transition, Verb::Configure,  Verb::Send,
    Verb::Draft,   Verb::Share,       Verb::Delete};
inline constexpr std::array<VerbFamily, 4> ALL_VERB_FAMILIES{
    VerbFamily::Read, VerbFamily::Write, VerbFamily::Send, VerbFamily::Destructive};
inline constexpr std::array<ScopeSubject, 11> ALL_SCOPE_SUBJECTS{
    ScopeSubject::Item,        ScopeSubject::Container,     ScopeSubject::EveryResult,
    ScopeSubject::LabelApplied, ScopeSubject::SourceAndDestination, ScopeSubject::List,
    ScopeSubject::Project,     ScopeSubject::Account,       ScopeSubject::Destination,
    ScopeSubject::EveryRecipient, ScopeSubject::Audience};

// The three gate names, sorted.
inline constexpr std::array<std::string_view, 3> GATES{"auto", "popup", "review"};

// The lower-case texts ("read", "every_result", "destructive", "popup", ...).
std::string_view to_string(Verb verb);
std::string_view to_string(VerbFamily family);
std::string_view to_string(ScopeSubject subject);
std::string_view to_string(Gate gate);

// Exact, case-sensitive inverses of to_string; none for any other text.
std::optional<Verb> parse_verb(std::string_view text);
std::optional<VerbFamily> parse_verb_family(std::string_view text);
std::optional<ScopeSubject> parse_scope_subject(std::string_view text);
std::optional<Gate> parse_gate(std::string_view text);

// The family and the scope subject of a verb.
VerbFamily verb_family(Verb verb);
ScopeSubject verb_scope_subject(Verb verb);

// (position of the family, position of the verb); sorting by it gives the
// risk order, which is the Verb order itself.
std::pair<int, int> verb_sort_key(Verb verb);

// One immutable row per connector tool.
struct ToolRegistryEntry {
  std::string tool;
  Gate gate = Gate::Auto;
  // Absent exactly for auto tools.
  std::optional<std::string> operation;
  std::optional<Verb> verb;
  std::optional<ScopeSubject> scope_subject;

  // The family of verb, absent when verb is.
  std::optional<VerbFamily> verb_family() const;

  bool operator==(const ToolRegistryEntry&) const = default;
};

// The family of a row's verb, absent when the row has none.
std::optional<VerbFamily> verb_family(const ToolRegistryEntry& entry);

using ToolGateMap = std::map<std::string, Gate, std::less<>>;
using ToolOperationMap = std::map<std::string, std::string, std::less<>>;
using ToolVerbMap = std::map<std::string, Verb, std::less<>>;

// The tables, built once on first use (thread-safe) from the one tool table.
// Every connector tool (114) to its gate.
const ToolGateMap& TOOL_TO_GATE();
// Every review or popup tool (72) to its operation key; auto tools have none.
const ToolOperationMap& TOOL_TO_OPERATION();
// Every review or popup tool (72) to its verb; auto tools have none.
const ToolVerbMap& TOOL_TO_VERB();
// One row per connector tool, in the order of the gate table (auto, review,
// popup).
const std::vector<ToolRegistryEntry>& TOOL_REGISTRY();
// The distinct operation keys of the registry (62).
const std::set<std::string, std::less<>>& ALL_OPERATIONS();
// Each verb to its family / scope subject.
const std::map<Verb, VerbFamily>& VERB_FAMILY();
const std::map<Verb, ScopeSubject>& VERB_SCOPE_SUBJECT();

// The registry row of a tool; nullptr for a name that is not a connector
// tool. The row lives as long as the process.
const ToolRegistryEntry* find_tool(std::string_view tool);

// Single-field lookups; none for an unknown tool (and for operation and verb,
// also for an auto tool).
std::optional<Gate> gate_of(std::string_view tool);
std::optional<std::string> operation_of(std::string_view tool);
std::optional<Verb> verb_of(std::string_view tool);

// The verbs of every row carrying the key, in risk order; empty for an
// unknown key.
std::set<Verb> operation_verbs(std::string_view operation);

// The connector whose scopes govern a key: the text before the first ".",
// with "sheets" and "docs" belonging to "drive"; a key without "." is
// returned whole.
std::string connector_of_operation(std::string_view operation);

}  // namespace corvane::policy
