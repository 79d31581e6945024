// The data layout: which directory holds what, with which mode, per install
// mode. Principal ids from identity providers become directory names here,
// so an id that could escape its parent ("..", "/", a line break) never
// reaches the file system; it is hashed instead, or refused.
#include "corvane/install/paths.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_ID_LENGTH = 200;
constexpr std::size_t HASHED_ID_HEX_LENGTH = 32;

// Files that carry the person's authority but lived in the storage root in
// older layouts.
constexpr std::array<std::string_view, 4> LEGACY_AUTHORITY_PATHS = {
    "config/settings.yaml", "webauthn_credentials.json", "web_token", "web_token_version"};
constexpr std::string_view LEGACY_AUDIT_DIR = "logs/audit";
constexpr std::string_view AUTHORITY_DIR_NAME = "authority";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.paths"); }

// Targets whose legacy moves were already tried, so each is tried once per
// process. Only membership is guarded; the moves themselves run unlocked.
struct MigrationState {
  std::mutex mutex;
  std::set<std::string> authority_targets;
  std::set<std::string> audit_targets;
};

MigrationState& migration_state() {
  static MigrationState state;
  return state;
}

// True for the one caller that claims `target` first.
bool claim(std::set<std::string>& done, const fs::path& target) {
  auto& state = migration_state();
  std::lock_guard lock(state.mutex);
  return done.insert(target.lexically_normal().string()).second;
}

void move_legacy(const fs::path& root, const fs::path& target, std::string_view relative) {
  const fs::path legacy = root / relative;
  const fs::path destination = target / relative;
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  // symlink_status: a dangling link at the destination still counts as
  // present, so it is never replaced.
  if (fs::exists(fs::symlink_status(destination, ec))) return;
  ec.clear();
  try {
    create_directories_with_mode(destination.parent_path());
  } catch (const fs::filesystem_error& error) {
    ec = error.code();
  }
  if (!ec) fs::rename(legacy, destination, ec);
  if (ec) {
    logger()->warn("Could not migrate {} to {}: {}", legacy.string(), destination.string(),
                   ec.message());
  }
}

bool is_reserved_id(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == LOCAL_PRINCIPAL_ID || lower == ANONYMOUS_PRINCIPAL_ID;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '@' || c == '-';
}

// The data root of an install that is not separated.
fs::path unseparated_data_dir() {
  fs::path root;
  if (!is_installed()) {
    root = source_root();
  } else if (is_windows()) {
    root = windows_data_dir();
  } else {
    const fs::path home = home_dir();
    // A relative HOME would put the data under whatever folder the program
    // was started in, and another start elsewhere would find none of it.
    if (home.is_relative()) {
      throw ConfigurationError("HOME is '" + home.string() + "', which is not a full path: Corvane keeps its data "
                               "under $HOME/.corvane. Set HOME to your home folder's full path and start Corvane "
                               "again.");
    }
    root = home / ".corvane";
  }
  return root;
}

}  // namespace

fs::path data_dir_path() {
  if (auto separated = data_dir_override()) return *separated;
  return unseparated_data_dir();
}

fs::path data_dir() {
  if (auto separated = data_dir_override()) {
    // The service account owns a separated root; anyone else running the
    // program must not (and cannot) loosen or tighten it.
    return secure_mkdir(*separated, SYSTEM_ROOT_MODE, /*foreign_owner_ok=*/true);
  }
  return secure_mkdir(unseparated_data_dir(), DEFAULT_DIR_MODE);
}

fs::path handoff_dir() {
  if (!is_enabled()) return data_dir();
  return secure_mkdir(data_dir() / HANDOFF_DIR_NAME, HANDOFF_DIR_MODE, /*foreign_owner_ok=*/true);
}

fs::path control_socket_dir() { return is_enabled() ? handoff_dir() : authority_dir(); }

fs::path org_dir() { return secure_mkdir(data_dir() / "org", DEFAULT_DIR_MODE); }

namespace {

// The principal's storage root below the data root `root`, or none for the
// local principal, which keeps the root itself so that a single-person
// install never has to move its files.
std::optional<fs::path> own_user_dir(const fs::path& root, const std::optional<Principal>& principal) {
  const std::string id = principal ? principal->id : current_principal().id;
  if (id == LOCAL_PRINCIPAL_ID) return std::nullopt;
  if (!is_filesystem_safe_id(id)) {
    throw InvalidValueError(fmt::format("Unsafe principal id for filesystem storage: '{}'", id));
  }
  return root / "users" / id;
}

}  // namespace

fs::path user_dir(const std::optional<Principal>& principal) {
  const fs::path root = data_dir();
  const auto own = own_user_dir(root, principal);
  if (!own) return root;
  // Only the principal's own directory is re-tightened; users/ is made
  // owner-only when created and an existing one is left as it is.
  return secure_mkdir(*own, DEFAULT_DIR_MODE);
}

fs::path user_dir_path(const std::optional<Principal>& principal) {
  const fs::path root = data_dir_path();
  return own_user_dir(root, principal).value_or(root);
}

fs::path authority_dir(const std::optional<Principal>& principal) {
  return authority_root(user_dir(principal));
}

fs::path authority_dir_path(const std::optional<Principal>& principal) {
  return user_dir_path(principal) / AUTHORITY_DIR_NAME;
}

fs::path authority_root(const fs::path& root, bool migrate_audit_log) {
  const fs::path target = root / AUTHORITY_DIR_NAME;
  auto& state = migration_state();
  if (claim(state.authority_targets, target)) {
    for (const auto relative : LEGACY_AUTHORITY_PATHS) move_legacy(root, target, relative);
  }
  if (migrate_audit_log && claim(state.audit_targets, target)) {
    move_legacy(root, target, LEGACY_AUDIT_DIR);
  }
  return secure_mkdir(target, DEFAULT_DIR_MODE);
}

fs::path downloads_dir(const std::optional<Principal>& principal) {
  return secure_mkdir(user_dir(principal) / "downloads", DEFAULT_DIR_MODE);
}

fs::path downloads_dir_path(const std::optional<Principal>& principal) {
  return user_dir_path(principal) / "downloads";
}

std::vector<fs::path> all_downloads_dirs() {
  const fs::path root = data_dir();
  std::vector<fs::path> found;
  std::error_code ec;
  if (fs::is_directory(root / "downloads", ec)) found.push_back(root / "downloads");

  const fs::path users = root / "users";
  if (!fs::is_directory(users, ec)) return found;
  std::vector<std::string> names;
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (is_filesystem_safe_id(name) && it->is_directory(entry_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path downloads = users / name / "downloads";
    if (fs::is_directory(downloads, ec)) found.push_back(downloads);
  }
  return found;
}

bool is_filesystem_safe_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_LENGTH || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

std::string safe_principal_id(std::string_view raw) {
  if (is_filesystem_safe_id(raw) && !is_reserved_id(raw)) return std::string(raw);
  // Deterministic, so one identity-provider subject always reaches the same
  // storage root.
  return "idp-" + sha256_hex(raw).substr(0, HASHED_ID_HEX_LENGTH);
}

fs::path windows_data_dir() {
  if (auto local = env_var("LOCALAPPDATA"); local && !local->empty()) {
    return fs::path(*local) / "Corvane";
  }
  return home_dir() / "AppData" / "Local" / "Corvane";
}

std::optional<fs::path> bundle_macos_dir() {
  if (!is_bundled()) return std::nullopt;
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::nullopt;
  return executable.parent_path();
}

std::optional<fs::path> app_bundle_path() {
  auto macos_dir = bundle_macos_dir();
  if (!macos_dir) return std::nullopt;
  return macos_dir->parent_path().parent_path();
}

}  // namespace corvane
