// The companion's options through CLI11, with argparse's usage-error form
// ("usage: …" then "corvane-companion: error: …"), which the desktop entry
// and the autostart scripts were written against.
#include "corvane/companion/companion_command_line.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace corvane::companion {
namespace {

constexpr const char* DESCRIPTION = "Corvane companion: the desktop side of Corvane, run in your own session.";
constexpr const char* ACTION_HELP =
    "Run one action and exit: open-approvals or open-settings opens that page in your browser, recovery-code asks "
    "Corvane for a new recovery code, quit asks Corvane to quit. On Linux, this or --serve is required.";
constexpr const char* SERVE_HELP =
    "Serve the companion channel (no icon, no menu) until interrupted, so Corvane can ask you to confirm sign-ins "
    "and open pages in this session. On Linux, this or --action is required.";
constexpr std::string_view BOTH_GIVEN = "--action and --serve are mutually exclusive";
constexpr std::string_view NO_TRAY =
    "--action or --serve is required on this platform (this build has no tray icon)";

// Returns the status as well as printing, so a caller can end with one return statement; the int
// becomes the variant's second alternative, which main hands back as the exit status.
int usage_error(std::ostream& err, std::string_view message) {
  err << USAGE_LINE << "\n" << PROGRAM_NAME << ": error: " << message << "\n";
  return USAGE_ERROR_STATUS;
}

}  // namespace

bool has_tray(std::string_view platform) { return platform == "darwin" || platform == "win32"; }

// Works in two stages: CLI11 checks each option by itself, then the code below checks how they
// combine. So an unknown action is reported before the clash with --serve is looked at.
std::variant<CompanionCommand, int> parse_command_line(const std::vector<std::string>& args,
                                                       std::string_view platform, std::ostream& out,
                                                       std::ostream& err) {
  CLI::App app(DESCRIPTION, std::string(PROGRAM_NAME));
  std::string action;
  bool serve = false;
  // A value outside ACTIONS makes the parse throw, so run_action only ever gets a listed name from
  // here.
  auto* action_option = app.add_option("--action", action, ACTION_HELP)
                            ->check(CLI::IsMember(std::vector<std::string>(ACTIONS.begin(), ACTIONS.end())));
  // Without this policy CLI11 rejects a repeated single-value option; with it, "--action quit
  // --action open-settings" runs open-settings.
  action_option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--serve", serve, SERVE_HELP);

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must stay first; otherwise -h would
    // print a usage error and end with status 2.
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(err, e.what());
  }
  const bool has_action = action_option->count() > 0;
  if (has_action && serve) return usage_error(err, BOTH_GIVEN);
  if (has_action) return CompanionCommand{Shape::action, action};
  if (serve) return CompanionCommand{Shape::serve, ""};
  // Neither option was given: "linux" ends here with status 2, while "darwin" and "win32" go on to
  // the tray.
  if (!has_tray(platform)) return usage_error(err, NO_TRAY);
  return CompanionCommand{Shape::tray, ""};
}

}  // namespace corvane::companion
