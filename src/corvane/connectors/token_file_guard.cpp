// Token files kept through refused writes.
#include "corvane/connectors/token_file_guard.hpp"

#include <map>
#include <utility>
#include <vector>

#include "corvane/connectors/iso_times.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/secrets/last_read_files.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/logging/standing_notices.hpp"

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
    return on_token_file(token_file, [token_file] { return read_regular_file(token_file, MAX_TOKEN_FILE_BYTES); });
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

void keep_unreadable_aside(const fs::path& token_file);

std::string notice_key(const fs::path& token_file) { return "unsaved-token:" + token_file.string(); }
std::string refused_notice_key(const fs::path& token_file) { return "refused-sign-in:" + token_file.string(); }

// A record saved: a refusal noted for an earlier token no longer holds.
void forget_refusal(TokenFileGuard& guard, const fs::path& token_file) {
  if (guard.refused_refresh_token.empty()) return;
  guard.refused_refresh_token.clear();
  clear_notice(refused_notice_key(token_file));
}

void forget_kept(TokenFileGuard& guard, const fs::path& token_file) {
  const bool had = guard.unsaved_text.has_value();
  set_kept(guard, std::nullopt);
  guard.file_text_when_unsaved.reset();
  guard.rotated_unsaved = false;
  if (had) clear_notice(notice_key(token_file));
}

// The record's refresh token; empty for a record that holds none or is no
// JSON object.
std::string refresh_token_of(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return {};
  const auto found = value.find("refresh_token");
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The services a record signs in: Atlassian's record is Jira's and Confluence's.
std::string signed_in_services(std::string_view service) {
  if (service == "Atlassian") return "Jira and Confluence";
  return std::string(service);
}

std::string reason_of(const std::exception& e) {
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e)) return fs_error->code().message();
  return e.what();
}

void raise_unsaved_notice(const TokenFileGuard& guard, const fs::path& token_file, const std::string& reason) {
  raise_notice(notice_key(token_file),
               "The renewed " + guard.service + " sign-in could not be saved to " + token_file.string() + ": " +
                   reason + ". Corvane keeps it in memory and saves it as soon as the disk takes it (it tries "
                   "every few seconds, and again when it stops); if Corvane stops before then, the sign-in is lost "
                   "and " + signed_in_services(guard.service) + " must be signed in again with Authenticate\u2026 "
                   "in Settings.",
               guard.principal_id);
}

// Under the guard's lock: one write, keeping a damaged file aside first.
// On a share that stopped answering it gives up at the stall limit, and the
// record is kept in memory as after any refused write.
void write_record(const fs::path& token_file, const std::string& text) {
  on_token_file(token_file, [token_file, text] {
    keep_unreadable_aside(token_file);
    atomic_write_text(token_file, text, DEFAULT_FILE_MODE, DEFAULT_DIR_MODE);
  });
}

struct GuardTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TokenFileGuard>> guards;
  SecretSourceHandle secrets;
  LastReadFiles last_read;
};

// Every guarded file's record as it is now, and what a refused write kept.
void add_token_secrets(GuardTable& table, SecretList& list) {
  std::vector<std::pair<fs::path, std::shared_ptr<TokenFileGuard>>> files;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [path, guard] : table.guards) files.emplace_back(path, guard);
  }
  for (const auto& [path, guard] : files) {
    // Written whole by atomic renames: a read without the lock sees one
    // record. One that fails or stalls keeps the record as last read.
    const auto text = table.last_read.read(path, "the sign-in file " + path.string(), [file = path] {
      return on_token_file(file, [file] { return read_regular_file(file, MAX_TOKEN_FILE_BYTES); });
    });
    if (text) add_record_secrets(list, SECRET_KIND, *text);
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

const HeldFileCalls& token_file_calls() {
  static const HeldFileCalls calls;
  return calls;
}

void throw_token_file_stalled(const fs::path& token_file, const FileStalledError& stalled) {
  const auto* held = dynamic_cast<const FileCallHeldError*>(&stalled);
  if (!held || held->held_path() == token_file.string()) {
    throw_data_file_stalled("sign-in file", token_file.string(), stalled);
  }
  throw DataFileStalledError("Corvane's sign-in file " + quote_text(token_file.string()) +
                             " was not looked at: the call on " + quote_text(held->held_path()) + " gave nothing for " +
                             stalled.what() +
                             " seconds and still waits, so the drive or network share holding Corvane's data may "
                             "have stopped answering; check it, then try again.");
}

std::shared_ptr<TokenFileGuard> token_file_guard(const fs::path& token_file) {
  GuardTable& table = guard_table();
  const fs::path written = fs::absolute(token_file).lexically_normal();
  fs::path key;
  try {
    key = on_token_file(written, [written] {
      std::error_code ec;
      fs::path found = fs::weakly_canonical(written, ec);
      return ec ? written : found;
    });
  } catch (const DataFileStalledError&) {
    // The read that needs the file says so; the guard still guards it.
    key = written;
  }
  std::lock_guard lock(table.mutex);
  auto& entry = table.guards[key.string()];
  if (!entry) entry = std::make_shared<TokenFileGuard>();
  return entry;
}

std::optional<std::string> current_token_text(TokenFileGuard& guard, const fs::path& token_file) {
  // On the call's worker: a sign-in on a share that stopped answering
  // fails the call instead of holding it, and every call waiting on the
  // guard's lock behind it.
  std::optional<std::string> on_file =
      on_token_file(token_file, [token_file] { return read_regular_file(token_file, MAX_TOKEN_FILE_BYTES); });
  if (guard.unsaved_text) {
    if (on_file == guard.file_text_when_unsaved) return guard.unsaved_text;
    // Written since the refusal, by a sign-in or another process: newer.
    forget_kept(guard, token_file);
  }
  return on_file;
}

std::optional<std::string> read_token_text(const fs::path& token_file) {
  const auto guard = token_file_guard(token_file);
  std::lock_guard lock(guard->mutex);
  return current_token_text(*guard, token_file);
}

bool store_refreshed_token(TokenFileGuard& guard, const fs::path& token_file, const std::string& text,
                           std::string_view service, const std::optional<std::string>* before) {
  const std::optional<std::string> replaced = before != nullptr ? *before : record_before(guard, token_file);
  try {
    write_record(token_file, text);
    keep_replaced(guard, replaced, text);
    forget_kept(guard, token_file);
    forget_refusal(guard, token_file);
    return true;
  } catch (const std::exception& e) {
    keep_replaced(guard, replaced, text);
    if (!guard.unsaved_text) {
      try {
        guard.file_text_when_unsaved =
            on_token_file(token_file, [token_file] { return read_regular_file(token_file, MAX_TOKEN_FILE_BYTES); });
      } catch (const std::exception&) {
        // Unreadable as well: the kept record holds until a write succeeds.
        guard.file_text_when_unsaved.reset();
      }
    }
    set_kept(guard, text);
    guard.service = std::string(service);
    guard.principal_id = current_principal().id;
    // A provider that rotates has spent the file's refresh token: only the
    // record in memory still signs in.
    guard.rotated_unsaved = refresh_token_of(text) != refresh_token_of(guard.file_text_when_unsaved);
    get_logger("corvane.connectors")
        ->warn("Could not save the refreshed {} token to {}: {}; it is kept in memory and saved as soon as the file "
               "takes it",
               service, token_file.string(), e.what());
    if (guard.rotated_unsaved) raise_unsaved_notice(guard, token_file, reason_of(e));
    return false;
  }
}

std::size_t save_unsaved_tokens() {
  GuardTable& table = guard_table();
  std::vector<std::pair<fs::path, std::shared_ptr<TokenFileGuard>>> files;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [path, guard] : table.guards) files.emplace_back(path, guard);
  }
  std::size_t unsaved = 0;
  for (const auto& [path, guard] : files) {
    std::lock_guard lock(guard->mutex);
    if (!guard->unsaved_text) continue;
    try {
      // Also drops a record a sign-in has replaced on disk since.
      if (current_token_text(*guard, path) != guard->unsaved_text || !guard->unsaved_text) continue;
      write_record(path, *guard->unsaved_text);
      get_logger("corvane.connectors")->info("Saved the renewed {} sign-in to {}", guard->service, path.string());
      forget_kept(*guard, path);
    } catch (const std::exception& e) {
      ++unsaved;
      if (guard->rotated_unsaved) raise_unsaved_notice(*guard, path, reason_of(e));
    }
  }
  return unsaved;
}

void save_token_text(const fs::path& token_file, const std::string& text) {
  const auto guard = token_file_guard(token_file);
  std::lock_guard lock(guard->mutex);
  const std::optional<std::string> before = record_before(*guard, token_file);
  try {
    write_record(token_file, text);
  } catch (const fs::filesystem_error& e) {
    // The file the person knows, not the hidden temporary one the write
    // failed on, and what to do before trying again.
    std::throw_with_nested(RuntimeError("Could not save the sign-in to " + token_file.string() + ": " +
                                        e.code().message() + ". " +
                                        file_failure_advice(token_file, e.code(), "sign in again")));
  }
  forget_kept(*guard, token_file);
  forget_refusal(*guard, token_file);
  keep_replaced(*guard, before, text);
}

void note_refresh_refused(TokenFileGuard& guard, const fs::path& token_file, const std::string& refresh_token,
                          std::string text) {
  guard.refused_refresh_token = refresh_token;
  raise_notice(refused_notice_key(token_file), std::move(text), current_principal().id);
}

}  // namespace corvane::connectors
