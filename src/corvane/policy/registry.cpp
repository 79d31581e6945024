// The one tool table and everything derived from it. Gates, operation keys
// and verbs sit in one row per tool so that no tool's gate, key and verb can
// drift apart; the lookup maps are built from the rows once, on first use.
#include "corvane/policy/registry.hpp"

#include <algorithm>

#include "corvane/policy/registry_table.hpp"

namespace corvane::policy {
namespace {

using registry_rows::TOOL_TABLE;
using registry_rows::ToolRow;

// The join must be exact: a gated row without a key or verb, or an auto row
// with one, would let the evaluator look up the wrong rules.
constexpr bool rows_joined() {
  return std::all_of(TOOL_TABLE.begin(), TOOL_TABLE.end(), [](const ToolRow& row) {
    // A row counts as gated when its gate is anything but Auto, so Review and Popup rows must both
    // carry a key and a verb.
    const bool gated = row.gate != Gate::Auto;
    // Each == compares two booleans, so the row passes only when gate, key and verb agree. An Auto
    // row with a key fails on false == true, and so does a Popup row without a verb. An empty tool
    // name fails for any gate.
    return !row.tool.empty() && gated == !row.operation.empty() && gated == row.verb.has_value();
  });
}
constexpr std::size_t rows_with(Gate gate) {
  return static_cast<std::size_t>(std::count_if(
      TOOL_TABLE.begin(), TOOL_TABLE.end(), [gate](const ToolRow& row) { return row.gate == gate; }));
}
static_assert(rows_joined());
// The table's size is deduced from its rows, so adding or removing a tool means changing this
// count and the matching gate count below. 42 + 21 + 51 = 114, and the 72 gated rows fill the
// operation and verb maps.
static_assert(TOOL_TABLE.size() == 114);
static_assert(rows_with(Gate::Auto) == 42 && rows_with(Gate::Review) == 21 &&
              rows_with(Gate::Popup) == 51);

// One verb's text, family and scope subject. Rows are found by position alone, so a new Verb needs
// its row at the same place here and in ALL_VERBS; a row out of order would give every verb after
// it the wrong text and family.
struct VerbRow {
  std::string_view text;
  VerbFamily family;
  ScopeSubject subject;
};

using F = VerbFamily;
using S = ScopeSubject;

// Indexed by Verb.
constexpr std::array<VerbRow, ALL_VERBS.size()> VERB_TABLE{{
    {"read", F::Read, S::Item},
    {"download", F::Read, S::Item},
    {"search", F::Read, S::EveryResult},
    {"create", F::Write, S::Container},
    {"update", F::Write, S::Item},
    {"format", F::Write, S::Item},
    {"restructure", F::Write, S::Item},
    {"comment", F::Write, S::Item},
    {"label", F::Write, S::LabelApplied},
    {"move", F::Write, S::SourceAndDestination},
    {"archive", F::Write, S::Item},
    {"complete", F::Write, S::List},
    {"transition", F::Write, S::Project},
    {"configure", F::Write, S::Account},
    {"send", F::Send, S::Destination},
    {"draft", F::Send, S::EveryRecipient},
    {"share", F::Send, S::Audience},
    {"delete", F::Destructive, S::Item},
}};

// Indexed by their enums.
constexpr std::array<std::string_view, ALL_VERB_FAMILIES.size()> FAMILY_TEXT{
    "read", "write", "send", "destructive"};
constexpr std::array<std::string_view, ALL_SCOPE_SUBJECTS.size()> SUBJECT_TEXT{
    "item",    "container", "every_result", "label_applied", "source_and_destination",
    "list",    "project",   "account",      "destination",   "every_recipient",
    "audience"};
// In the order of the Gate enum, unlike the alphabetical GATES in the header; the two lists can't
// be swapped.
constexpr std::array<std::string_view, 3> GATE_TEXT{"auto", "review", "popup"};

constexpr std::size_t index(auto value) { return static_cast<std::size_t>(value); }

// A value outside the enum (a cast from a bad integer) gets an empty text
// rather than a read past the table.
template <typename Table>
std::string_view text_at(const Table& table, std::size_t i) {
  // A negative enum value turns into a huge std::size_t in index(), so this one upper-bound test
  // covers both ends.
  return i < table.size() ? table[i] : std::string_view{};
}

template <typename Enum, std::size_t N, typename TextOf>
std::optional<Enum> parse_in(const std::array<Enum, N>& values, std::string_view text,
                             TextOf text_of) {
  // Parsing runs to_string over the known values, so the two directions share one set of texts and
  // can't disagree. "popup" gives Gate::Popup, while "Popup" and the empty text match nothing.
  for (Enum value : values) {
    if (text_of(value) == text) return value;
  }
  return std::nullopt;
}

struct Tables {
  std::vector<ToolRegistryEntry> registry;
  // Holds positions in registry rather than pointers; the first review row, gmail_get_message, is
  // at 42.
  std::map<std::string, std::size_t, std::less<>> row_of_tool;
  ToolGateMap tool_to_gate;
  ToolOperationMap tool_to_operation;
  ToolVerbMap tool_to_verb;
  std::set<std::string, std::less<>> all_operations;
  // Collects the verbs of all rows sharing a key: slack.read_messages ends up with Read and
  // Search, while the six draft tools add just Draft to gmail.create_draft.
  std::map<std::string, std::set<Verb>, std::less<>> verbs_of_operation;
  std::map<Verb, VerbFamily> verb_family;
  std::map<Verb, ScopeSubject> verb_scope_subject;

  Tables() {
    registry.reserve(TOOL_TABLE.size());
    for (const ToolRow& row : TOOL_TABLE) {
      ToolRegistryEntry entry{std::string(row.tool), row.gate, std::nullopt, row.verb,
                              std::nullopt};
      tool_to_gate.emplace(entry.tool, row.gate);
      // The verb alone decides whether the row is gated; rows_joined() has already proved at
      // compile time that a key comes with it.
      if (row.verb) {
        entry.operation = std::string(row.operation);
        entry.scope_subject = VERB_TABLE[index(*row.verb)].subject;
        tool_to_operation.emplace(entry.tool, *entry.operation);
        tool_to_verb.emplace(entry.tool, *row.verb);
        all_operations.insert(*entry.operation);
        verbs_of_operation[*entry.operation].insert(*row.verb);
      }
      // registry.size() is the index the entry is about to take, so this must run before
      // push_back. The entry is moved from on the next line, so every use of entry.tool has to
      // come before that.
      row_of_tool.emplace(entry.tool, registry.size());
      registry.push_back(std::move(entry));
    }
    for (Verb verb : ALL_VERBS) {
      verb_family.emplace(verb, VERB_TABLE[index(verb)].family);
      verb_scope_subject.emplace(verb, VERB_TABLE[index(verb)].subject);
    }
  }
};

const Tables& tables() {
  // Built on the first call from any thread and never changed afterwards, so the references and
  // row pointers handed out below stay valid without a lock.
  static const Tables built;
  return built;
}

}  // namespace

std::string_view to_string(Verb verb) {
  const std::size_t i = index(verb);
  return i < VERB_TABLE.size() ? VERB_TABLE[i].text : std::string_view{};
}
std::string_view to_string(VerbFamily family) { return text_at(FAMILY_TEXT, index(family)); }
std::string_view to_string(ScopeSubject subject) { return text_at(SUBJECT_TEXT, index(subject)); }
std::string_view to_string(Gate gate) { return text_at(GATE_TEXT, index(gate)); }

std::optional<Verb> parse_verb(std::string_view text) {
  return parse_in(ALL_VERBS, text, [](Verb v) { return to_string(v); });
}
std::optional<VerbFamily> parse_verb_family(std::string_view text) {
  return parse_in(ALL_VERB_FAMILIES, text, [](VerbFamily f) { return to_string(f); });
}
std::optional<ScopeSubject> parse_scope_subject(std::string_view text) {
  return parse_in(ALL_SCOPE_SUBJECTS, text, [](ScopeSubject s) { return to_string(s); });
}
std::optional<Gate> parse_gate(std::string_view text) {
  constexpr std::array<Gate, 3> gates{Gate::Auto, Gate::Review, Gate::Popup};
  return parse_in(gates, text, [](Gate g) { return to_string(g); });
}

// Indexes the table without the range check that to_string makes, so the verb must be one of the
// enum's own values.
VerbFamily verb_family(Verb verb) { return VERB_TABLE[index(verb)].family; }
ScopeSubject verb_scope_subject(Verb verb) { return VERB_TABLE[index(verb)].subject; }

std::pair<int, int> verb_sort_key(Verb verb) {
  // Search gives {0, 2}, Create {1, 3} and Delete {3, 17}. The pair sorts like the enum only while
  // Verb keeps the members of each family together and in family order.
  return {static_cast<int>(verb_family(verb)), static_cast<int>(verb)};
}

std::optional<VerbFamily> ToolRegistryEntry::verb_family() const {
  if (!verb) return std::nullopt;
  // The policy:: prefix is needed because, inside this member, the plain name finds the member
  // itself and not the free function taking a Verb.
  return policy::verb_family(*verb);
}

std::optional<VerbFamily> verb_family(const ToolRegistryEntry& entry) {
  return entry.verb_family();
}

const ToolGateMap& TOOL_TO_GATE() { return tables().tool_to_gate; }
const ToolOperationMap& TOOL_TO_OPERATION() { return tables().tool_to_operation; }
const ToolVerbMap& TOOL_TO_VERB() { return tables().tool_to_verb; }
const std::vector<ToolRegistryEntry>& TOOL_REGISTRY() { return tables().registry; }
const std::set<std::string, std::less<>>& ALL_OPERATIONS() { return tables().all_operations; }
const std::map<Verb, VerbFamily>& VERB_FAMILY() { return tables().verb_family; }
const std::map<Verb, ScopeSubject>& VERB_SCOPE_SUBJECT() { return tables().verb_scope_subject; }

const ToolRegistryEntry* find_tool(std::string_view tool) {
  const Tables& t = tables();
  const auto it = t.row_of_tool.find(tool);
  // The pointer goes into the registry vector, which doesn't grow once Tables is built.
  return it == t.row_of_tool.end() ? nullptr : &t.registry[it->second];
}

std::optional<Gate> gate_of(std::string_view tool) {
  const ToolRegistryEntry* entry = find_tool(tool);
  return entry ? std::optional<Gate>(entry->gate) : std::nullopt;
}

std::optional<std::string> operation_of(std::string_view tool) {
  const ToolRegistryEntry* entry = find_tool(tool);
  // None means either an unknown tool or an auto one; a caller that must tell them apart has to
  // ask gate_of, which is empty only for the unknown tool.
  return entry ? entry->operation : std::nullopt;
}

std::optional<Verb> verb_of(std::string_view tool) {
  const ToolRegistryEntry* entry = find_tool(tool);
  return entry ? entry->verb : std::nullopt;
}

std::set<Verb> operation_verbs(std::string_view operation) {
  const Tables& t = tables();
  const auto it = t.verbs_of_operation.find(operation);
  return it == t.verbs_of_operation.end() ? std::set<Verb>{} : it->second;
}

std::string connector_of_operation(std::string_view operation) {
  // Without a "." find gives npos and substr keeps the whole text. "sheets.read_values" gives
  // "sheets" and so "drive", while "apps_script.read_content" stays "apps_script".
  const std::string_view head = operation.substr(0, operation.find('.'));
  // Sheets and Docs are served by the Drive connector, so Drive's scopes
  // govern their keys.
  if (head == "sheets" || head == "docs") return "drive";
  return std::string(head);
}

}  // namespace corvane::policy
