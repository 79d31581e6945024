// The Contacts and Tasks registrations with the daemon: their connector
// builders, the Tasks name client for rule descriptions, and the Google
// sign-in of each, which the command line and the settings page run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace corvane::daemon {

// Registers both builders and the Tasks name client.
// register_service_builders() calls it.
void register_contacts_tasks_builders();

// The browser sign-in of each against the bundle's Google registration,
// then the connection check, whose text it answers; the command line and
// the settings page run them through register_service_builders' table.
// The client's error passes unchanged.
std::string contacts_sign_in(const nlohmann::json& client_config, const std::filesystem::path& token_file);
std::string tasks_sign_in(const nlohmann::json& client_config, const std::filesystem::path& token_file);

}  // namespace corvane::daemon
