// Reads the privilege-separation marker and answers, for the life of the
// process, whether this install is separated and which modes follow from it.
//
// The marker is written by provisioning outside this program and may be
// stale, hand-edited or copied from another machine, so every defect is
// logged and treated as "not separated" rather than failing the start:
// the start-up checks decide whether an unseparated install may run.
#include "corvane/privilege_separation.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "corvane/logging.hpp"

namespace corvane {
namespace fs = std::filesystem;

const std::map<std::string, PlatformLayout, std::less<>> PLATFORM_LAYOUTS = {
    {"darwin",
     {"/Library/Application Support/Corvane", "_corvane", "_corvane",
      "scripts/macos_privilege_separation.sh",
      "sudo scripts/macos_privilege_separation.sh status",
      "sudo launchctl kickstart -k system/com.corvane.daemon",
      "sudo launchctl bootout system/com.corvane.daemon",
      "sudo scripts/macos_privilege_separation.sh enable"}},
    {"linux",
     {"/var/lib/corvane", "corvane", "corvane", "scripts/linux_privilege_separation.sh",
      "sudo corvane-privilege-separation status",
      "sudo systemctl restart corvane-daemon.service",
      "sudo systemctl stop corvane-daemon.service",
      "sudo corvane-privilege-separation enable"}},
    {"win32",
     {"C:/ProgramData/Corvane", R"(NT SERVICE\Corvane)", "CorvaneUsers",
      "scripts/windows_privilege_separation.ps1",
      R"(powershell -ExecutionPolicy Bypass -File "$env:ProgramFiles\Corvane\privilege-separation.ps1" status)",
      "sc.exe start Corvane", "sc.exe stop Corvane",
      R"(powershell -ExecutionPolicy Bypass -File "$env:ProgramFiles\Corvane\privilege-separation.ps1" enable   (from an elevated PowerShell))"}},
};

namespace {

constexpr std::array<std::string_view, 4> REQUIRED_TEXT_KEYS = {"platform", "service_account",
                                                                "service_group", "owner_user"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.privilege_separation"); }

// The answer is computed outside the lock (it reads a file); `generation`
// keeps an answer computed before a reset_cache from being stored after it.
struct MarkerCache {
  std::mutex mutex;
  std::optional<std::optional<Separation>> answer;
  std::uint64_t generation = 0;
};

MarkerCache& marker_cache() {
  static MarkerCache cache;
  return cache;
}

// Whole file, or the operating system's error.
std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The provisioning scripts disagree on types (an account id may be written
// as a number), so any JSON value becomes text: strings as they are, the rest
// in their JSON spelling.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string as_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

// Only the number 1 (1 or 1.0); "1" and true are other versions, and the
// log shows them in JSON spelling so "1" does not read as 1.
bool is_supported_version(const nlohmann::json* version) {
  return version != nullptr && version->is_number() && version->get<double>() == MARKER_VERSION;
}

std::optional<Separation> load_separation() {
  const auto path = marker_path();
  if (!path) return std::nullopt;
  auto record = parse_marker(*path);
  if (record && record->platform != current_platform()) {
    logger()->error(
        "Privilege-separation marker at {} was written for platform {}, not {} -- ignoring it.",
        path->string(), record->platform, current_platform());
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<PlatformLayout> platform_layout() {
  const auto it = PLATFORM_LAYOUTS.find(current_platform());
  if (it == PLATFORM_LAYOUTS.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> system_root() {
  std::optional<fs::path> default_root;
  if (auto layout = platform_layout()) {
    const auto program_data = env_var(WINDOWS_PROGRAM_DATA_ENV_VAR.data());
    if (is_windows() && program_data && !program_data->empty()) {
      default_root = fs::path(*program_data) / "Corvane";
    } else {
      default_root = layout->system_root;
    }
  }
  const auto override_root = env_var(SYSTEM_ROOT_ENV_VAR.data());
  if (!override_root || override_root->empty()) return default_root;
  const fs::path candidate(*override_root);
  if (!candidate.is_absolute()) {
    logger()->warn(
        "CORVANE_SYSTEM_ROOT='{}' is not an absolute path -- ignoring it and using the default "
        "layout.",
        *override_root);
    return default_root;
  }
  // A real separated install must not be redirected by whoever can set the
  // daemon's environment.
  if (default_root && parse_marker(*default_root / MARKER_FILE_NAME)) {
    logger()->warn(
        "CORVANE_SYSTEM_ROOT='{}' ignored -- a real privilege-separation marker already exists "
        "at {}.",
        *override_root, default_root->string());
    return default_root;
  }
  return candidate;
}

std::optional<fs::path> marker_path() {
  auto root = system_root();
  if (!root) return std::nullopt;
  return *root / MARKER_FILE_NAME;
}

std::optional<Separation> parse_marker(const fs::path& path) {
  std::error_code ec;
  const auto text = read_file(path, ec);
  if (!text) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      logger()->warn("Could not read the privilege-separation marker at {}: {}", path.string(),
                     ec.message());
    }
    return std::nullopt;
  }
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    logger()->error("Ignoring a malformed privilege-separation marker at {}: {}", path.string(),
                    error.what());
    return std::nullopt;
  }
  if (!data.is_object()) {
    logger()->error("Ignoring a malformed privilege-separation marker at {}: not a JSON object",
                    path.string());
    return std::nullopt;
  }
  const auto version = data.find("version");
  const nlohmann::json* version_value = version == data.end() ? nullptr : &*version;
  if (!is_supported_version(version_value)) {
    logger()->error("Privilege-separation marker at {} has version {}, expected 1 -- ignoring it.",
                    path.string(), version_value ? json_text(*version_value) : "null");
    return std::nullopt;
  }
  for (const auto key : REQUIRED_TEXT_KEYS) {
    if (!data.contains(key)) {
      logger()->error("Privilege-separation marker at {} is missing '{}' -- ignoring it.",
                      path.string(), key);
      return std::nullopt;
    }
  }
  Separation record;
  record.version = MARKER_VERSION;
  record.platform = as_text(data["platform"]);
  record.service_account = as_text(data["service_account"]);
  record.service_group = as_text(data["service_group"]);
  record.owner_user = as_text(data["owner_user"]);
  if (const auto enabled_at = data.find("enabled_at"); enabled_at != data.end()) {
    record.enabled_at = as_text(*enabled_at);
  }
  record.data_dir = path.parent_path();
  return record;
}

std::optional<Separation> separation() {
  auto& cache = marker_cache();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.answer) return *cache.answer;
    generation = cache.generation;
  }
  auto computed = load_separation();
  std::lock_guard lock(cache.mutex);
  // A racing first call may have stored already; every caller then sees
  // that one answer.
  if (cache.answer) return *cache.answer;
  if (cache.generation == generation) cache.answer = computed;
  return computed;
}

bool is_enabled() { return separation().has_value(); }

std::optional<uid_t> service_account_uid() {
  const auto marked = separation();
  if (!marked || is_windows()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(marked->service_account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_uid;
  }
  return std::nullopt;
}

bool dev_allows_unseparated() {
  const auto value = env_var(std::string(DEV_ALLOW_UNSEPARATED_ENV).c_str());
  return value && *value != "" && *value != "0" && *value != "false" && *value != "False";
}

void reset_cache() {
  auto& cache = marker_cache();
  std::lock_guard lock(cache.mutex);
  cache.answer.reset();
  ++cache.generation;
}

std::optional<fs::path> data_dir_override() {
  if (auto record = separation()) return record->data_dir;
  return std::nullopt;
}

FileMode socket_mode() { return is_enabled() ? SOCKET_MODE_SEPARATED : SOCKET_MODE_SHARED_UID; }

FileMode handoff_dir_mode() { return is_enabled() ? HANDOFF_DIR_MODE : DEFAULT_DIR_MODE; }

FileMode handoff_file_mode() {
  return is_enabled() ? HANDOFF_FILE_MODE_SEPARATED : DEFAULT_FILE_MODE;
}

void write_handoff_file(const fs::path& path, std::string_view text) {
  atomic_write_text(path, text, handoff_file_mode(), handoff_dir_mode());
}

void ensure_handoff_file_mode(const fs::path& path) {
  if (is_windows()) return;
  const FileMode wanted = handoff_file_mode();
  const auto warn = [&path] {
    // errno first: fetching the logger may overwrite it.
    const std::error_code error(errno, std::generic_category());
    logger()->warn("Could not set permissions on {}: {}", path.string(), error.message());
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return warn();
  if ((st.st_mode & 07777) == wanted) return;
  if (::chmod(path.c_str(), static_cast<mode_t>(wanted)) != 0) warn();
}

}  // namespace corvane
