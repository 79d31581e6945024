// The command line of corvane-app: what was asked for, or the exit status of
// a command line that was answered already (help, or a usage error).
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::daemon {

struct SignInFlag {
  std::string_view flag;     // without the leading "--"
  std::string_view service;  // as the result lines name it
};

// The sign-in flags in the order they are tried.
inline constexpr std::array<SignInFlag, 10> SIGN_IN_FLAGS = {{
    {"gmail-oauth", "Gmail"},
    {"drive-oauth", "Drive"},
    {"contacts-oauth", "Contacts"},
    {"calendar-oauth", "Calendar"},
    {"tasks-oauth", "Tasks"},
    {"apps-script-oauth", "Apps Script"},
    {"slack-oauth", "Slack"},
    {"salesforce-oauth", "Salesforce"},
    {"atlassian-oauth", "Atlassian"},
    {"telegram-setup", "Telegram"},
}};

struct CommandLine {
  std::optional<std::string> config;  // --config as given
  bool print_sign_in_link = false;
  bool windows_service = false;
  std::vector<std::string> sign_in_flags;  // given (without "--"), in SIGN_IN_FLAGS order

  // The first sign-in flag given, or none.
  std::optional<std::string> first_sign_in_flag() const;
};

// --print-sign-in-link's help: what an unconfirmed link may do depends on
// whether the install is privilege-separated.
std::string print_sign_in_link_help(bool separated);

// Parses `args` (without the program name). Help goes to `out` with status
// 0; a usage error writes the usage and the error to `err` with status 2.
std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                  std::ostream& err);

}  // namespace corvane::daemon
