// How a connector's tool table declares a tool: a read, or a write together
// with the guard that keeps it on the state its approval card showed. What a
// person allows must be what happens, so a write that changes or deletes
// something that exists carries the service's own precondition, naming the
// version the card was built from, wherever the service offers one; only
// where it offers none does it read the target again just before it
// writes and stop when that differs. A write that only adds says so.
//
// The rule is closed while compiling: a write takes its guard as a required
// argument, and a name the tool registry gates as a write cannot be declared
// as a read (nor a reviewed read as a write), so a write tool without a
// guard does not build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/policy/registry_table.hpp"

namespace corvane::connectors {

// How a write stays on what its card showed.
enum class WriteGuard {
  // Only adds something new (a draft, a message, an item, a tab); nothing
  // that exists is changed or removed.
  CreatesOnly,
  // Each of the next four is sent with the service's own precondition,
  // holding the version read for the card: the service refuses a write to
  // a target changed since, however late the change, and the refusal is
  // the sentence naming what changed.
  //
  // The etag as an If-Match header (Calendar).
  IfMatchEtag,
  // The etag in the body (People).
  EtagInBody,
  // The revision as writeControl.requiredRevisionId (Docs).
  RequiredRevisionId,
  // The next version number, one past the card's (Confluence).
  NextVersionNumber,
  // The service offers no precondition: the target is read again just
  // before the write and compared with what the card was built from, and
  // a difference stops the write with a sentence naming what changed. A
  // change landing between that read and the write is not seen.
  ReadBeforeWrite,
};

// "creates only", "If-Match etag", "etag in body", "required revision id",
// "next version number", "read before write".
std::string_view to_string(WriteGuard guard);

// Whether the write carries a precondition the service checks.
constexpr bool sends_precondition(WriteGuard guard) {
  return guard != WriteGuard::CreatesOnly && guard != WriteGuard::ReadBeforeWrite;
}

namespace tool_names {

// Stops the build: the tool registry gates this tool as a write, so its
// table entry must declare it with write_tool and a WriteGuard.
void registry_write_declared_as_read();
// Stops the build: the tool registry gates this tool as a review of
// content, which changes nothing.
void registry_read_declared_as_write();

constexpr bool is_gated(std::string_view tool, policy::Gate gate) {
  const policy::registry_rows::ToolRow* row = policy::registry_rows::find_row(tool);
  return row != nullptr && row->gate == gate;
}

}  // namespace tool_names

// A tool name a table declares as a read; checked against the registry
// while compiling.
struct ReadToolName {
  consteval ReadToolName(const char* tool) : name(tool) {  // NOLINT: converts a literal
    if (tool_names::is_gated(name, policy::Gate::Popup)) tool_names::registry_write_declared_as_read();
  }
  std::string_view name;
};

// A tool name a table declares as a write; checked likewise.
struct WriteToolName {
  consteval WriteToolName(const char* tool) : name(tool) {  // NOLINT: converts a literal
    if (tool_names::is_gated(name, policy::Gate::Review)) tool_names::registry_read_declared_as_write();
  }
  std::string_view name;
};

// One entry of a connector's tool table, as read_tool and write_tool make
// it; the frame takes nothing else.
struct DeclaredTool {
  ToolSpec spec;
  // Only for a write (spec.read_only false).
  std::optional<WriteGuard> guard;
};

DeclaredTool read_tool(ReadToolName name, std::string description, std::vector<ToolParam> params);
DeclaredTool write_tool(WriteToolName name, std::string description, std::vector<ToolParam> params,
                        WriteGuard guard);

}  // namespace corvane::connectors
