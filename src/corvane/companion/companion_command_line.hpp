// corvane-companion's command line: which of its three shapes runs (the
// tray, one action, or the companion channel alone) and the usage errors
// that end it with status 2. Only the parse lives here.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::companion {

inline constexpr std::string_view PROGRAM_NAME = "corvane-companion";
inline constexpr std::array<std::string_view, 4> ACTIONS = {"open-approvals", "open-settings", "recovery-code",
                                                            "quit"};
inline constexpr std::string_view USAGE_LINE =
    "usage: corvane-companion [-h] [--action {open-approvals,open-settings,recovery-code,quit}] [--serve]";
inline constexpr int USAGE_ERROR_STATUS = 2;

enum class Shape { tray, action, serve };

struct CompanionCommand {
  Shape shape = Shape::tray;
  std::string action;  // one of ACTIONS when shape is action
};

// Whether the platform tag ("darwin", "linux", "win32") has a tray shape.
bool has_tray(std::string_view platform);

// The command, or the status to exit with: 0 after the help (on `out`),
// USAGE_ERROR_STATUS after the usage line and the error (on `err`).
std::variant<CompanionCommand, int> parse_command_line(const std::vector<std::string>& args,
                                                       std::string_view platform, std::ostream& out,
                                                       std::ostream& err);

}  // namespace corvane::companion
