// The files the daemon writes and reads back, and the one thing it does with
// one it cannot read whole: it keeps the damaged file under a name that says
// so (<name>.unreadable-<UTC time>) before anything may be written over it,
// reads on with what came before the damage, and says which file and what it
// did in the log and in the notices the org settings page shows. The damaged
// file stays where it is until its store writes it again; no store writes,
// appends to or removes a kept copy.
//
// This file reads and keeps; it does not decide what a store does with what
// was read. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

// One kind of kept file: its name (or the pattern of its names) and what it
// holds, as the log and the settings page name it.
struct KeptFile {
  std::string_view name;
  std::string_view holds;
};

inline constexpr KeptFile SETTINGS_FILE{"settings.yaml", "settings"};
inline constexpr KeptFile RESOURCE_NAMES_FILE{"resource_name_cache.json", "names of the ids in rules"};
inline constexpr KeptFile TOKEN_FILE{"<service> token file", "a service sign-in"};
inline constexpr KeptFile SLACK_USERS_FILE{"slack_user_cache.json", "the Slack user directory"};
inline constexpr KeptFile SLACK_CHANNELS_FILE{"slack_channel_cache.json", "the Slack channel directory"};
inline constexpr KeptFile TELEGRAM_CHATS_FILE{"telegram_chat_cache.json", "the Telegram chat directory"};
inline constexpr KeptFile PASSKEYS_FILE{"webauthn_credentials.json", "enrolled passkeys"};
inline constexpr KeptFile RECOVERY_CODE_FILE{"webauthn_recovery_code.json", "the passkey recovery code"};
inline constexpr KeptFile STEP_UP_STATE_FILE{"step_up_state.json", "whether a passkey was required"};
inline constexpr KeptFile OAUTH_CLIENTS_FILE{"oauth_clients.json", "registered OAuth clients"};
inline constexpr KeptFile OAUTH_CLIENTS_JOURNAL{"oauth_clients.journal", "registered OAuth client changes"};
inline constexpr KeptFile OAUTH_REFRESH_FILE{"oauth_refresh.json", "sealed OAuth refresh tokens"};
// Appended in place and never rewritten: a damaged line stays where it is
// and the next entry starts on a line of its own.
inline constexpr KeptFile AUDIT_WEEK_FILE{"<YYYY-WNN>.jsonl", "audit entries"};
inline constexpr KeptFile AUDIT_CHAIN_STATE{".audit_chain_state.json", "where the audit chain goes on"};
// Written once; one that holds no id (32 hexadecimal digits) is replaced.
inline constexpr KeptFile DEPLOYMENT_ID_FILE{"deployment_id", "the deployment id audit entries carry"};
// Written once: 32 random bytes. One of another length is replaced; the
// entries it signed can then no longer be checked, as they could not with it.
inline constexpr KeptFile AUDIT_CHAIN_KEY{".audit_chain.key", "the key the audit chain is signed with"};
// 64 lower-case hexadecimal digits; anything else (a token an attacker can
// guess, such as "a") is replaced, and the assistant's client reads the new one.
inline constexpr KeptFile MCP_TOKEN_FILE{"mcp_token", "the MCP token an assistant sends"};

// Every kind above: a store that keeps a new file adds it here, and the
// damage test walks this list.
inline constexpr std::array KEPT_FILES{
    SETTINGS_FILE,       RESOURCE_NAMES_FILE, TOKEN_FILE,         SLACK_USERS_FILE,      SLACK_CHANNELS_FILE,
    TELEGRAM_CHATS_FILE, PASSKEYS_FILE,       RECOVERY_CODE_FILE, STEP_UP_STATE_FILE,    OAUTH_CLIENTS_FILE,
    OAUTH_CLIENTS_JOURNAL, OAUTH_REFRESH_FILE, AUDIT_WEEK_FILE,   AUDIT_CHAIN_STATE,     DEPLOYMENT_ID_FILE,
    AUDIT_CHAIN_KEY,     MCP_TOKEN_FILE};

// A kept file that cannot be read at all, at a start that must not go on
// without it; the daemon reports it as a configuration error.
class UnreadableKeptFileError : public ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
};

// Keeps `path` as "<path>.unreadable-<YYYYMMDDTHHMMSSZ>" (a copy already kept
// of the same bytes is reused), logs a warning naming both, `reason` and
// `consequence`, and adds a notice. Returns the kept copy's path. Throws
// UnreadableKeptFileError when no copy could be made: the caller must then
// not write `path`.
std::filesystem::path set_aside_unreadable(const std::filesystem::path& path, const KeptFile& kind,
                                           std::string_view reason, std::string_view consequence);

// A kept JSON file as far as it could be read.
struct KeptJson {
  bool exists = false;
  // False: `value` holds what came before the damage, and the file was set aside.
  bool whole = true;
  nlohmann::ordered_json value;  // null when missing or nothing could be read
  std::string damage;
  std::filesystem::path set_aside;
};

// Reads `path` as JSON. A file cut short, torn or holding garbage yields the
// complete values before the damage: the outer `keep_depth` levels of
// containers stay (the top level is depth 0) with their complete members,
// deeper unfinished values are dropped. A damaged file is set aside with
// `consequence` (empty: the caller sets it aside once it knows what
// follows); a missing one gives exists false; anything but a regular
// file there reads as damaged and is left where it is. Throws
// UnreadableKeptFileError when a regular file cannot be opened.
KeptJson read_kept_json(const std::filesystem::path& path, const KeptFile& kind, int keep_depth,
                        std::string_view consequence);

// The complete values `text` begins with, as read_kept_json keeps them;
// `damage` is empty when `text` is one whole JSON value.
nlohmann::ordered_json salvage_json(std::string_view text, int keep_depth, std::string& damage);

// Before a text file of lines is written over from what was read of it:
// one whose last line has no line feed (cut short, torn) is set aside with
// `consequence`. Throws like set_aside_unreadable.
void keep_aside_if_cut_short(const std::filesystem::path& path, const KeptFile& kind, std::string_view consequence);

// What was set aside since the process started, one sentence each.
std::vector<std::string> kept_file_notices();

}  // namespace corvane
