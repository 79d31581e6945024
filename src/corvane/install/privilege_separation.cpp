// Reads the privilege-separation marker and answers, for the life of the
// process, whether this install is separated and which modes follow from it.
//
// The marker is written by provisioning outside this program and may be
// stale, hand-edited or copied from another machine, so every defect is
// logged and treated as "not separated" rather than failing the start:
// the start-up checks decide whether an unseparated install may run.
#include "corvane/install/privilege_separation.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

// Turns the marker file into a Separation record and derives from it the modes and accounts that
// govern files in the hand-off directory. On a first call, separation() goes through
// load_separation, marker_path and system_root to read_platform_marker, and keeps the result, a
// negative one included, in a mutex-guarded cache until reset_cache(). The mode functions,
// service_account_uid and read_handoff_file ask that cache, so they do not notice a marker that
// changes later. parse_marker and marker_problem read the file on each call instead. The hand-off
// writers apply the derived modes, and the reader checks owner and mode on the descriptor it then
// reads from.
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

// read_marker checks these before it indexes them: operator[] on a missing key of a non-const JSON
// object inserts null, which as_text would turn into the text "null". enabled_at is not listed
// because a marker may omit it.
constexpr std::array<std::string_view, 4> REQUIRED_TEXT_KEYS = {"platform", "service_account",
                                                                "service_group", "owner_user"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.privilege_separation"); }

// The answer is computed outside the lock (it reads a file); `generation`
// keeps an answer computed before a reset_cache from being stored after it.
struct MarkerCache {
  std::mutex mutex;
  // The outer optional says whether an answer is known, the inner one what it is. A stored inner
  // nullopt means "not separated" and is as final as a record, so an ordinary install does not
  // look for the file again on each call.
  std::optional<std::optional<Separation>> answer;
  std::uint64_t generation = 0;
};

MarkerCache& marker_cache() {
  static MarkerCache cache;
  return cache;
}

// The rest of an open file, at most `max_bytes`; none with the operating
// system's error, or file_too_large past the bound.
std::optional<std::string> read_all(int fd, std::size_t max_bytes, std::error_code& ec) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure of the file,
      // so the read is repeated.
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so the buffer may briefly exceed the bound by up to one 4096-byte
    // chunk. With a bound of 65536, a file of exactly 65536 bytes is returned and one of 65537 is
    // refused.
    if (content.size() > max_bytes) {
      ec = std::make_error_code(std::errc::file_too_large);
      return std::nullopt;
    }
  }
}

// Whole file, or the operating system's error.
std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  // The largest size_t amounts to no bound, so file_too_large cannot come from here.
  auto content = read_all(fd, std::numeric_limits<std::size_t>::max(), ec);
  ::close(fd);
  return content;
}

// The provisioning scripts disagree on types (an account id may be written
// as a number), so any JSON value becomes text: strings as they are, the rest
// in their JSON spelling.
std::string json_text(const nlohmann::json& value) {
  // An indent of -1 keeps the text on one line, which suits the log. With the replace handler,
  // invalid UTF-8 becomes a replacement character where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string as_text(const nlohmann::json& value) {
  // The number 501 and the string "501" both give 501; dumping the string would have kept its
  // quotes.
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

// Only the number 1 (1 or 1.0); "1" and true are other versions, and the
// log shows them in JSON spelling so "1" does not read as 1.
bool is_supported_version(const nlohmann::json* version) {
  // The order matters: a missing version arrives as a null pointer, and get<double>() throws on a
  // string, so both are ruled out before the comparison. 1.5 is a number but does not equal 1, so
  // it is refused.
  return version != nullptr && version->is_number() && version->get<double>() == MARKER_VERSION;
}

// A marker as read: the record, or why there is none (`reason` for a
// refusal, `log_line` for the log, both empty when no file is there).
struct MarkerRead {
  std::optional<Separation> record;
  std::string reason;
  std::string log_line;
  bool error = true;  // log_line is an error, else a warning
};

// Logs nothing itself and leaves the texts in the result, so that marker_problem can use the same
// checks silently while parse_marker and load_separation pass the result to log_marker_read.
MarkerRead read_marker(const fs::path& path) {
  MarkerRead read;
  const auto fail = [&](std::string reason, std::string log_line, bool error = true) {
    read.reason = std::move(reason);
    read.log_line = std::move(log_line);
    read.error = error;
    return read;
  };
  std::error_code ec;
  const auto text = read_file(path, ec);
  if (!text) {
    // Both errors mean that no file is there. The result goes back with empty texts, which the
    // callers take as an ordinary install and not as a defect.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return read;
    // The false makes this refusal a warning; the ones below keep the default and are logged as
    // errors.
    return fail("it could not be read: " + ec.message(),
                fmt::format("Could not read the privilege-separation marker at {}: {}", path.string(), ec.message()),
                false);
  }
  nlohmann::json data;
  // An empty file also ends up here, since empty input is a parse error.
  try {
    data = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("it is not valid JSON: ") + error.what(),
                fmt::format("Ignoring a malformed privilege-separation marker at {}: {}", path.string(), error.what()));
  }
  // Valid JSON need not be an object: [] or 1 parses without error, but the lookups by key below
  // need one.
  if (!data.is_object()) {
    return fail("it is not a JSON object",
                fmt::format("Ignoring a malformed privilege-separation marker at {}: not a JSON object", path.string()));
  }
  const auto version = data.find("version");
  const nlohmann::json* version_value = version == data.end() ? nullptr : &*version;
  if (!is_supported_version(version_value)) {
    const std::string shown = version_value ? json_text(*version_value) : "null";
    return fail("it has version " + shown + ", expected 1",
                fmt::format("Privilege-separation marker at {} has version {}, expected 1 -- ignoring it.",
                            path.string(), shown));
  }
  for (const auto key : REQUIRED_TEXT_KEYS) {
    if (!data.contains(key)) {
      return fail(fmt::format("it is missing '{}'", key),
                  fmt::format("Privilege-separation marker at {} is missing '{}' -- ignoring it.", path.string(), key));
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
  // Taken from where the marker lies, not from its content, so the JSON cannot name another data
  // root. /var/lib/corvane/privilege-separation.json gives /var/lib/corvane.
  record.data_dir = path.parent_path();
  read.record = std::move(record);
  return read;
}

// The marker for this platform: a record of another platform counts as none.
MarkerRead read_platform_marker(const fs::path& path) {
  MarkerRead read = read_marker(path);
  // Only a record that passed read_marker is compared; an earlier refusal keeps its own reason and
  // log line.
  if (read.record && read.record->platform != current_platform()) {
    read.reason = fmt::format("it was written for platform {}, not {}", read.record->platform, current_platform());
    read.log_line = fmt::format(
        "Privilege-separation marker at {} was written for platform {}, not {} -- ignoring it.", path.string(),
        read.record->platform, current_platform());
    read.error = true;
    // Must come last, because both messages above still read the platform from the record.
    read.record.reset();
  }
  return read;
}

void log_marker_read(const MarkerRead& read) {
  // Empty for a usable marker as well as for a missing file, so neither leaves a trace in the log.
  if (read.log_line.empty()) return;
  if (read.error) {
    logger()->error("{}", read.log_line);
  } else {
    logger()->warn("{}", read.log_line);
  }
}

std::optional<Separation> load_separation() {
  const auto path = marker_path();
  if (!path) return std::nullopt;
  MarkerRead read = read_platform_marker(*path);
  log_marker_read(read);
  return std::move(read.record);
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
    // An empty ProgramData counts as unset. With D:\ProgramData the root becomes the Corvane
    // directory below it; otherwise the path in the layout table is used.
    if (is_windows() && program_data && !program_data->empty()) {
      default_root = fs::path(*program_data) / "Corvane";
    } else {
      default_root = layout->system_root;
    }
  }
  const auto override_root = env_var(SYSTEM_ROOT_ENV_VAR.data());
  if (!override_root || override_root->empty()) return default_root;
  const fs::path candidate(*override_root);
  // A relative root would depend on the working directory of whichever process asks, so two
  // processes could look for different markers.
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
  // Returned without a check that it exists; if it holds no marker, the install counts as not
  // separated.
  return candidate;
}

std::optional<fs::path> marker_path() {
  auto root = system_root();
  if (!root) return std::nullopt;
  return *root / MARKER_FILE_NAME;
}

std::optional<Separation> parse_marker(const fs::path& path) {
  MarkerRead read = read_marker(path);
  log_marker_read(read);
  return std::move(read.record);
}

// Reads the file afresh, so after a change on disk it may describe a newer marker than the one
// separation() still answers from.
std::optional<std::string> marker_problem() {
  const auto path = marker_path();
  if (!path) return std::nullopt;
  MarkerRead read = read_platform_marker(*path);
  if (read.record || read.reason.empty()) return std::nullopt;
  return read.reason;
}

std::optional<Separation> separation() {
  auto& cache = marker_cache();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.answer) return *cache.answer;
    generation = cache.generation;
  }
  // Runs without the lock, so several first callers may each read the file and log its defects;
  // only one of their answers is stored.
  auto computed = load_separation();
  std::lock_guard lock(cache.mutex);
  // A racing first call may have stored already; every caller then sees
  // that one answer.
  if (cache.answer) return *cache.answer;
  // If this call started at generation 4 and reset_cache made it 5 during the read, the answer is
  // not stored. This caller still gets it, and the next call reads the marker again.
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
  // getpwnam_r returns 0 with a null result when the account does not exist, so both tests are
  // needed. The strings in the entry point into the buffer, but only the uid leaves this function.
  if (::getpwnam_r(marked->service_account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_uid;
  }
  return std::nullopt;
}

bool dev_allows_unseparated() {
  const auto value = env_var(std::string(DEV_ALLOW_UNSEPARATED_ENV).c_str());
  // The comparison is exact: other spellings, such as "FALSE" or "no", count as set.
  return value && *value != "" && *value != "0" && *value != "false" && *value != "False";
}

void reset_cache() {
  auto& cache = marker_cache();
  std::lock_guard lock(cache.mutex);
  cache.answer.reset();
  // Raised even when nothing was cached, because another thread may be computing an answer at this
  // moment and must not store it.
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

namespace {

// Whether `path` is a regular file of this process's user (never a link,
// never one another account of the group placed) that holds exactly `text`.
bool own_file_holds(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO at this path from
  // blocking the open until a writer appears.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // fstat asks about the descriptor, so the file checked is the file read even if the path is
  // replaced meanwhile. Comparing sizes first spares reading a file that cannot match.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size == static_cast<off_t>(text.size());
  if (same) {
    std::string held(text.size(), '\0');
    std::size_t got = 0;
    while (got < held.size()) {
      const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file here means the file shrank after fstat; the short count then makes the result
      // false, and the caller writes the file anew.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == held.size() && held == text;
  }
  ::close(fd);
  return same;
}

}  // namespace

void write_handoff_file(const fs::path& path, std::string_view text, std::string_view what) {
  // Only the content is compared, so a matching file may still carry an old mode, which is
  // corrected without a rewrite.
  if (!is_windows() && own_file_holds(path, text)) {
    ensure_handoff_file_mode(path);
    return;
  }
  try {
    atomic_write_text(path, text, handoff_file_mode(), handoff_dir_mode());
  } catch (const fs::filesystem_error& error) {
    const std::string text = file_failure_text("write", path, what, error.code());
    // A full disk and an exhausted quota both mean no room. std::errc has no name for the quota
    // error, hence the raw value. The error thrown derives from RuntimeError, so a handler for
    // that type catches both cases.
    if (error.code() == std::errc::no_space_on_device || error.code().value() == EDQUOT) {
      throw HandoffFileNoRoomError(text);
    }
    throw RuntimeError(text);
  }
}

void ensure_handoff_file_mode(const fs::path& path) {
  if (is_windows()) return;
  const FileMode wanted = handoff_file_mode();
  const auto warn = [&path] {
    // errno first: fetching the logger may overwrite it.
    const std::error_code error(errno, std::generic_category());
    logger()->warn("Could not set permissions on {}: {}", path.string(), error.message());
  };
  // O_NOFOLLOW and the owner check: a link or file another account placed
  // here must not have its target's mode changed by this process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return warn();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    warn();
  } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != wanted &&
             ::fchmod(fd, static_cast<mode_t>(wanted)) != 0) {
    warn();
  }
  ::close(fd);
}

std::optional<std::string> read_handoff_file(const fs::path& path, std::size_t max_bytes) {
  // The link, owner and write-permission checks apply only to a separated POSIX install; elsewhere
  // a link is followed and the owner is not looked at.
  const bool checked = is_enabled() && !is_windows();
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (checked ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved at once, since building the messages below may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    if (error == ELOOP) {
      throw RuntimeError(path.string() + " is a symbolic link, which any account of the service group can place "
                                         "there, so Corvane does not read it.");
    }
    throw RuntimeError("Could not read " + path.string() + ": " + std::generic_category().message(error) + ".");
  }
  // Closes the descriptor on every way out from here on, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw RuntimeError("Could not read " + path.string() + ": " + std::generic_category().message(errno) + ".");
  }
  // Thanks to O_NONBLOCK, opening a FIFO succeeds at once and it is refused here instead of
  // hanging the caller.
  if (!S_ISREG(st.st_mode)) throw RuntimeError(path.string() + " is not a regular file, so Corvane does not read it.");
  if (checked) {
    const auto marked = separation();
    const auto service_uid = service_account_uid();
    // When the uid cannot be determined, for instance because the marker names an account that
    // does not exist, the file is refused, not accepted unchecked.
    if (!service_uid || st.st_uid != *service_uid) {
      throw RuntimeError(fmt::format(
          "{} belongs to '{}', not to Corvane's service account '{}': any account of the service group can put a "
          "file there, so Corvane does not trust it.",
          path.string(), account_name(st.st_uid), marked ? marked->service_account : ""));
    }
    // 022 covers write permission for group and others. The separated file mode 0640 leaves 0 and
    // passes; 0660 leaves 020 and is refused.
    if ((st.st_mode & 022) != 0) {
      throw RuntimeError(fmt::format(
          "{} can be changed by accounts other than Corvane's service account (mode {}), so Corvane does not "
          "trust it.",
          path.string(), format_mode(st.st_mode & 07777)));
    }
  }
  std::error_code ec;
  auto content = read_all(fd, max_bytes, ec);
  // Tested before the general failure below so that the message can state the limit.
  if (ec == std::errc::file_too_large) {
    throw RuntimeError(fmt::format("{} holds more than {} bytes, so Corvane does not read it.", path.string(),
                                   max_bytes));
  }
  if (!content) throw RuntimeError("Could not read " + path.string() + ": " + ec.message() + ".");
  return content;
}

std::string account_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The name lies in the local buffer; returning it as std::string copies it before the buffer is
  // freed. A failed lookup and an unknown uid both fall through to the number.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::optional<gid_t> group_id(const std::string& name) {
  // The buffer has to hold the group's member names as well as its own, so a large group needs far
  // more room than its gid suggests.
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  // A lookup error and an unknown name both give nullopt, so a caller cannot tell them apart.
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace corvane
