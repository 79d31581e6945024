// The Telegram connector's registrations with the daemon: its connector
// builder, the terminal sign-in of --telegram-setup, the settings page's
// three sign-in steps, and where libtdjson is loaded from.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::daemon {

// Registers the builder and the terminal sign-in; called by
// register_service_builders().
void register_telegram_builders();

// Fills in the settings page's Telegram steps.
void add_telegram_sign_in_hooks(web::SettingsControllerHooks& hooks);

// Reads telegram.tdjson_path from the settings (the library set-up script's
// path when absent) for every later use of the library in this process.
void configure_telegram(const nlohmann::ordered_json& settings);

// Whether a sign-in left a session behind: the session path, or the path
// with ".session" appended, exists.
bool telegram_session_exists(const std::filesystem::path& session_file);

}  // namespace corvane::daemon
