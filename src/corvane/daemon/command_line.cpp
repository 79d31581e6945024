// corvane-app's options through CLI11. Only the parse lives here; what each
// option does is the start-up's business.
#include "corvane/daemon/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {
namespace {

// Turns the argument vector into either a CommandLine or an exit status, so a caller that gets an
// int has nothing left to run. Options are bound to local variables before the parse, CLI11 fills
// them during it, and the config path and sign-in flags are copied into the result only once it
// succeeds. The sign-in options come from SIGN_IN_FLAGS, so a new entry there gains its option,
// help text and place in the result.
constexpr const char* PROGRAM_NAME = "corvane-app";
constexpr const char* DESCRIPTION = "Corvane daemon \u2014 governance UI and connector host.";
constexpr const char* PRINT_SIGN_IN_LINK_HELP =
    "Print a one-time sign-in link for Corvane's own web UI and exit. Run this yourself, in your own terminal -- "
    "Corvane's companion app confirms it with you before the link is allowed to approve anything.";
// Only a privilege-separated install refuses an unconfirmed link's approvals.
constexpr const char* PRINT_SIGN_IN_LINK_HELP_UNSEPARATED =
    "Print a one-time sign-in link for Corvane's own web UI and exit. Run this yourself, in your own terminal -- "
    "Corvane's companion app, when it runs, asks you to confirm it; this install is not privilege-separated, so a "
    "link you did not confirm can approve too.";
constexpr const char* NO_OPTION_FOOTER =
    "With no option, corvane-app starts the Corvane daemon and serves until it is stopped (Ctrl-C, SIGTERM, or "
    "corvane-companion --action quit).\n";

// The comparison must match the table's spelling, or Telegram's help would promise a browser.
std::string sign_in_help(const SignInFlag& flag) {
  if (flag.flag == "telegram-setup") return "Sign in to Telegram in this terminal and exit.";
  return fmt::format("Sign in to {} in the browser and exit.", flag.service);
}

}  // namespace

std::string print_sign_in_link_help(bool separated) {
  return separated ? PRINT_SIGN_IN_LINK_HELP : PRINT_SIGN_IN_LINK_HELP_UNSEPARATED;
}

// First means table order, not typing order: `--slack-oauth --gmail-oauth` gives "gmail-oauth".
std::optional<std::string> CommandLine::first_sign_in_flag() const {
  if (sign_in_flags.empty()) return std::nullopt;
  return sign_in_flags.front();
}

std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                  std::ostream& err) {
  CLI::App app(DESCRIPTION, PROGRAM_NAME);
  app.footer(NO_OPTION_FOOTER);
  // CLI11 keeps references to these variables, so they must stay in place until the parse is done.
  CommandLine parsed;
  std::string config;
  auto* config_option = app.add_option("--config", config, "Settings file (default: config/settings.yaml under "
                                                           "the install's authority directory).");
  // As with most command lines, a repeated value option keeps the last one.
  config_option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // One slot per table entry, at the same index; the empty braces start each as false.
  std::array<bool, SIGN_IN_FLAGS.size()> sign_in{};
  for (std::size_t i = 0; i < SIGN_IN_FLAGS.size(); ++i) {
    app.add_flag("--" + std::string(SIGN_IN_FLAGS[i].flag), sign_in[i], sign_in_help(SIGN_IN_FLAGS[i]));
  }
  app.add_flag("--print-sign-in-link", parsed.print_sign_in_link, print_sign_in_link_help(is_enabled()));
  // Hidden: only the Service Control Manager starts the daemon this way.
  app.add_flag("--windows-service", parsed.windows_service)->group("");

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // CallForHelp derives from ParseError, so its handler must come first, or --help would end
    // with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << PROGRAM_NAME << ": error: " << e.what() << "\n";
    return 2;
  }
  // Without --config the field stays empty, which lets the caller tell "not given" from a given
  // path.
  if (config_option->count() > 0) parsed.config = config;
  for (std::size_t i = 0; i < SIGN_IN_FLAGS.size(); ++i) {
    if (sign_in[i]) parsed.sign_in_flags.emplace_back(SIGN_IN_FLAGS[i].flag);
  }
  return parsed;
}

}  // namespace corvane::daemon
