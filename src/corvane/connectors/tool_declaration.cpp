// Building a tool table's entries; the checks against the registry ran
// while compiling.
#include "corvane/connectors/tool_declaration.hpp"

namespace corvane::connectors {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. Each name is a string literal, so the returned view stays valid for the life
// of the program.
std::string_view to_string(WriteGuard guard) {
  switch (guard) {
    case WriteGuard::CreatesOnly:
      return "creates only";
    case WriteGuard::IfMatchEtag:
      return "If-Match etag";
    case WriteGuard::EtagInBody:
      return "etag in body";
    case WriteGuard::RequiredRevisionId:
      return "required revision id";
    case WriteGuard::NextVersionNumber:
      return "next version number";
    case WriteGuard::ReadBeforeWrite:
      return "read before write";
  }
  // Reached only by a value outside the enumerators; the answer is then an empty view.
  return {};
}

namespace {

// Stores `read_only` and `guard` as given, without checking that they agree. The two callers below
// keep the pairing: a read passes no guard, a write always passes one.
DeclaredTool declared(std::string_view name, std::string description, std::vector<ToolParam> params, bool read_only,
                      std::optional<WriteGuard> guard) {
  DeclaredTool tool;
  tool.spec.name = std::string(name);
  tool.spec.description = std::move(description);
  tool.spec.params = std::move(params);
  tool.spec.read_only = read_only;
  tool.guard = guard;
  return tool;
}

}  // namespace

// The name was checked when its ReadToolName was built at compile time, so nothing is looked up
// here.
DeclaredTool read_tool(ReadToolName name, std::string description, std::vector<ToolParam> params) {
  return declared(name.name, std::move(description), std::move(params), true, std::nullopt);
}

DeclaredTool write_tool(WriteToolName name, std::string description, std::vector<ToolParam> params,
                        WriteGuard guard) {
  return declared(name.name, std::move(description), std::move(params), false, guard);
}

}  // namespace corvane::connectors
