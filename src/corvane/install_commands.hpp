// How a person reaches this install's programs, for the messages that tell
// them what to run. A packaged install puts its programs where a person
// finds them (the applications menu, the tray, the PATH); a developer build
// has them wherever it was built, so messages name the real paths instead
// of a menu entry or a bare name that does not exist there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// The running program's own file; empty when the system does not say.
std::filesystem::path running_program();

// How to run the program `name` ("corvane-app", "corvane-companion") of this
// install: the running program itself when it is the one asked for, else
// the file of that name beside it, else the bare name.
std::string program_command(std::string_view name);

// The daemon's own command, for messages the daemon prints or serves: the
// running program on a developer build, "corvane-app" on a packaged one.
std::string daemon_command();

// Where a person opens the companion's `action` ("open-approvals" or
// "open-settings"): the applications-menu entry (Linux), the menu-bar icon
// (macOS) or the tray icon (Windows) of a packaged install; on any other
// build the command in backquotes, for example
// "`/src/build/run/bin/corvane-companion --action open-approvals` in a terminal".
std::string companion_way_in(std::string_view action);

// What a message that would send the person to the settings page says where
// that page is off: the sign-in that works without it (`app_command`'s
// sign-in options) and the key that turns it on in `settings_file`.
std::string settings_page_off_advice(std::string_view app_command, std::string_view settings_file);

}  // namespace corvane
