// Token files kept through refused writes.
#include "corvane/connectors/token_file_guard.hpp"

#include <map>
#include <utility>
#include <vector>

#include "corvane/connectors/iso_times.hpp"
#include "corvane/json_input.hpp"
#include "corvane/kept_files.hpp"
#include "corvane/live_secrets.hpp"
#include "corvane/logging.hpp"
#include "corvane/regular_file.hpp"
#include "corvane/secure_files.hpp"

namespace corvane::connectors {

namespace {

namespace fs = std::filesystem;

// A token record is a few kilobytes; anything larger is not one.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = 1024 * 1024;

constexpr std::string_view SECRET_KIND = "a service sign-in token or client secret";

// How long a replaced access token may still be valid when its record
// names no expiry: the services' access tokens last an hour at most.
constexpr std::chrono::hours ACCESS_TOKEN_LIFETIME{1};

// The expiry a token record names ("expiry", "expires_at"), if any.
std::optional<std::chrono::system_clock::time_point> named_expiry(const std::string& text) {
  const nlohmann::json record = parse_input_json(text);
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"expiry", "expires_at"}) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) continue;
    if (auto time = parse_time_with_offset(it->get<std::string>())) return time;
  }
  return std::nullopt;
}

// The record that held until now: the one kept in memory, else the file's.
std::optional<std::string> record_before(TokenFileGuard& guard, const fs::path& token_file) {
  if (guard.unsaved_text) return guard.unsaved_text;
  try {
    return read_regular_file(token_file, MAX_TOKEN_FILE_BYTES);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Drops the replaced records whose access token has expired; under
// `kept_mutex`.
void forget_expired(TokenFileGuard& guard, std::chrono::system_clock::time_point at) {
  std::erase_if(guard.replaced, [at](const TokenFileGuard::Replaced& record) { return record.until <= at; });
}

// `before`, replaced by `now`, stays a source until its access token expires.
void keep_replaced(TokenFileGuard& guard, const std::optional<std::string>& before, const std::string& now) {
  if (!before || *before == now) return;
  std::lock_guard lock(guard.kept_mutex);
  const auto at = guard.clock->now();
  const auto until = named_expiry(*before).value_or(at + ACCESS_TOKEN_LIFETIME);
  // Also here, so refreshes with no scan between them keep only the
  // records still valid.
  forget_expired(guard, at);
  if (until > at) guard.replaced.push_back({*before, until});
}

void set_kept(TokenFileGuard& guard, std::optional<std::string> text) {
  {
    std::lock_guard lock(guard.kept_mutex);
    guard.kept_copy = text;
  }
  guard.unsaved_text = std::move(text);
}

void forget_kept(TokenFileGuard& guard) {
  set_kept(guard, std::nullopt);
  guard.file_text_when_unsaved.reset();
}

struct GuardTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TokenFileGuard>> guards;
  SecretSourceHandle secrets;
};

// Every guarded file's record as it is now, and what a refused write kept.
void add_token_secrets(GuardTable& table, SecretList& list) {
  std::vector<std::pair<fs::path, std::shared_ptr<TokenFileGuard>>> files;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [path, guard] : table.guards) files.emplace_back(path, guard);
  }
  for (const auto& [path, guard] : files) {
    try {
      // Written whole by atomic renames: a read without the lock sees one record.
      if (const auto text = read_regular_file(path, MAX_TOKEN_FILE_BYTES)) add_record_secrets(list, SECRET_KIND, *text);
    } catch (const std::exception&) {
      // Not a readable record (a session folder, a damaged file): nothing to match.
    }
    std::lock_guard lock(guard->kept_mutex);
    if (guard->kept_copy) add_record_secrets(list, SECRET_KIND, *guard->kept_copy);
    const auto at = guard->clock->now();
    forget_expired(*guard, at);
    for (const auto& record : guard->replaced) add_record_secrets(list, SECRET_KIND, record.text);
  }
}

GuardTable& guard_table() {
  // The table only grows by the few files a daemon has; never destroyed,
  // since clients may outlive other statics.
  static GuardTable* table = [] {
    auto* made = new GuardTable();
    made->secrets = register_secret_source([made](SecretList& list) { add_token_secrets(*made, list); });
    return made;
  }();
  return *table;
}

// Before a write: a file that is not a whole token record (cut short, torn,
// garbage) is kept aside, since no reader of this process could have read
// it. Throws when it cannot be kept: the write must then not happen.
void keep_unreadable_aside(const fs::path& token_file) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(token_file, MAX_TOKEN_FILE_BYTES);
  } catch (const std::exception& e) {
    set_aside_unreadable(token_file, TOKEN_FILE, e.what(), "the new record is written in its place");
    return;
  }
  if (!text) return;
  std::string damage;
  salvage_json(*text, 0, damage);
  if (!damage.empty()) set_aside_unreadable(token_file, TOKEN_FILE, damage, "the new record is written in its place");
}

}  // namespace

std::shared_ptr<TokenFileGuard> token_file_guard(const fs::path& token_file) {
  GuardTable& table = guard_table();
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(token_file), ec);
  if (ec) key = fs::absolute(token_file).lexically_normal();
  std::lock_guard lock(table.mutex);
  auto& entry = table.guards[key.string()];
  if (!entry) entry = std::make_shared<TokenFileGuard>();
  return entry;
}

std::optional<std::string> current_token_text(TokenFileGuard& guard, const fs::path& token_file) {
  std::optional<std::string> on_file = read_regular_file(token_file, MAX_TOKEN_FILE_BYTES);
  if (guard.unsaved_text) {
    if (on_file == guard.file_text_when_unsaved) return guard.unsaved_text;
    // Written since the refusal, by a sign-in or another process: newer.
    forget_kept(guard);
  }
  return on_file;
}

std::optional<std::string> read_token_text(const fs::path& token_file) {
  const auto guard = token_file_guard(token_file);
  std::lock_guard lock(guard->mutex);
  return current_token_text(*guard, token_file);
}

bool store_refreshed_token(TokenFileGuard& guard, const fs::path& token_file, const std::string& text,
                           std::string_view service) {
  keep_replaced(guard, record_before(guard, token_file), text);
  try {
    keep_unreadable_aside(token_file);
    atomic_write_text(token_file, text, DEFAULT_FILE_MODE, DEFAULT_DIR_MODE);
    forget_kept(guard);
    return true;
  } catch (const std::exception& e) {
    if (!guard.unsaved_text) {
      try {
        guard.file_text_when_unsaved = read_regular_file(token_file, MAX_TOKEN_FILE_BYTES);
      } catch (const std::exception&) {
        // Unreadable as well: the kept record holds until a write succeeds.
        guard.file_text_when_unsaved.reset();
      }
    }
    set_kept(guard, text);
    get_logger("corvane.connectors")
        ->warn("Could not save the refreshed {} token to {}: {}; it is kept in memory until the next refresh saves it",
               service, token_file.string(), e.what());
    return false;
  }
}

void save_token_text(const fs::path& token_file, const std::string& text) {
  const auto guard = token_file_guard(token_file);
  std::lock_guard lock(guard->mutex);
  const std::optional<std::string> before = record_before(*guard, token_file);
  keep_unreadable_aside(token_file);
  atomic_write_text(token_file, text, DEFAULT_FILE_MODE, DEFAULT_DIR_MODE);
  forget_kept(*guard);
  keep_replaced(*guard, before, text);
}

}  // namespace corvane::connectors
