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

// The settings file this process reads, for texts that tell a person to
// edit it: recorded by the start (a --config path included) as a full path;
// "config/settings.yaml" before that.
void set_settings_file_for_texts(std::filesystem::path path);
std::filesystem::path settings_file_for_texts();

// What a message says while no organisation bundle is installed, so
// `service` has no app to sign in with: the bundle file to write, the
// `section` and `keys` it needs, where the README shows one, and, where the
// settings page is served, its install button.
std::string missing_bundle_advice(const std::filesystem::path& bundle_file, bool settings_page,
                                  std::string_view service = "Gmail", std::string_view section = "google",
                                  std::string_view keys = "client_id and client_secret");

}  // namespace corvane
